// A million entries on one machine: the entries provider opened into a client dataset through the
// real server, against the floor measured in the same process (the raw statement through QtSql
// and the JSON of its rows); the server's resident memory after ten queries against after the
// first; the peaks of server and client against the JSON text of the rows.
#include "data/clientdataset.h"
#include "data/database.h"
#include "rpc/connection.h"
#include "rpc/jsonwriter.h"
#include "server/allowlist.h"
#include "tool/demodata.h"
#include "tool/schema.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstring>

namespace {


// Resident and peak resident memory of a process, in bytes (/proc/<pid>/status).
qint64 memoryOf(qint64 pid, const char* key) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(static_cast<qsizetype>(std::strlen(key))).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

struct Server {
    QProcess proc;
    int port = 0;
    ~Server() {
        if (proc.state() == QProcess::NotRunning) return;
        proc.terminate();
        if (!proc.waitForFinished(10000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    bool start(const QStringList& dbArgs, const QString& dir) {
        const QString exe = QFileInfo(QCoreApplication::applicationDirPath() + "/../src/server/onmixtal-server").absoluteFilePath();
        QFile::remove(dir + "/port");
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.start(exe, dbArgs + QStringList{"--port", "0", "--port-file", dir + "/port"});
        if (!proc.waitForStarted(5000)) return false;
        for (int i = 0; i < 800 && port == 0; ++i) {
            QFile pf(dir + "/port");
            if (pf.open(QIODevice::ReadOnly)) port = pf.readAll().toInt();
            if (port == 0) QThread::msleep(25);
        }
        return port > 0;
    }
};

// The floor: the statement through QtSql and the JSON of its rows, as plain as they come.
double floorSeconds(data::SDatabase& db, rtl::TDateTime date, size_t& jsonBytes, int& rows) {
    QString sql = server::entriesStatement();
    sql.replace(QStringLiteral(":PSMCOD_EMPR"), QStringLiteral("?")).replace(QStringLiteral(":PDTFEC_PROC"), QStringLiteral("?"));
    QElapsedTimer t;
    t.start();
    QSqlQuery q(db.handle());
    q.setForwardOnly(true);
    q.prepare(sql);
    q.addBindValue(1);
    uint16_t y, m, d;
    rtl::decodeDate(date, y, m, d);
    QString day = QStringLiteral("%1-%2-%3").arg(y, 4, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0')).arg(d, 2, 10, QLatin1Char('0'));
    day += db.isSQLite() ? QStringLiteral("T00:00:00.000") : QStringLiteral(" 00:00:00.000");
    q.addBindValue(day);
    if (!q.exec()) {
        std::fprintf(stderr, "bench_scale: floor statement failed\n");
        return -1;
    }
    rpc::JsonWriter w;
    w.beginArray();
    const int n = q.record().count();
    rows = 0;
    while (q.next()) {
        w.beginArray();
        for (int i = 0; i < n; ++i) {
            const QVariant v = q.value(i);
            if (v.isNull()) w.null();
            else if (v.metaType().id() == QMetaType::QString) w.string(v.toString());
            else w.number(v.toDouble());
        }
        w.endArray();
        ++rows;
    }
    w.endArray();
    jsonBytes = w.text().size();
    return t.elapsed() / 1000.0;
}

struct Figures {
    double query = 0, floor = 0;
    qint64 rssFirst = 0, rssTenth = 0, serverPeak = 0;
    size_t json = 0;
    int rows = 0, loaded = 0;
};

bool measure(const QString& label, data::SDatabase& db, const QStringList& dbArgs, rtl::TDateTime date, const QString& dir, Figures& f) {
    {
        QProcess demo;
        demo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        demo.start(QFileInfo(QCoreApplication::applicationDirPath() + "/../src/server/onmixtal-server").absoluteFilePath(),
                   dbArgs + QStringList{"--demo-user"});
        if (!demo.waitForFinished(60000) || demo.exitCode() != 0) {
            std::fprintf(stderr, "bench_scale: --demo-user failed on %s\n", qPrintable(label));
            return false;
        }
    }
    Server srv;
    if (!srv.start(dbArgs, dir)) {
        std::fprintf(stderr, "bench_scale: the %s server did not start\n", qPrintable(label));
        return false;
    }
    rpc::SDCOMConnection c;
    c.setComputerName(QStringLiteral("127.0.0.1:%1").arg(srv.port));
    c.setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    c.setServerName(QString::fromLatin1(rpc::kServerName));
    c.setUser(QStringLiteral("ADMIN"));
    c.setPassword(QStringLiteral("Orvalo.Demo.2026"));
    c.setCompany(1);
    c.connect();
    data::SClientDataSet cds;
    cds.setRemoteServer(&c);
    cds.setProviderName(QStringLiteral("DtsPNmIxtal"));
    cds.setSQL(server::entriesStatementLines());
    cds.params().add(QStringLiteral("PSMCOD_EMPR"), data::FieldType::SmallInt).value = rtl::Variant::fromI2(1);
    cds.params().add(QStringLiteral("PDTFEC_PROC"), data::FieldType::DateTime).value = rtl::Variant::fromDate(date);
    double best = 1e9;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer t;
        t.start();
        cds.open();
        best = std::min(best, t.elapsed() / 1000.0);
        f.loaded = cds.recordCount();
        cds.close();
        if (i == 0) f.rssFirst = memoryOf(srv.proc.processId(), "VmRSS:");
    }
    f.rssTenth = memoryOf(srv.proc.processId(), "VmRSS:");
    f.serverPeak = memoryOf(srv.proc.processId(), "VmHWM:");
    f.query = best;
    f.floor = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double s = floorSeconds(db, date, f.json, f.rows);
        if (s < 0) return false;
        f.floor = std::min(f.floor, s);
    }
    if (f.rows != f.loaded) {
        std::fprintf(stderr, "bench_scale: %s loaded %d rows, the statement gives %d\n", qPrintable(label), f.loaded, f.rows);
        return false;
    }
    return true;
}

void report(const char* db, const Figures& f, bool million) {
    std::printf("# %s: %d grouped lines, floor (statement + JSON) %.3f s, JSON %.1f MB\n", db, f.rows, f.floor, f.json / 1e6);
    std::printf("query_%s_s=%.3f ratio=%.2f target=<=1.5\n", db, f.query, f.query / f.floor);
    std::printf("server_rss_after_10_queries_%s_mb=%.1f ratio=%.2f target=<=1.2\n", db, f.rssTenth / 1e6,
                static_cast<double>(f.rssTenth) / static_cast<double>(f.rssFirst));
    if (million)
        std::printf("server_peak_%s_mb=%.1f ratio=%.2f target=<=3\n", db, f.serverPeak / 1e6,
                    static_cast<double>(f.serverPeak) / static_cast<double>(f.json));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool million = qEnvironmentVariableIntValue("ORV_BENCH_MILLION") == 1;
    orvdb::DemoOptions o;
    o.entries = million ? 1000000 : 100000;
    const rtl::TDateTime date = orvdb::checkDemoOptions(o);
    QTemporaryDir dir;
    std::printf("# entries=%d\n", o.entries);

    data::SDatabase lite;
    lite.setDriverName("SQLite");
    lite.setParam("DATABASE", dir.filePath("scale.db"));
    lite.open();
    orvdb::createSchema(lite);
    orvdb::fillDemoData(lite, o);
    Figures fl;
    if (!measure("SQLite", lite, {"--database", dir.filePath("scale.db")}, date, dir.path(), fl)) return 1;
    report("sqlite", fl, million);
    const qint64 clientPeak = memoryOf(QCoreApplication::applicationPid(), "VmHWM:");
    if (million)
        std::printf("client_peak_sqlite_mb=%.1f ratio=%.2f target=<=3\n", clientPeak / 1e6,
                    static_cast<double>(clientPeak) / static_cast<double>(fl.json));

    const QString pgHost = qEnvironmentVariable("ORV_PG_HOST");
    if (pgHost.isEmpty()) {
        std::printf("# PostgreSQL skipped (ORV_PG_HOST is not set)\n");
        return 0;
    }
    const QString name = QStringLiteral("orv_scale_%1").arg(QCoreApplication::applicationPid());
    data::SDatabase admin;
    admin.setDriverName("PG");
    admin.setParam("SERVER", pgHost);
    admin.setParam("PORT", qEnvironmentVariable("ORV_PG_PORT"));
    admin.setParam("USER_NAME", qEnvironmentVariable("ORV_PG_USER"));
    admin.setParam("DATABASE", qEnvironmentVariable("ORV_PG_DB", "postgres"));
    admin.open();
    admin.execSQL("CREATE DATABASE " + name);
    int rc = 0;
    {
        data::SDatabase pg;
        pg.setDriverName("PG");
        for (const char* k : {"SERVER", "PORT", "USER_NAME"}) pg.setParam(k, admin.param(k));
        pg.setParam("DATABASE", name);
        pg.open();
        orvdb::createSchema(pg);
        orvdb::fillDemoData(pg, o);
        Figures fp;
        const QStringList args = {"--db-driver", "PG", "--db-server", pgHost, "--db-port", admin.param("PORT"),
                                  "--db-user", admin.param("USER_NAME"), "--database", name};
        if (measure("PostgreSQL", pg, args, date, dir.path(), fp)) report("pg", fp, million);
        else rc = 1;
        pg.close();
    }
    admin.execSQL("DROP DATABASE " + name);
    return rc;
}
