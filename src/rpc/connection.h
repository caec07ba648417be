#pragma once
// The connection component to the application server: settings of the connection (computer,
// server identity, credentials, timeouts, TLS), the session it opens, late-bound calls on the
// server object and provider openings, all over the HTTP/JSON-RPC wire protocol.
//
// One instance belongs to one thread: the thread that created it (or the one it was moved to with
// QObject::moveToThread). Every operation checks the calling thread and throws
// rtl::ERemoteError when it is another one; a worker thread creates its own instance.

#include "data/remote.h"
#include "rtl/variant.h"

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rtl {
class Spool;
}

namespace rpc {

class HttpClient;
struct HttpAnswer;
struct CallAnswer;

// Port used when the computer name carries none: setting `port`, else ORV_SERVER_PORT from the
// environment, else this value.
constexpr int kDefaultServerPort = 8420;

// The two server identities the application server accepts.
inline constexpr const char* kServerGuid = "{F251EA79-75EA-4CEA-90B5-B66DD12A4866}";
inline constexpr const char* kServerName = "ONmIxtal.ONmIxtalDmr";
inline constexpr const char* kServerGuidNet = "{91298D31-7998-4DE4-A5A0-BACA5E654E94}";
inline constexpr const char* kServerNameNet = "ONmIxtalBD.ONmIxtal";

class SDCOMConnection : public QObject, public data::IRemoteServer {
    Q_OBJECT
public:
    explicit SDCOMConnection(QObject* parent = nullptr);
    ~SDCOMConnection() override;

    // Server computer: "host", "host:port", "[v6addr]:port", optionally with an "http://" or
    // "https://" prefix (https turns TLS on). Empty means the local machine, 127.0.0.1.
    QString computerName() const { return m_computerName; }
    void setComputerName(const QString& name);
    // Port used when the computer name has none; 0 = ORV_SERVER_PORT or kDefaultServerPort.
    int port() const { return m_port; }
    void setPort(int port);

    // Platform server class identifier and name (the DCOM-style identity).
    QString serverGUID() const { return m_serverGuid; }
    void setServerGUID(const QString& guid) { m_serverGuid = guid; }
    QString serverName() const { return m_serverName; }
    void setServerName(const QString& name) { m_serverName = name; }
    // The component's own server class identifier and name; when its own identifier is not
    // empty, it and its own name are the identity presented, else the platform pair is.
    QString sServerGUID() const { return m_ownGuid; }
    void setSServerGUID(const QString& guid) { m_ownGuid = guid; }
    QString sServerName() const { return m_ownName; }
    void setSServerName(const QString& name) { m_ownName = name; }
    // Public key token presented with the identity (needed with the alternative identity).
    QString publicKeyToken() const { return m_publicKeyToken; }
    void setPublicKeyToken(const QString& token) { m_publicKeyToken = token; }

    // Credentials for POST /session, used by connect() when no session token is set. The
    // password is held only in memory and is cleared once the session is open.
    void setUser(const QString& user) { m_user = user; }
    QString user() const { return m_user; }
    void setPassword(const QString& password) { m_password = password; }
    void setCompany(int company) { m_company = company; }
    int company() const { return m_company; }
    // Uses an existing session instead of opening one (token and its session id).
    void setSessionToken(const QString& token, int sessionId);
    QString sessionToken() const { return m_token; }
    // Session id the server answered (the host's session id); 0 before a session exists.
    int sessionId() const { return m_sessionId; }
    // TCP connections opened since connect() (a call after the server dropped one adds one).
    int connectionsOpened() const;

    // TLS: on by "https://" in the computer name or here; the server certificate is always
    // checked, against the system store or the given CA file.
    void setUseTls(bool on) { m_useTls = on; }
    bool useTls() const { return m_useTls; }
    void setCaCertFile(const QString& path) { m_caCertFile = path; }
    QString caCertFile() const { return m_caCertFile; }

    // Timeouts in milliseconds: connect (TCP and TLS set-up) and whole call (long enough for a
    // complete run; default 30 minutes). Applied at the next connect().
    void setConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms; }
    int connectTimeoutMs() const { return m_connectTimeoutMs; }
    void setCallTimeoutMs(int ms) { m_callTimeoutMs = ms; }
    int callTimeoutMs() const { return m_callTimeoutMs; }

    // Opens the connection: opens a session (POST /session) unless a token is set, then checks
    // the presented identity and the session with the server. Throws rtl::ERemoteError with the
    // server's message on any failure and stays closed. Connecting while connected does nothing.
    void connect();
    // Drops the HTTP connection; the session token is kept so a later connect() reuses it.
    void close();
    // Ends the session on the server (POST /session/end), forgets the token and closes. Does
    // nothing without a session; a server that cannot be reached is not an error (the session
    // then ends by its idle time).
    void signOut();
    bool connected() const { return m_connected; }

    // The server object: late-bound calls by name; every argument is sent and written back with
    // the value the server left in it. Valid as long as this component; calls need connected().
    data::IAppServer& appServer();
    // The answers of the calls that follow put the first text of more than a mebibyte in their
    // arguments into `spool` as UTF-8 (see CallResponseReader); when it is the one at `at` (the
    // argument's index, then the indexes of the arrays it stands in) it stays there, an empty
    // text in its place, and textSpooled() says so after the call. A null spool ends it. The
    // spool must be empty before each call and outlive it.
    void setTextSpool(rtl::Spool* spool, std::vector<size_t> at);
    bool textSpooled() const { return m_textSpooled; }

    // Opens a provider of the server (IRemoteServer). Throws rtl::ERemoteError when not connected
    // or when the server refuses the opening (its message is the error's message).
    data::ProviderAnswer openProvider(const data::ProviderRequest& request) override;
    // The same answer decoded in one pass straight into `sink` (no document, no rows).
    void openProvider(const data::ProviderRequest& request, data::ProviderSink& sink) override;

    // Host and port the next connect() uses (after resolving an empty computer name).
    QString effectiveHost() const;
    int effectivePort() const;

signals:
    void afterConnect();
    void afterDisconnect();

private:
    class Server;
    void checkThread() const;
    void openSession();
    std::unique_ptr<HttpClient> newClient() const;
    void ensureConnected() const;
    std::vector<std::pair<std::string, std::string>> requestHeaders() const;
    // One JSON-RPC request on /rpc (its id in `id`); the reply has a body, else RpcError.
    HttpAnswer post(const QString& method, const std::string& paramsJson, qint64& id);
    // A late-bound call's answer, read as it arrives (CallResponseReader).
    CallAnswer postCall(const QString& method, const std::string& paramsJson);
    // One JSON-RPC call on /rpc; returns its result or throws the error it carries.
    QJsonValue rpcCall(const QString& method, const std::string& paramsJson);

    QString m_computerName;
    int m_port = 0;
    QString m_serverGuid, m_serverName, m_ownGuid, m_ownName, m_publicKeyToken;
    QString m_user, m_password;
    int m_company = 0;
    QString m_token;
    int m_sessionId = 0;
    bool m_useTls = false;
    QString m_caCertFile;
    int m_connectTimeoutMs = 10000;
    int m_callTimeoutMs = 30 * 60 * 1000;
    bool m_connected = false;
    qint64 m_nextId = 0;
    std::vector<std::pair<std::string, std::string>> m_headers;  // of every call while connected
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<Server> m_server;
    rtl::Spool* m_spool = nullptr;
    std::vector<size_t> m_spoolAt;
    bool m_textSpooled = false;
};

}  // namespace rpc
