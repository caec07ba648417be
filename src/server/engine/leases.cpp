// Leases of runs: the instance's name and lease on its run rows, their renewal and the marking of
// the runs of dead instances.
#include "server/engine/leases.h"

#include "data/query.h"
#include "rtl/logtext.h"
#include "server/appserver.h"
#include "server/engine/records.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <algorithm>
#include <chrono>
#include <functional>

// Keeps run rows tied to a living process. RunRow enters and removes run ids in the process-wide
// Leases set; the LeaseKeeper thread periodically copies that set, pushes the lease of each run
// forward in NM_EJECU and then looks for live runs whose lease has passed. Such a run is marked
// together with its session's process record in one transaction. Leases must be configured before
// the keeper is built, because the thread works out its period once.
Q_LOGGING_CATEGORY(lcLeases, "orv.server.leases")

namespace engine {

namespace {

// Day number of 1970-01-01, the epoch of the system clock.
constexpr double kUnixEpochDay = 25569.0;
constexpr double kMsPerDay = 86400000.0;

// The states of a run that still goes.
const QString kLive = QStringLiteral("EST_EJEC IN ('iniciado', 'enviando')");

}  // namespace

// The fraction is the time of day: noon on 1970-01-01 gives 25569 + 43200000 / 86400000 = 25569.5.
rtl::TDateTime utcNow()
{
    return kUnixEpochDay + static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / kMsPerDay;
}

// A function-local static is built on first use and its initialisation is thread-safe, so request
// threads and the keeper thread can both be first.
Leases& Leases::process()
{
    static Leases leases;
    return leases;
}

// A length of zero or less becomes one second, so that a new lease always ends after the present
// moment.
void Leases::configure(const QString& instance, int leaseSeconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_instance = instance;
    m_leaseSeconds = std::max(1, leaseSeconds);
}

QString Leases::instance() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_instance;
}

int Leases::leaseSeconds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leaseSeconds;
}

// Takes the mutex through leaseSeconds(), so it must not be called with m_mutex held. The divisor
// is a double on purpose: 30 / 86400.0 is about 0.00035 of a day, where whole numbers would give
// 0.
rtl::TDateTime Leases::leaseEnd() const
{
    return utcNow() + leaseSeconds() / 86400.0;
}

void Leases::add(int runId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runs.insert(runId);
}

void Leases::remove(int runId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runs.erase(runId);
}

// Hands out a copy, so renewLeases can write to the database without blocking runs that start or
// end meanwhile.
std::vector<int> Leases::runs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_runs.begin(), m_runs.end()};
}

int renewLeases(data::SDatabase& db)
{
    const std::vector<int> runs = Leases::process().runs();
    if (runs.empty())
        return 0;
    data::SQuery q;
    q.setConnection(&db);
    // A run may end after the ids were copied; the state condition keeps its finished row from
    // getting a new lease, and it is not counted.
    q.setSQLText(QStringLiteral("UPDATE NM_EJECU SET FEC_LEAS = :PDT_FEC_LEAS WHERE RMT_EJEC = :PIN_RMT_EJEC AND ")
                 + kLive);
    int renewed = 0;
    for (int id : runs) {
        // The end is worked out anew for each row, so slow writes do not shorten the leases of the
        // later runs.
        q.paramByName(QStringLiteral("PDT_FEC_LEAS")).value = rtl::Variant::fromDate(Leases::process().leaseEnd());
        q.paramByName(QStringLiteral("PIN_RMT_EJEC")).value = rtl::Variant::fromI4(id);
        q.execSQL();
        renewed += q.rowsAffected();
    }
    return renewed;
}

namespace {

// Marks run `id` when it still matches `dead`, and ends the process record of its session unless
// a newer run of that session goes on; true when this call marked it.
template <class Bind>
bool markOne(data::SDatabase& db, int id, const QString& dead, const Bind& bindDead, const rtl::Variant& company,
             const rtl::Variant& session)
{
    // The same condition again: a run renewed meanwhile, or marked by another instance, stays.
    data::SQuery mark;
    mark.setConnection(&db);
    mark.setSQLText(
        QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'interrumpido', FEC_FINA = :PDT_FEC_FINA WHERE RMT_EJEC = "
                       ":PIN_RMT_EJEC AND ")
        + kLive + QStringLiteral(" AND ") + dead);
    mark.paramByName(QStringLiteral("PDT_FEC_FINA")).value = rtl::Variant::fromDate(rtl::now());
    mark.paramByName(QStringLiteral("PIN_RMT_EJEC")).value = rtl::Variant::fromI4(id);
    bindDead(mark);
    mark.execSQL();
    // The key selects one row at most. None changed means the run was renewed, ended or marked
    // elsewhere, and its process record must then stay as it is.
    if (mark.rowsAffected() != 1)
        return false;
    // Without a company or session there is no process record to look up, but the run itself was
    // marked and counts.
    if (session.isNull() || company.isNull())
        return true;
    data::SQuery record;
    record.setConnection(&db);
    // The run must be marked before this statement, or NOT EXISTS would find that very run and
    // keep the record open. If run 12 of a session is dead while run 15 is "enviando", 12 is
    // marked and the record stays. Records with a final result are left alone, since only 'P' and
    // 'C' match.
    record.setSQLText(QStringLiteral(
        "UPDATE GN_RGPRO SET RES_RGPR = 'E', DES_RGPR = :PST_DES_RGPR WHERE COD_EMPR = :PSM_COD_EMPR"
        " AND RMT_IPRO = :PIN_RMT_IPRO AND RES_RGPR IN ('P', 'C') AND NOT EXISTS (SELECT 1 FROM NM_EJECU E"
        " WHERE E.COD_EMPR = :PSM_EMPR_EJEC AND E.RMT_SESI = :PIN_SESI_EJEC AND E.EST_EJEC IN ('iniciado',"
        " 'enviando'))"));
    record.paramByName(QStringLiteral("PST_DES_RGPR")).value =
        QStringLiteral("Interrumpido: se detuvo el servidor que llevaba el proceso");
    record.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(int16_t(company.toI4()));
    record.paramByName(QStringLiteral("PIN_RMT_IPRO")).value = rtl::Variant::fromI4(session.toI4());
    record.paramByName(QStringLiteral("PSM_EMPR_EJEC")).value = rtl::Variant::fromI2(int16_t(company.toI4()));
    record.paramByName(QStringLiteral("PIN_SESI_EJEC")).value = rtl::Variant::fromI4(session.toI4());
    record.execSQL();
    return true;
}

}  // namespace

int markInterruptedRuns(data::SDatabase& db, const QString& restartedInstance)
{
    const bool restarted = !restartedInstance.isEmpty();
    // The same text serves the search and the update. The instance placeholder exists only for a
    // restart, so bindDead may bind it only then.
    const QString dead = QStringLiteral("(FEC_LEAS IS NULL OR FEC_LEAS < :PDT_AHORA%1)")
                             .arg(restarted ? QStringLiteral(" OR INS_SERV = :PST_INS_SERV") : QString());
    // Taken once, so the search and every mark judge by the same moment.
    const rtl::Variant now = rtl::Variant::fromDate(utcNow());
    auto bindDead = [&](data::SQuery& q) {
        q.paramByName(QStringLiteral("PDT_AHORA")).value = now;
        if (restarted)
            q.paramByName(QStringLiteral("PST_INS_SERV")).value = restartedInstance;
    };
    struct Candidate {
        int id;
        rtl::Variant company, session;
    };
    // The candidates are collected and the query closed first, so no result set is open while the
    // write transactions run.
    std::vector<Candidate> candidates;
    {
        data::SQuery sel;
        sel.setConnection(&db);
        sel.setSQLText(QStringLiteral("SELECT RMT_EJEC, COD_EMPR, RMT_SESI FROM NM_EJECU WHERE ") + kLive
                       + QStringLiteral(" AND ") + dead);
        bindDead(sel);
        sel.open();
        for (; !sel.eof(); sel.next())
            candidates.push_back({sel.field(0).toI4(), sel.field(1), sel.field(2)});
        sel.close();
    }
    int marked = 0;
    for (const Candidate& c : candidates) {
        // The run's mark and the end of its process record in one transaction: nobody sees the
        // run interrupted while its record still says it works.
        db.startWriteTransaction();
        try {
            if (markOne(db, c.id, dead, bindDead, c.company, c.session))
                ++marked;
            db.commit();
        } catch (...) {
            // Undoes only the current run's two updates. Runs committed before it stay marked, and
            // those after it wait for a later call.
            db.rollback();
            throw;
        }
    }
    return marked;
}

// The thread starts inside the initialiser list. m_thread is the last member declared, so the
// mutex, the condition and m_stop exist before loop() uses them; keep that order.
LeaseKeeper::LeaseKeeper(server::AppServer& app) : m_app(app), m_thread([this] { loop(); }) {}

// The flag is set under the mutex, so the thread cannot miss the wake-up between testing it and
// going to sleep. join() waits for a round in progress.
LeaseKeeper::~LeaseKeeper()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void LeaseKeeper::loop()
{
    // Three renewals fit in a lease, so one failed write (a locked database) does not lose it.
    const auto every = std::chrono::milliseconds(std::max(200, Leases::process().leaseSeconds() * 1000 / 3));
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, every, [this] { return m_stop; })) {
        lock.unlock();
        // Each step on its own: a database locked for a while fails the renewal, yet the answers
        // held meanwhile are written as soon as it takes them.
        auto step = [](const char* what, const std::function<void()>& f) {
            try {
                f();
            } catch (const std::exception& e) {
                qCWarning(lcLeases).noquote()
                    << QStringLiteral("falló %1: %2")
                           .arg(QString::fromLatin1(what), rtl::logValue(QString::fromUtf8(e.what())));
            }
        };
        step("la renovación de concesiones", [this] { renewLeases(m_app.database()); });
        if (heldRows() > 0)
            step("la escritura de respuestas retenidas", [this] { writeHeldRows(m_app.database()); });
        step("la marca de procesos interrumpidos", [this] {
            const int marked = markInterruptedRuns(m_app.database());
            if (marked > 0)
                qCInfo(lcLeases).noquote()
                    << QStringLiteral("marcados=%1 procesos interrumpidos cuya concesión venció").arg(marked);
        });
        lock.lock();
    }
}

}  // namespace engine
