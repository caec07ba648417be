// A run's bookkeeping in the database: error rows, the process record and the run table's row.
#include "server/engine/records.h"

#include "server/engine/document.h"
#include "server/engine/leases.h"
#include "server/metrics.h"

#include "rtl/errors.h"
#include "rtl/logtext.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <algorithm>
#include <mutex>

#include "library/log/gnlog.h"
#include "rtl/datetime.h"
#include "rtl/text.h"
#include "rtl/errors.h"

#include <QStringList>

#include <algorithm>

// Keeps a run's state in the database while it works, so that users, other runs and a later start
// can see where it stands. A run inserts its row, which also registers its lease, then claims the
// period under that row's id, reports progress and cancels through the session's process record,
// and ends by writing its outcome. Outcome writes go through one helper that also counts finished
// runs. If the database refuses such a write for too long, it moves to a mutex-guarded list shared
// by the process, and a later call writes it and ends the lease. Stored documents are packed and
// unpacked at the end.
Q_LOGGING_CATEGORY(lcEngine, "orv.server.engine")

namespace engine {

// The header row goes in first with the number of messages, then GnLog writes one row per message
// in list order, so a message put in by addFirst() leads the log.
void ErrorRows::write()
{
    // A run without problems leaves no header row either.
    if (m_messages.empty())
        return;
    try {
        data::SQuery head;
        head.setConnection(&m_db);
        head.setSQLText(QStringLiteral(
            "INSERT INTO GN_LOGPR (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, COD_USUA, COD_PROG,"
            " FEC_PROC, NUM_ERRO) VALUES (:PST_ACT_USUA, :PDT_ACT_HORA, 'A', :PSM_COD_EMPR, :PIN_RMT_LOGP,"
            " :PST_COD_USUA, :PST_COD_PROG, :PDT_FEC_PROC, :PIN_NUM_ERRO)"));
        head.paramByName(QStringLiteral("PST_ACT_USUA")).value = m_caller.user;
        head.paramByName(QStringLiteral("PDT_ACT_HORA")).value = rtl::Variant::fromDate(rtl::now());
        head.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        head.paramByName(QStringLiteral("PIN_RMT_LOGP")).value = rtl::Variant::fromI4(m_caller.sessionId);
        head.paramByName(QStringLiteral("PST_COD_USUA")).value = m_caller.user;
        head.paramByName(QStringLiteral("PST_COD_PROG")).value = m_caller.program;
        head.paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(m_processDate);
        // The count is taken from the same list the loop below walks, so header and detail rows
        // agree as long as nothing is added in between.
        head.paramByName(QStringLiteral("PIN_NUM_ERRO")).value = rtl::Variant::fromI4(count());
        head.execSQL();

        lib::GnLog log;
        log.rutaEjecutable = [] { return QStringLiteral("onmixtal-server"); };
        log.InicLog(m_caller.program, m_caller.company, m_caller.sessionId, &m_db, m_caller.user, m_processDate,
                    QString(), 0);
        for (const auto& [code, message] : m_messages)
            log.GrabarLog(rtl::Variant(int(code)), message);
    } catch (const std::exception& e) {
        // Swallowed on purpose: callers are often already reporting another error. They learn of
        // this one through writeError() or withWriteError().
        m_writeError = QString::fromUtf8(e.what());
    }
}

namespace {

// A count with its thousands apart ("19 707").
QString grouped(qsizetype n)
{
    QString digits = QString::number(n);
    // Works from the right, so an inserted space never shifts the positions still to come. For
    // "1234567" i is 4, then 1, giving "1234 567" and then "1 234 567"; three digits or fewer skip
    // the loop.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(' '));
    return digits;
}

}  // namespace

// However many items there are, at most 2 + kListed rows result. With 25 items: one summary row,
// the first 10 items, and "... y 15 más". Each row goes through add(), so count() reflects the
// shortened list and not the number of items.
void ErrorRows::addGrouped(ErrorCode code, const QString& noun, const std::vector<std::pair<QString, QString>>& items)
{
    // Exactly kListed items are still listed singly; the summary starts at 11. This also
    // guarantees that the loop over the first kListed items below stays within the vector.
    if (items.size() <= size_t(kListed)) {
        for (const auto& item : items)
            add(code, item.second);
        return;
    }
    // Reasons in the order they first appear, each with its count.
    std::vector<std::pair<QString, qsizetype>> reasons;
    for (const auto& item : items) {
        // A linear search keeps the order of first appearance, which a sorted map would lose. Its
        // cost grows with the number of distinct reasons, not just with the items.
        auto it = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == item.first; });
        if (it == reasons.end())
            reasons.push_back({item.first, 1});
        else
            ++it->second;
    }
    QStringList parts;
    for (const auto& [reason, n] : reasons)
        parts << QStringLiteral("%1 (%2)").arg(reason, grouped(n));
    add(code,
        QStringLiteral("%1 %2: %3").arg(grouped(qsizetype(items.size())), noun, parts.join(QStringLiteral("; "))));
    for (int i = 0; i < kListed; ++i)
        add(code, items[size_t(i)].second);
    add(code, QStringLiteral("... y %1 más").arg(grouped(qsizetype(items.size()) - kListed)));
}

// Must run before reach() or due(): it creates the row that the later updates look for, and starts
// the clock they measure from.
void ProcessRecord::start(int total)
{
    m_total = total;
    // The record is keyed by company and session, so what an earlier run of the same session left,
    // a "C" included, has to go before the new row is inserted.
    exec(QStringLiteral("DELETE FROM GN_RGPRO WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"), {});
    data::SQuery q;
    q.setConnection(&m_db);
    q.setSQLText(
        QStringLiteral("INSERT INTO GN_RGPRO (RMT_IPRO, COD_EMPR, COD_EMPL, NOM_EMPL, NRO_REGI, COD_USUA, COD_PROG,"
                       " RES_RGPR, DES_RGPR, FEC_RGPR, NUM_RGPR) VALUES (:PIN_RMT_IPRO, :PSM_COD_EMPR, 0, '', 0,"
                       " :PST_COD_USUA, :PST_COD_PROG, 'P', :PST_DES_RGPR, :PDT_FEC_RGPR, :PFL_NUM_RGPR)"));
    q.paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(m_caller.sessionId);
    q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
    // User and program are cut to 8 characters here, unlike in the error header and the run row,
    // which take the user whole.
    q.paramByName(QStringLiteral("PST_COD_USUA")).value = m_caller.user.left(8);
    q.paramByName(QStringLiteral("PST_COD_PROG")).value = m_caller.program.left(8);
    q.paramByName(QStringLiteral("PST_DES_RGPR")).value = QStringLiteral("Leyendo");
    q.paramByName(QStringLiteral("PDT_FEC_RGPR")).value = rtl::Variant::fromDate(rtl::now());
    q.paramByName(QStringLiteral("PFL_NUM_RGPR")).value = rtl::Variant::fromDouble(total);
    q.execSQL();
    m_clock.start();
    m_lastRows = 0;
}

// Rewrites the row at the rows reached so far, with no employee. It goes through force(), so the
// new total is stored even when progress updates are switched off.
void ProcessRecord::setTotal(int total)
{
    m_total = total;
    force(m_reached, 0, QString(), QStringLiteral("Revisando"));
}

void ProcessRecord::reach(int reached, double employee, const QString& name, const QString& step)
{
    // Noted before any early return, so that setTotal() later reports the true position even if
    // this call writes nothing.
    m_reached = reached;
    if (!m_s.progressUpdates)
        return;
    // Skips the write only if too few rows and too little time have passed and the end is not
    // reached. With a step of 100 rows and the last write at 200, row 250 waits unless the time is
    // up; the last row is written regardless, so the record does not stop short of the total.
    if (reached - m_lastRows < m_s.progressEveryRows && m_clock.elapsed() < m_s.progressEveryMs && reached < m_total)
        return;
    force(reached, employee, name, step);
}

// The exact opposite of the test in reach(); change the two together, or callers will build texts
// that are not written or miss writes that are due.
bool ProcessRecord::due(int reached)
{
    m_reached = reached;
    return m_s.progressUpdates
           && (reached - m_lastRows >= m_s.progressEveryRows || m_clock.elapsed() >= m_s.progressEveryMs
               || reached >= m_total);
}

// Ignores the progressUpdates setting and the thresholds; callers that want those go through
// reach(). The row's result code is left alone, so a cancel set meanwhile survives a progress
// write.
void ProcessRecord::force(int reached, double employee, const QString& name, const QString& step)
{
    data::SQuery& q = update();
    q.paramByName(QStringLiteral("PIN_NRO_REGI")).value = rtl::Variant::fromI4(reached);
    q.paramByName(QStringLiteral("PFL_COD_EMPL")).value = rtl::Variant::fromDouble(employee);
    q.paramByName(QStringLiteral("PST_NOM_EMPL")).value = name.left(128);
    q.paramByName(QStringLiteral("PST_DES_RGPR")).value = step.left(255);
    q.paramByName(QStringLiteral("PFL_NUM_RGPR")).value = rtl::Variant::fromDouble(m_total);
    q.execSQL();
    // Row mark and clock move only after the write went through; if it throws, the next reach()
    // still counts from the last row that was stored.
    m_lastRows = reached;
    m_clock.restart();
    if (onProgress)
        onProgress(reached, m_total);
}

// Reads the row afresh on each call, since the code is set from outside this object. A missing row
// or a null code counts as not cancelled.
bool ProcessRecord::cancelRequested()
{
    data::SQuery q;
    q.setConnection(&m_db);
    q.setSQLText(
        QStringLiteral("SELECT RES_RGPR FROM GN_RGPRO WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"));
    q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
    q.paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(m_caller.sessionId);
    q.open();
    return !q.eof() && !q.field(0).isNull() && rtl::trim(q.field(0).rawText()) == QLatin1String("C");
}

// The condition RES_RGPR = 'P' lets the database decide between a cancel and the start of sending
// in one statement. Checking first and updating afterwards would leave a gap in which a cancel
// could slip by unseen.
bool ProcessRecord::beginSending(int reached)
{
    data::SQuery q;
    q.setConnection(&m_db);
    q.setSQLText(
        QStringLiteral("UPDATE GN_RGPRO SET NRO_REGI = :PIN_NRO_REGI, DES_RGPR = 'Enviando al servicio contable'"
                       " WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO AND RES_RGPR = 'P'"));
    q.paramByName(QStringLiteral("PIN_NRO_REGI")).value = rtl::Variant::fromI4(reached);
    q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
    q.paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(m_caller.sessionId);
    q.execSQL();
    // No row updated does not by itself mean a cancel: the record may be gone or carry another
    // code. Only a "C" stops the run; otherwise it goes on to send without a progress record.
    if (q.rowsAffected() == 0 && cancelRequested())
        return false;
    m_lastRows = reached;
    m_clock.restart();
    if (onProgress)
        onProgress(reached, m_total);
    return true;
}

// Sets the code whatever it was before, so it also replaces a "C" left by a cancel. Rows reached
// and total keep their last values.
void ProcessRecord::result(const QString& code, const QString& step)
{
    exec(QStringLiteral("UPDATE GN_RGPRO SET RES_RGPR = :PST_RES_RGPR, DES_RGPR = :PST_DES_RGPR"
                        " WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"),
         {{QStringLiteral("PST_RES_RGPR"), code}, {QStringLiteral("PST_DES_RGPR"), step}});
}

// Built on first use and kept for the life of the object, because progress is written many times.
// Company and session are bound once here; force() binds the rest on each write.
data::SQuery& ProcessRecord::update()
{
    if (!m_update) {
        m_update = std::make_unique<data::SQuery>();
        m_update->setConnection(&m_db);
        m_update->setSQLText(QStringLiteral(
            "UPDATE GN_RGPRO SET NRO_REGI = :PIN_NRO_REGI, COD_EMPL = :PFL_COD_EMPL, NOM_EMPL = :PST_NOM_EMPL,"
            " DES_RGPR = :PST_DES_RGPR, NUM_RGPR = :PFL_NUM_RGPR"
            " WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_IPRO = :PIN_RMT_IPRO"));
        m_update->paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        m_update->paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(m_caller.sessionId);
    }
    return *m_update;
}

// For one-off statements on the process record. The SQL must contain both key parameters,
// PSM_COD_EMPR and PIN_RMT_IPRO, as they are bound here; `texts` supplies any others by name.
void ProcessRecord::exec(const QString& sql, const std::vector<std::pair<QString, QString>>& texts)
{
    data::SQuery q;
    q.setConnection(&m_db);
    q.setSQLText(sql);
    q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
    q.paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(m_caller.sessionId);
    for (const auto& [name, value] : texts)
        q.paramByName(name).value = value;
    q.execSQL();
}

void RunRow::insert(const Caller& c, Kind kind, rtl::TDateTime date)
{
    // Any kind other than Factura is stored as "C". A reversal has no Kind here and uses the
    // overload that takes the type text.
    insert(c, kind == Kind::Factura ? QStringLiteral("F") : QStringLiteral("C"), date);
}

// The row starts with an empty CLA_IDEM and no end time; set() or keep() fills in what the run
// learns later. It has to exist before PeriodClaim::take(), which judges other runs by the state
// in this table.
void RunRow::insert(const Caller& c, const QString& type, rtl::TDateTime date)
{
    data::SQuery q;
    q.setConnection(&m_db);
    q.setSQLText(QStringLiteral(
        "INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, RMT_SESI, CLA_IDEM, EST_EJEC, FEC_INIC,"
        " NUM_REGI, NUM_ERRO, INS_SERV, FEC_LEAS) VALUES (:PSM_COD_EMPR, :PDT_FEC_PROC, :PST_TIP_EJEC,"
        " :PST_COD_USUA, :PIN_RMT_SESI, '', 'iniciado', :PDT_FEC_INIC, 0, 0, :PST_INS_SERV, :PDT_FEC_LEAS)"));
    q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(c.company);
    q.paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(date);
    q.paramByName(QStringLiteral("PST_TIP_EJEC")).value = type;
    q.paramByName(QStringLiteral("PST_COD_USUA")).value = c.user;
    q.paramByName(QStringLiteral("PIN_RMT_SESI")).value = rtl::Variant::fromI4(c.sessionId);
    q.paramByName(QStringLiteral("PDT_FEC_INIC")).value = rtl::Variant::fromDate(rtl::now());
    q.paramByName(QStringLiteral("PST_INS_SERV")).value = Leases::process().instance().left(40);
    // The first lease is written together with the row, so there is no moment in which a started
    // run has no lease in the table.
    q.paramByName(QStringLiteral("PDT_FEC_LEAS")).value = rtl::Variant::fromDate(Leases::process().leaseEnd());
    const rtl::Variant key = q.insertReturningKey(QStringLiteral("RMT_EJEC"));
    // Without a key the id stays 0: set() then does nothing and no lease is registered.
    m_id = key.isNull() ? 0 : key.toI4();
    if (m_id != 0)
        Leases::process().add(m_id);
}

RunRow::~RunRow()
{
    // While a write is held the lease must outlive this object; writeHeldRows() removes it once
    // the row is written.
    if (m_id != 0 && !m_held)
        Leases::process().remove(m_id);
}

namespace {

// Sets the named columns of a run's row and, when `finishedAt` is not 0, its end time.
void setRow(data::SDatabase& db, int id, const std::vector<std::pair<QString, rtl::Variant>>& values,
            rtl::TDateTime finishedAt)
{
    // Column names go into the SQL text as they stand, so they must be constants of the code;
    // values are bound. EST_EJEC becomes "EST_EJEC = :P_EST_EJEC". At least one column or an end
    // time is needed, or the SET list would be empty.
    QStringList sets;
    for (const auto& v : values)
        sets << QStringLiteral("%1 = :P_%1").arg(v.first);
    if (finishedAt != 0)
        sets << QStringLiteral("FEC_FINA = :P_FEC_FINA");
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(
        QStringLiteral("UPDATE NM_EJECU SET %1 WHERE RMT_EJEC = :P_RMT_EJEC").arg(sets.join(QStringLiteral(", "))));
    for (const auto& v : values)
        q.paramByName(QStringLiteral("P_") + v.first).value = v.second;
    if (finishedAt != 0)
        q.paramByName(QStringLiteral("P_FEC_FINA")).value = rtl::Variant::fromDate(finishedAt);
    q.paramByName(QStringLiteral("P_RMT_EJEC")).value = rtl::Variant::fromI4(id);
    q.execSQL();
    // The run's end, counted once its row says so (GET /metrics).
    if (finishedAt != 0)
        for (const auto& v : values)
            if (v.first == QLatin1String("EST_EJEC"))
                server::ServerMetrics::process().runEnded(v.second.toText());
}

// The arguments of a setRow() call put aside, with the run's id in place of the RunRow, which may
// be gone by the time of the write.
struct HeldWrite {
    int runId = 0;
    std::vector<std::pair<QString, rtl::Variant>> values;
    rtl::TDateTime finishedAt = 0;
};

// A static inside a function is built on first use, and safely so when several threads arrive at
// once.
std::mutex& heldMutex()
{
    static std::mutex m;
    return m;
}

// Touch the list only with heldMutex() locked; the reference returned carries no lock of its own.
std::vector<HeldWrite>& held()
{
    static std::vector<HeldWrite> writes;
    return writes;
}

}  // namespace

void holdRowWrite(int runId, std::vector<std::pair<QString, rtl::Variant>> values, rtl::TDateTime finishedAt)
{
    std::lock_guard<std::mutex> lock(heldMutex());
    held().push_back({runId, std::move(values), finishedAt});
}

int heldRows()
{
    std::lock_guard<std::mutex> lock(heldMutex());
    return int(held().size());
}

// Takes the whole list out, writes each entry without the lock and puts back those that failed.
// While it works, heldRows() does not count the entries taken out.
int writeHeldRows(data::SDatabase& db)
{
    std::vector<HeldWrite> writes;
    {
        std::lock_guard<std::mutex> lock(heldMutex());
        // Swapped under the lock and written outside it, so a slow database does not block a run
        // that wants to hold a write of its own.
        writes.swap(held());
    }
    int written = 0;
    std::vector<HeldWrite> again;
    for (HeldWrite& w : writes) {
        try {
            setRow(db, w.runId, w.values, w.finishedAt);
            // Only after the row is written: until then the lease is what shows the run as still
            // alive.
            Leases::process().remove(w.runId);
            ++written;
            qCInfo(lcEngine).noquote()
                << QStringLiteral("run=%1 la respuesta del servicio retenida hasta ahora quedó escrita").arg(w.runId);
        } catch (const rtl::Exception& e) {
            qCWarning(lcEngine).noquote() << QStringLiteral("run=%1 la respuesta retenida aún no se pudo escribir: %2")
                                                 .arg(w.runId)
                                                 .arg(rtl::logValue(e.message()));
            // setRow() took the values by const reference, so the entry is still whole after a
            // failure and can be moved on.
            again.push_back(std::move(w));
        }
    }
    if (!again.empty()) {
        std::lock_guard<std::mutex> lock(heldMutex());
        // Added to whatever was held in the meantime, not put in its place.
        for (HeldWrite& w : again)
            held().push_back(std::move(w));
    }
    return written;
}

void RunRow::set(const std::vector<std::pair<QString, rtl::Variant>>& values, bool finished)
{
    // A row that got no id has nothing to update; keep() then reports success as well.
    if (m_id == 0)
        return;
    setRow(m_db, m_id, values, finished ? rtl::now() : 0);
}

// Tries at once, then after pauses of 100, 200, 400, 800, 1600 and from then on 2000 ms. It blocks
// the calling thread meanwhile. Errors other than rtl::Exception pass straight to the caller.
bool RunRow::keep(const std::vector<std::pair<QString, rtl::Variant>>& values, bool finished, int budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    int pauseMs = 100;
    for (;;) {
        try {
            set(values, finished);
            return true;
        } catch (const rtl::Exception& e) {
            // Gives up when the next pause would overrun the budget, not after it has. With 250
            // ms, the first failure waits 100; the second, at about 100, would need 200 more, so
            // the write is held. A budget of 0 means a single try.
            if (clock.elapsed() + pauseMs > budgetMs) {
                // The client hears of the answer now; the write waits in this process, the run's
                // lease renewed, until the lease keeper gets it into the row.
                qCWarning(lcEngine).noquote()
                    << QStringLiteral("run=%1 la respuesta del servicio no se pudo escribir en %2 ms: queda retenida "
                                      "hasta que la base de datos la reciba: %3")
                           .arg(m_id)
                           .arg(budgetMs)
                           .arg(rtl::logValue(e.message()));
                if (m_id != 0 && !m_held) {
                    // Tells the destructor to leave the lease to writeHeldRows().
                    m_held = true;
                    // The end time is fixed now, so the row will show when the run ended and not
                    // when the database recovered.
                    holdRowWrite(m_id, values, finished ? rtl::now() : 0);
                }
                return false;
            }
            // Told each time, so that an operator sees why the run's end waits (a locked database).
            qCWarning(lcEngine).noquote() << QStringLiteral("run=%1 la respuesta del servicio aún no se pudo escribir, "
                                                            "nuevo intento en %2 ms: %3")
                                                 .arg(m_id)
                                                 .arg(pauseMs)
                                                 .arg(rtl::logValue(e.message()));
            QThread::msleep(static_cast<unsigned long>(pauseMs));
            pauseMs = std::min(pauseMs * 2, 2000);
        }
    }
}

// The state condition keeps an outcome already written, such as an accepted posting, from being
// overwritten by "error" when something fails afterwards.
void RunRow::markFailed()
{
    data::SQuery q;
    q.setConnection(&m_db);
    q.setSQLText(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'error', FEC_FINA = :PDT_FEC_FINA"
                                " WHERE RMT_EJEC = :PIN_RMT_EJEC AND EST_EJEC IN ('iniciado', 'enviando')"));
    q.paramByName(QStringLiteral("PDT_FEC_FINA")).value = rtl::Variant::fromDate(rtl::now());
    q.paramByName(QStringLiteral("PIN_RMT_EJEC")).value = rtl::Variant::fromI4(m_id);
    q.execSQL();
    // Counted only if the row really changed, since a run that had already ended was counted by
    // setRow().
    if (q.rowsAffected() > 0)
        server::ServerMetrics::process().runEnded(QStringLiteral("error"));
}

// Each round reads the claim row and then inserts it, finds it held, or swaps it. The run's own
// NM_EJECU row must already be "iniciado", or another run would take this one for ended and
// replace it.
bool PeriodClaim::take(int16_t company, rtl::TDateTime date, const QString& kind, int runId, ClaimHolder& holder)
{
    auto bindKey = [&](data::SQuery& q) {
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(company);
        q.paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(date);
        q.paramByName(QStringLiteral("PST_TIP_EJEC")).value = kind;
    };
    // A few rounds: each one that fails lost to a run that changed the row in between, and the
    // next round reads what that run left.
    for (int round = 0; round < 5; ++round) {
        data::SQuery read;
        read.setConnection(&m_db);
        read.setSQLText(
            QStringLiteral("SELECT C.RMT_EJEC, E.EST_EJEC, E.COD_USUA, E.FEC_INIC FROM NM_PERIO C LEFT JOIN NM_EJECU E"
                           " ON E.RMT_EJEC = C.RMT_EJEC WHERE C.COD_EMPR = :PSM_COD_EMPR AND C.FEC_PROC = :PDT_FEC_PROC"
                           " AND C.TIP_EJEC = :PST_TIP_EJEC"));
        bindKey(read);
        read.open();
        if (read.eof()) {
            read.close();
            data::SQuery insert;
            insert.setConnection(&m_db);
            insert.setSQLText(QStringLiteral("INSERT INTO NM_PERIO (COD_EMPR, FEC_PROC, TIP_EJEC, RMT_EJEC)"
                                             " VALUES (:PSM_COD_EMPR, :PDT_FEC_PROC, :PST_TIP_EJEC, :PIN_RMT_EJEC)"));
            bindKey(insert);
            insert.paramByName(QStringLiteral("PIN_RMT_EJEC")).value = rtl::Variant::fromI4(runId);
            try {
                insert.execSQL();
                return true;
            } catch (const rtl::EDatabaseError&) {
                // Another run inserted the row first (the key refuses a second one), or the
                // database failed: the next round tells the two apart by reading the row.
                if (round == 4)
                    throw;
                continue;
            }
        }
        const int held = read.field(0).toI4();
        // The LEFT JOIN gives null when the named run no longer has a row; the empty state then
        // counts as ended, and the claim can be taken over.
        const QString state = read.field(1).isNull() ? QString() : rtl::trim(read.field(1).rawText());
        // The claim is already this run's, for instance when it calls take() again.
        if (held == runId)
            return true;
        if (state == QLatin1String("iniciado") || state == QLatin1String("enviando")) {
            holder.run = held;
            holder.user = read.field(2).isNull() ? QString() : rtl::trim(read.field(2).toText());
            holder.startedAt = read.field(3).isNull() ? 0 : read.field(3).toDate();
            return false;
        }
        read.close();
        // The run named has ended: take the row over, unless another run did so since it was read.
        data::SQuery swap;
        swap.setConnection(&m_db);
        // The old run id in the condition makes this a compare-and-swap. If runs 50 and 51 both
        // read 41, the update of 50 matches; that of 51 still looks for 41, changes no row, and
        // its next round finds 50 as the holder.
        swap.setSQLText(QStringLiteral("UPDATE NM_PERIO SET RMT_EJEC = :PIN_RMT_EJEC WHERE COD_EMPR = :PSM_COD_EMPR"
                                       " AND FEC_PROC = :PDT_FEC_PROC AND TIP_EJEC = :PST_TIP_EJEC"
                                       " AND RMT_EJEC = :PIN_RMT_ANTE"));
        bindKey(swap);
        swap.paramByName(QStringLiteral("PIN_RMT_EJEC")).value = rtl::Variant::fromI4(runId);
        swap.paramByName(QStringLiteral("PIN_RMT_ANTE")).value = rtl::Variant::fromI4(held);
        swap.execSQL();
        if (swap.rowsAffected() == 1)
            return true;
    }
    // Reached when five rounds ended without a claim or a working holder, such as when other runs
    // kept changing the row. It is thrown instead of returning false because there is no holder to
    // name.
    throw rtl::Exception(QStringLiteral("No se pudo reservar el periodo para el proceso"));
}

// Up to 262144 bytes are compressed in one go here; larger input goes through PackedDocument.
// unpackStored() reads both.
QString packStored(const QByteArray& bytes)
{
    // Level 3: zlib's fast matcher, a fraction of the default level 6's time for a few more bytes
    // (docs/performance.md). Beyond a piece the bytes are compressed in pieces side by side, into
    // the same form (one zlib stream after the length, which qUncompress reads), so a large
    // answer is packed on several cores.
    if (bytes.size() <= 256 * 1024)
        return QStringLiteral("zlib:") + QString::fromLatin1(qCompress(bytes, 3).toBase64());
    return PackedDocument::pack(bytes).stored();
}

QByteArray unpackStored(const QString& stored)
{
    if (!stored.startsWith(QLatin1String("zlib:")))
        return stored.toUtf8();
    // Skips the five characters of "zlib:"; the rest is base64.
    const QByteArray packed = QByteArray::fromBase64(QStringView(stored).mid(5).toLatin1());
    QByteArray bytes = qUncompress(packed);
    // qUncompress returns empty bytes both for damaged data and for a document that was empty when
    // packed. Comparing with the packed form of empty input tells the two apart, so an empty
    // document comes back empty and a damaged one throws.
    if (bytes.isEmpty() && !packed.isEmpty() && packed != qCompress(QByteArray()))
        throw rtl::Exception(QStringLiteral("El documento guardado en NM_EJECU está dañado"));
    return bytes;
}

}  // namespace engine
