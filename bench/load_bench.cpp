// The application server under load, on loopback, against its own figures of the same run: a
// legitimate call's p99 with 1 000 idle keep-alive connections and 300 slow-header connections
// open against its p99 on the idle server; 64 clients of the entries provider against one; a
// sign-in flood of 64 connections of wrong passwords against the idle p99 (rounds of each in
// turn, medians compared), and the server's resident memory growth meanwhile. The real onmixtal-server, a 20 000-entry
// demo database (SQLite; the provider clients on PostgreSQL too when ORV_PG_HOST is set). ORV_LOAD_PART=idle, provider
// or flood runs one part alone; ORV_LOAD_FLOOD_ARGS adds server arguments to the flood's server (e.g. "--max-logins 1",
// to see what the number of hashes at once costs the calls).
#include "data/database.h"
#include "rpc/connection.h"
#include "rpc/providercodec.h"
#include "server/allowlist.h"
#include "tool/demodata.h"
#include "tool/schema.h"
#include "benchproc.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kPassword = "Orvalo.Demo.2026";

using orvbench::memoryOf;

QString program(const char* relative)
{
    return QFileInfo(QCoreApplication::applicationDirPath() + "/../" + relative).absoluteFilePath();
}

struct Server {
    QProcess proc;
    int port = 0;
    QString log;
    ~Server()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.terminate();
        if (!proc.waitForFinished(15000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    bool start(const QStringList& args, const QString& dir, const QString& name)
    {
        QFile::remove(dir + "/port");
        log = dir + "/" + name + ".log";
        proc.setStandardErrorFile(log);
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.start(program("src/server/onmixtal-server"),
                   args + QStringList{"--port", "0", "--port-file", dir + "/port"});
        if (!proc.waitForStarted(5000))
            return false;
        for (int i = 0; i < 800 && port == 0 && proc.state() == QProcess::Running; ++i) {
            QFile pf(dir + "/port");
            if (pf.open(QIODevice::ReadOnly))
                port = pf.readAll().toInt();
            if (port == 0)
                QThread::msleep(25);
        }
        if (port == 0) {
            QFile l(log);
            l.open(QIODevice::ReadOnly);
            std::fprintf(stderr, "bench_load: the server did not start:\n%s\n", l.readAll().right(2000).constData());
        }
        return port > 0;
    }
    qint64 rss() const { return memoryOf(proc.processId(), "VmRSS:"); }
};

// ---- plain sockets, for clients the connection component would not be ----------------------

using orvbench::connectFrom;

uint32_t loopback(int a, int b, int c)
{
    return (127u << 24) | (uint32_t(a) << 16) | (uint32_t(b) << 8) | uint32_t(c);
}

bool sendAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads one HTTP answer (Content-Length framed); answers its status, or -1 when the connection
// closed or nothing came within `ms`. `keepAlive` tells whether the server keeps the connection.
int readAnswer(int fd, int ms, std::string* body = nullptr, bool* keepAlive = nullptr)
{
    std::string buf;
    size_t headEnd = std::string::npos, need = 0;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (headEnd != std::string::npos && buf.size() >= headEnd + 4 + need)
            break;
        const int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return -1;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return -1;
        buf.append(chunk, size_t(n));
        if (headEnd == std::string::npos) {
            headEnd = buf.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = buf.substr(0, headEnd);
                std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
                const size_t cl = head.find("content-length:");
                need = cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 15, nullptr, 10);
                if (keepAlive)
                    *keepAlive = head.find("connection: close") == std::string::npos;
            }
        }
    }
    if (body)
        *body = buf.substr(headEnd + 4, need);
    return std::atoi(buf.c_str() + 9);
}

// Whether the peer closed the connection (or it broke); false while it is open and quiet.
bool closedByPeer(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string post(const std::string& path, const std::string& body, const std::string& token)
{
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!token.empty())
        r += "Authorization: Bearer " + token + "\r\nX-Orv-Server-Class: " + rpc::kServerGuid
             + "\r\nX-Orv-Server-Name: " + rpc::kServerName + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

const std::string kClockCall = R"({"jsonrpc":"2.0","id":1,"method":"buscarfechaservidor","params":[]})";

// Signs ADMIN in for company 1: token and session number.
bool signIn(int port, std::string& token, int& session)
{
    const int fd = connectFrom(loopback(0, 0, 1), port);
    if (fd < 0)
        return false;
    std::string body;
    const bool sent = sendAll(
        fd, post("/session", std::string(R"({"user":"ADMIN","password":")") + kPassword + R"(","company":1})", ""));
    const int status = sent ? readAnswer(fd, 30000, &body) : -1;
    ::close(fd);
    if (status != 200)
        return false;
    const QJsonObject result =
        QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value("result").toObject();
    token = result.value("token").toString().toStdString();
    session = result.value("session_id").toInt();
    return !token.empty();
}

// ---- the legitimate client: the connection component on the host's session -------------------

struct Latencies {
    double p50 = 0, p99 = 0;
    int failed = 0;
};

// `samples` (when given) receives every timed call's milliseconds.
Latencies clockCalls(int port, const std::string& token, int session, int n, std::vector<double>* samples = nullptr)
{
    rpc::SDCOMConnection c;
    c.setComputerName(QStringLiteral("127.0.0.1:%1").arg(port));
    c.setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    c.setServerName(QString::fromLatin1(rpc::kServerName));
    c.setSessionToken(QString::fromStdString(token), session);
    c.setCallTimeoutMs(60000);
    c.connect();
    std::vector<double> ms;
    ms.reserve(size_t(n));
    Latencies out;
    for (int i = 0; i < n + n / 10; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            c.appServer().call(QStringLiteral("buscarfechaservidor"), {});
        } catch (const std::exception&) {
            ++out.failed;
        }
        const double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (i >= n / 10)  // the first tenth warms the connection and the server's caches
            ms.push_back(d);
    }
    if (samples)
        samples->insert(samples->end(), ms.begin(), ms.end());
    std::sort(ms.begin(), ms.end());
    out.p50 = ms[ms.size() / 2];
    out.p99 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    return out;
}

// ---- 1: idle keep-alive and slow-header connections ------------------------------------------

bool idleAndSlow(const QStringList& dbArgs, const QString& dir)
{
    // Keep-alive and request deadline raised past the measurement so that every idle and slow
    // connection is still open while it runs (the defaults, 5 s and 30 s, would close them
    // sooner and make the server's task lighter).
    Server srv;
    if (!srv.start(dbArgs + QStringList{"--keep-alive", "300", "--read-timeout", "300"}, dir, "idle"))
        return false;
    std::string token;
    int session = 0;
    if (!signIn(srv.port, token, session)) {
        std::fprintf(stderr, "bench_load: sign-in failed\n");
        return false;
    }
    constexpr int kCalls = 3000;
    const Latencies idle = clockCalls(srv.port, token, session, kCalls);

    // 1 000 clients that made one call each and stay connected, each from an address of its own.
    std::vector<int> idleFds;
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectFrom(loopback(1, i / 250, i % 250 + 1), srv.port);
        std::string body;
        if (fd < 0 || !sendAll(fd, post("/rpc", kClockCall, token)) || readAnswer(fd, 30000, &body) != 200) {
            ++refused;
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        idleFds.push_back(fd);
    }
    // 300 requests whose head never ends: a header line every second.
    std::vector<int> slowFds;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectFrom(loopback(2, i / 250, i % 250 + 1), srv.port);
        if (fd < 0 || !sendAll(fd, "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
            ++refused;
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        slowFds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        for (int line = 0; !stop; ++line) {
            for (int fd : slowFds)
                sendAll(fd, "X-Lento-" + std::to_string(line) + ": a\r\n");
            for (int i = 0; i < 10 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const qint64 rssLoaded = srv.rss();
    const Latencies loaded = clockCalls(srv.port, token, session, kCalls);
    stop = true;
    dribble.join();
    int idleClosed = 0, slowClosed = 0;
    for (int fd : idleFds)
        idleClosed += closedByPeer(fd) ? 1 : 0;
    for (int fd : slowFds)
        slowClosed += closedByPeer(fd) ? 1 : 0;
    std::printf("# idle server: buscarfechaservidor p50 %.3f ms, p99 %.3f ms (%d calls)\n", idle.p50, idle.p99, kCalls);
    std::printf("# loaded: %zu idle keep-alive (%d closed by the end), %zu slow-header (%d closed), %d not opened; "
                "p50 %.3f ms, p99 %.3f ms, %d failed calls; server resident %.0f MiB\n",
                idleFds.size(), idleClosed, slowFds.size(), slowClosed, refused, loaded.p50, loaded.p99, loaded.failed,
                double(rssLoaded) / (1 << 20));
    for (int fd : idleFds)
        ::close(fd);
    for (int fd : slowFds)
        ::close(fd);
    if (idle.failed + loaded.failed > 0 || refused > 0 || idleClosed + slowClosed > 0)
        std::printf("# WARNING: not every connection was held or every call answered\n");
    std::printf("idle_slow_p99_ms=%.3f ratio=%.2f target=<=5\n", loaded.p99, loaded.p99 / idle.p99);
    return true;
}

// ---- 2: many clients of the entries provider --------------------------------------------------

std::string providerBody(rtl::TDateTime date)
{
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPNmIxtal");
    data::Param company, day;
    company.name = QStringLiteral("PSMCOD_EMPR");
    company.dataType = data::FieldType::SmallInt;
    company.value = rtl::Variant::fromI2(1);
    day.name = QStringLiteral("PDTFEC_PROC");
    day.dataType = data::FieldType::DateTime;
    day.value = rtl::Variant::fromDate(date);
    r.params = {company, day};
    QString text;
    for (const QString& l : server::entriesStatementLines())
        text += l + QStringLiteral("\r\n");
    r.commandText = text;
    return R"({"jsonrpc":"2.0","id":1,"method":"rpc.openProvider","params":)" + rpc::encodeProviderRequest(r) + "}";
}

// Throughput of `clients` clients each opening the provider `calls` times, in openings per second;
// the answers are read whole (their rows are not decoded: the figure is the server's).
double providerRate(int port, const std::string& request, int clients, int calls, int& failed, size_t& bytes)
{
    std::atomic<int> bad{0}, ready{0};
    std::atomic<bool> go{false};
    std::atomic<size_t> size{0};
    std::vector<std::thread> threads;
    std::chrono::steady_clock::time_point t0;
    for (int k = 0; k < clients; ++k)
        threads.emplace_back([&, k] {
            int fd = connectFrom(loopback(0, 1, k + 1), port);
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < calls; ++i) {
                std::string body;
                bool keep = true;
                if (fd < 0 || !sendAll(fd, request) || readAnswer(fd, 600000, &body, &keep) != 200
                    || body.find("\"rows\"") == std::string::npos) {
                    ++bad;
                    keep = false;
                }
                size = body.size();
                if (!keep) {
                    if (fd >= 0)
                        ::close(fd);
                    fd = connectFrom(loopback(0, 1, k + 1), port);
                }
            }
            if (fd >= 0)
                ::close(fd);
        });
    while (ready < clients)
        std::this_thread::yield();
    t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    failed = bad;
    bytes = size;
    return double(clients) * calls / s;
}

int groupedRows(int port, const std::string& token, int session, rtl::TDateTime date)
{
    rpc::SDCOMConnection c;
    c.setComputerName(QStringLiteral("127.0.0.1:%1").arg(port));
    c.setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    c.setServerName(QString::fromLatin1(rpc::kServerName));
    c.setSessionToken(QString::fromStdString(token), session);
    c.connect();
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPNmIxtal");
    data::Param company, day;
    company.name = QStringLiteral("PSMCOD_EMPR");
    company.dataType = data::FieldType::SmallInt;
    company.value = rtl::Variant::fromI2(1);
    day.name = QStringLiteral("PDTFEC_PROC");
    day.dataType = data::FieldType::DateTime;
    day.value = rtl::Variant::fromDate(date);
    r.params = {company, day};
    for (const QString& l : server::entriesStatementLines())
        r.commandText += l + QStringLiteral("\r\n");
    return int(c.openProvider(r).rows.size());
}

bool providerClients(const char* label, const QStringList& dbArgs, const QString& dir, rtl::TDateTime date)
{
    Server srv;
    if (!srv.start(dbArgs, dir, QStringLiteral("provider-%1").arg(label)))
        return false;
    std::string token;
    int session = 0;
    if (!signIn(srv.port, token, session)) {
        std::fprintf(stderr, "bench_load: sign-in failed (%s)\n", label);
        return false;
    }
    const int rows = groupedRows(srv.port, token, session, date);
    const std::string request = post("/rpc", providerBody(date), token);
    int failed1 = 0, failed64 = 0;
    size_t bytes = 0;
    providerRate(srv.port, request, 1, 2, failed1, bytes);  // warm-up
    const double one = providerRate(srv.port, request, 1, 12, failed1, bytes);
    const double many = providerRate(srv.port, request, 64, 4, failed64, bytes);
    std::printf("# %s: entries provider, %d grouped rows, %.1f MB an answer; 1 client %.2f/s, 64 clients %.2f/s "
                "(%d + %d failed); %d cores\n",
                label, rows, double(bytes) / 1e6, one, many, failed1, failed64, QThread::idealThreadCount());
    std::printf("provider_64_clients_%s_per_s=%.2f ratio=%.2f target=>=4\n", label, many, many / one);
    return failed1 + failed64 == 0;
}

// ---- 3: a flood of wrong passwords ------------------------------------------------------------

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
}

// On a machine shared with other work one idle measurement against one flooded measurement
// compares two moments as much as two loads, so the calls are timed in rounds, idle and flooded
// in turn, on the same server; the line compares the median of the flooded rounds' p99 with the
// median of the idle rounds' p99 (each round's and the pooled figures are printed too).
bool loginFlood(const QStringList& dbArgs, const QString& dir)
{
    Server srv;
    if (!srv.start(dbArgs + QStringList(qEnvironmentVariable("ORV_LOAD_FLOOD_ARGS").split(u' ', Qt::SkipEmptyParts)),
                   dir, "flood"))
        return false;
    // The growth is counted from the server as it started, before any sign-in has hashed.
    const qint64 rssBefore = srv.rss();
    std::atomic<qint64> rssPeak{rssBefore};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            rssPeak = std::max<qint64>(rssPeak, srv.rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string token;
    int session = 0;
    if (!signIn(srv.port, token, session)) {
        std::fprintf(stderr, "bench_load: sign-in failed\n");
        sampling = false;
        sampler.join();
        return false;
    }

    // 64 connections of wrong passwords for made-up users; a connection whose address is locked
    // out comes back from a new address (an attacker with many addresses), so that the guesses
    // keep reaching the password check. They send while `flooding` is set and wait otherwise.
    std::mutex gateMutex;
    std::condition_variable gate;
    bool flooding = false, stop = false;
    int inFlight = 0;
    long answered = 0;
    std::atomic<uint32_t> nextAddress{0};
    std::map<int, int> statuses;
    std::vector<std::thread> attackers;
    for (int k = 0; k < 64; ++k)
        attackers.emplace_back([&, k] {
            std::map<int, int> mine;
            int fd = -1;
            for (int i = 0;; ++i) {
                {
                    std::unique_lock<std::mutex> lock(gateMutex);
                    gate.wait(lock, [&] { return flooding || stop; });
                    if (stop)
                        break;
                    ++inFlight;
                }
                int status = -1;
                if (fd < 0) {
                    const uint32_t a = nextAddress++;
                    fd = connectFrom(loopback(3 + int(a >> 16), int((a >> 8) & 255), int(a & 255) + 1), srv.port);
                }
                bool keep = false;
                if (fd >= 0) {
                    // Appended to a string, not "Z" + std::string: GCC 12 at -O3 reports a false
                    // -Wrestrict overlap inside operator+(const char*, string&&) (GCC bug 105329).
                    std::string user = "Z";
                    user += std::to_string(k);
                    user += 'X';
                    user += std::to_string(i);
                    keep = true;
                    status =
                        sendAll(fd, post("/session", R"({"user":")" + user + R"(","password":"nada","company":1})", ""))
                            ? readAnswer(fd, 60000, nullptr, &keep)
                            : -1;
                }
                ++mine[status];
                if (fd >= 0 && (status != 401 || !keep)) {
                    ::close(fd);
                    fd = -1;
                }
                {
                    std::lock_guard<std::mutex> lock(gateMutex);
                    --inFlight;
                    if (status > 0)
                        ++answered;
                }
                gate.notify_all();
            }
            if (fd >= 0)
                ::close(fd);
            std::lock_guard<std::mutex> lock(gateMutex);
            for (const auto& [s, n] : mine)
                statuses[s] += n;
        });
    // The flood is on once 16 answers came after it began (the sign-in pool is full and its
    // queue holds the rest); it is off once no attempt is left in flight.
    auto floodOn = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        flooding = true;
        const long from = answered;
        gate.notify_all();
        if (!gate.wait_for(lock, std::chrono::seconds(120), [&] { return answered >= from + 16; }))
            std::printf("# WARNING: the flood got fewer than 16 answers in 120 s\n");
        return answered;
    };
    auto floodOff = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        flooding = false;
        gate.wait(lock, [&] { return inFlight == 0; });
        return answered;
    };

    // Rounds of 6 000 calls (1.5–2 s each): a flooded round spans some twenty hashes of every
    // sign-in thread.
    constexpr int kRounds = 5;
    constexpr int kCalls = 6000;
    clockCalls(srv.port, token, session, kCalls / 4);  // warm-up
    std::vector<double> idleP99, floodP99, idleAll, floodAll;
    int failed = 0;
    for (int r = 0; r < kRounds; ++r) {
        const Latencies idle = clockCalls(srv.port, token, session, kCalls, &idleAll);
        const long from = floodOn();
        const Latencies flooded = clockCalls(srv.port, token, session, kCalls, &floodAll);
        const long to = floodOff();
        failed += idle.failed + flooded.failed;
        idleP99.push_back(idle.p99);
        floodP99.push_back(flooded.p99);
        std::printf("# round %d: idle p50 %.3f ms p99 %.3f ms; flooded p50 %.3f ms p99 %.3f ms (%ld sign-ins "
                    "answered while timed)\n",
                    r + 1, idle.p50, idle.p99, flooded.p50, flooded.p99, to - from);
    }
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        stop = true;
    }
    gate.notify_all();
    for (auto& t : attackers)
        t.join();
    sampling = false;
    sampler.join();
    const double growthMiB = double(rssPeak - rssBefore) / (1 << 20);
    QString counts;
    for (const auto& [s, n] : statuses)
        counts += QStringLiteral(" %1:%2").arg(s).arg(n);
    const double idleMedian = percentile(idleP99, 0.5), floodMedian = percentile(floodP99, 0.5);
    std::printf("# login flood: answers by HTTP status%s (-1 = no answer); %u addresses used\n", qPrintable(counts),
                nextAddress.load());
    std::printf("# calls: %d rounds of %d each, idle and flooded in turn; median of the rounds' p99: idle %.3f ms, "
                "flooded %.3f ms; all calls pooled: idle p99 %.3f ms p99.9 %.3f ms max %.3f ms, flooded p99 %.3f ms "
                "p99.9 %.3f ms max %.3f ms; %d failed\n",
                kRounds, kCalls, idleMedian, floodMedian, percentile(idleAll, 0.99), percentile(idleAll, 0.999),
                percentile(idleAll, 1), percentile(floodAll, 0.99), percentile(floodAll, 0.999),
                percentile(floodAll, 1), failed);
    std::printf("login_flood_call_p99_ms=%.3f ratio=%.2f target=<=5\n", floodMedian, floodMedian / idleMedian);
    std::printf("# resident memory %.0f MiB as started, %.0f MiB at its peak; ratio = the growth in argon2id "
                "hashes of 64 MiB (8 = 512 MiB)\n",
                double(rssBefore) / (1 << 20), double(rssPeak.load()) / (1 << 20));
    std::printf("login_flood_rss_growth_mib=%.0f ratio=%.2f target=<=8\n", growthMiB, growthMiB / 64);
    return failed == 0;
}

// A demo database of `entries` entries with ADMIN for every company.
bool prepare(data::SDatabase& db, const QStringList& dbArgs, const orvdb::DemoOptions& o)
{
    orvdb::createSchema(db);
    orvdb::fillDemoData(db, o);
    QProcess demo;
    demo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    demo.setStandardOutputFile(QProcess::nullDevice());
    demo.start(program("src/server/onmixtal-server"), dbArgs + QStringList{"--demo-user"});
    return demo.waitForFinished(60000) && demo.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // 1 300 connections at once and the server's own: the open-files limit goes to its hard limit
    // (the server started from here inherits it).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        const rlim_t before = files.rlim_cur;
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        std::printf("# open-files limit raised from %llu to %llu\n", (unsigned long long)before,
                    (unsigned long long)files.rlim_cur);
    }
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 3000) {
        std::fprintf(stderr, "bench_load: the open-files limit (%llu) is below the 3 000 the load needs\n",
                     (unsigned long long)files.rlim_cur);
        return 1;
    }
    orvdb::DemoOptions o;
    o.entries = 20000;
    const rtl::TDateTime date = orvdb::checkDemoOptions(o);
    QTemporaryDir dir;
    std::printf("# entries=%d\n", o.entries);

    data::SDatabase lite;
    lite.setDriverName("SQLite");
    lite.setParam("DATABASE", dir.filePath("load.db"));
    lite.open();
    const QStringList liteArgs{"--database", dir.filePath("load.db")};
    if (!prepare(lite, liteArgs, o)) {
        std::fprintf(stderr, "bench_load: the demo database could not be made\n");
        return 1;
    }
    lite.close();
    // ORV_LOAD_PART=idle|provider|flood runs that part alone.
    const QString part = qEnvironmentVariable("ORV_LOAD_PART");
    auto wanted = [&part](const char* name) { return part.isEmpty() || part == QLatin1String(name); };
    int rc = 0;
    if (wanted("idle") && !idleAndSlow(liteArgs, dir.path()))
        rc = 1;
    if (wanted("provider") && !providerClients("sqlite", liteArgs, dir.path(), date))
        rc = 1;
    if (wanted("flood") && !loginFlood(liteArgs, dir.path()))
        rc = 1;

    const QString pgHost = qEnvironmentVariable("ORV_PG_HOST");
    if (!wanted("provider"))
        return rc;
    if (pgHost.isEmpty()) {
        std::printf("# PostgreSQL skipped (ORV_PG_HOST is not set)\n");
        return rc;
    }
    const QString name = QStringLiteral("orv_load_%1").arg(QCoreApplication::applicationPid());
    data::SDatabase admin;
    admin.setDriverName("PG");
    admin.setParam("SERVER", pgHost);
    admin.setParam("PORT", qEnvironmentVariable("ORV_PG_PORT"));
    admin.setParam("USER_NAME", qEnvironmentVariable("ORV_PG_USER"));
    admin.setParam("DATABASE", qEnvironmentVariable("ORV_PG_DB", "postgres"));
    admin.open();
    admin.execSQL("CREATE DATABASE " + name);
    {
        data::SDatabase pg;
        pg.setDriverName("PG");
        for (const char* k : {"SERVER", "PORT", "USER_NAME"})
            pg.setParam(k, admin.param(k));
        pg.setParam("DATABASE", name);
        pg.open();
        const QStringList args = {"--db-driver", "PG",
                                  "--db-server", pgHost,
                                  "--db-port",   admin.param("PORT"),
                                  "--db-user",   admin.param("USER_NAME"),
                                  "--database",  name};
        if (!prepare(pg, args, o) || !providerClients("pg", args, dir.path(), date))
            rc = 1;
        pg.close();
    }
    admin.execSQL("DROP DATABASE " + name);
    return rc;
}
