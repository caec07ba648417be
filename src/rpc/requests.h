#pragma once
// Named forms of the requests' arrays that the form writes and the server reads: the run's input
// ("procesar", "ProcFactura"), the process request and answer ("Progreso", "CancelarProceso") and
// the program's sign-in ("ProgramLogin"), each layout kept in one place.

#include "rtl/datetime.h"
#include "rtl/variant.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace rpc {

// The two runs: a voucher ("procesar") carries a note, an invoice ("ProcFactura") does not.
enum class RunKind { Voucher, Invoice };

// The input of a run. On the wire, an array:
//   voucher: [session, "", statement, processDate, note, count, xmlCopy]
//   invoice: [session, "", statement, processDate, count, xmlCopy]
// The second element is kept empty for the layout's sake and is not read.
struct RunRequest {
    int32_t session = 0;
    QString statement;               // the entries statement, checked against the server's own
    rtl::TDateTime processDate = 0;  // the entries' date (the form's gDtFecProc, the document's "fecha")
    QString note;                    // voucher only
    int32_t clientCount = 0;         // the entries the form counted
    bool xmlCopy = false;            // the answer carries a copy of the document

    static size_t arity(RunKind kind) { return kind == RunKind::Voucher ? 7 : 6; }
    rtl::Variant toVariant(RunKind kind) const;
    // Reads the array in its order: its size, the session, the statement (handed to
    // `statementAllowed`), then the other elements. A malformed array throws rtl::Exception
    // with the message the server answers.
    static RunRequest fromVariant(const rtl::Variant& input, RunKind kind,
                                  const std::function<bool(const QString&)>& statementAllowed);
};

// The request of "Progreso" and "CancelarProceso": [company, session, program, user].
struct ProcessRequest {
    enum Element : size_t { Company, Session, Program, User, Count };
    int32_t company = 0;
    int32_t session = 0;
    QString program;
    QString user;

    rtl::Variant toVariant() const;
};

// The answer of "Progreso": [company, session, processed, total].
struct ProgressAnswer {
    int32_t company = 0;
    int32_t session = 0;
    int32_t processed = 0;  // the process record's lines done
    int32_t total = 0;      // the lines it has to do

    rtl::Variant toVariant() const;
    // The counts (processed, total) of an answer, the only part the form reads (company and session
    // stay 0); none when the answer is not an array of four elements or more.
    static std::optional<ProgressAnswer> countsOf(const rtl::Variant& answer);
};

// The data of "ProgramLogin", nine elements:
// [alias, user, password, userType, company, program, clientAddress, protocol, "N"].
// The server reads the user, the company and the program (by these element names).
struct LoginRequest {
    enum Element : size_t { Alias, User, Password, UserType, Company, Program, ClientAddress, Protocol, Flag, Count };
    QString alias;
    QString user;
    QString password;
    QString userType;
    int32_t company = 0;
    QString program;
    QString clientAddress;
    QString protocol;

    rtl::Variant toVariant() const;
};

}  // namespace rpc
