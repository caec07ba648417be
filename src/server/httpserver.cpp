// HTTP(S) front of the application server.
#include "server/httpserver.h"

#include "server/memory.h"
#include "server/metrics.h"

#include "rpc/httpservice.h"
#include "rpc/jsonrpc.h"
#include "rpc/metrics.h"
#include "rtl/errors.h"
#include "rtl/logtext.h"

#include <QLoggingCategory>
#include <chrono>
#include <cstdio>

// Serves the application server's HTTP interface: it turns exchanges of rpc::HttpService into
// AppServer operations and their answers back into replies. The constructor fills in the service
// options and installs the callbacks; a request is first routed to a pool or refused, an /rpc call
// has its session checked from its headers, and the handler then runs it. Small calls may instead
// be answered directly through the quick path. Sign-ins, calls and refusals pass through
// logAnswer, which writes the log line and feeds the metrics, while probes skip it. The session
// found by the head check travels to the handler in the exchange's state.
Q_LOGGING_CATEGORY(lcRequest, "orv.server.request")

namespace server {

namespace {

// These numbers are positions in the pools list set by the constructor, so the constants and that
// list must change together.
constexpr int kCallPool = 0;
constexpr int kLoginPool = 1;
constexpr int kProbePool = 2;  // GET /health and /metrics: answered while calls fill their pool

rpc::HttpReply plain(int status, std::string body, const char* type = "text/plain; charset=utf-8")
{
    rpc::HttpReply r;
    r.status = status;
    r.contentType = type;
    r.body = std::move(body);
    return r;
}
// The server identity a call names in its head.
Identity identityOf(const rpc::HttpExchange& x)
{
    Identity id;
    id.classId = QString::fromStdString(x.header("x-orv-server-class"));
    id.name = QString::fromStdString(x.header("x-orv-server-name"));
    id.keyToken = QString::fromStdString(x.header("x-orv-public-key-token"));
    return id;
}

// Requests up to this size may be answered on the I/O thread (a quick method's call is some
// hundred bytes).
constexpr size_t kQuickBodyBytes = 4096;

// What the head check leaves for the handler of a call.
struct CallState {
    Session session;
    // Taken when the head check begins, so the logged duration of a call also covers the time
    // between that check and the handler's start.
    std::chrono::steady_clock::time_point started;
};

// The answer's body moves into the reply (a provider answer is tens of megabytes).
rpc::HttpReply replyOf(AppServer::Answer a)
{
    rpc::HttpReply r;
    r.status = a.status;
    r.body = std::move(a.body);
    // A zero or negative value means the answer carries no Retry-After header.
    if (a.retryAfter > 0)
        r.headers.emplace_back("Retry-After", std::to_string(a.retryAfter));
    return r;
}

}  // namespace

// Logs one answer and counts it in the metrics. I/O threads and pool threads both get here, so
// whatever is hooked into logLine must bear calls from several threads. An error code of 0 means
// success, and only failures get the code and message appended. The body of the answer is never
// logged.
void HttpServer::logAnswer(const AppServer::Answer& a, const std::string& peer,
                           std::chrono::steady_clock::time_point t0, const std::string& forwardedFor)
{
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const QString from = QString::fromStdString(peer);
    const QString client = clientAddress(m_app.settings(), from, QString::fromStdString(forwardedFor));
    // The client and user parts bring their own leading space, so leaving either out leaves no
    // gap. The client is named only where it differs from the connected peer. Texts go through
    // rtl::logValue with a length limit, because method, user and forwarded address can come from
    // the request.
    QString line = QStringLiteral("method=%1 peer=%2%3 session=%4 ms=%5 outcome=%6")
                       .arg(rtl::logValue(a.method.isEmpty() ? QStringLiteral("-") : a.method, 64),
                            rtl::logValue(from.isEmpty() ? QStringLiteral("-") : from, 64),
                            (client == from ? QString() : QStringLiteral(" client=") + rtl::logValue(client, 64))
                                + (a.user.isEmpty() ? QString() : QStringLiteral(" user=") + rtl::logValue(a.user, 64)))
                       .arg(a.sessionId)
                       .arg(ms, 0, 'f', 1)
                       .arg(a.errorCode == 0 ? QStringLiteral("ok") : QStringLiteral("error"));
    if (a.errorCode != 0)
        line += QStringLiteral(" code=%1 message=%2").arg(a.errorCode).arg(rtl::logValue(a.message, 200));
    // The metrics take seconds while the log line shows milliseconds: 250 ms is counted as 0.25.
    ServerMetrics::process().answered(a.method, a.errorCode, ms / 1000.0);
    qCInfo(lcRequest).noquote() << line;
    if (logLine)
        logLine(line);
}

HttpServer::HttpServer(AppServer& app, bool handleSignals) : m_app(app)
{
    const ServerSettings& s = app.settings();
    rpc::HttpServiceOptions o;
    o.address = s.address.toStdString();
    o.port = s.port;
    if (s.tls()) {
        o.certFile = s.certFile.toStdString();
        o.keyFile = s.keyFile.toStdString();
    }
    o.maxBodyBytes = static_cast<std::uint64_t>(s.maxBodyBytes);
    o.requestSeconds = s.readTimeoutSeconds;
    o.keepAliveSeconds = s.keepAliveSeconds;
    // Writing gets at least a minute, however short the read timeout: a setting of 20 gives 60, a
    // setting of 90 gives 90.
    o.writeSeconds = std::max(s.readTimeoutSeconds, 60);
    o.maxPerAddress = s.maxPerAddress;
    o.ioThreads = ioThreads();
    o.handleSignals = handleSignals;
    o.stopSeconds = s.stopSeconds;
    // The seconds are captured by value because this callback runs long after the constructor's
    // locals are gone.
    o.onStopping = [seconds = s.stopSeconds](int inProgress) {
        std::fprintf(
            stderr,
            "onmixtal-server: deteniéndose: no acepta conexiones nuevas; %d llamada(s) en curso tienen hasta %d s para terminar\n",
            inProgress, seconds);
        std::fflush(stderr);
    };
    // Calls and sign-ins on pools of their own: a flood of sign-ins (each an argon2id hash of
    // 64 MiB) can neither take the calls' threads nor hold more memory than MaxLogins hashes.
    // Calls beyond MaxConcurrent are told "busy" at once; sign-ins wait their turn, a bounded
    // number of them (a morning's rush of users signing in at once is normal).
    o.pools = {{s.maxConcurrent, 0}, {s.maxLogins, s.maxLogins * 16}, {1, 8}};
    m_http = std::make_unique<rpc::HttpService>(o);
    rpc::HttpService& h = *m_http;

    // Builds refusals that belong to no RPC method; the method name "http" groups them in the log
    // and the metrics. The callbacks below copy this lambda, since they outlive the constructor.
    auto http = [](int status, int code, const QString& message) {
        AppServer::Answer a = AppServer::refusal(status, code, message);
        a.method = QStringLiteral("http");
        return a;
    };
    // Returning a number sends the request to that pool; returning a reply ends it here, so each
    // refusal must be logged before it is returned.
    h.route = [this, http](const rpc::HttpExchange& x) -> std::variant<int, rpc::HttpReply> {
        if (x.method == "GET" && (x.target == "/health" || x.target == "/health/live" || x.target == "/metrics"))
            return kProbePool;
        if (x.target == "/session" && x.method == "POST")
            return kLoginPool;
        if (x.target == "/session/end" && x.method == "POST")
            return kCallPool;
        if (x.target == "/rpc" && x.method == "POST") {
            // Only the scheme is looked at here, in any letter case, so a call with no bearer
            // token is turned away without a session lookup. The token itself is judged by the
            // head check or by quickCall.
            if (!QString::fromStdString(x.header("authorization"))
                     .startsWith(QStringLiteral("Bearer "), Qt::CaseInsensitive)) {
                const AppServer::Answer a = AppServer::refusal(
                    401, rpc::kUnauthorized, QStringLiteral("Falta el token de sesión (Authorization: Bearer)"));
                logAnswer(a, x.peer, std::chrono::steady_clock::now());
                return replyOf(a);
            }
            return kCallPool;
        }
        // The method and path come from the request, so they are cut to 16 and 64 characters
        // before being echoed.
        const AppServer::Answer a =
            http(404, rpc::kMethodNotFound,
                 QStringLiteral("Ruta desconocida: %1 %2 (use POST /session, POST /session/end o POST /rpc)")
                     .arg(QString::fromStdString(x.method).left(16), QString::fromStdString(x.target).left(64)));
        logAnswer(a, x.peer, std::chrono::steady_clock::now());
        return replyOf(a);
    };
    // An empty result lets the request go on. Only /rpc is checked: signing in has no session yet,
    // and ending one hands its authorization header to endSession.
    h.checkHead = [this](rpc::HttpExchange& x) -> std::optional<rpc::HttpReply> {
        if (x.target != "/rpc")
            return std::nullopt;
        const auto t0 = std::chrono::steady_clock::now();
        const Identity id = identityOf(x);
        CallState state;
        state.started = t0;
        AppServer::Answer refused;
        if (!m_app.authenticate(QString::fromStdString(x.header("authorization")), id, &state.session, &refused)) {
            logAnswer(refused, x.peer, t0, x.header("x-forwarded-for"));
            return replyOf(refused);
        }
        // The handler's any_cast expects exactly a CallState here for every /rpc call; another
        // type or an empty state would make it throw and the call end as a 500.
        x.state = state;
        return std::nullopt;
    };
    h.handle = [this](rpc::HttpExchange& x) -> rpc::HttpReply {
        // The route lets only the three probe paths through with GET, so the method alone is
        // enough to tell a probe.
        if (x.method == "GET")
            return probe(x.target);
        auto t0 = std::chrono::steady_clock::now();
        AppServer::Answer a;
        // This wraps the request's bytes without copying them, so x.body must stay unchanged and
        // alive for as long as the array is in use.
        const QByteArray body = QByteArray::fromRawData(x.body.data(), static_cast<qsizetype>(x.body.size()));
        try {
            if (x.target == "/session" && x.method == "POST") {
                a = m_app.openSession(body, clientAddress(m_app.settings(), QString::fromStdString(x.peer),
                                                          QString::fromStdString(x.header("x-forwarded-for"))));
            } else if (x.target == "/session/end") {
                a = m_app.endSession(QString::fromStdString(x.header("authorization")));
            } else {
                const CallState& state = std::any_cast<const CallState&>(x.state);
                // The clock goes back to the head check's start for calls; sign-ins and session
                // ends are timed from the handler's start.
                t0 = state.started;
                a = m_app.call(body, state.session, &x.clientGone);
            }
        } catch (...) {
            // No exception leaves the handler: the whole answer is replaced, so nothing
            // half-filled is sent, and the client sees only a general message.
            a = AppServer::refusal(500, rpc::kInternalError, QStringLiteral("Error interno del servidor"));
        }
        logAnswer(a, x.peer, t0, x.header("x-forwarded-for"));
        // Both this and the log line read the answer, so they must come before it is moved into
        // the reply.
        releaseFreeMemory(x.body.size() + a.body.size());
        return replyOf(std::move(a));
    };
    // Calls of quick methods for a session the cache vouches for are answered on the I/O thread
    // that read them; anything else (a check of the session due, a database method, a refusal to
    // word) goes to the pool as before.
    h.quick = [this](rpc::HttpExchange& x) -> std::optional<rpc::HttpReply> {
        if (x.target != "/rpc" || x.method != "POST" || x.body.size() > kQuickBodyBytes)
            return std::nullopt;
        const auto t0 = std::chrono::steady_clock::now();
        const Identity id = identityOf(x);
        const QByteArray body = QByteArray::fromRawData(x.body.data(), static_cast<qsizetype>(x.body.size()));
        std::optional<AppServer::Answer> a =
            m_app.quickCall(body, QString::fromStdString(x.header("authorization")), id);
        // Nothing has been logged or counted yet, so handing the call to the pool does not record
        // it twice.
        if (!a)
            return std::nullopt;
        logAnswer(*a, x.peer, t0, x.header("x-forwarded-for"));
        return replyOf(std::move(*a));
    };
    // Words the refusals that the service decides by itself, so they are logged and counted like
    // other answers.
    h.refusal = [this, http](rpc::HttpRefusal r, int pool, const std::string& peer) {
        AppServer::Answer a;
        switch (r) {
        case rpc::HttpRefusal::BodyTooLarge:
            a = http(413, rpc::kLimitExceeded,
                     QStringLiteral("El cuerpo de la solicitud excede el límite de %1 bytes")
                         .arg(m_app.settings().maxBodyBytes));
            break;
        case rpc::HttpRefusal::Busy:
            // The waiting figure repeats the factor of 16 given to the sign-in pool; changing one
            // without the other would make this message wrong.
            a = pool == kLoginPool
                    ? http(503, rpc::kBusy,
                           QStringLiteral("Servidor ocupado: se comprueban %1 inicios de sesión a la vez y %2 esperan")
                               .arg(m_app.settings().maxLogins)
                               .arg(m_app.settings().maxLogins * 16))
                    : http(503, rpc::kBusy,
                           QStringLiteral("Servidor ocupado: se atienden %1 solicitudes a la vez")
                               .arg(m_app.settings().maxConcurrent));
            break;
        case rpc::HttpRefusal::TooManyFromPeer:
            a = http(503, rpc::kBusy,
                     QStringLiteral("Demasiadas conexiones abiertas desde esta dirección (máximo %1)")
                         .arg(m_app.settings().maxPerAddress));
            break;
        case rpc::HttpRefusal::Malformed:
            a = http(400, rpc::kInvalidRequest, QStringLiteral("Solicitud HTTP no válida (400)"));
            break;
        }
        logAnswer(a, peer, std::chrono::steady_clock::now());
        return replyOf(a);
    };
}

// Defined here, where rpc::HttpService is a complete type, as destroying the owned service
// requires.
HttpServer::~HttpServer() = default;

// Tests the database with a real query, which also yields the number of active sessions. The
// pointer may be null when only the state matters. On failure it returns false and leaves the
// caller's number untouched.
bool HttpServer::databaseUp(long long* activeSessions)
{
    try {
        auto q = m_app.run(QStringLiteral("SELECT COUNT(*) FROM GN_SESIO WHERE EST_SESI = 'A'"), {}, true);
        if (activeSessions)
            *activeSessions = q->eof() ? 0 : q->field(0).toI8();
        return true;
    } catch (const std::exception& e) {
        // Said once a minute at most: a prober asks every few seconds.
        static std::atomic<std::int64_t> lastSaid{0};
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        if (now - lastSaid.exchange(now) >= 60)
            qCWarning(lcRequest).noquote() << QStringLiteral("health: la base de datos no responde: %1")
                                                  .arg(rtl::logValue(QString::fromUtf8(e.what()), 200));
        return false;
    }
}

rpc::HttpReply HttpServer::probe(const std::string& target)
{
    // Answered before any database work, so liveness does not depend on the database.
    if (target == "/health/live")
        return plain(200, "ok\n");
    // Stays at -1 if the query fails, which keeps an unknown count apart from zero sessions.
    long long sessions = -1;
    const bool up = databaseUp(&sessions);
    if (target == "/health")
        return up ? plain(200, "ok\n") : plain(503, "base de datos no disponible\n");
    // Metrics are answered with 200 even while the database is down; its state is passed along as
    // a value instead.
    return plain(200, ServerMetrics::process().text(m_http->openConnections(), sessions, up),
                 rpc::metrics::kContentType);
}

int HttpServer::ioThreads()
{
    return 2;
}

int HttpServer::bind()
{
    try {
        m_port = m_http->bind();
    } catch (const std::exception& e) {
        const ServerSettings& s = m_app.settings();
        // With TLS on, a failure may come from the certificate or key as well as from the address,
        // so the message names all of them.
        if (s.tls())
            throw rtl::Exception(
                QStringLiteral("No fue posible escuchar en %1:%2 o cargar el certificado %3 y la clave %4: %5")
                    .arg(s.address)
                    .arg(s.port)
                    .arg(s.certFile, s.keyFile, QString::fromLocal8Bit(e.what())));
        throw rtl::Exception(QStringLiteral("No fue posible escuchar en %1:%2: %3")
                                 .arg(s.address)
                                 .arg(s.port)
                                 .arg(QString::fromLocal8Bit(e.what())));
    }
    return m_port;
}

int HttpServer::run()
{
    m_http->run();
    // Read only after the service's loop has returned, when the figure can no longer change
    // through this run.
    return m_http->cutShort();
}

void HttpServer::stop()
{
    m_http->stop();
}

}  // namespace server
