#pragma once
// Named forms of the run's input array (the "procesar" and "ProcFactura" methods): the layout the
// form writes and the engine reads, kept in one place.

#include "rtl/datetime.h"
#include "rtl/variant.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace rpc {

// The two runs: a voucher ("procesar") carries a note, an invoice ("ProcFactura") does not.
enum class RunKind { Voucher, Invoice };

// The input of a run. On the wire, an array:
//   voucher: [session, "", statement, date, note, count, xmlCopy]
//   invoice: [session, "", statement, date, count, xmlCopy]
// The second element is kept empty for the layout's sake and is not read.
struct RunRequest {
    int32_t session = 0;
    QString statement;        // the entries statement, checked against the server's own
    rtl::TDateTime date = 0;  // the processing date of the entries
    QString note;             // voucher only
    int32_t clientCount = 0;  // the entries the form counted
    bool xmlCopy = false;     // the answer carries a copy of the document

    static size_t arity(RunKind kind) { return kind == RunKind::Voucher ? 7 : 6; }
    rtl::Variant toVariant(RunKind kind) const;
    // Reads the array in its order: its size, the session, the statement (handed to
    // `statementAllowed`), then the other elements. A malformed array throws rtl::Exception
    // with the message the server answers.
    static RunRequest fromVariant(const rtl::Variant& input, RunKind kind,
                                  const std::function<bool(const QString&)>& statementAllowed);
};

}  // namespace rpc
