#pragma once
// HTTP(S) front of the application server over cpp-httplib: POST /session and POST /rpc, body
// size and concurrency limits, TCP_NODELAY and keep-alive, slow-client timeouts, and one line on
// standard error per request (method, session id, duration, outcome; never a password or token).

#include "server/appserver.h"

#include <atomic>
#include <functional>
#include <memory>

namespace server {

class HttpServer {
public:
    explicit HttpServer(AppServer& app);
    ~HttpServer();

    // Binds the configured address and port (0 = a free one). Throws rtl::Exception when the
    // address cannot be bound or the certificate cannot be loaded.
    int bind();
    // Serves until stop(); call after bind().
    void run();
    void stop();
    int port() const { return m_port; }

    // Where request log lines go (standard error by default); for tests.
    std::function<void(const QString&)> logLine;

private:
    struct Impl;
    AppServer& m_app;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
    std::atomic<int> m_active{0};
};

}  // namespace server
