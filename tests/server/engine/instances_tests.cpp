// Several onmixtal-server processes on one database: a starting instance leaves the live runs of
// the others alone, a killed instance's run is marked interrupted by a survivor once its lease
// passed, and two instances behind nginx (the shipped proxy settings) go on when one is killed.
#include "receiver_process.h"
#include "relay.h"
#include "server_fixture.h"

#include "data/dataset.h"
#include "rpc/httpclient.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace servertest;
using rtl::Variant;

namespace {

struct Receiver : enginetest::ReceiverProcess {
    explicit Receiver(const QStringList& extra) : enginetest::ReceiverProcess("510506\n250505\n", extra) {}
};

// The time as the leases hold it: UTC, as a day number.
double utcNow()
{
    return 25569.0 + static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 86400000.0;
}

// The period of the suite's entries is free again, as after reversals of earlier postings.
void freePeriod()
{
    execDirect(
        QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado', 'duplicado')"));
}

// What the plug-in's worker thread does on its own connection: ProgramLogin, then procesar
// (a voucher) or ProcFactura (an invoice). `result` stays -1 when the call failed.
struct Posting {
    int result = -1;
    QString error;  // the run's error text, or the failed call's message
    QString answer;
    bool lost = false;  // the call got no answer though it may have reached the server
};

Posting post(int port, bool invoice)
{
    Posting p;
    try {
        auto c = connection(port, QStringLiteral("ADMIN"), env().demoPassword, kCompany);
        c->connect();
        std::vector<Variant> login{
            Variant::array({Variant(QStringLiteral("alias")), Variant(QStringLiteral("ADMIN")),
                            Variant(env().demoPassword), Variant(QStringLiteral("U")), Variant::fromI4(kCompany),
                            Variant(QStringLiteral("ONmIxtal")), Variant(QStringLiteral("127.0.0.1")),
                            Variant(QStringLiteral("HTTP")), Variant(QStringLiteral("N"))}),
            Variant::array({}), Variant(QString())};
        if (call(*c, QStringLiteral("ProgramLogin"), login).toI4() != 0) {
            p.error = login[2].toText();
            return p;
        }
        rtl::VariantArray in{Variant::fromI4(c->sessionId()), Variant(QString()), Variant(entriesCommandText()),
                             Variant::fromDate(entriesDate())};
        if (!invoice)
            in.push_back(Variant(QStringLiteral("Nómina noviembre")));
        in.push_back(Variant::fromI4(4));
        in.push_back(Variant(false));
        std::vector<Variant> args{Variant::array(std::move(in)), Variant::array({}), Variant(QString())};
        p.result = call(*c, invoice ? QStringLiteral("ProcFactura") : QStringLiteral("procesar"), args).toI4();
        p.error = args[2].toText();
        p.answer = args[1].isArray() && args[1].size() > 0 ? args[1][0].toText() : QString();
    } catch (const rpc::CallFailed& e) {
        p.error = e.message();
        p.lost = e.mayHaveReached();
    } catch (const std::exception& e) {
        p.error = QString::fromUtf8(e.what());
    }
    return p;
}

// A run of the suite's database that goes on.
struct LiveRun {
    int id = 0;
    QString instance;
    int session = 0;
};

// Waits (at most 20 s) until `count` runs are sending to the service; answers them.
std::vector<LiveRun> awaitSending(size_t count)
{
    std::vector<LiveRun> runs;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        runs.clear();
        for (const auto& r :
             queryDirect(QStringLiteral("SELECT RMT_EJEC, INS_SERV, RMT_SESI FROM NM_EJECU WHERE EST_EJEC = 'enviando' "
                                        "ORDER BY RMT_EJEC")))
            runs.push_back({r[0].toI4(), r[1].isNull() ? QStringLiteral("<null>") : r[1].toText().trimmed(),
                            r[2].isNull() ? -1 : r[2].toI4()});
        if (runs.size() >= count)
            return runs;
        QThread::msleep(20);
    }
    return runs;
}

QString runState(int id)
{
    const auto rows =
        queryDirect(QStringLiteral("SELECT EST_EJEC FROM NM_EJECU WHERE RMT_EJEC = :R"), {{"R", Variant::fromI4(id)}});
    return rows.empty() ? QString() : rows[0][0].toText().trimmed();
}

int recordsInP()
{
    return queryDirect(QStringLiteral("SELECT COUNT(*) FROM GN_RGPRO WHERE RES_RGPR = 'P'"))[0][0].toI4();
}

// The process records and the runs, for a failure's message.
std::string tables()
{
    std::string out;
    for (const auto& r : queryDirect(QStringLiteral("SELECT RMT_IPRO, RES_RGPR, DES_RGPR FROM GN_RGPRO")))
        out += QStringLiteral("GN_RGPRO %1 %2 %3\n")
                   .arg(r[0].toI4())
                   .arg(r[1].toText(), r[2].isNull() ? QString() : r[2].toText())
                   .toStdString();
    for (const auto& r : queryDirect(QStringLiteral("SELECT RMT_EJEC, RMT_SESI, EST_EJEC, INS_SERV FROM NM_EJECU")))
        out += QStringLiteral("NM_EJECU %1 %2 %3 %4\n")
                   .arg(r[0].toI4())
                   .arg(r[1].toI4())
                   .arg(r[2].toText(), r[3].isNull() ? QString() : r[3].toText())
                   .toStdString();
    return out;
}

// A thread joined when it goes out of scope, also when a failed check leaves the test early.
struct Worker {
    template <class F>
    explicit Worker(F f) : thread(std::move(f))
    {}
    ~Worker() { join(); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    std::thread thread;
};

// Signs in through the raw protocol; answers the token ("" when refused).
QString signInRaw(int port)
{
    const RawReply r = rawPost(port, "/session",
                               QStringLiteral(R"({"user":"ADMIN","password":"%1","company":%2})")
                                   .arg(env().demoPassword)
                                   .arg(kCompany)
                                   .toStdString(),
                               {});
    const std::string key = "\"token\":\"";
    const size_t at = r.body.find(key);
    return r.status != 200 || at == std::string::npos ? QString()
                                                      : QString::fromStdString(r.body.substr(at + key.size(), 64));
}

const std::string kDateCall = R"({"jsonrpc":"2.0","id":1,"method":"buscarfechaservidor","params":[]})";

}  // namespace

TEST(Instances, AThirdInstanceStartingLeavesTheLiveRunsOfTheOthersAlone)
{
    // The service answers after 5 s: both runs outlive several of their 2-second leases, so they
    // are left alone only because their instances renew them.
    Receiver slow({"--delay-ms", "5000"});
    freePeriod();
    const QStringList common{"--accounting-url", slow.url(), "--lease-seconds", "2"};
    ServerProcess a(common + QStringList{"--instance", "lease-A"});
    ServerProcess b(common + QStringList{"--instance", "lease-B"});
    Posting voucher, invoice;
    Worker onA([&] { voucher = post(a.port(), false); });
    Worker onB([&] { invoice = post(b.port(), true); });
    const std::vector<LiveRun> live = awaitSending(2);
    if (live.size() < 2) {
        onA.join();
        onB.join();
        FAIL() << "the runs never both reached the sending step: " << voucher.error.toStdString() << " / "
               << invoice.error.toStdString();
    }
    QStringList leaders{live[0].instance, live[1].instance};
    leaders.sort();
    EXPECT_EQ(leaders.join(u','), "lease-A,lease-B");
    {
        // Started (its start-up marking done) and checking every 0.67 s while the runs go on.
        ServerProcess c(common + QStringList{"--instance", "lease-C"});
        for (const LiveRun& r : live)
            EXPECT_EQ(runState(r.id), "enviando") << r.instance.toStdString();
        onA.join();
        onB.join();
        EXPECT_FALSE(c.log().contains(QStringLiteral("interrumpid"))) << c.log().toStdString();
    }
    EXPECT_EQ(voucher.result, 0) << voucher.error.toStdString();
    EXPECT_EQ(invoice.result, 0) << invoice.error.toStdString();
    for (const LiveRun& r : live)
        EXPECT_EQ(runState(r.id), "aceptado") << r.instance.toStdString();
    EXPECT_EQ(recordsInP(), 0);
}

TEST(Instances, AKilledInstancesRunIsMarkedInterruptedByASurvivorOnceItsLeasePassed)
{
    Receiver slow({"--delay-ms", "8000"});
    freePeriod();
    const QStringList common{"--accounting-url", slow.url(), "--lease-seconds", "2"};
    ServerProcess killed(common + QStringList{"--instance", "lease-K"});
    ServerProcess survivor(common + QStringList{"--instance", "lease-S"});
    // A token of one instance is accepted by the other.
    auto client = connection(killed.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    client->connect();
    const QString token = client->sessionToken();
    EXPECT_EQ(rawPost(survivor.port(), "/rpc", kDateCall, platformHeaders(token)).status, 200);

    Posting run;
    Worker worker([&] { run = post(killed.port(), false); });
    const std::vector<LiveRun> live = awaitSending(1);
    if (live.empty()) {
        worker.join();
        FAIL() << "the run never reached the sending step: " << run.error.toStdString();
    }
    // The suite's main server checks leases too (every 10 s): either survivor may mark the run.
    const auto marks = [] { return env().server->log().count(QStringLiteral("marcados=1 procesos")); };
    const qsizetype mainMarksBefore = marks();
    ::kill(static_cast<pid_t>(killed.process().processId()), SIGKILL);
    worker.join();
    EXPECT_EQ(run.result, -1) << "the call fails with its server";
    // Nobody renews the lease now; until it ends the run is not marked.
    const auto lease = queryDirect(QStringLiteral("SELECT FEC_LEAS FROM NM_EJECU WHERE RMT_EJEC = :R"),
                                   {{"R", Variant::fromI4(live[0].id)}});
    ASSERT_FALSE(lease.empty());
    const double leaseEnd = lease[0][0].toDate();
    QString state;
    bool seenBeforeTheEnd = false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        state = runState(live[0].id);
        if (utcNow() < leaseEnd) {
            seenBeforeTheEnd = true;
            ASSERT_EQ(state, "enviando") << "marked before its lease passed";
        }
        if (state == "interrumpido")
            break;
        QThread::msleep(20);
    }
    EXPECT_TRUE(seenBeforeTheEnd) << "the lease had passed already when the instance was killed";
    EXPECT_EQ(state, "interrumpido");
    // A survivor says so once it has committed the mark.
    const auto markedBySurvivor = [&] {
        return survivor.log().contains(QStringLiteral("marcados=1 procesos interrumpidos cuya concesión venció"))
               || marks() > mainMarksBefore;
    };
    for (int i = 0; i < 250 && !markedBySurvivor(); ++i)
        QThread::msleep(20);
    EXPECT_TRUE(markedBySurvivor()) << survivor.log().toStdString();
    EXPECT_FALSE(queryDirect(QStringLiteral("SELECT FEC_FINA FROM NM_EJECU WHERE RMT_EJEC = :R"),
                             {{"R", Variant::fromI4(live[0].id)}})[0][0]
                     .isNull());
    EXPECT_EQ(recordsInP(), 0) << tables();
    // The client goes on with its token through the survivor.
    EXPECT_EQ(rawPost(survivor.port(), "/rpc", kDateCall, platformHeaders(token)).status, 200);
}

TEST(Instances, ARestartedInstanceEndsTheSessionsItServedLastAndTheirClientsSignInAgain)
{
    const QStringList strict{"--session-check", "0"};
    auto restarted = std::make_unique<ServerProcess>(strict + QStringList{"--instance", "sess-R"});
    ServerProcess survivor(strict + QStringList{"--instance", "sess-S"});
    auto stayed = connection(restarted->port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    stayed->connect();
    // This client's calls went to the survivor since its sign-in: the survivor serves it now.
    const QString movedToken = signInRaw(restarted->port());
    ASSERT_FALSE(movedToken.isEmpty());
    EXPECT_EQ(rawPost(survivor.port(), "/rpc", kDateCall, platformHeaders(movedToken)).status, 200);

    ::kill(static_cast<pid_t>(restarted->process().processId()), SIGKILL);
    restarted->process().waitForFinished(5000);
    restarted = std::make_unique<ServerProcess>(strict + QStringList{"--instance", "sess-R"});
    EXPECT_TRUE(restarted->log().contains("1 sesión(es) de la instancia detenida sess-R terminada(s)"))
        << restarted->log().toStdString();

    // The killed process's client is told to sign in again, on every instance.
    for (int port : {restarted->port(), survivor.port()}) {
        const RawReply r = rawPost(port, "/rpc", kDateCall, platformHeaders(stayed->sessionToken()));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.errorMessage, QStringLiteral("La sesión fue cerrada: abra una sesión nueva"));
    }
    // What the connection component makes of it (reaching the restarted instance, as through a
    // proxy): the same clear message.
    auto same = connection(restarted->port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    same->setSessionToken(stayed->sessionToken(), stayed->sessionId());
    try {
        same->connect();
        ADD_FAILURE() << "the ended session still served a call";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "La sesión fue cerrada: abra una sesión nueva");
    }
    // The survivor's session goes on, also through the restarted instance; a new sign-in works.
    EXPECT_EQ(rawPost(survivor.port(), "/rpc", kDateCall, platformHeaders(movedToken)).status, 200);
    EXPECT_EQ(rawPost(restarted->port(), "/rpc", kDateCall, platformHeaders(movedToken)).status, 200);
    auto again = connection(restarted->port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    again->connect();
    std::vector<Variant> none;
    EXPECT_GT(call(*again, QStringLiteral("buscarfechaservidor"), none).toDouble(), 0);
}

namespace {

// A port nobody listens on now (nginx cannot be given port 0); the caller retries when it is
// taken before nginx binds it.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// nginx in the foreground, unprivileged, with its prefix, configuration, logs and temporary
// files in a folder of its own, proxying to `upstreams` with the shipped proxy settings.
class Nginx {
public:
    Nginx(const QString& exe, const std::vector<int>& upstreams)
    {
        const QString proxyConf = env().sourceDir + QStringLiteral("/deploy/nginx/orvalo-proxy.conf");
        for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
            const int port = freePort();
            QString servers;
            for (int p : upstreams)
                servers += QStringLiteral("        server 127.0.0.1:%1 max_fails=1 fail_timeout=10s;\n").arg(p);
            const QString d = m_dir.path();
            const QString conf =
                QStringLiteral(
                    "daemon off;\nmaster_process off;\npid %1/nginx.pid;\nerror_log %1/error.log info;\n"
                    "events { worker_connections 256; }\nhttp {\n    access_log %1/access.log;\n"
                    "    client_body_temp_path %1/body;\n    proxy_temp_path %1/proxy;\n"
                    "    fastcgi_temp_path %1/fastcgi;\n    uwsgi_temp_path %1/uwsgi;\n    scgi_temp_path %1/scgi;\n"
                    "    upstream orvalo_servers {\n%2    }\n    server {\n        listen 127.0.0.1:%3;\n"
                    "        include %4;\n    }\n}\n")
                    .arg(d, servers)
                    .arg(port)
                    .arg(proxyConf);
            QFile f(d + QStringLiteral("/nginx.conf"));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(conf.toUtf8()) < 0)
                return;
            f.close();
            m_proc.setProcessChannelMode(QProcess::MergedChannels);
            m_proc.setStandardOutputFile(d + QStringLiteral("/stdout.log"));
            m_proc.start(exe, {"-p", d, "-c", d + QStringLiteral("/nginx.conf"), "-e", d + "/error.log"});
            if (!m_proc.waitForStarted(10000))
                return;
            // Listening once a connection is accepted; a taken port ends nginx at once.
            for (int i = 0; i < 400; ++i) {
                const int fd = rawSocket(port);
                if (fd >= 0) {
                    ::close(fd);
                    m_port = port;
                    break;
                }
                if (m_proc.state() != QProcess::Running)
                    break;
                QThread::msleep(10);
            }
            if (m_port == 0 && m_proc.state() == QProcess::Running) {
                m_proc.kill();
                m_proc.waitForFinished(5000);
            } else if (m_port == 0) {
                m_proc.waitForFinished(5000);
            }
        }
    }
    ~Nginx()
    {
        if (m_proc.state() == QProcess::Running) {
            m_proc.terminate();
            if (!m_proc.waitForFinished(10000)) {
                m_proc.kill();
                m_proc.waitForFinished(5000);
            }
        }
    }
    int port() const { return m_port; }
    QString log() const
    {
        QFile f(m_dir.path() + QStringLiteral("/error.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    int m_port = 0;
};

// nginx on the PATH or in /usr/sbin (where Debian puts it), "" when it is not installed.
QString nginxProgram()
{
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    return exe.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")}) : exe;
}

}  // namespace

TEST(Instances, TwoInstancesBehindNginxGoOnWhenTheOneNotRunningARunIsKilled)
{
    if (env().database->driverName() != QLatin1String("PG"))
        GTEST_SKIP() << "two instances behind nginx run on PostgreSQL (the suite's PG variant; ORV_PG_HOST unset?)";
    const QString exe = nginxProgram();
    if (exe.isEmpty())
        GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";

    Receiver slow({"--delay-ms", "3000"});
    freePeriod();
    const QStringList common{"--accounting-url", slow.url(), "--lease-seconds", "2"};
    auto first = std::make_unique<ServerProcess>(common + QStringList{"--instance", "proxy-1"});
    auto second = std::make_unique<ServerProcess>(common + QStringList{"--instance", "proxy-2"});
    Nginx nginx(exe, {first->port(), second->port()});
    ASSERT_GT(nginx.port(), 0) << "nginx did not start: " << nginx.log().toStdString();

    // A client signed in through the proxy, and a run started through it.
    auto client = connection(nginx.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    client->connect();
    Posting run;
    Worker worker([&] { run = post(nginx.port(), false); });
    const std::vector<LiveRun> live = awaitSending(1);
    if (live.empty()) {
        worker.join();
        FAIL() << "the run never reached the sending step: " << run.error.toStdString();
    }
    // The instance that is not running the run is killed while the run goes on.
    const bool firstRuns = live[0].instance == QLatin1String("proxy-1");
    ASSERT_TRUE(firstRuns || live[0].instance == QLatin1String("proxy-2")) << live[0].instance.toStdString();
    std::unique_ptr<ServerProcess>& other = firstRuns ? second : first;
    ::kill(static_cast<pid_t>(other->process().processId()), SIGKILL);
    other->process().waitForFinished(5000);

    // The client's calls go on through the survivor, each answered.
    for (int i = 0; i < 10; ++i) {
        std::vector<Variant> none;
        double date = 0;
        try {
            date = call(*client, QStringLiteral("buscarfechaservidor"), none).toDouble();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "call " << i << " through the proxy failed: " << e.what();
        }
        EXPECT_GT(date, 0) << "call " << i;
    }
    EXPECT_TRUE(nginx.log().contains(QStringLiteral("Connection refused) while connecting to upstream")))
        << "a call met the killed instance and nginx passed it on: " << nginx.log().toStdString();
    worker.join();
    EXPECT_EQ(run.result, 0) << run.error.toStdString();
    EXPECT_TRUE(run.answer.contains(QStringLiteral("estado=\"aceptado\""))) << run.answer.toStdString();
    EXPECT_EQ(runState(live[0].id), "aceptado");
    EXPECT_EQ(recordsInP(), 0);
    other.reset();
}

// The instance leading a run behind nginx is killed while the service holds the document: the
// run's call is told that the server was lost with the request in its hands (nginx answers 502,
// it repeats no POST), the survivor marks the run interrupted once its lease passed, and a rerun
// through the proxy sends the same document again: the service answers the posting it made.
TEST(Instances, AKilledInstanceLeadingARunBehindNginxIsALostCallAndARerunGetsThePosting)
{
    if (env().database->driverName() != QLatin1String("PG"))
        GTEST_SKIP() << "two instances behind nginx run on PostgreSQL (the suite's PG variant; ORV_PG_HOST unset?)";
    const QString exe = nginxProgram();
    if (exe.isEmpty())
        GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";

    // The relay tells when the service holds the whole document, and holds its answer back: the
    // leader is killed while it waits for it.
    Receiver receiver({});
    enginetest::Relay relay(receiver.port());
    relay.holdAnswers();
    freePeriod();
    const QStringList common{"--accounting-url", relay.url(), "--lease-seconds", "2"};
    auto first = std::make_unique<ServerProcess>(common + QStringList{"--instance", "lead-1"});
    auto second = std::make_unique<ServerProcess>(common + QStringList{"--instance", "lead-2"});
    Nginx nginx(exe, {first->port(), second->port()});
    ASSERT_GT(nginx.port(), 0) << "nginx did not start: " << nginx.log().toStdString();

    Posting run;
    Worker worker([&] { run = post(nginx.port(), false); });
    const std::vector<LiveRun> live = awaitSending(1);
    if (live.empty()) {
        worker.join();
        FAIL() << "the run never reached the sending step: " << run.error.toStdString();
    }
    const bool firstRuns = live[0].instance == QLatin1String("lead-1");
    ASSERT_TRUE(firstRuns || live[0].instance == QLatin1String("lead-2")) << live[0].instance.toStdString();
    std::unique_ptr<ServerProcess>& leader = firstRuns ? first : second;
    const bool held = relay.waitForRequest(30000);
    ::kill(static_cast<pid_t>(leader->process().processId()), SIGKILL);
    leader->process().waitForFinished(5000);
    worker.join();
    relay.releaseAnswers();  // the rerun's answer goes through
    ASSERT_TRUE(held) << "the document never reached the service whole";
    EXPECT_EQ(run.result, -1) << "no answer of the run came";
    EXPECT_TRUE(run.lost) << "the call may have reached the server: " << run.error.toStdString();
    EXPECT_TRUE(run.error.contains(QStringLiteral("el proxy respondió HTTP 502"))) << run.error.toStdString();

    // The survivor marks the run once its lease passed; then a rerun gets the posting.
    QElapsedTimer clock;
    clock.start();
    while (runState(live[0].id) != QLatin1String("interrumpido") && clock.elapsed() < 20000)
        QThread::msleep(50);
    ASSERT_EQ(runState(live[0].id), "interrumpido");
    const Posting rerun = post(nginx.port(), false);
    ASSERT_EQ(rerun.result, 0) << rerun.error.toStdString();
    EXPECT_TRUE(rerun.answer.contains(QStringLiteral("duplicado=\"true\""))) << rerun.answer.toStdString();
    EXPECT_TRUE(rerun.answer.contains(QStringLiteral("numero=\"C-000001\""))) << rerun.answer.toStdString();
    EXPECT_TRUE(receiver.stored("C-000002").empty()) << "posted once";
    leader.reset();
}
