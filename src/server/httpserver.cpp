// HTTP(S) front of the application server.
#include "server/httpserver.h"

#include "rpc/jsonrpc.h"
#include "rtl/errors.h"

#include <QDateTime>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <sys/socket.h>

namespace server {

struct HttpServer::Impl {
    std::unique_ptr<httplib::Server> http;
    int listenSocket = -1;
};

HttpServer::HttpServer(AppServer& app) : m_app(app), m_impl(std::make_unique<Impl>())
{
    logLine = [](const QString& line) {
        const QByteArray b = line.toUtf8();
        std::fprintf(stderr, "%s\n", b.constData());
        std::fflush(stderr);
    };
    const ServerSettings& s = app.settings();
    if (s.tls()) {
        auto ssl = std::make_unique<httplib::SSLServer>(s.certFile.toLocal8Bit().constData(), s.keyFile.toLocal8Bit().constData());
        if (!ssl->is_valid())
            throw rtl::Exception(QStringLiteral("No fue posible cargar el certificado %1 o la clave %2").arg(s.certFile, s.keyFile));
        m_impl->http = std::move(ssl);
    } else {
        m_impl->http = std::make_unique<httplib::Server>();
    }
    httplib::Server& h = *m_impl->http;
    // Worker threads: every concurrent request plus room for idle keep-alive connections, so that
    // clients holding connections open do not keep others waiting.
    const size_t threads = static_cast<size_t>(s.maxConcurrent) * 2 + 8;
    h.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    h.set_tcp_nodelay(true);
    // The library listens with a backlog of 5, too short for a burst of clients connecting at
    // once: keep the listening socket so bind() can enlarge its backlog.
    h.set_socket_options([impl = m_impl.get()](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        impl->listenSocket = sock;
    });
    h.set_keep_alive_max_count(1000000);
    h.set_keep_alive_timeout(5);
    h.set_read_timeout(s.readTimeoutSeconds, 0);
    h.set_write_timeout(s.callSeconds, 0);
    // The body limit is checked by httplib before any handler runs; the error handler below
    // turns its 413 into a JSON-RPC error.
    h.set_payload_max_length(static_cast<size_t>(s.maxBodyBytes));

    auto reply = [](httplib::Response& res, const AppServer::Answer& a) {
        res.status = a.status;
        res.set_content(a.body, "application/json");
    };
    auto log = [this](const AppServer::Answer& a, std::chrono::steady_clock::time_point t0) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Method names and messages can carry client text: no line breaks into the log.
        auto oneLine = [](QString t) {
            for (QChar& c : t)
                if (c.unicode() < 32 || c.unicode() == 127)
                    c = u' ';
            return t;
        };
        const QString msg = oneLine(a.message.left(200));
        const QString method = oneLine(a.method.left(64));
        logLine(QStringLiteral("%1 method=%2 session=%3 ms=%4 outcome=%5")
                    .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                         method.isEmpty() ? QStringLiteral("-") : method)
                    .arg(a.sessionId)
                    .arg(ms, 0, 'f', 1)
                    .arg(a.errorCode == 0 ? QStringLiteral("ok")
                                          : QStringLiteral("error code=%1 message=\"%2\"").arg(a.errorCode).arg(msg)));
    };
    // Counts a request as active for its whole duration; answers "busy" over the limit.
    auto guarded = [this, reply, log](httplib::Response& res, const std::function<AppServer::Answer()>& body) {
        const auto t0 = std::chrono::steady_clock::now();
        const int active = ++m_active;
        AppServer::Answer a;
        if (active > m_app.settings().maxConcurrent)
            a = AppServer::refusal(503, rpc::kBusy, QStringLiteral("Servidor ocupado: se atienden %1 solicitudes a la vez").arg(m_app.settings().maxConcurrent));
        else {
            try {
                a = body();
            } catch (...) {
                a = AppServer::refusal(500, rpc::kInternalError, QStringLiteral("Error interno del servidor"));
            }
        }
        --m_active;
        reply(res, a);
        log(a, t0);
    };

    h.Post("/session", [guarded, this](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] { return m_app.openSession(QByteArray::fromRawData(req.body.data(), static_cast<qsizetype>(req.body.size()))); });
    });
    h.Post("/rpc", [guarded, this](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            Identity id;
            id.classId = QString::fromStdString(req.get_header_value("X-Orv-Server-Class"));
            id.name = QString::fromStdString(req.get_header_value("X-Orv-Server-Name"));
            id.keyToken = QString::fromStdString(req.get_header_value("X-Orv-Public-Key-Token"));
            return m_app.call(QByteArray::fromRawData(req.body.data(), static_cast<qsizetype>(req.body.size())),
                              QString::fromStdString(req.get_header_value("Authorization")), id);
        });
    });
    h.set_error_handler([this, log](const httplib::Request& req, httplib::Response& res) {
        // Refusals httplib decides itself (body too long, unknown path or method) get a JSON body.
        if (!res.body.empty())
            return;
        AppServer::Answer a;
        if (res.status == 413)
            a = AppServer::refusal(413, rpc::kLimitExceeded, QStringLiteral("El cuerpo de la solicitud excede el límite de %1 bytes").arg(m_app.settings().maxBodyBytes));
        else if (res.status == 404)
            a = AppServer::refusal(404, rpc::kMethodNotFound, QStringLiteral("Ruta desconocida: %1 %2 (use POST /session o POST /rpc)").arg(QString::fromStdString(req.method).left(16), QString::fromStdString(req.path).left(64)));
        else
            a = AppServer::refusal(res.status, rpc::kInvalidRequest, QStringLiteral("Solicitud HTTP no válida (%1)").arg(res.status));
        a.method = QStringLiteral("http");
        res.set_content(a.body, "application/json");
        log(a, std::chrono::steady_clock::now());
    });
}

HttpServer::~HttpServer()
{
    stop();
}

int HttpServer::bind()
{
    const ServerSettings& s = m_app.settings();
    const std::string host = s.address.toStdString();
    httplib::Server& h = *m_impl->http;
    if (s.port == 0) {
        m_port = h.bind_to_any_port(host.c_str());
    } else {
        m_port = h.bind_to_port(host.c_str(), s.port) ? s.port : -1;
    }
    if (m_port <= 0)
        throw rtl::Exception(QStringLiteral("No fue posible escuchar en %1:%2").arg(s.address).arg(s.port));
    if (m_impl->listenSocket >= 0)
        ::listen(m_impl->listenSocket, 1024);
    return m_port;
}

void HttpServer::run()
{
    m_impl->http->listen_after_bind();
}

void HttpServer::stop()
{
    if (m_impl && m_impl->http)
        m_impl->http->stop();
}

}  // namespace server
