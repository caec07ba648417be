// A million entries on one machine: the entries provider opened into a client dataset through the
// real server, against the floor measured in the same process (the raw statement through SQLite's
// C API or libpq and the JSON of its rows by a plain writer); the server's resident memory after ten queries against
// after the first; the peaks of server and client against the JSON text of the rows. The floor runs in
// the database's default session; a comment line gives it as well in the session the project's
// connections get (their tuning statements), with the run against that.
#include "data/clientdataset.h"
#include "data/database.h"
#include "rpc/connection.h"
#include "server/allowlist.h"
#include "server/settings.h"
#include "tool/demodata.h"
#include "tool/schema.h"
#include "benchproc.h"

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

#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using orvbench::memoryOf;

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

// The floor, written as plainly as the databases' own C interfaces allow: the entries statement
// run through SQLite's C API (or libpq), the JSON of its rows written into one buffer by hand (a
// number as its shortest text, a text quoted with the escapes JSON needs) and, with `xml`, the
// XML document of the rows too (a <Linea> a row, every column an attribute): no QtSql, no
// variants, no Qt XML. What a run must do at least with the same rows.
struct PlainWriter {
    std::string json, xml;
    bool withXml = false;
    int column = 0;
    void startRow()
    {
        json += json.size() > 1 ? ",[" : "[";
        if (withXml)
            xml += "<Linea";
        column = 0;
    }
    void endRow()
    {
        json += ']';
        if (withXml)
            xml += "/>";
    }
    void separator()
    {
        if (column++ > 0)
            json += ',';
    }
    void attributeName()
    {
        xml += " c";
        xml += std::to_string(column - 1);
        xml += "=\"";
    }
    void null()
    {
        separator();
        json += "null";
        if (withXml) {
            attributeName();
            xml += '"';
        }
    }
    // A number already as text (its digits need no escapes in either form).
    void number(const char* p, size_t n)
    {
        separator();
        json.append(p, n);
        if (withXml) {
            attributeName();
            xml.append(p, n);
            xml += '"';
        }
    }
    void number(double v)
    {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        number(buf, size_t(r.ptr - buf));
    }
    void number(long long v)
    {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        number(buf, size_t(r.ptr - buf));
    }
    void text(const char* p, size_t n)
    {
        separator();
        json += '"';
        if (withXml)
            attributeName();
        for (size_t i = 0; i < n; ++i) {
            const char c = p[i];
            switch (c) {
            case '"':
                json += "\\\"";
                break;
            case '\\':
                json += "\\\\";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    json += esc;
                } else {
                    json += c;
                }
            }
            if (withXml) {
                switch (c) {
                case '&':
                    xml += "&amp;";
                    break;
                case '<':
                    xml += "&lt;";
                    break;
                case '>':
                    xml += "&gt;";
                    break;
                case '"':
                    xml += "&quot;";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        char esc[8];
                        std::snprintf(esc, sizeof esc, "&#%d;", c);
                        xml += esc;
                    } else {
                        xml += c;
                    }
                }
            }
        }
        json += '"';
        if (withXml)
            xml += '"';
    }
};

// The entries statement with positional parameters in the form `first` and `second` name them.
std::string plainStatement(const char* first, const char* second)
{
    QString sql = server::entriesStatement();
    sql.replace(QStringLiteral(":PSMCOD_EMPR"), QLatin1String(first))
        .replace(QStringLiteral(":PDTFEC_PROC"), QLatin1String(second));
    return sql.toStdString();
}

// The floor runs in the database's default session; with `tuning` (the statements the
// project's connections run after connecting, Dialect::tuningStatements) it runs them first, so
// that a reader sees the floor in the session the project's own reads get as well.
bool sqliteRows(data::SDatabase& db, const std::string& day, const QStringList& tuning, PlainWriter& w, int& rows)
{
    sqlite3* h = nullptr;
    const std::string file = db.param("DATABASE").toStdString();
    if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bench_scale: the floor could not open %s\n", file.c_str());
        sqlite3_close(h);
        return false;
    }
    for (const QString& statement : tuning)
        if (sqlite3_exec(h, statement.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "bench_scale: %s failed: %s\n", qPrintable(statement), sqlite3_errmsg(h));
            sqlite3_close(h);
            return false;
        }
    const std::string sql = plainStatement("?", "?");
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(h, sql.c_str(), int(sql.size()), &st, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_bind_int(st, 1, 1) == SQLITE_OK
         && sqlite3_bind_text(st, 2, day.c_str(), int(day.size()), SQLITE_STATIC) == SQLITE_OK;
    int rc = SQLITE_DONE;
    if (ok) {
        const int n = sqlite3_column_count(st);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            w.startRow();
            for (int i = 0; i < n; ++i) {
                switch (sqlite3_column_type(st, i)) {
                case SQLITE_NULL:
                    w.null();
                    break;
                case SQLITE_INTEGER:
                    w.number(static_cast<long long>(sqlite3_column_int64(st, i)));
                    break;
                case SQLITE_FLOAT:
                    w.number(sqlite3_column_double(st, i));
                    break;
                default:
                    w.text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                           size_t(sqlite3_column_bytes(st, i)));
                }
            }
            w.endRow();
            ++rows;
        }
    }
    if (!ok || rc != SQLITE_DONE)
        std::fprintf(stderr, "bench_scale: floor statement failed: %s\n", sqlite3_errmsg(h));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return ok && rc == SQLITE_DONE;
}

bool pgRows(data::SDatabase& db, const std::string& day, const QStringList& tuning, PlainWriter& w, int& rows)
{
    const std::string info = QStringLiteral("host='%1' port='%2' user='%3' dbname='%4'")
                                 .arg(db.param("SERVER"), db.param("PORT"), db.param("USER_NAME"), db.param("DATABASE"))
                                 .toStdString();
    PGconn* c = PQconnectdb(info.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "bench_scale: the floor could not connect: %s\n", PQerrorMessage(c));
        PQfinish(c);
        return false;
    }
    for (const QString& statement : tuning) {
        PGresult* set = PQexec(c, statement.toUtf8().constData());
        const bool done = PQresultStatus(set) == PGRES_COMMAND_OK;
        PQclear(set);
        if (!done) {
            std::fprintf(stderr, "bench_scale: %s failed: %s\n", qPrintable(statement), PQerrorMessage(c));
            PQfinish(c);
            return false;
        }
    }
    const std::string sql = plainStatement("$1", "$2");
    const char* values[] = {"1", day.c_str()};
    PGresult* r = PQexecParams(c, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (ok) {
        const int n = PQnfields(r), count = PQntuples(r);
        std::vector<bool> numeric(size_t(n), false), padded(size_t(n), false);
        for (int i = 0; i < n; ++i) {
            const Oid t = PQftype(r, i);  // int8, int2, int4, float4, float8, numeric
            numeric[size_t(i)] = t == 20 || t == 21 || t == 23 || t == 700 || t == 701 || t == 1700;
            padded[size_t(i)] = t == 1042;  // CHAR(n) comes padded with blanks: the rows carry the text alone
        }
        for (int row = 0; row < count; ++row) {
            w.startRow();
            for (int i = 0; i < n; ++i) {
                if (PQgetisnull(r, row, i))
                    w.null();
                else if (numeric[size_t(i)])
                    w.number(PQgetvalue(r, row, i), size_t(PQgetlength(r, row, i)));
                else {
                    const char* v = PQgetvalue(r, row, i);
                    size_t len = size_t(PQgetlength(r, row, i));
                    while (padded[size_t(i)] && len > 0 && v[len - 1] == ' ')
                        --len;
                    w.text(v, len);
                }
            }
            w.endRow();
            ++rows;
        }
    } else {
        std::fprintf(stderr, "bench_scale: floor statement failed: %s\n", PQerrorMessage(c));
    }
    PQclear(r);
    PQfinish(c);
    return ok;
}

double floorSeconds(data::SDatabase& db, rtl::TDateTime date, size_t& jsonBytes, int& rows, bool xml = false,
                    const QStringList& tuning = {})
{
    // The day as the database's driver is given it.
    const std::string day = db.dialect().dateValue(std::floor(date)).toString().toStdString();
    QElapsedTimer t;
    t.start();
    PlainWriter w;
    w.withXml = xml;
    w.json += '[';
    if (xml)
        w.xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Comprobante>";
    rows = 0;
    const bool ok = db.driverName() == QLatin1String("PG") ? pgRows(db, day, tuning, w, rows)
                                                           : sqliteRows(db, day, tuning, w, rows);
    if (!ok)
        return -1;
    w.json += ']';
    if (xml)
        w.xml += "</Comprobante>";
    jsonBytes = w.json.size();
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

struct Figures {
    double query = 0, floor = 0, run = 0, runFloor = 0;
    // The floor of a run in the session the project's connections get (their tuning statements).
    double runFloorTuned = 0;
    QStringList tuning;
    qint64 rssFirst = 0, rssTenth = 0, serverPeak = 0, serverRunPeak = 0, clientPeak = 0;
    // The host shell's peak in a run, in an export of the same query, and the size of that CSV
    // (the rows as text).
    qint64 shellRunPeak = 0, shellExportPeak = 0, csvBytes = 0;
    size_t json = 0;
    int rows = 0, loaded = 0;
};

bool measure(const QString& label, data::SDatabase& db, const QStringList& dbArgs, rtl::TDateTime date,
             const QString& dir, int rounds, Figures& f)
{
    {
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
        QFile acc(dir + "/accounts.txt");
        acc.open(QIODevice::WriteOnly);
        QSqlQuery a(db.handle());
        a.exec(QStringLiteral("SELECT DISTINCT COD_CUEN FROM NM_NCMCO"));
        while (a.next())
            acc.write((a.value(0).toString().trimmed() + u'\n').toUtf8());
        acc.close();
        QFile::remove(dir + "/receiver.port");
        QFile::remove(dir + "/ledger.db");
        receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        receiver.setStandardOutputFile(QProcess::nullDevice());
        receiver.start(QFileInfo(QCoreApplication::applicationDirPath() + "/../src/accounting/accounting-receiver")
                           .absoluteFilePath(),
                       {"--ledger", dir + "/ledger.db", "--accounts", dir + "/accounts.txt", "--port", "0",
                        "--port-file", dir + "/receiver.port"});
        for (int i = 0; i < 800 && receiverPort == 0; ++i) {
            QFile pf(dir + "/receiver.port");
            if (pf.open(QIODevice::ReadOnly))
                receiverPort = pf.readAll().toInt();
            if (receiverPort == 0)
                QThread::msleep(25);
        }
    }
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
    Server srv;
    if (!srv.start(
            dbArgs + QStringList{"--accounting-url", QStringLiteral("http://127.0.0.1:%1/documents").arg(receiverPort)},
            dir)) {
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
        if (i == 0)
            f.rssFirst = memoryOf(srv.proc.processId(), "VmRSS:");
    }
    f.rssTenth = memoryOf(srv.proc.processId(), "VmRSS:");
    f.serverPeak = memoryOf(srv.proc.processId(), "VmHWM:");
    // The client's peak is this process's once the queries went through, before any floor pass:
    // the floor's own JSON and XML texts, built in this process too, are not the client's.
    f.clientPeak = memoryOf(QCoreApplication::applicationPid(), "VmHWM:");
    f.query = best;
    f.floor = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double s = floorSeconds(db, date, f.json, f.rows);
        if (s < 0)
            return false;
        std::printf("# %s floor round %d (statement + JSON): %.3f s\n", qPrintable(label), i + 1, s);
        f.floor = std::min(f.floor, s);
    }
    // The whole run as a user starts it: the host shell's batch run (query, run, answer saved).
    // One sample of a few seconds on a shared machine moves by half its length, so the run is
    // measured in rounds, like the floor: each round passes the floor once, runs, and reverses
    // the voucher so that the next round posts the same entries again. Best against best.
    const QString shellExe =
        QFileInfo(QCoreApplication::applicationDirPath() + "/../src/shell/host-shell").absoluteFilePath();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORV_PASSWORD", "Orvalo.Demo.2026");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ORVALO_ROOT", dir + "/root");
    const QStringList signIn = {
        "--batch", "--server", QStringLiteral("127.0.0.1:%1").arg(srv.port), "--user", "ADMIN", "--company", "1"};
    // Runs the shell to its end (under /usr/bin/time, which writes its peak resident memory in
    // KB to a file); false (with its last output) when it fails. `peak` (optional) gets the peak.
    const QString peakFile = dir + "/shell-peak";
    const auto shellRun = [&](const QStringList& args, const char* what, QByteArray& out, qint64* peak = nullptr) {
        QProcess shell;
        shell.setProcessEnvironment(env);
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start(QStringLiteral("/usr/bin/time"), QStringList{"-o", peakFile, "-f", "%M", shellExe} + signIn + args);
        const bool ok = shell.waitForFinished(30 * 60 * 1000) && shell.exitCode() == 0;
        out = shell.readAll();
        if (!ok)
            std::fprintf(stderr, "bench_scale: the %s %s failed (exit %d):\n%s\n", qPrintable(label), what,
                         shell.exitCode(), out.right(2000).constData());
        QFile pf(peakFile);
        if (peak && pf.open(QIODevice::ReadOnly))
            *peak = pf.readAll().trimmed().split('\n').last().toLongLong() * 1024;
        return ok;
    };
    uint16_t y, m, d;
    rtl::decodeDate(date, y, m, d);
    const QString day =
        QStringLiteral("%1/%2/%3").arg(d, 2, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0')).arg(y);
    // The session the server's connections get: its settings file (as the server finds it) and
    // the command line's database, through the dialect's tuning statements.
    {
        const QString serverExe =
            QFileInfo(QCoreApplication::applicationDirPath() + "/../src/server/onmixtal-server").absoluteFilePath();
        server::ServerSettings settings;
        server::ServerCommand command;
        const QString file = server::findSettingsFile(dbArgs, QFileInfo(serverExe).absolutePath());
        if (!file.isEmpty())
            server::readSettingsFile(file, settings);
        server::applyArguments(dbArgs, settings, command);
        f.tuning = data::Dialect::of(settings.dbDriver).tuningStatements(settings.dbParams);
    }
    f.run = f.runFloor = f.runFloorTuned = 1e9;
    for (int round = 1; round <= rounds; ++round) {
        size_t bytes = 0;
        int rows = 0;
        const double floorPass = floorSeconds(db, date, bytes, rows, true);
        if (floorPass < 0)
            return false;
        f.runFloor = std::min(f.runFloor, floorPass);
        const double tunedPass = floorSeconds(db, date, bytes, rows, true, f.tuning);
        if (tunedPass < 0)
            return false;
        f.runFloorTuned = std::min(f.runFloorTuned, tunedPass);
        QByteArray out;
        QElapsedTimer t;
        t.start();
        qint64 peak = 0;
        if (!shellRun({"--run", "--date", day, "--note",
                       QStringLiteral("Nota %1 %2 %3").arg(label).arg(QCoreApplication::applicationPid()).arg(round)},
                      "run", out, &peak))
            return false;
        f.shellRunPeak = std::max(f.shellRunPeak, peak);
        const double run = t.elapsed() / 1000.0;
        f.run = std::min(f.run, run);
        f.serverRunPeak = std::max(f.serverRunPeak, memoryOf(srv.proc.processId(), "VmHWM:"));
        const qsizetype at = out.indexOf("Resultado:");
        const QByteArray result = at >= 0 ? out.mid(at, out.indexOf('\n', at) - at) : QByteArray();
        std::printf("# %s round %d: floor %.3f s, in the project's session %.3f s, run %.3f s (%.2f)\n",
                    qPrintable(label), round, floorPass, tunedPass, run, run / floorPass);
        std::printf("# %s: %s\n", qPrintable(label), result.constData());
        if (!answerSavedWhole(label, dir + "/root", f.rows))
            return false;
        if (round == rounds)
            break;
        // "Comprobante C-000001 aceptado: …": the voucher this round posted, reversed for the next.
        const qsizetype v = result.indexOf("Comprobante ");
        const QByteArray voucher = v >= 0 ? result.mid(v + 12).split(' ').value(0) : QByteArray();
        if (voucher.isEmpty()) {
            std::fprintf(stderr, "bench_scale: the %s run named no voucher\n", qPrintable(label));
            return false;
        }
        if (!shellRun({"--reverse", QString::fromLatin1(voucher), "--reason", QStringLiteral("Medición")}, "reversal",
                      out))
            return false;
    }
    // The same query exported to a CSV file instead of run.
    {
        const QString csv = dir + "/export.csv";
        QByteArray out;
        if (!shellRun({"--date", day, "--export", csv}, "export", out, &f.shellExportPeak))
            return false;
        f.csvBytes = QFileInfo(csv).size();
        QFile::remove(csv);
        std::printf("# %s: shell peak %.1f MB in the run, %.1f MB in the export; CSV %.1f MB\n", qPrintable(label),
                    f.shellRunPeak / 1e6, f.shellExportPeak / 1e6, f.csvBytes / 1e6);
    }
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
    std::printf("run_%s_s=%.3f ratio=%.2f target=<=%s\n", db, f.run, f.run / f.runFloor, million ? "1.5" : "1.8");
    // The floor above runs in the database's default session, as the target defines it; the
    // same floor in the session the project's connections get shows what of the ratio the
    // session settings account for.
    std::printf("# %s: floor of a run in the project's session (%s): best %.3f s, the run against it %.2f\n", db,
                qPrintable(f.tuning.join(QStringLiteral("; "))), f.runFloorTuned, f.run / f.runFloorTuned);
    std::printf("server_rss_after_10_queries_%s_mb=%.1f ratio=%.2f target=<=1.2\n", db, f.rssTenth / 1e6,
                static_cast<double>(f.rssTenth) / static_cast<double>(f.rssFirst));
    std::printf("shell_export_peak_%s_mb=%.1f ratio=%.2f target=<=1.1 (against the run's %.1f MB)\n", db,
                f.shellExportPeak / 1e6, static_cast<double>(f.shellExportPeak) / static_cast<double>(f.shellRunPeak),
                f.shellRunPeak / 1e6);
    std::printf("shell_run_peak_%s_mb=%.1f ratio=%.2f target=<=2 (against the %.1f MB of the rows as CSV text)\n", db,
                f.shellRunPeak / 1e6, static_cast<double>(f.shellRunPeak) / static_cast<double>(f.csvBytes),
                f.csvBytes / 1e6);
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
