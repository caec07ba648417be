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
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Resident and peak resident memory of a process, in bytes (/proc/<pid>/status).
qint64 memoryOf(qint64 pid, const char* key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    // An unreadable status file, such as that of a process that has ended, gives 0, and so does a
    // key that isn't found.
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The kernel reports these fields in kB. With the key "VmRSS:", a line holding 12345 kB is cut
    // after the key, trimmed and split at the space, and gives 12345 * 1024 = 12641280 bytes.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(static_cast<qsizetype>(std::strlen(key))).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

// Owns one server process for the length of a measurement. The destructor asks it to end, waits up
// to ten seconds and then kills it, so that an early return from measure() leaves no server
// running.
struct Server {
    QProcess proc;
    int port = 0;
    ~Server()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.terminate();
        if (!proc.waitForFinished(10000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    // Starts the server on a free port and reports success only once its port is known, which is
    // when clients can be pointed at it.
    bool start(const QStringList& dbArgs, const QString& dir)
    {
        const QString exe =
            QFileInfo(QCoreApplication::applicationDirPath() + "/../src/server/onmixtal-server").absoluteFilePath();
        // The directory is reused for the second database, and a port file left by the earlier
        // server would be taken for the new one.
        QFile::remove(dir + "/port");
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The output is discarded because nobody reads it here, and a full pipe could block the
        // server.
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.start(exe, dbArgs + QStringList{"--port", "0", "--port-file", dir + "/port"});
        if (!proc.waitForStarted(5000))
            return false;
        // Polls up to 800 times with 25 ms between tries, about 20 seconds. A missing or still
        // empty file leaves the port at 0 and the loop goes on.
        for (int i = 0; i < 800 && port == 0; ++i) {
            QFile pf(dir + "/port");
            if (pf.open(QIODevice::ReadOnly))
                port = pf.readAll().toInt();
            if (port == 0)
                QThread::msleep(25);
        }
        return port > 0;
    }
};

// The floor: the statement through QtSql and the JSON of its rows, as plain as they come; with
// `xml` also the XML document of the rows (the floor of a whole run).
double floorSeconds(data::SDatabase& db, rtl::TDateTime date, size_t& jsonBytes, int& rows, bool xml = false)
{
    QString sql = server::entriesStatement();
    // The driver gets positional placeholders, so the two values below must be bound in this
    // order. The clock starts only after this text work.
    sql.replace(QStringLiteral(":PSMCOD_EMPR"), QStringLiteral("?"))
        .replace(QStringLiteral(":PDTFEC_PROC"), QStringLiteral("?"));
    QElapsedTimer t;
    t.start();
    QSqlQuery q(db.handle());
    q.setForwardOnly(true);
    q.prepare(sql);
    q.addBindValue(1);
    q.addBindValue(db.dialect().dateValue(std::floor(date)));  // the day as the database's driver binds it
    if (!q.exec()) {
        // A negative time marks failure, and callers test for it before using the result or the
        // output arguments.
        std::fprintf(stderr, "bench_scale: floor statement failed\n");
        return -1;
    }
    rpc::JsonWriter w;
    w.beginArray();
    const int n = q.record().count();
    // An output argument that callers pass again on later passes, so it must start from zero each
    // time.
    rows = 0;
    QByteArray document;
    // Built in either case, but nothing is written to it unless the XML document was asked for.
    QXmlStreamWriter x(&document);
    if (xml) {
        x.writeStartDocument();
        x.writeStartElement(QStringLiteral("Comprobante"));
    }
    while (q.next()) {
        w.beginArray();
        if (xml)
            x.writeStartElement(QStringLiteral("Linea"));
        for (int i = 0; i < n; ++i) {
            const QVariant v = q.value(i);
            if (v.isNull())
                w.null();
            else if (v.metaType().id() == QMetaType::QString)
                w.string(v.toString());
            else
                w.number(v.toDouble());
            // Columns are named by position, c0, c1 and so on. A null becomes an empty attribute
            // here, while the JSON keeps it as null.
            if (xml)
                x.writeAttribute(QStringLiteral("c%1").arg(i), v.toString());
        }
        if (xml)
            x.writeEndElement();
        w.endArray();
        ++rows;
    }
    // Also closes the root element, which is still open at this point.
    if (xml)
        x.writeEndDocument();
    w.endArray();
    // Later serves as the yardstick for the memory peaks, which are reported as multiples of this
    // size.
    jsonBytes = w.text().size();
    return t.elapsed() / 1000.0;
}

// The service's answer the run saved (the newest response file under `root`) read to its end:
// well-formed, and its totals counting the lines sent.
bool answerSavedWhole(const QString& label, const QString& root, int lines)
{
    QDirIterator it(root, {QStringLiteral("ONmIxtalResponse*.xml")}, QDir::Files, QDirIterator::Subdirectories);
    QFileInfo newest;
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        // The first file found is taken because nothing has been chosen yet. After that only a
        // strictly later modification time replaces the choice.
        if (!newest.exists() || fi.lastModified() > newest.lastModified())
            newest = fi;
    }
    QFile file(newest.filePath());
    if (!newest.exists() || !file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_scale: the %s run saved no answer under %s\n", qPrintable(label), qPrintable(root));
        return false;
    }
    QXmlStreamReader r(&file);
    // A value that no row count can have, so a document without the totals element fails the
    // comparison below.
    int counted = -1;
    // Reading continues after the totals are found, because a document cut short shows up as an
    // error only when the reader reaches its end.
    while (!r.atEnd()) {
        if (r.readNext() == QXmlStreamReader::StartElement && r.name() == QLatin1String("Totales"))
            counted = r.attributes().value(QLatin1String("lineas")).toInt();
    }
    if (r.hasError() || counted != lines) {
        std::fprintf(stderr, "bench_scale: the %s answer %s is not whole: %s (lines %d of %d)\n", qPrintable(label),
                     qPrintable(newest.filePath()), qPrintable(r.errorString()), counted, lines);
        return false;
    }
    std::printf("# %s: answer saved whole, %s, %.1f MB, %d lines\n", qPrintable(label), qPrintable(newest.fileName()),
                newest.size() / 1e6, counted);
    return true;
}

// The results of one database: times in seconds, memory and JSON sizes in bytes. One row count
// comes from the statement and the other from the client dataset, and measure() requires them to
// agree.
struct Figures {
    double query = 0, floor = 0, run = 0, runFloor = 0;
    qint64 rssFirst = 0, rssTenth = 0, serverPeak = 0, serverRunPeak = 0, clientPeak = 0;
    size_t json = 0;
    int rows = 0, loaded = 0;
};

// Measures one database whose schema and data are already in place. The receiver starts first
// because the server needs its address, then come the queries, their floor and the whole runs. The
// first failure is reported on stderr and returns false, and the local objects then stop the
// processes.
bool measure(const QString& label, data::SDatabase& db, const QStringList& dbArgs, rtl::TDateTime date,
             const QString& dir, int rounds, Figures& f)
{
    {
        // Runs to its end with the same database arguments before the server proper is started.
        // The sign-ins further down come after it.
        QProcess demo;
        demo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        demo.start(
            QFileInfo(QCoreApplication::applicationDirPath() + "/../src/server/onmixtal-server").absoluteFilePath(),
            dbArgs + QStringList{"--demo-user"});
        if (!demo.waitForFinished(60000) || demo.exitCode() != 0) {
            std::fprintf(stderr, "bench_scale: --demo-user failed on %s\n", qPrintable(label));
            return false;
        }
    }
    // The receiver, with the accounts of the demo chart.
    QProcess receiver;
    int receiverPort = 0;
    {
        // One account per line, with the padding of the column trimmed off. The file is closed
        // before the receiver starts, so that everything written has reached it.
        QFile acc(dir + "/accounts.txt");
        acc.open(QIODevice::WriteOnly);
        QSqlQuery a(db.handle());
        a.exec(QStringLiteral("SELECT DISTINCT COD_CUEN FROM NM_NCMCO"));
        while (a.next())
            acc.write((a.value(0).toString().trimmed() + u'\n').toUtf8());
        acc.close();
        QFile::remove(dir + "/receiver.port");
        // A second database uses the same directory, and the ledger must not still hold the
        // vouchers of the first.
        QFile::remove(dir + "/ledger.db");
        receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        receiver.setStandardOutputFile(QProcess::nullDevice());
        receiver.start(QFileInfo(QCoreApplication::applicationDirPath() + "/../src/accounting/accounting-receiver")
                           .absoluteFilePath(),
                       {"--ledger", dir + "/ledger.db", "--accounts", dir + "/accounts.txt", "--port", "0",
                        "--port-file", dir + "/receiver.port"});
        // The same wait as for the server, about 20 seconds at most, ending as soon as a port can
        // be read.
        for (int i = 0; i < 800 && receiverPort == 0; ++i) {
            QFile pf(dir + "/receiver.port");
            if (pf.open(QIODevice::ReadOnly))
                receiverPort = pf.readAll().toInt();
            if (receiverPort == 0)
                QThread::msleep(25);
        }
    }
    // Ends the receiver on every way out of measure(). It only refers to the process and is
    // declared after it, so it runs while the process object still exists.
    struct Ender {
        QProcess& p;
        ~Ender()
        {
            if (p.state() == QProcess::NotRunning)
                return;
            p.terminate();
            if (!p.waitForFinished(10000)) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    } endReceiver{receiver};
    if (receiverPort == 0) {
        std::fprintf(stderr, "bench_scale: the receiver did not start\n");
        return false;
    }
    // Declared after the receiver's guard and therefore destroyed before it, so the server goes
    // down while the receiver it posts to is still up.
    Server srv;
    if (!srv.start(
            dbArgs + QStringList{"--accounting-url", QStringLiteral("http://127.0.0.1:%1/documents").arg(receiverPort)},
            dir)) {
        std::fprintf(stderr, "bench_scale: the %s server did not start\n", qPrintable(label));
        return false;
    }
    // Destroyed after the dataset that holds a pointer to it and before the server it talks to.
    // The order of these declarations matters.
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
    // The same entries statement as the floor, here in the form of separate lines. Both parameters
    // must be added before the first open.
    cds.setSQL(server::entriesStatementLines());
    cds.params().add(QStringLiteral("PSMCOD_EMPR"), data::FieldType::SmallInt).value = rtl::Variant::fromI2(1);
    cds.params().add(QStringLiteral("PDTFEC_PROC"), data::FieldType::DateTime).value = rtl::Variant::fromDate(date);
    double best = 1e9;
    // Ten full openings, each closed again so that the next one has to fetch its rows anew. The
    // time covers the opening alone, and the record count is read before the close.
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer t;
        t.start();
        cds.open();
        best = std::min(best, t.elapsed() / 1000.0);
        f.loaded = cds.recordCount();
        cds.close();
        // Resident memory after the first query is the reference. Growth up to the tenth shows
        // memory that the server keeps between queries.
        if (i == 0)
            f.rssFirst = memoryOf(srv.proc.processId(), "VmRSS:");
    }
    f.rssTenth = memoryOf(srv.proc.processId(), "VmRSS:");
    // The high-water mark does not go down when memory is released, so it is read here, before the
    // whole runs can raise it.
    f.serverPeak = memoryOf(srv.proc.processId(), "VmHWM:");
    // The client's peak is this process's once the queries went through, before any floor pass:
    // the floor's own JSON and XML texts, built in this process too, are not the client's.
    f.clientPeak = memoryOf(QCoreApplication::applicationPid(), "VmHWM:");
    f.query = best;
    f.floor = 1e9;
    // Each pass also sets the row count and JSON size again. The runs further down need the row
    // count to check the saved answers.
    for (int i = 0; i < 3; ++i) {
        const double s = floorSeconds(db, date, f.json, f.rows);
        if (s < 0)
            return false;
        f.floor = std::min(f.floor, s);
    }
    // The whole run as a user starts it: the host shell's batch run (query, run, answer saved).
    // One sample of a few seconds on a shared machine moves by half its length, so the run is
    // measured in rounds, like the floor: each round passes the floor once, runs, and reverses
    // the voucher so that the next round posts the same entries again. Best against best.
    const QString shellExe =
        QFileInfo(QCoreApplication::applicationDirPath() + "/../src/shell/host-shell").absoluteFilePath();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The password goes to the shell through its environment and so stays out of the argument
    // list.
    env.insert("ORV_PASSWORD", "Orvalo.Demo.2026");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The shell keeps its files under this folder, where answerSavedWhole() later looks for the
    // response.
    env.insert("ORVALO_ROOT", dir + "/root");
    const QStringList signIn = {
        "--batch", "--server", QStringLiteral("127.0.0.1:%1").arg(srv.port), "--user", "ADMIN", "--company", "1"};
    // Runs the shell to its end; false (with its last output) when it fails.
    const auto shellRun = [&](const QStringList& args, const char* what, QByteArray& out) {
        QProcess shell;
        shell.setProcessEnvironment(env);
        // Both channels end up in one text, so the result line and any error message can be taken
        // from the same place.
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start(shellExe, signIn + args);
        // Waits up to 30 minutes. A shell that doesn't start or doesn't finish in time counts as
        // failed, like one with a non-zero exit code.
        const bool ok = shell.waitForFinished(30 * 60 * 1000) && shell.exitCode() == 0;
        out = shell.readAll();
        if (!ok)
            std::fprintf(stderr, "bench_scale: the %s %s failed (exit %d):\n%s\n", qPrintable(label), what,
                         shell.exitCode(), out.right(2000).constData());
        return ok;
    };
    uint16_t y, m, d;
    rtl::decodeDate(date, y, m, d);
    // Day first with two digits each for day and month, so the fifth of March 2026 becomes
    // 05/03/2026.
    const QString day =
        QStringLiteral("%1/%2/%3").arg(d, 2, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0')).arg(y);
    f.run = f.runFloor = 1e9;
    for (int round = 1; round <= rounds; ++round) {
        size_t bytes = 0;
        int rows = 0;
        // This pass also builds the XML document, since a run has to produce one, and so it has
        // its own minimum apart from the query floor.
        const double floorPass = floorSeconds(db, date, bytes, rows, true);
        if (floorPass < 0)
            return false;
        f.runFloor = std::min(f.runFloor, floorPass);
        QByteArray out;
        QElapsedTimer t;
        t.start();
        // The note holds the database label, this process's id and the round, so each run has a
        // note of its own.
        if (!shellRun({"--run", "--date", day, "--note",
                       QStringLiteral("Nota %1 %2 %3").arg(label).arg(QCoreApplication::applicationPid()).arg(round)},
                      "run", out))
            return false;
        const double run = t.elapsed() / 1000.0;
        f.run = std::min(f.run, run);
        // Covers the queries made before as well as the run, because the mark is that of the whole
        // life of the server.
        f.serverRunPeak = std::max(f.serverRunPeak, memoryOf(srv.proc.processId(), "VmHWM:"));
        // Cuts the result line out of the shell's output. Without one the result stays empty, and
        // a voucher number can't be found in it later.
        const qsizetype at = out.indexOf("Resultado:");
        const QByteArray result = at >= 0 ? out.mid(at, out.indexOf('\n', at) - at) : QByteArray();
        std::printf("# %s round %d: floor %.3f s, run %.3f s (%.2f)\n", qPrintable(label), round, floorPass, run,
                    run / floorPass);
        std::printf("# %s: %s\n", qPrintable(label), result.constData());
        // Checked after the clock was read, so parsing the answer adds nothing to the run time.
        if (!answerSavedWhole(label, dir + "/root", f.rows))
            return false;
        // After the last round no further posting follows, so its voucher is left as it is.
        if (round == rounds)
            break;
        // "Comprobante C-000001 aceptado: …": the voucher this round posted, reversed for the next.
        const qsizetype v = result.indexOf("Comprobante ");
        // The 12 skips the word and the space after it, and the number ends at the next space. The
        // sample line above gives C-000001.
        const QByteArray voucher = v >= 0 ? result.mid(v + 12).split(' ').value(0) : QByteArray();
        if (voucher.isEmpty()) {
            std::fprintf(stderr, "bench_scale: the %s run named no voucher\n", qPrintable(label));
            return false;
        }
        // Outside the timed part. A failed reversal ends the measurement, because the next round
        // relies on the entries being free to post again.
        if (!shellRun({"--reverse", QString::fromLatin1(voucher), "--reason", QStringLiteral("Medición")}, "reversal",
                      out))
            return false;
    }
    // A query that loaded fewer or more rows than the statement gives would make its time
    // incomparable with the floor.
    if (f.rows != f.loaded) {
        std::fprintf(stderr, "bench_scale: %s loaded %d rows, the statement gives %d\n", qPrintable(label), f.loaded,
                     f.rows);
        return false;
    }
    return true;
}

void report(const char* db, const Figures& f, bool million)
{
    std::printf("# %s: %d grouped lines, floor (statement + JSON) %.3f s, JSON %.1f MB\n", db, f.rows, f.floor,
                f.json / 1e6);
    std::printf("query_%s_s=%.3f ratio=%.2f target=<=1.5\n", db, f.query, f.query / f.floor);
    std::printf("# %s: floor of a run (statement, JSON, XML document), best of the rounds %.3f s\n", db, f.runFloor);
    std::printf("run_%s_s=%.3f ratio=%.2f target=<=2\n", db, f.run, f.run / f.runFloor);
    std::printf("server_rss_after_10_queries_%s_mb=%.1f ratio=%.2f target=<=1.2\n", db, f.rssTenth / 1e6,
                static_cast<double>(f.rssTenth) / static_cast<double>(f.rssFirst));
    // The peaks are set against the JSON size only at a million entries, where the rows outweigh
    // the fixed memory of a process.
    if (million) {
        std::printf("server_peak_%s_mb=%.1f ratio=%.2f target=<=3\n", db, f.serverPeak / 1e6,
                    static_cast<double>(f.serverPeak) / static_cast<double>(f.json));
        // The same peak once the run went through as well (the engine holds the lines and the
        // document of the run).
        std::printf("server_peak_with_run_%s_mb=%.1f ratio=%.2f target=<=3\n", db, f.serverRunPeak / 1e6,
                    static_cast<double>(f.serverRunPeak) / static_cast<double>(f.json));
    }
}

}  // namespace

// Builds the demo data and measures it on SQLite, then again on PostgreSQL if a host is
// configured. A failure on either gives exit code 1, and a skipped PostgreSQL counts as success.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool million = qEnvironmentVariableIntValue("ORV_BENCH_MILLION") == 1;
    orvdb::DemoOptions o;
    o.entries = million ? 1000000 : 100000;
    // Gives the date used for all queries and runs, taken from the same options that fill both
    // databases.
    const rtl::TDateTime date = orvdb::checkDemoOptions(o);
    QTemporaryDir dir;
    // Rounds of the whole run (each but the last followed by its reversal): three by default, one
    // at a million entries, where a round takes a minute; ORV_BENCH_ROUNDS sets another count.
    const int rounds =
        std::max(1, qEnvironmentVariableIsSet("ORV_BENCH_ROUNDS") ? qEnvironmentVariableIntValue("ORV_BENCH_ROUNDS")
                                                                  : (million ? 1 : 3));
    std::printf("# entries=%d, rounds of the run=%d\n", o.entries, rounds);

    data::SDatabase lite;
    lite.setDriverName("SQLite");
    lite.setParam("DATABASE", dir.filePath("scale.db"));
    // The schema and data are written through this connection before measure() starts the server
    // on the same file. The connection stays open, as the floor passes use it.
    lite.open();
    orvdb::createSchema(lite);
    orvdb::fillDemoData(lite, o);
    Figures fl;
    if (!measure("SQLite", lite, {"--database", dir.filePath("scale.db")}, date, dir.path(), rounds, fl))
        return 1;
    report("sqlite", fl, million);
    if (million) {
        // Read now, after the floor passes, so it may be higher than the client peak printed next,
        // which was recorded before them.
        std::printf("# bench process peak with the floor passes: %.1f MB\n",
                    memoryOf(QCoreApplication::applicationPid(), "VmHWM:") / 1e6);
        std::printf("client_peak_sqlite_mb=%.1f ratio=%.2f target=<=3\n", fl.clientPeak / 1e6,
                    static_cast<double>(fl.clientPeak) / static_cast<double>(fl.json));
    }

    const QString pgHost = qEnvironmentVariable("ORV_PG_HOST");
    if (pgHost.isEmpty()) {
        std::printf("# PostgreSQL skipped (ORV_PG_HOST is not set)\n");
        return 0;
    }
    // The process id in the name keeps benchmarks running at the same time on one host from
    // sharing a database.
    const QString name = QStringLiteral("orv_scale_%1").arg(QCoreApplication::applicationPid());
    // Connected to another database throughout, because PostgreSQL can't drop the one a session is
    // connected to.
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
        for (const char* k : {"SERVER", "PORT", "USER_NAME"})
            pg.setParam(k, admin.param(k));
        pg.setParam("DATABASE", name);
        pg.open();
        orvdb::createSchema(pg);
        orvdb::fillDemoData(pg, o);
        Figures fp;
        const QStringList args = {"--db-driver", "PG",
                                  "--db-server", pgHost,
                                  "--db-port",   admin.param("PORT"),
                                  "--db-user",   admin.param("USER_NAME"),
                                  "--database",  name};
        // A failure is only noted in the exit code instead of returning at once, so the temporary
        // database is still dropped below.
        if (measure("PostgreSQL", pg, args, date, dir.path(), rounds, fp))
            report("pg", fp, million);
        else
            rc = 1;
        // PostgreSQL refuses to drop a database that has open sessions. This one is closed here,
        // and the server's ended with its process when measure() returned.
        pg.close();
    }
    admin.execSQL("DROP DATABASE " + name);
    return rc;
}
