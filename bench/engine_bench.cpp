// A run of 100 000 entries through the run engine, sending to the real accounting receiver:
// the cost of the process-record updates (target: at most 10 % of the run) and the time split
// into reading, checking, building, sending and writing.
#include "server/engine/engine.h"
#include "server/allowlist.h"
#include "tool/demodata.h"
#include "tool/schema.h"

#include "data/query.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

// The receiver process, ended on every way out of the bench (a failed run, a failed start).
struct Receiver {
    // `port` stays 0 until the receiver has reported the one it listens on.
    QProcess proc;
    int port = 0;
    ~Receiver()
    {
        // Nothing is left to end when the process never started or has already finished. Otherwise
        // it gets 5 s to stop by itself before it is killed. In main the receiver is declared
        // after the temporary folder, so it is gone before the folder with its ledger is removed.
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.terminate();
        if (!proc.waitForFinished(5000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
};

bool startReceiver(Receiver& r, const QString& dir, const QString& accounts)
{
    // The path is taken from the folder of the bench's own program, so the working directory does
    // not matter.
    const QString exe =
        QFileInfo(QCoreApplication::applicationDirPath() + "/../src/accounting/accounting-receiver").absoluteFilePath();
    // Port 0 leaves the choice of a free port to the system; the receiver tells its number through
    // the port file.
    r.proc.start(exe,
                 {"--ledger", dir + "/ledger.db", "--accounts", accounts, "--port", "0", "--port-file", dir + "/port"});
    if (!r.proc.waitForStarted(5000))
        return false;
    // Waits for the port file in steps of 25 ms, 400 at most, which is about 10 s. A port still at
    // 0 afterwards counts as a failed start.
    for (int i = 0; i < 400 && r.port == 0; ++i) {
        QFile pf(dir + "/port");
        if (pf.open(QIODevice::ReadOnly))
            r.port = pf.readAll().toInt();
        else
            QThread::msleep(25);
    }
    return r.port > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir dir;
    data::SDatabase db;
    db.setDriverName("SQLite");
    db.setParam("DATABASE", dir.filePath("bench.db"));
    db.open();
    orvdb::createSchema(db);
    orvdb::DemoOptions o;
    o.entries = entries;
    // The same date later selects the entries, both for counting the groups and for each run.
    const rtl::TDateTime date = orvdb::checkDemoOptions(o);
    orvdb::fillDemoData(db, o);

    // The receiver's account list is read from the demo data itself, so it holds the codes the
    // entries use. Trimming takes off the padding a fixed-width column may carry.
    QStringList codes;
    {
        data::SQuery q;
        q.setConnection(&db);
        q.setSQLText("SELECT DISTINCT COD_CUEN FROM NM_NCMCO");
        for (q.open(); !q.eof(); q.next())
            codes << q.field(0).toText().trimmed();
    }
    QFile acc(dir.filePath("accounts.txt"));
    acc.open(QIODevice::WriteOnly);
    acc.write(codes.join('\n').toUtf8());
    // Closing writes the buffered text out before the receiver starts and is given the file.
    acc.close();
    Receiver receiver;
    if (!startReceiver(receiver, dir.path(), acc.fileName())) {
        std::fprintf(stderr, "bench_engine: the receiver did not start\n");
        return 1;
    }

    int groups = 0;
    {
        // Counts the grouped lines with the statement and date that the runs use, because each run
        // is handed this number among its arguments.
        data::SQuery q;
        q.setConnection(&db);
        q.setSQLText(server::entriesStatement());
        q.paramByName("PSMCOD_EMPR").value = rtl::Variant::fromI2(1);
        q.paramByName("PDTFEC_PROC").value = rtl::Variant::fromDate(date);
        q.open();
        groups = q.recordCount();
    }

    // Answers the sum of the five step times in seconds, or -1 when the run fails; `t` is filled
    // only on success. Apart from the session number and the note made from it, two calls differ
    // only in `progress`.
    auto runOnce = [&](bool progress, int session, engine::Timings& t) {
        engine::Settings s;
        s.serviceUrl = QStringLiteral("http://127.0.0.1:%1/documents").arg(receiver.port);
        s.progressUpdates = progress;
        engine::RunEngine run(db, s);
        engine::Caller c{1, session, "ADMIN", "ONmIxtal"};
        // A period is posted once: the earlier runs count as reversed, and a different note
        // each time gives a different key, so every run really posts.
        {
            data::SQuery free;
            free.setConnection(&db);
            free.setSQLText("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado', 'duplicado')");
            free.execSQL();
        }
        // The values are passed by position, so their order matters. The session equals the one in
        // the caller, and session 101 gives the note "Nota 101".
        const auto in = rtl::Variant::array({rtl::Variant::fromI4(session), QString(), server::entriesStatement(),
                                             rtl::Variant::fromDate(date), QStringLiteral("Nota %1").arg(session),
                                             rtl::Variant::fromI4(groups), false});
        const auto out = run.run(engine::Kind::Contable, c, in);
        if (out.result != 0) {
            std::fprintf(stderr, "bench_engine: run failed: %s\n", qPrintable(out.errorText));
            return -1.0;
        }
        t = run.lastTimings();
        return t.read + t.check + t.build + t.send + t.write;
    };

    engine::Timings with{}, without{}, t{};
    double bestWith = 1e9, bestWithout = 1e9;
    int session = 100;
    // Runs without and with the updates take turns, so a slow spell of the machine tends to touch
    // both sides. The session goes up before each run, from 101 to 106, and no note is used twice.
    for (int i = 0; i < 3; ++i) {
        const double a = runOnce(false, ++session, t);
        if (a < 0)
            return 1;
        if (a < bestWithout) {
            bestWithout = a;
            without = t;
        }
        const double b = runOnce(true, ++session, t);
        if (b < 0)
            return 1;
        // The timings are kept together with the best total, so the table below describes one real
        // run and not a mix of several.
        if (b < bestWith) {
            bestWith = b;
            with = t;
        }
    }
    std::printf("entries=%d grouped_lines=%d\n", entries, groups);
    std::printf("# run_without_progress_s=%.3f (baseline)\n", bestWithout);
    // With 20.0 s without the updates and 21.0 s with them, the ratio is 1.050: the updates cost 5
    // %, inside the target.
    std::printf("run_with_progress_s=%.3f ratio=%.3f target=<=1.10\n", bestWith, bestWith / bestWithout);
    std::printf("\n%-10s %10s %8s\n", "step", "seconds", "share");
    // The same five steps make up bestWith, so the shares printed below add up to 100 % apart from
    // rounding.
    const double total = with.read + with.check + with.build + with.send + with.write;
    const std::pair<const char*, double> steps[] = {{"reading", with.read},
                                                    {"checking", with.check},
                                                    {"building", with.build},
                                                    {"sending", with.send},
                                                    {"writing", with.write}};
    for (const auto& [name, secs] : steps)
        std::printf("%-10s %10.3f %7.1f%%\n", name, secs, 100.0 * secs / total);
    return 0;
}
