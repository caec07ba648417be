#pragma once
// The run engine behind the application server's `procesar` ("Contable", vouchers) and
// `ProcFactura` ("Factura", invoices): checks the input, keeps the process record current, reads
// the grouped entries, checks the voucher, builds the document, sends it to the accounting
// service once per idempotency key, keeps what was exchanged and logs every error of the run.

#include "data/database.h"
#include "rtl/variant.h"

#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace engine {

enum class Kind { Contable, Factura };

// Codes of a run's error rows in the session's log (the number the error report shows before
// each message). The values are stored in GN_DLOGE: never renumber them.
enum class ErrorCode : int {
    UnknownAccount = 101,  // an entry's account has no row in the chart of accounts
    UnknownProcess = 102,  // an entry's process identifier has no master row
    NoNote = 103,          // a voucher without a note
    NoEntries = 104,       // nothing to post for the company and date
    CountMismatch = 105,   // the client's and the server's count of grouped lines differ
    BadNature = 106,       // a line's nature is neither D nor C
    NegativeValue = 107,   // a line with a negative value
    Unbalanced = 108,      // debits and credits of a date differ beyond the rounding tolerance
    BadValue = 109,        // a line's value is no number, or it or a date's sum leaves the range of amounts
    RunFailed = 110,       // the run stopped: service not reached, HTTP error, invalid or refused answer
    RejectedLine = 112,    // a line the service rejected
    AlreadyPosted = 113,   // the company, date and kind have an accepted posting already
    ReversalFailed = 114,  // a reversal was refused or could not be sent
    Cancelled = 115,       // the user cancelled the run before anything was sent
    AlreadyRunning = 116,  // another run of the same company, date and kind is still working
    Internal = 199,        // an unexpected failure (database, memory ...)
};

struct Settings {
    QString serviceUrl = QStringLiteral("http://127.0.0.1:8421");  // accounting service base URL
    QString serviceKey;  // sent as X-Api-Key when not empty (a secret: never logged)
    int connectTimeoutMs = 5000;
    int timeoutMs = 120000;  // whole answer of the service
    int retries = 2;         // only for failures where nothing reached the service
    int retryDelayMs = 500;
    // A longer answer of the service is refused: room for the receipt of MaxRows (2 000 000) lines
    // at about 85 bytes a line (the receipt of 985 470 lines is 84 MB).
    qint64 maxReceiptBytes = 256ll << 20;
    long double roundingTolerance = 1.00L;  // largest debit/credit difference put on a rounding line
    QString roundingAccount;                // account of the rounding line; empty = no rounding line
    int progressEveryMs = 500;              // process-record updates at most this often...
    int progressEveryRows = 5000;           // ...or every this many rows
    bool progressUpdates = true;            // off only for measuring their cost
    // How long a run tries to write the service's answer into a locked or full database before
    // it answers its caller; the write is then held and made by the lease keeper later.
    int answerWriteMs = 60000;
    // The document is sent while the lines are read (chunked, its key in its totals) instead of
    // after them; a check that fails once the send began cuts the transfer short.
    bool streamedSend = true;
};

// Who runs: the session of the call (company, session id, user, program).
struct Caller {
    int16_t company = 0;
    int32_t sessionId = 0;
    QString user;
    QString program;
};

struct Outcome {
    int32_t result = 0;   // 0 success, else failure
    QString errorText;    // empty on success
    rtl::Variant output;  // array: [0] the service's answer (XML), [1] the document
                          // sent when an XML copy was asked for, else empty text
};

// Seconds spent in each step of the last run (for the benchmark).
struct Timings {
    double read = 0, check = 0, build = 0, send = 0, write = 0;
};

class RunEngine {
public:
    // `db` belongs to the calling thread; the engine writes the process record, the run table and
    // the error log through it.
    RunEngine(data::SDatabase& db, Settings settings) : m_db(db), m_settings(std::move(settings)) {}

    // One run, its steps in order (run.cpp). Never throws for a failing run: the outcome says
    // what failed; every problem is also an error row of the session's log.
    Outcome run(Kind kind, const Caller& caller, const rtl::Variant& input);

    // Reverses an accepted posting of the caller's company: `input` is [session id, receipt
    // number, reason]. The service posts a reversal document; the run table keeps it (type "R",
    // REF_EJEC the run reversed) and the reversed runs become "reversado", so that the period
    // can be posted again. Output [0] is the service's receipt of the reversal (reversal.cpp).
    Outcome reverse(const Caller& caller, const rtl::Variant& input);

    const Timings& lastTimings() const { return m_timings; }
    // Called after each process-record update with the number of rows reached (tests).
    std::function<void(int reached, int total)> onProgress;

private:
    data::SDatabase& m_db;
    Settings m_settings;
    Timings m_timings;
};

}  // namespace engine
