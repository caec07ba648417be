// bench_process: the interface form against the real application server and accounting receiver.
//   query_shown_in_grid  the form's query of 200 000 grouped entries until the grid has painted
//                        them, against opening the same provider dataset alone (same server).
//   ui_max_gap_run       the longest gap between two ticks of a 5 ms timer on the user-interface
//                        thread while a run works (no tracker refresh, so none of its pauses),
//                        against the 100 ms bound; the idle gap of the same timer is printed too.
// Options: --entries N (200000), --run-entries N (20000), --repeat N (3).

#include "data/clientdataset.h"
#include "host/components.h"
#include "host/dialogs.h"
#include "host/grid.h"
#include "host/session.h"
#include "library/gnlibre.h"
#include "process/dnmixtal.h"
#include "process/unmixtal.h"
#include "rpc/connection.h"
#include "rtl/formatsettings.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Shared by the server's add-user step and by signIn, which must present the same password.
const char* const kPassword = "Bench.Interfaz-2026";

// Runs a program to its end, waiting up to 600 000 ms (ten minutes), and returns its exit code.
// Merged channels let the failure message include what the program wrote to either stream.
int runTool(const QString& exe, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(exe, args);
    p.waitForFinished(600000);
    if (p.exitCode() != 0)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(exe), p.readAll().constData());
    return p.exitCode();
}

// A child with a port file; terminated on destruction.
struct Child {
    QProcess proc;
    // Stays 0 until a number has been read from the port file, so 0 after construction means the
    // child never reported a port.
    int port = 0;
    Child(const QString& exe, const QStringList& args, const QString& portFile)
    {
        // The request log of the server is not part of the figures.
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.setStandardErrorFile(QProcess::nullDevice());
        proc.start(exe, args);
        // Polls up to 400 times with 25 ms pauses, about 10 seconds in all. A missing or still
        // empty file leaves port at 0 and is tried again.
        for (int i = 0; i < 400 && port == 0; ++i) {
            QFile f(portFile);
            if (f.open(QIODevice::ReadOnly))
                port = f.readAll().trimmed().toInt();
            if (port == 0)
                QThread::msleep(25);
        }
    }
    ~Child()
    {
        // Asks the child to stop, allows 5 seconds, then kills it. The last wait collects the
        // ended process before the QProcess member is destroyed.
        proc.terminate();
        if (!proc.waitForFinished(5000))
            proc.kill();
        proc.waitForFinished(2000);
    }
};

// A company database with `entries` entries for company 1, a receiver and a server over it.
struct Stack {
    // Members are destroyed in reverse order: the server stops first, then the receiver it posts
    // to, and the directory with their files goes last. Keep this declaration order.
    QTemporaryDir dir;
    std::unique_ptr<Child> receiver, server;
    QString db;
    // Set only on the last line of the constructor, so each early return leaves it false; callers
    // must check it before using the ports.
    bool ok = false;
    Stack(const QString& build, int entries)
    {
        db = dir.filePath(QStringLiteral("bench.db"));
        const QString tool = build + QStringLiteral("/db/tool/orv-db");
        const QString serverExe = build + QStringLiteral("/src/server/onmixtal-server");
        // The schema must exist before demo fills it; if create fails, the short circuit skips
        // demo.
        if (runTool(tool, {"create", "--driver", "SQLite", "--database", db}) != 0
            || runTool(tool, {"demo", "--driver", "SQLite", "--database", db, "--entries", QString::number(entries)})
                   != 0)
            return;
        QFile pw(dir.filePath(QStringLiteral("pw")));
        if (!pw.open(QIODevice::WriteOnly) || pw.write(kPassword) < 0)
            return;
        // Closing flushes the password to disk before the server program is told to read it.
        pw.close();
        if (runTool(serverExe,
                    {"--database", db, "--add-user", "ADMIN", "--company", "1", "--password-file", pw.fileName()})
            != 0)
            return;
        QFile acc(dir.filePath(QStringLiteral("accounts")));
        if (!acc.open(QIODevice::WriteOnly))
            return;
        {
            // The connection and query live in their own block because Qt requires them to be gone
            // before removeDatabase is called on that name.
            QSqlDatabase s = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
            s.setDatabaseName(db);
            s.open();
            QSqlQuery q(s);
            // The receiver's account list is taken from the entries themselves, one trimmed code
            // per line, so it covers the accounts a run will post.
            q.exec(QStringLiteral("SELECT DISTINCT TRIM(COD_CUEN) FROM NM_NCMCO"));
            while (q.next())
                acc.write((q.value(0).toString() + u'\n').toUtf8());
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench"));
        // Flushes the list; the receiver started next must find it complete.
        acc.close();
        // Started before the server, because its port is part of the URL the server gets. Port 0
        // lets the system pick a free one, reported through the port file.
        receiver =
            std::make_unique<Child>(build + QStringLiteral("/src/accounting/accounting-receiver"),
                                    QStringList{"--ledger", dir.filePath("ledger.db"), "--accounts", acc.fileName(),
                                                "--port", "0", "--port-file", dir.filePath("r.port")},
                                    dir.filePath("r.port"));
        server = std::make_unique<Child>(serverExe,
                                         QStringList{"--database", db, "--port", "0", "--port-file",
                                                     dir.filePath("s.port"), "--accounting-url",
                                                     QStringLiteral("http://127.0.0.1:%1").arg(receiver->port)},
                                         dir.filePath("s.port"));
        ok = receiver->port > 0 && server->port > 0;
    }
};

// Logs on over a connection of its own, then hands the session id and token to the host layer and
// the server address to the gSt globals. It must run before the form is built and queries.
void signIn(int port)
{
    rpc::SDCOMConnection c;
    c.setComputerName(QStringLiteral("127.0.0.1:%1").arg(port));
    c.setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    c.setServerName(QString::fromLatin1(rpc::kServerName));
    c.setUser(QStringLiteral("ADMIN"));
    c.setPassword(QString::fromLatin1(kPassword));
    c.setCompany(1);
    c.connect();
    host::HostLogin login;
    login.userCode = QStringLiteral("ADMIN");
    login.password = QString::fromLatin1(kPassword);
    login.userType = QStringLiteral("U");
    login.company = 1;
    login.clientAddress = QStringLiteral("127.0.0.1");
    login.sessionId = c.sessionId();
    host::setHostLogin(login);
    host::setSessionToken(c.sessionToken());
    gStProtocolo = QStringLiteral("DCOM");
    gStParSrv = QStringLiteral("127.0.0.1:%1").arg(port);
    gStServerGUID = QString::fromLatin1(rpc::kServerGuid);
    gStServerName = QString::fromLatin1(rpc::kServerName);
}

// Takes the vector by value, so sorting leaves the caller's order alone. It must not be empty. For
// an even count it returns the upper middle: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Groups the two data modules and the form. Declared after the Stack in each block of main, so it
// is destroyed while the server still runs.
struct Modules {
    process::TDtmNmIxtal* entries = new process::TDtmNmIxtal(qApp);
    lib::TDtmGnLibre* library = new lib::TDtmGnLibre(qApp);
    process::TFrmNmIxtal* form = nullptr;
    Modules()
    {
        form = new process::TFrmNmIxtal(entries);
        form->runCreate();
        form->resize(760, 560);
        form->show();
        // Handles the events of the first show now, so they do not fall into a later measurement.
        QCoreApplication::processEvents();
    }
    ~Modules()
    {
        // The form goes first because it was built on the entries module. Deleting the modules
        // here also removes them from qApp, so they are not deleted twice.
        delete form;
        delete library;
        delete entries;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin when the application object is built, so this must come first.
    // Offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    QApplication app(argc, argv);
    int entries = 200000, runEntries = 20000, repeat = 3;
    const QStringList args = app.arguments();
    // Stops one short of the end because an option needs a value after it; a lone last option is
    // ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--entries"))
            entries = args[i + 1].toInt();
        if (args[i] == QLatin1String("--run-entries"))
            runEntries = args[i + 1].toInt();
        // At least one pass, since median needs a sample.
        if (args[i] == QLatin1String("--repeat"))
            repeat = std::max(1, args[i + 1].toInt());
    }
    const QString build = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral(".."));
    QTemporaryDir root;
    qputenv("ORVALO_ROOT", root.path().toUtf8());
    // Dialogs are recorded, and the second block reads the list to tell how the run ended.
    host::DialogService::setMode(host::DialogMode::Record);
    // The date is typed below as 30/11/2026, so day-first formats must be in force before the form
    // reads it.
    rtl::setFormatSettings(rtl::FormatSettings::spanishColombia());
    const rtl::Variant date = rtl::Variant::fromDate(rtl::encodeDate(2026, 11, 30));

    {
        Stack stack(build, entries);
        if (!stack.ok) {
            std::fprintf(stderr, "bench_process: could not start the server stack\n");
            return 1;
        }
        signIn(stack.server->port);
        Modules m;
        // Baseline: the same provider dataset opened alone, on the form's connection.
        std::vector<double> alone, shown;
        int rows = 0;
        for (int r = 0; r < repeat; ++r) {
            // A new dataset per pass, so no pass starts with rows loaded by the one before.
            // Everything up to the timer is setup and stays out of the figure.
            data::SClientDataSet ds;
            ds.setRemoteServer(m.form->DCOMCnction);
            ds.setProviderName(QStringLiteral("DtsPNmIxtal"));
            // Base lines plus group lines form the grouped query; company 1 and the date match the
            // form's session and typed date, so both sides fetch the same entries.
            QStringList lines = process::TDtmNmIxtal::baseLines();
            lines << process::TDtmNmIxtal::groupLines();
            ds.setSQL(lines);
            ds.params().add(QStringLiteral("PSMCOD_EMPR"), data::FieldType::SmallInt).value = rtl::Variant::fromI2(1);
            ds.params().add(QStringLiteral("PDTFEC_PROC"), data::FieldType::DateTime).value = date;
            ds.setPersistentFields(process::TDtmNmIxtal::persistentFields());
            QElapsedTimer t;
            t.start();
            ds.open();
            alone.push_back(t.nsecsElapsed() / 1e6);
            rows = ds.recordCount();
        }
        for (int r = 0; r < repeat; ++r) {
            // Empties the form's dataset so the click has to fetch again. The events this causes
            // are handled before the timer starts.
            m.entries->CdsNmIxtal->close();
            QCoreApplication::processEvents();
            m.form->EdtFecha->setText(QStringLiteral("30/11/2026"));
            QElapsedTimer t;
            t.start();
            // The click runs the query, repaint draws the grid at once instead of queueing it, and
            // processEvents finishes what is left. All three belong to the time until the rows are
            // visible.
            m.form->OsDBQbe1->click();
            m.form->DBGFrm->repaint();
            QCoreApplication::processEvents();
            shown.push_back(t.nsecsElapsed() / 1e6);
        }
        const double a = median(alone), s = median(shown);
        std::printf("# %d grouped entries: dataset alone %.1f ms, query shown in the grid %.1f ms (medians of %d)\n",
                    rows, a, s, repeat);
        // Form time over dataset time: 1300 ms against 1000 ms gives 1.3, just at the bound.
        std::printf("query_shown_in_grid_ms=%.1f ratio=%.3f target=<=1.3\n", s, s / a);
    }

    {
        // The first stack has ended with its block, so this run works on a new database with its
        // own server and receiver.
        Stack stack(build, runEntries);
        if (!stack.ok) {
            std::fprintf(stderr, "bench_process: could not start the server stack\n");
            return 1;
        }
        signIn(stack.server->port);
        Modules m;
        m.form->EdtFecha->setText(QStringLiteral("30/11/2026"));
        // Loads the entries into the form before the timer phases, so the query is not part of the
        // run's gaps.
        m.form->OsDBQbe1->click();
        m.form->EdtZnote->setText(QStringLiteral("Nómina"));
        // The ticks of a 5 ms timer: idle first, then during the run.
        QElapsedTimer clock;
        clock.start();
        // A last of 0 means there is no earlier tick to measure from, so the next one only sets
        // the starting point.
        qint64 last = 0, maxGap = 0;
        bool running = false;
        QTimer tick;
        tick.setInterval(5);
        bool measuring = true;  // idle phase, then only while the worker thread works
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            // Counted ticks at 5, 10 and 48 ms give gaps of 5 and 38, so maxGap becomes 38. A tick
            // that does not count resets last, which keeps the time between phases from looking
            // like a gap.
            const bool counts = measuring || m.form->threadRunning();
            if (last != 0 && counts)
                maxGap = std::max(maxGap, now - last);
            last = counts ? now : 0;
        });
        tick.start();
        QElapsedTimer idle;
        idle.start();
        // Keeps the event loop turning for one second to learn the timer's own jitter, roughly 200
        // ticks at 5 ms.
        while (idle.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double idleGap = maxGap / 1e6;
        // The idle result is already saved above. Clearing both values and measuring starts the
        // run phase afresh, in which only ticks with the worker thread running count.
        maxGap = 0;
        last = 0;
        measuring = false;
        m.form->onRunStarted = [&] { running = true; };
        QElapsedTimer run;
        run.start();
        // The time is read when click returns, so it covers what the handler does until then.
        // Ticks arrive during the call only while an event loop turns inside it.
        m.form->BitBtnAcepta->click();
        const double runMs = run.nsecsElapsed() / 1e6;
        tick.stop();
        const double gap = maxGap / 1e6;
        const auto calls = host::DialogService::recorded();
        // Success means the run started and the second recorded dialog was an information message.
        // The size test comes first because it guards the index.
        const bool ok = running && calls.size() >= 2 && calls[1].icon == host::MsgIcon::Information;
        std::printf("# run of %d entries took %.0f ms (%s); idle gap %.1f ms, largest gap during the run %.1f ms\n",
                    runEntries, runMs, ok ? "succeeded" : "did not succeed", idleGap, gap);
        // Ratio: the largest gap of the event loop during a run over 100 ms (lower is better).
        std::printf("ui_max_gap_run_ms=%.1f ratio=%.3f target=<=1.0\n", gap, gap / 100.0);
    }
    return 0;
}
