// SQL query benchmark: reading every row of an entries statement into SQuery's typed rows against
// the physical limit of the same statement iterated with a forward-only QSqlQuery that fetches
// every value. Prints `name=<figure> ratio=<value> target=<=N` (or `target=>=N`) lines.

#include "data/database.h"
#include "data/query.h"
#include "rtl/errors.h"
#include "tool/demodata.h"
#include "tool/schema.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// The filter on company 1 matters for the row check in measure: the demo generator gives exactly
// the requested number of entries to that company and further ones to the others.
const QString kSelect = QStringLiteral(
    "SELECT A.FEC_PROC, A.OBS_ERVA, A.COD_CUEN, A.VAL_TRAN, A.CCO_RELA, A.COD_TERC, A.COD_TREL, A.SUB_CUE1, "
    "A.NAT_TRAN, A.COD_IPRO FROM NM_DNCMO A WHERE A.COD_EMPR = 1");

// Returns the shortest run in milliseconds, the one least disturbed by other load. The huge start
// value is replaced by the first run.
double bestOf(int runs, const std::function<void()>& f)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

void measure(const char* label, data::SDatabase& db, int rows)
{
    // Writes to a volatile cannot be removed, so the loop below really fetches each value.
    volatile qint64 sink = 0;
    const double raw = bestOf(5, [&] {
        QSqlQuery q(db.handle());
        // Forward-only lets the driver skip caching rows for backward moves, and the precision
        // policy asks for numbers as doubles instead of strings. Both keep the baseline cheap.
        q.setForwardOnly(true);
        q.setNumericalPrecisionPolicy(QSql::LowPrecisionDouble);
        q.exec(kSelect);
        const int n = q.record().count();
        qint64 count = 0;
        while (q.next()) {
            for (int i = 0; i < n; ++i)
                sink = sink + q.value(i).isNull();
            ++count;
        }
        // A wrong count is reported on stderr, but the run still counts towards the timing.
        if (count != rows)
            std::fprintf(stderr, "raw read %lld rows, expected %d\n", static_cast<long long>(count), rows);
    });
    data::SQuery sq;
    sq.setConnection(&db);
    sq.setSQLText(kSelect);
    // The query object and its text are set up once outside the timing. Closing inside each run
    // makes the next open read all the rows again.
    const double ours = bestOf(5, [&] {
        sq.open();
        if (sq.recordCount() != rows)
            std::fprintf(stderr, "SQuery read %d rows, expected %d\n", sq.recordCount(), rows);
        sq.close();
    });
    std::printf("sql_open_%s_%drows_ms=%.1f ratio=%.2f target=<=2.0 (raw QSqlQuery %.1f ms)\n", label, rows, ours,
                ours / raw, raw);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rows = 200000;
    try {
        // Declared before the database object, so it is destroyed after it and the connection is
        // gone before the directory is removed.
        QTemporaryDir dir;
        data::SDatabase lite;
        lite.setDriverName(QStringLiteral("SQLite"));
        lite.setParam(QStringLiteral("DATABASE"), dir.filePath(QStringLiteral("bench.db")));
        orvdb::createSchema(lite);
        orvdb::DemoOptions o;
        o.entries = rows;
        const auto t0 = Clock::now();
        const orvdb::DemoSummary s = orvdb::fillDemoData(lite, o);
        const double fill = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // The total covers all three companies: 200000 entries for the first and 20000 for each
        // other make 240000. If that took 4000 ms, the rate would be 60000 rows/s and the ratio
        // 3.00.
        std::printf("sql_demo_insert_sqlite_rows_per_s=%.0f ratio=%.2f target=>=1.0 (%lld rows in %.0f ms; ratio = "
                    "rate / 20000 rows/s, the floor for 1 000 000 rows in under a minute)\n",
                    s.entries / (fill / 1000.0), s.entries / (fill / 1000.0) / 20000.0,
                    static_cast<long long>(s.entries), fill);
        measure("sqlite", lite, rows);

        if (!qEnvironmentVariableIsEmpty("ORV_PG_HOST")) {
            data::SDatabase admin;
            admin.setDriverName(QStringLiteral("PG"));
            admin.setParam(QStringLiteral("SERVER"), qEnvironmentVariable("ORV_PG_HOST"));
            admin.setParam(QStringLiteral("PORT"), qEnvironmentVariable("ORV_PG_PORT"));
            admin.setParam(QStringLiteral("USER_NAME"), qEnvironmentVariable("ORV_PG_USER"));
            admin.setParam(QStringLiteral("DATABASE"), qEnvironmentVariable("ORV_PG_DB", QStringLiteral("postgres")));
            const QString name = QStringLiteral("orv_bench_sql_%1").arg(QCoreApplication::applicationPid());
            admin.execSQL(QStringLiteral("CREATE DATABASE %1").arg(name));
            {
                // The inner block ends this connection before the database is dropped. The loop
                // copies the server settings from admin, including its DATABASE, so the name must
                // be overridden after it.
                data::SDatabase pg;
                pg.setDriverName(QStringLiteral("PG"));
                for (auto it = admin.params().cbegin(); it != admin.params().cend(); ++it)
                    pg.setParam(it.key(), it.value());
                pg.setParam(QStringLiteral("DATABASE"), name);
                orvdb::createSchema(pg);
                orvdb::fillDemoData(pg, o);
                measure("pg", pg, rows);
            }
            admin.execSQL(QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(name));
        }
    } catch (const rtl::Exception& e) {
        std::fprintf(stderr, "bench_sql: %s\n", e.what());
        return 1;
    }
    return 0;
}
