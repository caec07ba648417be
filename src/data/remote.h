#pragma once
// What a provider-fed dataset needs of the application server: open a named provider with
// parameters and the client's statement text, and get field definitions and rows back. The wire
// protocol's connection component implements it; tests use a double.

#include "data/fielddef.h"
#include "data/query.h"
#include "rtl/variant.h"

#include <QString>
#include <vector>

namespace data {

struct ProviderRequest {
    QString provider;              // "DtsPNmIxtal", "DtsPGnRgpro", ...
    std::vector<Param> params;     // name, declared kind, value (Empty = unassigned)
    QString commandText;           // the client's statement (lines joined by CR LF); may be empty
};

struct ProviderAnswer {
    FieldDefs fields;
    std::vector<std::vector<rtl::Variant>> rows;  // typed by `fields`
};

class IRemoteServer {
public:
    virtual ~IRemoteServer() = default;
    // Throws rtl::ERemoteError (or EDatabaseError relayed from the server) on failure.
    virtual ProviderAnswer openProvider(const ProviderRequest& request) = 0;
};

}  // namespace data

namespace data {

// Late-bound calls on the application server's object, by name (compared without regard to
// case): every argument is passed by reference and written back with what the server left in it.
// Throws rtl::ERemoteError when the call itself fails (no connection, unknown method, timeout).
class IAppServer {
public:
    virtual ~IAppServer() = default;
    virtual rtl::Variant call(const QString& method, const std::vector<rtl::Variant*>& args) = 0;
};

}  // namespace data
