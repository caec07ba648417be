#pragma once
// What a run keeps in the database while it works: its error rows (GN_LOGPR/GN_DLOGE), its
// process record (GN_RGPRO) and its row of the run table (NM_EJECU).

#include "data/database.h"
#include "data/query.h"
#include "server/engine/engine.h"

#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace engine {

// Collects the run's problems and writes them as error rows of the session's log.
class ErrorRows {
public:
    ErrorRows(data::SDatabase& db, const Caller& c, rtl::TDateTime processDate)
        : m_db(db), m_caller(c), m_processDate(processDate)
    {}
    // The process date the header row carries (known once the input is checked).
    void setProcessDate(rtl::TDateTime processDate) { m_processDate = processDate; }
    void add(ErrorCode code, const QString& message) { m_messages.push_back({code, message}); }
    // The same, before the rows already collected (the reason a run stopped heads its rows).
    void addFirst(ErrorCode code, const QString& message) { m_messages.insert(m_messages.begin(), {code, message}); }
    // Many problems of one kind as few rows: up to `kListed` items are rows of their own; more
    // make one row counting them by reason ("19 707 líneas rechazadas: Cuenta desconocida: 236505
    // (19 707)"), then the first `kListed` items and a row saying how many more there are.
    // `items` are (reason, row text); `noun` names the items in the plural ("líneas rechazadas").
    static constexpr int kListed = 10;
    void addGrouped(ErrorCode code, const QString& noun, const std::vector<std::pair<QString, QString>>& items);
    int count() const { return int(m_messages.size()); }
    QString first() const { return m_messages.empty() ? QString() : m_messages.front().second; }
    // Writes the header row and the error rows; a failure here is kept in writeError() so that it
    // never hides the run's own error.
    void write();
    QString writeError() const { return m_writeError; }
    // `text` with the failure of write() said after it, when there was one.
    QString withWriteError(const QString& text) const
    {
        return m_writeError.isEmpty()
                   ? text
                   : text + QStringLiteral(" (no se pudo registrar el log de errores: %1)").arg(m_writeError);
    }

private:
    data::SDatabase& m_db;
    Caller m_caller;
    rtl::TDateTime m_processDate;
    std::vector<std::pair<ErrorCode, QString>> m_messages;
    QString m_writeError;
};

// The process record of the run (GN_RGPRO), updated at most every few rows or milliseconds.
class ProcessRecord {
public:
    ProcessRecord(data::SDatabase& db, const Caller& c, const Settings& s) : m_db(db), m_caller(c), m_s(s) {}
    // Replaces the session's record by a new one in "P" with the client's count as total.
    void start(int total);
    // The server's own count is known: it becomes the total.
    void setTotal(int total);
    // Reports `reached` rows; writes when enough rows or time have passed since the last write.
    void reach(int reached, double employee, const QString& name, const QString& step);
    // Whether reach(`reached`, ...) would write now; when not, the rows are counted all the
    // same (a caller builds the texts of a write only when one is due).
    bool due(int reached);
    // Writes at once.
    void force(int reached, double employee, const QString& name, const QString& step);
    // Whether the user asked the run to stop (result code "C", set by CancelarProceso).
    bool cancelRequested();
    // Marks the start of sending, unless a cancel came first: false when the run is cancelled.
    bool beginSending(int reached);
    // Ends the record with a result code ("T" done, "E" with errors) and a last step text.
    void result(const QString& code, const QString& step);
    std::function<void(int reached, int total)> onProgress;

private:
    data::SQuery& update();
    void exec(const QString& sql, const std::vector<std::pair<QString, QString>>& texts);

    data::SDatabase& m_db;
    Caller m_caller;
    const Settings& m_s;
    std::unique_ptr<data::SQuery> m_update;
    QElapsedTimer m_clock;
    int m_total = 0, m_reached = 0, m_lastRows = 0;
};

// Who holds a period: the run named by its claim row, as the run table has it.
struct ClaimHolder {
    int run = 0;
    QString user;
    rtl::TDateTime startedAt = 0;
};

// The claim of a period (NM_PERIO): one row per company, process date and kind, naming the run
// that holds it. A run takes the row when there is none or when the run it names is no longer
// working (its NM_EJECU row is neither "iniciado" nor "enviando": it ended, was interrupted or is
// gone), and never gives it back: its own end frees it. The row's key and a compare-and-swap
// update make the taking atomic on every database, so that of two runs of one period started at
// the same moment exactly one goes on to check the period and send.
class PeriodClaim {
public:
    explicit PeriodClaim(data::SDatabase& db) : m_db(db) {}
    // True when run `runId` holds the period now; false when another run that is still working
    // holds it (then `holder` says which).
    bool take(int16_t company, rtl::TDateTime date, const QString& kind, int runId, ClaimHolder& holder);

private:
    data::SDatabase& m_db;
};

// A document or an answer as the run table keeps it: "zlib:" and the base64 text of its bytes
// compressed with zlib (qCompress: a 4-byte length, then the zlib stream). The XML of a run
// shrinks to a tenth or less, and the column stays text on every database.
QString packStored(const QByteArray& bytes);
// The bytes of a packed text; a text without the prefix (rows of earlier versions) is its UTF-8.
// Throws rtl::Exception for a packed text that does not unpack.
QByteArray unpackStored(const QString& stored);

// The run table (NM_EJECU): one row a run, kept current so that nothing of a run is lost.
class RunRow {
public:
    explicit RunRow(data::SDatabase& db) : m_db(db) {}
    // The run no longer needs its lease renewed (its row is ended, or left to be marked).
    ~RunRow();
    RunRow(const RunRow&) = delete;
    RunRow& operator=(const RunRow&) = delete;
    // Writes the row "iniciado" with this instance's name and a lease (see leases.h), renewed
    // from then on while the row lives.
    void insert(const Caller& c, Kind kind, rtl::TDateTime date);
    // A row of the given type: "C" voucher, "F" invoice, "R" reversal.
    void insert(const Caller& c, const QString& type, rtl::TDateTime date);
    // Sets the named columns of the run's row (texts, integers) and, when `finished`, the end time.
    void set(const std::vector<std::pair<QString, rtl::Variant>>& values, bool finished = false);
    // set() for what must not be lost once the service has answered (its receipt, the posting):
    // a failed write (a locked or full database) is tried again for up to `budgetMs`. False when
    // every try failed: the write is then held (see holdRowWrite) and the run's lease stays
    // renewed until it is written, so the caller can report the posting at once.
    bool keep(const std::vector<std::pair<QString, rtl::Variant>>& values, bool finished = false, int budgetMs = 60000);
    // Ends a run that failed while still "iniciado" or "enviando" as "error".
    void markFailed();
    int id() const { return m_id; }

private:
    data::SDatabase& m_db;
    int m_id = 0;
    bool m_held = false;  // a write of the row is held: its lease ends with that write
};

// Writes of run rows (the service's answer and the run's outcome) that the database refused for
// longer than a run waits: held in this process, the run's lease renewed meanwhile, and written
// by the lease keeper (writeHeldRows) once the database takes them. `finishedAt` (0 = none) is
// the end time the row gets.
void holdRowWrite(int runId, std::vector<std::pair<QString, rtl::Variant>> values, rtl::TDateTime finishedAt);
// Writes the held rows on `db`; answers how many were written (their runs' leases end). A
// write that fails again stays held. Thread-safe.
int writeHeldRows(data::SDatabase& db);
// How many writes are held now.
int heldRows();

}  // namespace engine
