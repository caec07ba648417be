// Error-log throughput: 5 000 errors through GrabarLog in database mode (count, then insert or
// append to the log's single row) and in cached mode (pending rows sent 50 at a time in one
// transaction), against a raw parameterised INSERT of the same rows in one transaction; and the
// cost of one database-mode append as the log row grows. SQLite on a file in WAL mode always,
// PostgreSQL when ORV_PG_HOST is set. Prints `name=<figure> ratio=<value> target=<=N` (or `target=>=N`) lines.

#include "benchmain.h"
#include "library/log/gnlog.h"

#include "rtl/datetime.h"
#include "rtl/errors.h"
#include "tool/schema.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>
#include <cstdio>
#include <memory>

namespace {

constexpr int kErrores = 5000;
// Added lines stay few against the row's starting size: 50 on 1000 is 5 percent, so the mean still
// stands for the nominal size.
constexpr int kAppendsPorMedida = 50;
constexpr int16_t kEmpresa = 1;
constexpr int32_t kHilo = 1;

// Owns one connection for a whole benchmark pass. The label goes into the figure names and also
// decides in benchOne whether a bound is printed.
struct Db {
    std::unique_ptr<data::SDatabase> db;
    QString label;
    QString pgName;  // database to drop at the end (PostgreSQL)
};

void run(data::SDatabase& db, const QString& sql)
{
    QSqlQuery q(db.handle());
    if (!q.exec(sql))
        throw rtl::EDatabaseError(sql + QStringLiteral(": ") + q.lastError().text());
}

// Order matters: the schema needs an open connection, and the program row needs its table.
// BENCHLOG is the program code that the log rows below carry.
void prepare(Db& d)
{
    d.db->open();
    orvdb::createSchema(*d.db);
    run(*d.db, QStringLiteral("INSERT INTO GN_PROGR (COD_PROG) VALUES ('BENCHLOG')"));
}

// Returns a configured connection that is not opened here; prepare opens the one used for
// measuring.
std::unique_ptr<data::SDatabase> pgConnection(const QString& database)
{
    auto db = std::make_unique<data::SDatabase>();
    db->setDriverName(QStringLiteral("PG"));
    db->setParam(QStringLiteral("SERVER"), qEnvironmentVariable("ORV_PG_HOST"));
    db->setParam(QStringLiteral("PORT"), qEnvironmentVariable("ORV_PG_PORT"));
    db->setParam(QStringLiteral("USER_NAME"), qEnvironmentVariable("ORV_PG_USER"));
    db->setParam(QStringLiteral("DATABASE"), database);
    return db;
}

double seconds(const QElapsedTimer& t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e9;
}

// The index makes each text different, and the raw and logged rows share it, so both sides write
// the same message.
QString mensaje(int i)
{
    return QStringLiteral("[ODBC]Error de prueba número %1 en el registro del empleado").arg(i);
}

// Raw limit: the same rows as one parameterised INSERT each, in one transaction.
double rawInsertRate(data::SDatabase& db, int32_t logp)
{
    // The clock starts before the transaction and is read after the commit, so preparing the
    // statement and committing count in the raw rate too.
    QElapsedTimer t;
    t.start();
    db.startTransaction();
    QSqlQuery q(db.handle());
    q.prepare(QStringLiteral("INSERT INTO GN_DLOGE (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, "
                             "COD_USUA, COD_PROG, FEC_PROC, RMT_THRD, TXT_ERRO) VALUES (?, ?, ?, ?, ?, ?, "
                             "?, ?, ?, ?)"));
    // Read once, so the loop does not pay for the clock and all rows carry the same time.
    const QDateTime ahora = QDateTime::currentDateTime();
    for (int i = 0; i < kErrores; ++i) {
        // Values bind by position, so these ten calls must follow the column order of the INSERT.
        // Each exec resets the position, and the next row starts again at the first placeholder.
        q.addBindValue(QStringLiteral("bench"));
        q.addBindValue(ahora);
        q.addBindValue(QStringLiteral("A"));
        q.addBindValue(kEmpresa);
        q.addBindValue(logp);
        q.addBindValue(QStringLiteral("bench"));
        q.addBindValue(QStringLiteral("BENCHLOG"));
        q.addBindValue(ahora);
        q.addBindValue(kHilo);
        // Row 7 starts with "<b>7:</b>  " followed by the message for 7, the same line format that
        // appendMicros uses to fill its row.
        q.addBindValue(QStringLiteral("<b>%1:</b>  ").arg(i) + mensaje(i));
        if (!q.exec())
            throw rtl::EDatabaseError(q.lastError().text());
    }
    db.commit();
    return kErrores / seconds(t);
}

// Both modes run the same loop and differ only in the Inic call, so their rates compare directly.
// Initialisation is inside the timed part.
double logRate(data::SDatabase& db, int32_t logp, bool cached)
{
    lib::GnLog log;
    QElapsedTimer t;
    t.start();
    if (cached)
        log.InicLogCache(QStringLiteral("BENCHLOG"), kEmpresa, logp, &db, QStringLiteral("bench"), rtl::today(),
                         QString(), kHilo);
    else
        log.InicLog(QStringLiteral("BENCHLOG"), kEmpresa, logp, &db, QStringLiteral("bench"), rtl::today(), QString(),
                    kHilo);
    for (int i = 0; i < kErrores; ++i)
        log.GrabarLog(i, mensaje(i));
    // Sends what is still pending before the time is read; otherwise the cached rate would count
    // rows that had not reached the database.
    log.AplicarLogCache();
    // A rate over unwritten rows would look too good, so leftovers end the benchmark with an
    // exception instead of a figure.
    if (log.PendientesLogCache() != 0)
        throw rtl::Exception(QStringLiteral("cached rows were not applied"));
    return kErrores / seconds(t);
}

// Mean time of one database-mode append when the log row already holds `lineas` lines.
double appendMicros(data::SDatabase& db, int32_t logp, int lineas)
{
    lib::GnLog log;
    log.InicLog(QStringLiteral("BENCHLOG"), kEmpresa, logp, &db, QStringLiteral("bench"), rtl::today(), QString(),
                kHilo);
    // The starting text is built in memory and stored with one INSERT, which avoids thousands of
    // slow appends just to reach the wanted size.
    QStringList texto;
    texto.reserve(lineas);
    for (int i = 0; i < lineas; ++i)
        texto << QStringLiteral("<b>%1:</b>  ").arg(i) + mensaje(i);
    QSqlQuery q(db.handle());
    q.prepare(QStringLiteral("INSERT INTO GN_DLOGE (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, "
                             "COD_USUA, COD_PROG, FEC_PROC, RMT_THRD, TXT_ERRO) VALUES ('bench', ?, 'A', "
                             "?, ?, 'bench', 'BENCHLOG', ?, ?, ?)"));
    const QDateTime ahora = QDateTime::currentDateTime();
    // Company, logp, program, user and thread match the InicLog call above, so that GrabarLog
    // finds this row and appends to it.
    q.addBindValue(ahora);
    q.addBindValue(kEmpresa);
    q.addBindValue(logp);
    q.addBindValue(ahora);
    q.addBindValue(kHilo);
    q.addBindValue(texto.join(QStringLiteral("\r\n")));
    if (!q.exec())
        throw rtl::EDatabaseError(q.lastError().text());
    // Started only now, so building and inserting the initial text stay out of the figure.
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kAppendsPorMedida; ++i)
        log.GrabarLog(i, mensaje(i));
    // Nanoseconds to microseconds, then per append: 10 000 000 ns over 50 appends is 10 000 us, or
    // 200 us each.
    return static_cast<double>(t.nsecsElapsed()) / 1e3 / kAppendsPorMedida;
}

// Every measurement gets its own logp (1 to 3 for the rates, 10 to 12 for the appends), so none of
// them finds rows left by another.
void benchOne(Db& d)
{
    // Kept in a variable because the printf calls below use its constData pointer, which is valid
    // only while the array lives.
    const QByteArray l = d.label.toUtf8();
    data::SDatabase& db = *d.db;
    const double raw = rawInsertRate(db, 1);
    const double dbRate = logRate(db, 2, false);
    const double cachedRate = logRate(db, 3, true);
    // Baseline and informative figures are comments; bench lines carry a bound with its direction.
    std::printf("# %s: raw inserts %.0f rows/s (baseline); database-mode log %.0f rows/s (%.3f of raw); "
                "cached log %.0f rows/s (%.3f of raw)\n",
                l.constData(), raw, dbRate, dbRate / raw, cachedRate, cachedRate / raw);
    // Rates of 40 000 and 1 000 rows/s give 40, which meets the bound of at least 20. Other
    // databases get the figure as a comment line.
    if (d.label == QLatin1String("sqlite"))
        std::printf("log_cached_vs_db_%s=%.1f ratio=%.1f target=>=20\n", l.constData(), cachedRate / dbRate,
                    cachedRate / dbRate);
    else
        std::printf("# log_cached_vs_db_%s=%.1f (no bound on this database)\n", l.constData(), cachedRate / dbRate);

    const int medidas[] = {1000, 5000, 20000};
    double us[3] = {};
    int32_t logp = 10;
    for (int i = 0; i < 3; ++i) {
        // The first pass fills us[0] before it is used as divisor, so the first size prints 1.00
        // and the others are relative to it.
        us[i] = appendMicros(db, logp++, medidas[i]);
        std::printf("# log_append_%s_%d_lines_us=%.1f (%.2f of the first size)\n", l.constData(), medidas[i], us[i],
                    us[i] / us[0]);
    }
    std::printf("# %s: one database-mode append by lines already in the row\n", l.constData());
    std::printf("# %10s %14s %12s\n", "lines", "us/append", "x 1000 lines");
    for (int i = 0; i < 3; ++i)
        std::printf("# %10d %14.1f %12.2f\n", medidas[i], us[i], us[i] / us[0]);
}

}  // namespace

int main(int argc, char** argv)
{
    return orvbench::runMain(argc, argv, "bench_log", [](const QTemporaryDir& dir) {
        {
            // The inner block ends the SQLite connection before the PostgreSQL part starts and
            // before control leaves the lambda that was given the directory.
            Db s{std::make_unique<data::SDatabase>(), QStringLiteral("sqlite"), {}};
            s.db->setDriverName(QStringLiteral("SQLite"));
            s.db->setParam(QStringLiteral("DATABASE"), dir.filePath(QStringLiteral("bench_log.db")));
            prepare(s);
            benchOne(s);
            s.db->close();
        }
        if (!qEnvironmentVariable("ORV_PG_HOST").isEmpty()) {
            // Id128 yields hex digits without braces or dashes, so the name works as an unquoted
            // identifier. The random part keeps runs on one server apart.
            const QString name = QStringLiteral("orv_bench_log_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
            // A separate connection to another database is needed because PostgreSQL cannot drop
            // the database a session is connected to.
            auto admin = pgConnection(qEnvironmentVariable("ORV_PG_DB", QStringLiteral("postgres")));
            admin->execSQL(QStringLiteral("CREATE DATABASE ") + name);
            {
                // Closed and destroyed before the DROP below, which would otherwise meet this
                // connection still in use.
                Db p{pgConnection(name), QStringLiteral("pg"), name};
                prepare(p);
                benchOne(p);
                p.db->close();
            }
            // FORCE makes the server end sessions still attached to the database, which would
            // block a plain DROP.
            admin->execSQL(QStringLiteral("DROP DATABASE IF EXISTS ") + name + QStringLiteral(" WITH (FORCE)"));
        } else {
            std::printf("# PostgreSQL skipped: ORV_PG_HOST is not set\n");
        }
    });
}
