// Cheap calls through the real onmixtal-server against a bare server in the same run, both on
// loopback and driven by wrk with the same request:
//  - buscarfechaservidor from 64 keep-alive clients and from 1, against a bare Boost.Beast server
//    on as many I/O threads as the application server's, answering the same bytes (the body of a
//    real answer, the same content type); the server writes its request log line for every call
//    (standard error to a file, as an operator runs it); rounds alternate, medians compared;
//  - a burst of 64 clients that each send an entries provider call and close at once, then
//    1 000 calls that need a worker (Progreso) from 8 clients: how many were told "busy" (503).
// A 20 000-entry SQLite demo database.
#include "data/database.h"
#include "rpc/connection.h"
#include "rpc/jsonrpc.h"
#include "rpc/providercodec.h"
#include "server/allowlist.h"
#include "server/httpserver.h"
#include "tool/demodata.h"
#include "tool/schema.h"
#include "benchproc.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kPassword = "Orvalo.Demo.2026";
const std::string kClockCall = R"({"jsonrpc":"2.0","id":1,"method":"buscarfechaservidor","params":[]})";

QString program(const char* relative)
{
    return QFileInfo(QCoreApplication::applicationDirPath() + "/../" + relative).absoluteFilePath();
}

struct Server {
    QProcess proc;
    int port = 0;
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
    bool start(const QStringList& args, const QString& dir)
    {
        proc.setStandardErrorFile(dir + "/server.log");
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
        return port > 0;
    }
};

// ---- the bare server: Beast, a fixed answer, keep-alive ----------------------------------------

// One event loop per thread, connections dealt in turn: the way the application server holds them.
class BareServer {
public:
    BareServer(std::string body, int threads) : m_body(std::move(body))
    {
        for (int i = 0; i < std::max(1, threads); ++i)
            m_loops.push_back(std::make_unique<asio::io_context>(1));
        m_acceptor.emplace(*m_loops[0]);
        const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        m_acceptor->open(ep.protocol());
        m_acceptor->bind(ep);
        m_acceptor->listen(1024);
        port = m_acceptor->local_endpoint().port();
        accept();
        for (auto& loop : m_loops)
            m_threads.emplace_back([&loop] {
                const auto busy = asio::make_work_guard(*loop);
                loop->run();
            });
    }
    ~BareServer()
    {
        for (auto& loop : m_loops)
            loop->stop();
        for (auto& t : m_threads)
            t.join();
    }
    int port = 0;

private:
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(tcp::socket s, const std::string& body) : stream(std::move(s)), body(body) {}
        beast::tcp_stream stream;
        const std::string& body;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
        void read()
        {
            req = {};
            http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec)
                    return;
                self->res = http::response<http::string_body>(http::status::ok, self->req.version());
                self->res.set(http::field::content_type, "application/json");
                self->res.body() = self->body;
                self->res.keep_alive(self->req.keep_alive());
                self->res.prepare_payload();
                http::async_write(self->stream, self->res, [self](beast::error_code e, std::size_t) {
                    if (!e && self->res.keep_alive())
                        self->read();
                });
            });
        }
    };
    void accept()
    {
        asio::io_context& loop = *m_loops[m_next++ % m_loops.size()];
        m_acceptor->async_accept(loop.get_executor(), [this](beast::error_code ec, tcp::socket s) {
            if (ec)
                return;
            s.set_option(tcp::no_delay(true));
            std::make_shared<Conn>(std::move(s), m_body)->read();
            accept();
        });
    }
    std::string m_body;
    std::vector<std::unique_ptr<asio::io_context>> m_loops;
    std::optional<tcp::acceptor> m_acceptor;
    size_t m_next = 0;
    std::vector<std::thread> m_threads;
};

// ---- wrk ----------------------------------------------------------------------------------------

struct WrkResult {
    double perSecond = 0, p99Ms = 0;
    long non2xx = 0;
    bool ok = false;
};

double toMs(const QString& figure)
{
    static const QRegularExpression re(QStringLiteral("^([0-9.]+)(us|ms|s)$"));
    const auto m = re.match(figure);
    if (!m.hasMatch())
        return 0;
    const double v = m.captured(1).toDouble();
    return m.captured(2) == QLatin1String("us") ? v / 1000 : m.captured(2) == QLatin1String("s") ? v * 1000 : v;
}

WrkResult wrk(int port, int clients, int seconds, const QString& script)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("wrk"),
            {QStringLiteral("-t%1").arg(std::min(clients, 4)), QStringLiteral("-c%1").arg(clients),
             QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--latency"), QStringLiteral("-s"), script,
             QStringLiteral("http://127.0.0.1:%1/rpc").arg(port)});
    WrkResult r;
    if (!p.waitForFinished((seconds + 30) * 1000) || p.exitCode() != 0) {
        std::fprintf(stderr, "bench_calls: wrk failed: %s\n", p.readAll().constData());
        return r;
    }
    const QString out = QString::fromUtf8(p.readAll());
    const auto rate = QRegularExpression(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).match(out);
    const auto p99 = QRegularExpression(QStringLiteral("\\n\\s+99%\\s+(\\S+)")).match(out);
    const auto bad = QRegularExpression(QStringLiteral("Non-2xx or 3xx responses:\\s+([0-9]+)")).match(out);
    r.perSecond = rate.captured(1).toDouble();
    r.p99Ms = toMs(p99.captured(1));
    r.non2xx = bad.hasMatch() ? bad.captured(1).toLong() : 0;
    r.ok = rate.hasMatch() && p99.hasMatch();
    if (!r.ok)
        std::fprintf(stderr, "bench_calls: wrk's output was not understood:\n%s\n", out.toUtf8().constData());
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ---- plain sockets ------------------------------------------------------------------------------

using orvbench::connectFrom;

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

// One HTTP answer (Content-Length framed): its status, or -1.
int readAnswer(int fd, int ms, std::string* body)
{
    std::string buf;
    size_t headEnd = std::string::npos, need = 0;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (headEnd == std::string::npos || buf.size() < headEnd + 4 + need) {
        const int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return -1;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return -1;
        buf.append(chunk, size_t(n));
        if (headEnd == std::string::npos && (headEnd = buf.find("\r\n\r\n")) != std::string::npos) {
            std::string head = buf.substr(0, headEnd);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            const size_t cl = head.find("content-length:");
            need = cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 15, nullptr, 10);
        }
    }
    if (body)
        *body = buf.substr(headEnd + 4, need);
    return std::atoi(buf.c_str() + 9);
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

uint32_t loopback(int b, int c)
{
    return (127u << 24) | (3u << 16) | (uint32_t(b) << 8) | uint32_t(c);
}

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

// The calls of the burst's aftermath: `n` Progreso calls (each needs a worker and the database)
// from `clients` connections on the session; answers how many were refused as busy (-1: other
// failures, printed).
int busyAmong(int port, const std::string& token, int session, int n, int clients)
{
    std::atomic<int> busy{0}, other{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < clients; ++k)
        ts.emplace_back([&, k] {
            rpc::SDCOMConnection c;
            c.setComputerName(QStringLiteral("127.0.0.1:%1").arg(port));
            c.setServerGUID(QString::fromLatin1(rpc::kServerGuid));
            c.setServerName(QString::fromLatin1(rpc::kServerName));
            c.setSessionToken(QString::fromStdString(token), session);
            c.setCallTimeoutMs(60000);
            for (int i = k; i < n; i += clients) {
                if (!c.connected()) {
                    // The connection's first call (rpc.connect) counts as one of the n.
                    try {
                        c.connect();
                    } catch (const rpc::RpcError& e) {
                        ++(e.code() == rpc::kBusy ? busy : other);
                    } catch (const std::exception&) {
                        ++other;
                    }
                    continue;
                }
                std::vector<rtl::Variant> args{
                    rtl::Variant::array({rtl::Variant::fromI4(1), rtl::Variant::fromI4(session),
                                         rtl::Variant(QStringLiteral("ONMIXTAL")),
                                         rtl::Variant(QStringLiteral("ADMIN"))}),
                    rtl::Variant(), rtl::Variant(QString())};
                try {
                    c.appServer().call(QStringLiteral("Progreso"), {&args[0], &args[1], &args[2]});
                } catch (const rpc::RpcError& e) {
                    ++(e.code() == rpc::kBusy ? busy : other);
                } catch (const std::exception&) {
                    ++other;
                }
            }
        });
    for (auto& t : ts)
        t.join();
    if (other > 0)
        std::printf("# %d of the calls after the burst failed otherwise than busy\n", other.load());
    return busy;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir dir;
    orvdb::DemoOptions o;
    o.entries = 20000;
    const rtl::TDateTime date = orvdb::checkDemoOptions(o);
    {
        data::SDatabase lite;
        lite.setDriverName("SQLite");
        lite.setParam("DATABASE", dir.filePath("calls.db"));
        lite.open();
        orvdb::createSchema(lite);
        orvdb::fillDemoData(lite, o);
    }
    const QStringList dbArgs{"--database", dir.filePath("calls.db")};
    QProcess demo;
    demo.setStandardOutputFile(QProcess::nullDevice());
    demo.start(program("src/server/onmixtal-server"), dbArgs + QStringList{"--demo-user"});
    if (!demo.waitForFinished(60000) || demo.exitCode() != 0) {
        std::fprintf(stderr, "bench_calls: the demo user could not be made\n");
        return 1;
    }
    Server srv;
    if (!srv.start(dbArgs, dir.path())) {
        std::fprintf(stderr, "bench_calls: the server did not start\n");
        return 1;
    }
    // Sign-in, and one real answer: its bytes are what the bare server answers.
    std::string token, answer;
    int session = 0;
    {
        const int fd = connectFrom(loopback(0, 1), srv.port);
        std::string body;
        if (fd < 0
            || !sendAll(fd, post("/session",
                                 std::string(R"({"user":"ADMIN","password":")") + kPassword + R"(","company":1})", ""))
            || readAnswer(fd, 30000, &body) != 200) {
            std::fprintf(stderr, "bench_calls: sign-in failed\n");
            return 1;
        }
        const QJsonObject result =
            QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value("result").toObject();
        token = result.value("token").toString().toStdString();
        session = result.value("session_id").toInt();
        if (!sendAll(fd, post("/rpc", kClockCall, token)) || readAnswer(fd, 30000, &answer) != 200) {
            std::fprintf(stderr, "bench_calls: the first call failed\n");
            return 1;
        }
        ::close(fd);
    }
    const int threads = server::HttpServer::ioThreads();
    BareServer bare(answer, threads);
    const QString script = dir.filePath("call.lua");
    {
        QFile f(script);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral("wrk.method = \"POST\"\n"
                               "wrk.body = '%1'\n"
                               "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                               "wrk.headers[\"Authorization\"] = \"Bearer %2\"\n"
                               "wrk.headers[\"X-Orv-Server-Class\"] = \"%3\"\n"
                               "wrk.headers[\"X-Orv-Server-Name\"] = \"%4\"\n")
                    .arg(QString::fromStdString(kClockCall), QString::fromStdString(token),
                         QString::fromLatin1(rpc::kServerGuid), QString::fromLatin1(rpc::kServerName))
                    .toUtf8());
    }
    std::printf("# %d I/O threads on both servers; answer of %zu bytes\n", threads, answer.size());
    for (int clients : {64, 1}) {
        std::vector<double> bareRate, oursRate, bareP99, oursP99;
        long refused = 0;
        for (int round = 0; round < 3; ++round) {
            const WrkResult b = wrk(bare.port, clients, 3, script);
            const WrkResult s = wrk(srv.port, clients, 3, script);
            if (!b.ok || !s.ok)
                return 1;
            refused += s.non2xx;
            std::printf("# %dc round %d: bare %.0f/s p99 %.3f ms, server %.0f/s p99 %.3f ms\n", clients, round + 1,
                        b.perSecond, b.p99Ms, s.perSecond, s.p99Ms);
            bareRate.push_back(b.perSecond);
            oursRate.push_back(s.perSecond);
            bareP99.push_back(b.p99Ms);
            oursP99.push_back(s.p99Ms);
        }
        if (refused > 0)
            std::printf("# WARNING: %ld answers of the server were not 200\n", refused);
        const double br = median(bareRate), sr = median(oursRate), bp = median(bareP99), sp = median(oursP99);
        std::printf("buscarfechaservidor_%dc_calls_per_s=%.0f ratio=%.2f target=>=%s (bare %.0f/s)\n", clients, sr,
                    sr / br, clients == 1 ? "0.7" : "0.5", br);
        if (clients > 1)
            std::printf("buscarfechaservidor_%dc_p99_ms=%.3f ratio=%.2f target=<=2 (bare %.3f ms)\n", clients, sp,
                        sp / bp, bp);
    }
    QFile log(dir.filePath("server.log"));
    std::printf("# request log: %lld bytes\n", static_cast<long long>(log.size()));

    // The burst: 64 clients send an entries provider call (a few hundred ms of work each) and
    // close as soon as it is sent.
    const std::string heavy = post("/rpc", providerBody(date), token);
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
        const int fd = connectFrom(loopback(1, i + 1), srv.port);
        if (fd >= 0 && sendAll(fd, heavy))
            fds.push_back(fd);
        else if (fd >= 0)
            ::close(fd);
    }
    for (int fd : fds)
        ::close(fd);
    const int busy = busyAmong(srv.port, token, session, 1000, 8);
    std::printf("after_burst_busy_of_1000_calls=%d ratio=%d target=<=0 (%zu clients closed mid-call)\n", busy, busy,
                fds.size());
    return 0;
}
