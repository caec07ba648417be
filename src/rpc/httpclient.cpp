// Blocking HTTP(S) client of the wire protocol.
#include "rpc/httpclient.h"

#include "rtl/errors.h"

#include <httplib.h>

#include <atomic>

namespace rpc {

// Sends JSON POSTs to one host and port over a kept-alive connection, and turns a request that got
// no answer into a CallFailed saying whether the server may have acted on it. The constructor puts
// a plain or a TLS client behind one base pointer. Both post overloads build the request with
// jsonPost, send it and hand a missing result to throwFailed; one streams the body to a callback,
// the other collects it. An HTTP error status still counts as an answer, so it is returned, not
// thrown.
CallFailed::CallFailed(const QString& message, bool mayHaveReached)
    : rtl::ERemoteError(message), m_mayHaveReached(mayHaveReached)
{}
CallFailed::CallFailed(const CallFailed& other) = default;
CallFailed::~CallFailed() = default;
std::unique_ptr<rtl::Exception> CallFailed::clone() const
{
    return std::make_unique<CallFailed>(*this);
}
void CallFailed::raise() const
{
    // Throws a copy with the static type of *this, so a class derived from CallFailed needs its
    // own raise() and clone() or it is sliced to CallFailed.
    throw *this;
}

struct HttpClient::Impl {
    std::unique_ptr<httplib::ClientImpl> client;
    // Atomic so that connectionsOpened() can read it while another thread is inside a request that
    // connects.
    std::atomic<int> opened{0};
};

static void applyTimeouts(httplib::ClientImpl& c, const HttpClientOptions& o)
{
    // Zero and negative settings become 1 ms. The library takes seconds plus microseconds: 1500 ms
    // becomes 1 s and 500 * 1000 = 500000 us.
    const int cms = std::max(1, o.connectTimeoutMs);
    const int rms = std::max(1, o.callTimeoutMs);
    c.set_connection_timeout(cms / 1000, (cms % 1000) * 1000);
    // The read and write limits apply to each wait on the socket, so an answer that keeps arriving
    // can take longer than callTimeoutMs in total.
    c.set_read_timeout(rms / 1000, (rms % 1000) * 1000);
    c.set_write_timeout(rms / 1000, (rms % 1000) * 1000);
    c.set_tcp_nodelay(true);
    c.set_keep_alive(true);
}

HttpClient::HttpClient(const HttpClientOptions& options) : m_options(options), m_impl(std::make_unique<Impl>())
{
    const std::string host = options.host.toStdString();
    if (options.tls) {
        // Kept as an SSLClient until the TLS settings are made, then moved into the base pointer.
        auto ssl = std::make_unique<httplib::SSLClient>(host, options.port);
        ssl->enable_server_certificate_verification(true);
        if (!options.caCertFile.isEmpty())
            ssl->set_ca_cert_path(options.caCertFile.toStdString().c_str());
        m_impl->client = std::move(ssl);
    } else {
        m_impl->client = std::make_unique<httplib::ClientImpl>(host, options.port);
    }
    applyTimeouts(*m_impl->client, options);
    // Called for every new socket; counts the connections (the client sets no other option).
    m_impl->client->set_socket_options([impl = m_impl.get()](socket_t) { ++impl->opened; });
}

int HttpClient::connectionsOpened() const
{
    return m_impl->opened.load();
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
HttpClient::~HttpClient() = default;

void HttpClient::stop()
{
    m_impl->client->stop();
}

static httplib::Request jsonPost(const std::string& path, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers)
{
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    for (const auto& [k, v] : headers)
        req.headers.emplace(k, v);
    // emplace adds to a multimap and replaces nothing, so a Content-Type in the caller's headers
    // would be sent as well as this one.
    req.headers.emplace("Content-Type", "application/json");
    req.body = body;
    return req;
}

// The error of a request that got no answer, with a message naming the server and the cause.
[[noreturn]] static void throwFailed(httplib::Error error, const HttpClientOptions& o)
{
    QString cause;
    // Only a connection never made (or whose handshake failed) sent nothing.
    bool mayHaveReached = false;
    switch (error) {
    case httplib::Error::Connection:
        cause = QStringLiteral("no fue posible conectar");
        break;
    case httplib::Error::Read:
        cause = QStringLiteral("se perdió la conexión o venció el tiempo de espera de la respuesta");
        mayHaveReached = true;
        break;
    case httplib::Error::Write:
        cause = QStringLiteral("no fue posible enviar la solicitud");
        mayHaveReached = true;
        break;
    case httplib::Error::ConnectionTimeout:
        cause = QStringLiteral("venció el tiempo de conexión");
        break;
    case httplib::Error::SSLConnection:
        cause = QStringLiteral("falló la conexión segura (TLS)");
        break;
    case httplib::Error::SSLServerVerification:
        cause = QStringLiteral("el certificado del servidor no es válido");
        break;
    // An unlisted error counts as possibly delivered, so a caller does not take it as leave to
    // repeat the request.
    default:
        cause = QString::fromStdString(httplib::to_string(error));
        mayHaveReached = true;
        break;
    }
    throw CallFailed(QStringLiteral("Servidor de aplicaciones %1:%2: %3").arg(o.host).arg(o.port).arg(cause),
                     mayHaveReached);
}

int HttpClient::post(const std::string& path, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::function<void(const char*, size_t)>& receive)
{
    httplib::Request req = jsonPost(path, body, headers);
    // Carries an exception of `receive` past the library's code: the lambda stores it and returns
    // false, which makes send() give up.
    std::exception_ptr failed;
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
        try {
            receive(data, n);
            return true;
        } catch (...) {
            failed = std::current_exception();
            return false;
        }
    };
    auto res = m_impl->client->send(req);
    // Tested before `res`, because the aborted transfer also leaves no result and throwFailed
    // would hide the caller's own exception.
    if (failed) {
        // The rest of the answer was not read: the connection cannot carry another request.
        m_impl->client->stop();
        std::rethrow_exception(failed);
    }
    if (!res)
        throwFailed(res.error(), m_options);
    // A body that came without the receiver (none of its pieces passed through it).
    if (!res->body.empty())
        receive(res->body.data(), res->body.size());
    return res->status;
}

HttpAnswer HttpClient::post(const std::string& path, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers)
{
    httplib::Request req = jsonPost(path, body, headers);
    // The answer goes into a buffer of its announced length: a large answer is held once,
    // without the copies of a growing string.
    std::string answer;
    // `total` is the announced length. With 1000000 announced and a first piece of 16384, the
    // buffer is reserved once; an answer that fits in one piece, or a total of 0, skips this. From
    // 2^40 bytes up the announcement is not used for reserving and the string grows as data comes.
    req.content_receiver = [&answer](const char* data, size_t n, uint64_t, uint64_t total) {
        if (answer.empty() && total > n && total < (uint64_t(1) << 40))
            answer.reserve(static_cast<size_t>(total));
        answer.append(data, n);
        return true;
    };
    auto res = m_impl->client->send(req);
    if (!res)
        throwFailed(res.error(), m_options);
    // If nothing passed through the receiver, the body the library stored is used; an empty answer
    // gives an empty string either way.
    return HttpAnswer{res->status, answer.empty() ? std::move(res->body) : std::move(answer)};
}

}  // namespace rpc
