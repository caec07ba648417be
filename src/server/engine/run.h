#pragma once
// One voucher or invoice run as a sequence of named steps, and the state carried from step to
// step. RunEngine::run (run.cpp) takes the steps in order. A step that cannot go on records why
// (`Stop`) and returns false; the run then ends through `failed()`, which writes the error rows
// and closes the records. The steps live in run.cpp (control and outcome), run_read.cpp (reading
// and checking the lines), run_build.cpp (the key and the document) and run_send.cpp (the send
// and the receipt).

#include "data/database.h"
#include "data/query.h"
#include "rtl/datetime.h"
#include "rtl/money.h"
#include "rtl/variant.h"
#include "server/engine/client.h"
#include "server/engine/document.h"
#include "server/engine/engine.h"
#include "server/engine/lines.h"
#include "server/engine/outcome.h"
#include "server/engine/period.h"
#include "server/engine/records.h"

#include <QElapsedTimer>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <QString>
#include <QDate>
#include <functional>
#include <map>
#include <memory>
#include <future>
#include <optional>
#include <utility>
#include <vector>

namespace engine {

// What the client sent, once checked.
struct Input {
    int32_t session = 0;
    rtl::TDateTime processDate = 0;  // the form's gDtFecProc; the document's "fecha"
    QString note;
    int32_t clientCount = 0;
    bool xmlCopy = false;
};

// The checks of each line (nature, value, sign, the sums of its date), with the problems found,
// in the order of the lines.
struct LineChecks {
    std::map<QDate, std::pair<rtl::Money, rtl::Money>> perDate;  // debits, credits
    std::vector<std::pair<ErrorCode, QString>> errors;
    // Checks line `l`, the `n`-th.
    void check(int n, const Lines& lines, const Lines::Line& l);
};

// Lines handed from the run's thread to a thread of their own in batches: the run reads and checks
// the rows while the lines before are hashed, written into the document and sent.
class LinePipe {
public:
    // `write` handles one batch, on the pipe's thread.
    explicit LinePipe(std::function<void(const Lines&)> write);
    ~LinePipe();
    LinePipe(const LinePipe&) = delete;
    LinePipe& operator=(const LinePipe&) = delete;
    // Hands `batch` over (waits while two wait) and gives back an empty one to fill next.
    void put(Lines& batch);
    // Waits until every batch is handled; rethrows what `write` threw.
    void finish();
    // Drops what waits and ends the thread.
    void stop();

private:
    std::function<void(const Lines&)> m_write;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Lines> m_waiting, m_spare;
    bool m_busy = false, m_stopped = false;
    std::exception_ptr m_error;
    std::thread m_thread;  // last: it starts once the rest is made
};

class Run {
public:
    Run(data::SDatabase& db, const Settings& s, Kind kind, const Caller& caller, Timings& timings,
        const std::function<void(int, int)>& onProgress)
        : m_db(db), m_s(s), m_kind(kind), m_caller(caller), m_timings(timings), m_errors(db, caller, 0), m_runRow(db),
          m_record(db, caller, s)
    {
        m_record.onProgress = onProgress;
        m_out.output = rtl::Variant::array({rtl::Variant(QString()), rtl::Variant(QString())});
    }

private:
    // The engine's run takes the steps below in order.
    friend class RunEngine;

    bool contable() const { return m_kind == Kind::Contable; }

    bool stop(ErrorCode code, const QString& message, bool logged = false)
    {
        m_stop = Stop{code, message, logged};
        return false;
    }
    // A stop after which the service may hold the posting.
    bool stopUnknown(const QString& message)
    {
        m_stop = Stop{ErrorCode::RunFailed, message, false, true};
        return false;
    }

    // Control and outcome (run.cpp).
    // Kinds and sizes, the allowlisted statement, the session's own run.
    bool checkInput(const rtl::Variant& input);
    // The run's row, a fresh process record and the period's claim: while another run of the
    // same company, date and kind is working, this one stops here (the claim is atomic in the
    // database, so that of two runs started together exactly one goes on).
    bool begin();
    // A cancel asked for while nothing has been sent stops the run at its next step.
    bool notCancelled() { return !m_record.cancelRequested() || cancelled(); }
    bool cancelled();
    // The answer and, when asked for, the document sent.
    Outcome succeeded();
    Outcome refused();
    // A failed run: its errors are logged, its row and its process record say how it ended.
    Outcome failed();

    // Whether the document goes while the lines are read: when the settings say so and no send
    // of unknown outcome must be repeated (that one goes as it was stored).
    bool chooseSend();

    // Reading and checking the lines (run_read.cpp).
    // The grouped entries (our own copy of the statement, with bound values) and the entries
    // that the statement's joins would drop.
    bool readEntries();
    // The same, each line checked as it comes and, while no line failed, written into the
    // document and sent; the checks that need every line follow in checkEntries().
    bool readAndSend();
    static constexpr size_t kBatch = 4096;  // lines a batch of the pipe
    void readStatement(LineReader& reader);
    void findOrphans(const LineReader& reader);
    // Everything that would make the document wrong, before anything is sent.
    bool checkEntries();

    // The key and the document (run_build.cpp).
    // The hash of the grouped lines for the idempotency key: one line of its text is
    // "account|sub-account|cost centre|third party|nature|cents|process", in UTF-8.
    QByteArray linesHash() const;
    // The document, with its idempotency key over the grouped lines; kept in the run's row.
    bool buildDocument();
    // The key of the lines whose hash is `linesHash`.
    QString keyOf(const QByteArray& linesHash, const QString& processDateIso) const;
    // The XML document of the lines, packed as it is written: the same bytes QXmlStreamWriter
    // writes for it (no formatting), without a QString of any line. The key (from the lines'
    // hash) is known at the end: the head goes in front of the lines then.
    PackedDocument writeDocument(std::future<QByteArray>& linesHash, const QString& processDateIso);
    // The root's start tag, with or without the key.
    QByteArray documentHead(const QString& processDateIso, bool withKey) const;
    // `<Totales>` (with the key when `withKey`) and the root's end.
    void appendTotals(QByteArray& out, rtl::Money debits, rtl::Money credits, qint64 lines, bool withKey) const;
    // The document sent while the lines are read: its head without the key goes at once, each
    // line as it is read, and the totals with the key after the checks that need every line.
    void startDocument();
    // One line into the document: its hash, its XML and the totals (on the pipe's thread).
    void documentLine(const Lines& lines, const Lines::Line& l);
    // No document any more (a line failed its check): the transfer is cut short.
    void dropDocument();
    // The rounding lines and the totals with the key; the document and key kept in the run's
    // row (state "enviando") before the transfer may end.
    bool finishDocument();
    // The document and its key into the run row, its state "enviando" (both paths).
    void keepDocument();
    // A period is posted once: an accepted posting of the same company, date and kind stops the
    // run unless this is the very same document (then the service answers it as a duplicate).
    bool checkNotPosted();

    // The send and the receipt (run_send.cpp).
    // The document to the accounting service.
    bool sendDocument();
    // The service's answer: status, receipt, acceptance. Each ending writes the answer with the
    // state it gives the run.
    bool judgeAnswer();

    data::SDatabase& m_db;
    const Settings& m_s;
    const Kind m_kind;
    const Caller m_caller;
    Timings& m_timings;
    ErrorRows m_errors;
    RunRow m_runRow;
    ProcessRecord m_record;
    Input m_in;
    Outcome m_out;
    std::optional<Stop> m_stop;
    QElapsedTimer m_clock;
    data::SQuery m_orphans;
    int m_total = 0;
    Lines m_lines;
    Period m_period;
    QString m_key;
    int m_sentLines = 0;  // lines of the document sent
    PackedDocument m_document;
    QString m_packedAnswer;  // the service's answer as the run table keeps it, packed once
    QString m_answerText;    // the answer as the caller gets it
    Receipt m_receipt;
    SendResult m_sent;
    bool m_counted = false;     // the engine's statement counts the entries of each group
    bool m_periodRead = false;  // m_period is read
    LineChecks m_checks;
    // The document sent while the lines are read.
    bool m_streamed = false;
    std::unique_ptr<StreamedSend> m_stream;
    std::unique_ptr<DocumentWriter> m_writer;
    std::unique_ptr<LinePipe> m_pipe;  // lines to m_writer; m_hash and the totals are its own till finish
    LinesHash m_hash;
    qint64 m_written = 0;  // lines written into the document
    rtl::Money m_debits, m_credits;
    bool m_totalsOverflow = false;
};

}  // namespace engine
