#pragma once
// What a provider-fed dataset needs of the application server: open a named provider with
// parameters and the client's statement text, and get field definitions and rows back. The wire
// protocol's connection component implements it; tests use a double.

#include "data/fielddef.h"
#include "data/query.h"
#include "rtl/variant.h"

#include <QString>
#include <QAnyStringView>
#include <QStringView>
#include <vector>

namespace data {

struct ProviderRequest {
    QString provider;           // "DtsPNmIxtal", "DtsPGnRgpro", ...
    std::vector<Param> params;  // name, declared kind, value (Empty = unassigned)
    QString commandText;        // the client's statement (lines joined by CR LF); may be empty
};

struct ProviderAnswer {
    FieldDefs fields;
    std::vector<std::vector<rtl::Variant>> rows;  // typed by `fields`
};

// One value of a row of a provider answer, typed by its field; valid only during the
// ProviderSink::row call that receives it.
struct AnswerCell {
    bool null = true;
    int64_t i = 0;                        // integer kinds; Boolean 0/1; Currency scaled by 10 000
    double d = 0;                         // Float; DateTime as the day number
    QAnyStringView text;                  // text kinds: UTF-16, or Latin-1 (plain ASCII in place)
    const rtl::Variant* other = nullptr;  // a value whose kind is not its field's, kept as it is
};

// Receives a provider answer while it is decoded, so that no copy of its rows is built.
class ProviderSink {
public:
    virtual ~ProviderSink() = default;
    // The answer's fields, once, before its rows.
    virtual void fields(const FieldDefs& fields) = 0;
    // One row: one cell per field.
    virtual void row(const AnswerCell* cells) = 0;
};

class IRemoteServer {
public:
    virtual ~IRemoteServer() = default;
    // Throws rtl::ERemoteError (or EDatabaseError relayed from the server) on failure.
    virtual ProviderAnswer openProvider(const ProviderRequest& request) = 0;
    // The same answer handed to `sink` as it is decoded. The default decodes the whole answer
    // with openProvider(request) first; the wire protocol's connection streams it.
    virtual void openProvider(const ProviderRequest& request, ProviderSink& sink);
};

// Hands the rows of a decoded answer to a sink (the default of IRemoteServer::openProvider).
void feedProviderSink(const ProviderAnswer& answer, ProviderSink& sink);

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
