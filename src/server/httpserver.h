#pragma once
// HTTP(S) front of the application server on the event-driven rpc::HttpService: POST /session
// (sign-in, on a small pool of its own), POST /session/end (sign-out), POST /rpc (the token and the
// identity checked before the body is read), body size and concurrency limits, one log line per
// request (category orv.server.request; values quoted; never a password or token), and GET
// /health/live (the process answers), /health (and the database answers) and /metrics
// (Prometheus text, see metrics.h) on a small pool of their own, neither logged nor counted.

#include "server/appserver.h"

#include <chrono>
#include <functional>
#include <string>
#include <memory>

namespace rpc {
class HttpService;
struct HttpReply;
}  // namespace rpc

namespace server {

class HttpServer {
public:
    // `handleSignals`: SIGINT and SIGTERM end run() (the program; tests stop() instead).
    explicit HttpServer(AppServer& app, bool handleSignals = false);
    ~HttpServer();

    // Binds the configured address and port (0 = a free one). Throws rtl::Exception when the
    // address cannot be bound or the certificate cannot be loaded.
    int bind();
    // Serves until stop() or SIGINT/SIGTERM; call after bind(). The first signal stops gracefully:
    // no new connection, the calls in progress end and answer within [Limits] StopSeconds; a
    // second signal stops at once. Answers how many calls were cut short (0 when all ended); the
    // program then ends without waiting for them.
    int run();
    void stop();
    int port() const { return m_port; }
    // The threads that read requests and answer the quick calls (the benchmarks give a bare
    // server as many).
    static int ioThreads();

    // Sees every request log line besides the log category (for tests); set before run().
    std::function<void(const QString&)> logLine;

private:
    // One request line; `forwardedFor` (the X-Forwarded-For header) adds the client's address
    // when the peer is a trusted proxy.
    void logAnswer(const AppServer::Answer& a, const std::string& peer, std::chrono::steady_clock::time_point t0,
                   const std::string& forwardedFor = std::string());
    // GET /health/live, /health or /metrics.
    rpc::HttpReply probe(const std::string& target);
    // Whether the database answers (on the calling thread's connection), with the count of active
    // sessions.
    bool databaseUp(long long* activeSessions);
    AppServer& m_app;
    std::unique_ptr<rpc::HttpService> m_http;
    int m_port = 0;
};

}  // namespace server
