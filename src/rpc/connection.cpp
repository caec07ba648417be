// The connection component to the application server.
#include "rpc/connection.h"
#include "rtl/spool.h"

#include "rpc/httpclient.h"
#include "rpc/jsonrpc.h"
#include "rpc/providercodec.h"
#include "rpc/variantcodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include <algorithm>

namespace rpc {

// The server object: late-bound calls through the owning connection.
class SDCOMConnection::Server : public data::IAppServer {
public:
    // Only stores the reference, so it can be built from the constructor's initialiser list while
    // the component is still being made.
    explicit Server(SDCOMConnection& c) : m_c(c) {}
    rtl::Variant call(const QString& method, const std::vector<rtl::Variant*>& args) override
    {
        // Arguments go out in order; a null pointer keeps its place as an empty Variant, so the
        // positions still match when the answer comes back.
        JsonWriter w;
        w.beginArray();
        for (const rtl::Variant* a : args)
            writeVariant(w, a ? *a : rtl::Variant());
        w.endArray();
        // Everything is decoded before anything is written back, so a malformed answer changes nothing.
        CallAnswer answer = m_c.postCall(method, w.take());
        // The count is checked before the loop below, which indexes answer.params by the positions
        // of args.
        if (!answer.haveReturn || answer.params.size() != args.size())
            throw RpcError(kInvalidRequest,
                           QStringLiteral("Respuesta de %1 sin valor o con otro número de argumentos").arg(method));
        for (size_t i = 0; i < args.size(); ++i)
            if (args[i])
                *args[i] = std::move(answer.params[i]);
        // Set last: postCall() cleared the flag, so a call that throws leaves textSpooled() false.
        m_c.m_textSpooled = answer.spooled;
        return std::move(answer.value);
    }

private:
    // The component owns this object through m_server, so the reference lasts as long as the
    // object does.
    SDCOMConnection& m_c;
};

SDCOMConnection::SDCOMConnection(QObject* parent) : QObject(parent), m_server(std::make_unique<Server>(*this)) {}

// Defined here because the unique_ptr members need HttpClient and Server as complete types, and
// the header only declares them. It neither ends the session nor emits afterDisconnect(); an owner
// who needs either calls signOut() or close() first.
SDCOMConnection::~SDCOMConnection()
{
    m_password.fill(QChar(u' '));
}

// Compares with QObject::thread(), so the permitted thread changes with moveToThread(). State such
// as m_nextId and m_http has no lock, so a new method that touches it needs this check first.
void SDCOMConnection::checkThread() const
{
    if (QThread::currentThread() != thread())
        throw rtl::ERemoteError(
            QStringLiteral("La conexión al servidor de aplicaciones se usó desde un hilo que no es el suyo"));
}

// The spool is borrowed, not owned. Pointer and position stay in force for each later postCall()
// until this is called again.
void SDCOMConnection::setTextSpool(rtl::Spool* spool, std::vector<size_t> at)
{
    checkThread();
    m_spool = spool;
    m_spoolAt = std::move(at);
    m_textSpooled = false;
}

void SDCOMConnection::setComputerName(const QString& name)
{
    checkThread();
    m_computerName = name.trimmed();
}

void SDCOMConnection::setPort(int port)
{
    checkThread();
    // Not checked here: effectivePort() ignores zero and negative values, and newClient() refuses
    // those above 65535.
    m_port = port;
}

// With a token set, connect() skips openSession() and so uses neither user nor password; an empty
// token makes it open a session. While connected, calls go on sending the token held in m_headers
// until the next connect().
void SDCOMConnection::setSessionToken(const QString& token, int sessionId)
{
    checkThread();
    m_token = token;
    m_sessionId = sessionId;
}

// Splits the computer name into scheme, host and port. Port 0 = not given.
static void splitComputer(const QString& computer, bool& tls, QString& host, int& port)
{
    QString s = computer;
    tls = false;
    if (s.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        tls = true;
        s = s.mid(8);
    } else if (s.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        s = s.mid(7);
    }
    while (s.endsWith(u'/'))
        s.chop(1);
    port = 0;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: in
    // "[::1]:9000" the bracket closes at 4, the host is "::1" and the port text starts at 6.
    if (s.startsWith(u'[')) {
        const int close = s.indexOf(u']');
        host = close > 0 ? s.mid(1, close - 1) : s;
        if (close > 0 && s.mid(close + 1).startsWith(u':'))
            port = s.mid(close + 2).toInt();
        return;
    }
    const int colon = s.lastIndexOf(u':');
    // Only a single colon separates a port. "srv:9000" is split, while "fe80::1" has several and
    // is taken whole as the host.
    if (colon > 0 && s.indexOf(u':') == colon) {
        host = s.left(colon);
        bool ok = false;
        port = s.mid(colon + 1).toInt(&ok);
        // -1 marks a port that was given but is no number, as in "srv:abc" or "srv:". Left at 0 it
        // would count as not given, and a default port would hide the mistake; as -1 it reaches
        // newClient(), which throws.
        if (!ok)
            port = -1;
    } else {
        host = s;
    }
}

QString SDCOMConnection::effectiveHost() const
{
    bool tls = false;
    QString host;
    int port = 0;
    splitComputer(m_computerName, tls, host, port);
    return host.isEmpty() ? QStringLiteral("127.0.0.1") : host;
}

int SDCOMConnection::effectivePort() const
{
    bool tls = false;
    QString host;
    int port = 0;
    splitComputer(m_computerName, tls, host, port);
    // Passes on the -1 of an unreadable port too, so that it is reported rather than replaced by a
    // setting or the default.
    if (port != 0)
        return port;
    if (m_port > 0)
        return m_port;
    bool ok = false;
    const int env = qEnvironmentVariable("ORV_SERVER_PORT").toInt(&ok);
    // A variable that is unset, not a number or not positive gives the default.
    return ok && env > 0 ? env : kDefaultServerPort;
}

std::vector<std::pair<std::string, std::string>> SDCOMConnection::requestHeaders() const
{
    std::vector<std::pair<std::string, std::string>> h;
    // The identifier alone decides, and name and identifier come from the same pair: an own name
    // set without an own identifier is not sent.
    const bool own = !m_ownGuid.isEmpty();
    h.emplace_back("X-Orv-Server-Class", (own ? m_ownGuid : m_serverGuid).toStdString());
    h.emplace_back("X-Orv-Server-Name", (own ? m_ownName : m_serverName).toStdString());
    if (!m_publicKeyToken.isEmpty())
        h.emplace_back("X-Orv-Public-Key-Token", m_publicKeyToken.toStdString());
    if (!m_token.isEmpty())
        h.emplace_back("Authorization", "Bearer " + m_token.toStdString());
    return h;
}

// Turns an HTTP reply into the JSON-RPC result it carries, or throws the error it carries.
static QJsonValue replyResult(const HttpAnswer& reply, qint64 id)
{
    if (reply.body.empty())
        throw RpcError(kInternalError,
                       QStringLiteral("El servidor de aplicaciones respondió HTTP %1 sin contenido").arg(reply.status));
    // fromRawData() copies nothing, so reply.body must stay alive and unchanged while
    // parseResponse() reads it; the caller's reference ensures that.
    return parseResponse(QByteArray::fromRawData(reply.body.data(), static_cast<qsizetype>(reply.body.size())), id);
}

namespace {

// Methods that only read: a call of one whose answer was lost may be made again.
bool onlyReads(const QString& method)
{
    for (const char* m : {"rpc.connect", "rpc.openProvider", "buscarfechaservidor", "Progreso", "DiviPol"})
        if (method.compare(QLatin1String(m), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A server error whose body is no JSON-RPC answer: a proxy's page (nginx answers 502 or 504 when
// the instance it passed the request to ended or did not answer).
bool fromProxy(const HttpAnswer& reply)
{
    if (reply.status < 500)
        return false;
    const auto first = std::find_if_not(reply.body.begin(), reply.body.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    // The first character after white space decides: an HTTP 500 whose body starts with "{" is
    // taken as the server's own answer, while "<html>" or an empty body counts as the proxy's.
    return first == reply.body.end() || *first != '{';
}

}  // namespace

HttpAnswer SDCOMConnection::post(const QString& method, const std::string& paramsJson, qint64& id)
{
    checkThread();
    ensureConnected();
    // A call that got no answer is made again, twice at most and after a pause, when that is safe:
    // nothing reached the server (it was stopping or restarting, or a proxy had no instance
    // for it), or the method only reads. Any other lost call is the caller's to judge: the
    // server may have done it.
    for (int attempt = 0;; ++attempt) {
        // Each attempt takes a new id, and the caller gets the last one through the reference, to
        // match it against the answer.
        id = ++m_nextId;
        try {
            HttpAnswer reply = m_http->post("/rpc", makeRequest(id, method, paramsJson), m_headers);
            // Thrown inside the try, so a proxy's page goes through the same retry test as a lost
            // connection.
            if (fromProxy(reply))
                throw CallFailed(QStringLiteral("Servidor de aplicaciones %1:%2: el proxy respondió HTTP %3 sin la "
                                                "respuesta del servidor")
                                     .arg(m_http->options().host)
                                     .arg(m_http->options().port)
                                     .arg(reply.status),
                                 true);
            // Catches empty bodies with a status below 500; fromProxy() has already taken the
            // rest.
            if (reply.body.empty())
                throw RpcError(
                    kInternalError,
                    QStringLiteral("El servidor de aplicaciones respondió HTTP %1 sin contenido").arg(reply.status));
            return reply;
        } catch (const CallFailed& e) {
            // Attempts 0 and 1 may be followed by another, after 250 and 500 ms; attempt 2 passes
            // its error on. That makes three requests at most.
            if (attempt >= 2 || (e.mayHaveReached() && !onlyReads(method)))
                throw;
            QThread::msleep(static_cast<unsigned long>(250 * (attempt + 1)));
        }
    }
}

CallAnswer SDCOMConnection::postCall(const QString& method, const std::string& paramsJson)
{
    checkThread();
    ensureConnected();
    // As post(), the answer read while it arrives: a long text in it is decoded as it comes,
    // never held as the body beside its decoded characters.
    for (int attempt = 0;; ++attempt) {
        const qint64 id = ++m_nextId;
        // Cleared for each attempt, so the flag of an earlier call cannot be read as this one's.
        m_textSpooled = false;
        try {
            // A new reader for each attempt, so that nothing fed from a broken answer mixes with
            // the next. 1 << 20 is 1,048,576, the mebibyte named at setTextSpool().
            CallResponseReader reader(id, 1 << 20, m_spool, m_spoolAt);
            const int status = m_http->post("/rpc", makeRequest(id, method, paramsJson), m_headers,
                                            [&reader](const char* data, size_t size) { reader.feed(data, size); });
            if (status >= 500 && !reader.opensObject())
                throw CallFailed(QStringLiteral("Servidor de aplicaciones %1:%2: el proxy respondió HTTP %3 sin la "
                                                "respuesta del servidor")
                                     .arg(m_http->options().host)
                                     .arg(m_http->options().port)
                                     .arg(status),
                                 true);
            if (reader.received() == 0)
                throw RpcError(
                    kInternalError,
                    QStringLiteral("El servidor de aplicaciones respondió HTTP %1 sin contenido").arg(status));
            return reader.finish();
        } catch (const CallFailed& e) {
            // A spool that took part of a lost answer cannot take the next one.
            if (attempt >= 2 || (e.mayHaveReached() && !onlyReads(method)) || (m_spool && m_spool->size() > 0))
                throw;
            QThread::msleep(static_cast<unsigned long>(250 * (attempt + 1)));
        }
    }
}

QJsonValue SDCOMConnection::rpcCall(const QString& method, const std::string& paramsJson)
{
    // Filled in by post() with the id of the attempt that was answered, which replyResult() then
    // expects.
    qint64 id = 0;
    const HttpAnswer reply = post(method, paramsJson, id);
    return replyResult(reply, id);
}

void SDCOMConnection::ensureConnected() const
{
    // During connect() the client exists but m_connected is still false, which is why connect()
    // and openSession() post through m_http directly and not through post() or rpcCall().
    if (!m_connected || !m_http)
        throw rtl::ERemoteError(QStringLiteral("No hay conexión con el servidor de aplicaciones"));
}

// Needs m_http to be set. It sends no headers, as the token they would carry is what it obtains.
void SDCOMConnection::openSession()
{
    JsonWriter w;
    w.beginObject();
    w.key("user");
    w.string(m_user);
    w.key("password");
    w.string(m_password);
    w.key("company");
    w.integer(m_company);
    w.endObject();
    std::string body = w.take();
    HttpAnswer reply = m_http->post("/session", body, {});
    std::fill(body.begin(), body.end(), ' ');
    // Id 0 belongs to the session answer; calls on /rpc increment m_nextId first and so start at
    // 1.
    const QJsonValue result = replyResult(reply, 0);
    const QJsonObject o = result.toObject();
    const QString token = o.value(QLatin1String("token")).toString();
    const int session = o.value(QLatin1String("session_id")).toInt();
    // A result that is no object, or lacks a field, reads as an empty token or session 0 and ends
    // here, before any member changes.
    if (token.isEmpty() || session <= 0)
        throw RpcError(kInvalidRequest, QStringLiteral("Respuesta de sesión sin token o sin número de sesión"));
    m_token = token;
    m_sessionId = session;
    m_password.fill(QChar(u' '));
    m_password.clear();
}

std::unique_ptr<HttpClient> SDCOMConnection::newClient() const
{
    bool tls = false;
    QString host;
    int port = 0;
    // Only the TLS flag is used from this split; host and port come from the effective functions,
    // which fill in the defaults.
    splitComputer(m_computerName, tls, host, port);
    HttpClientOptions o;
    o.host = effectiveHost();
    o.port = effectivePort();
    if (o.port <= 0 || o.port > 65535)
        throw rtl::ERemoteError(QStringLiteral("Puerto no válido en el nombre del servidor: %1").arg(m_computerName));
    o.tls = tls || m_useTls;
    o.caCertFile = m_caCertFile;
    o.connectTimeoutMs = m_connectTimeoutMs;
    o.callTimeoutMs = m_callTimeoutMs;
    return std::make_unique<HttpClient>(o);
}

void SDCOMConnection::connect()
{
    checkThread();
    if (m_connected)
        return;
    // Outside the try: if the port is refused, no client has been made and there is nothing to
    // undo.
    m_http = newClient();
    try {
        if (m_token.isEmpty())
            openSession();
        // Identity and token are fixed for the life of the connection.
        m_headers = requestHeaders();
        const qint64 id = ++m_nextId;
        const HttpAnswer reply = m_http->post("/rpc", makeRequest(id, QStringLiteral("rpc.connect"), "{}"), m_headers);
        const QJsonObject info = replyResult(reply, id).toObject();
        const int session = info.value(QLatin1String("session_id")).toInt();
        if (session > 0)
            m_sessionId = session;
    } catch (...) {
        // Drops the client on any failure, so that m_http does not remain set while m_connected is
        // false.
        m_http.reset();
        throw;
    }
    // Set before the signal, so that a directly connected slot can already make calls.
    m_connected = true;
    emit afterConnect();
}

void SDCOMConnection::close()
{
    checkThread();
    if (m_http)
        m_http->stop();
    m_http.reset();
    if (m_connected) {
        // Cleared before the signal, so slots see the connection closed and a second close() emits
        // nothing.
        m_connected = false;
        emit afterDisconnect();
    }
}

void SDCOMConnection::signOut()
{
    checkThread();
    if (!m_token.isEmpty()) {
        try {
            // After close() the token remains but the client is gone, so ending the session needs
            // a new one.
            if (!m_http)
                m_http = newClient();
            // The header is built from m_token because m_headers is filled only by connect() and
            // may be empty or hold an earlier token.
            m_http->post("/session/end", "{}", {{"Authorization", "Bearer " + m_token.toStdString()}});
        } catch (const rtl::Exception&) {
        }
    }
    m_token.fill(QChar(u' '));
    m_token.clear();
    close();
}

// Makes no check itself; postCall() checks thread and connection at each call, so the reference
// may be taken before connect().
data::IAppServer& SDCOMConnection::appServer()
{
    return *m_server;
}

void SDCOMConnection::openProvider(const data::ProviderRequest& request, data::ProviderSink& sink)
{
    checkThread();
    ensureConnected();
    // Sent once, without the retry of post(): when a call fails midway, part of its answer may
    // already be in the sink.
    const qint64 id = ++m_nextId;
    // Rows go into the sink while the answer arrives; the answer itself is never held whole.
    ProviderResponseReader reader(id, sink);
    const int status =
        m_http->post("/rpc", makeRequest(id, QStringLiteral("rpc.openProvider"), encodeProviderRequest(request)),
                     m_headers, [&reader](const char* data, size_t size) { reader.feed(data, size); });
    if (reader.received() == 0)
        throw RpcError(kInternalError,
                       QStringLiteral("El servidor de aplicaciones respondió HTTP %1 sin contenido").arg(status));
    reader.finish();
}

data::ProviderAnswer SDCOMConnection::openProvider(const data::ProviderRequest& request)
{
    // Goes through post(), which may repeat it because onlyReads() lists this method.
    const QJsonValue result = rpcCall(QStringLiteral("rpc.openProvider"), encodeProviderRequest(request));
    return decodeProviderAnswer(result);
}

int SDCOMConnection::connectionsOpened() const
{
    // Counted by the client, so it restarts with each connect() and is 0 after close().
    return m_http ? m_http->connectionsOpened() : 0;
}

}  // namespace rpc
