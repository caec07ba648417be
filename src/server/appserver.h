#pragma once
// The application server's logic, independent of HTTP: sessions (POST /session), the JSON-RPC
// calls (POST /rpc) with their authentication and identity checks, the late-bound methods and
// the providers. The HTTP layer (httpserver.h) only moves bodies and headers.

#include "data/database.h"
#include "data/query.h"
#include "rpc/dispatcher.h"
#include "server/logins.h"
#include "server/methods.h"
#include "server/sessions.h"
#include "server/settings.h"

#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server {

// The server identity a client presents with every call.
struct Identity {
    QString classId;
    QString name;
    QString keyToken;
};

class AppServer;

// The run engine's methods (server/engine/install.cpp), each taking (input array, output, error
// text) by reference and returning the integer result.
struct RunEngineMethods {
    rpc::LateBoundMethod procesar;
    rpc::LateBoundMethod procFactura;
    rpc::LateBoundMethod reversar;
};

// What a method sees of its call: the caller's session and the server.
struct ServerCall : rpc::CallContext {
    Session session;
    AppServer* app = nullptr;
};

// A value bound to a statement parameter.
struct Bind {
    QString name;
    data::FieldType type;
    rtl::Variant value;
};

class AppServer {
public:
    explicit AppServer(ServerSettings settings);
    ~AppServer();

    const ServerSettings& settings() const { return m_settings; }
    SessionStore& sessions() { return m_sessions; }
    // Registers (or replaces) procesar, ProcFactura and Reversar, the one place that names them:
    // the run engine's methods, each taking (input array, output, error text). One left empty (a
    // server without an engine has all three so) answers -32006 "Método no disponible: <name>".
    void installRunEngine(RunEngineMethods methods);

    // One answer of the HTTP layer: status and body, plus what the request log shows.
    struct Answer {
        int status = 200;
        std::string body;
        QString method;
        int sessionId = 0;
        int errorCode = 0;
        QString message;
        int retryAfter = 0;  // seconds, for a lock-out (HTTP Retry-After)
        QString user;        // the user a sign-in named, for its log line ("" for other requests)
    };
    // POST /session with {"user","password","company"} from the client address `peer`; refused
    // without checking the password while the user or the address is locked out.
    Answer openSession(const QByteArray& body, const QString& peer = QString());
    // The checks of POST /rpc made before its body is read: `authorization` is the Authorization
    // header, `identity` the identity headers. True with the caller's session in `session`;
    // false with the refusal in `refused`.
    bool authenticate(const QString& authorization, const Identity& identity, Session* session, Answer* refused);
    // POST /rpc for a session that authenticate() accepted. `clientGone` (optional) turns true
    // once the client has closed its connection: the call's statements are then interrupted as
    // past their deadline, since nobody waits for the answer.
    Answer call(const QByteArray& body, const Session& session, const std::atomic<bool>* clientGone = nullptr);
    // POST /rpc answered at once, without the database or a wait, when that is possible: a quick
    // method (rpc::Dispatcher::markQuick) for a session the cache vouches for, with an accepted
    // identity. nullopt: the call goes the usual way (authenticate(), then call()).
    std::optional<Answer> quickCall(const QByteArray& body, const QString& authorization, const Identity& identity);
    // Both steps at once.
    Answer call(const QByteArray& body, const QString& authorization, const Identity& identity);
    // POST /session/end: signs out the session of the bearer token in `authorization`.
    Answer endSession(const QString& authorization);
    // The answer for a refusal decided before the body is read (size, busy).
    static Answer refusal(int status, int code, const QString& message);

    // The calling thread's database connection, opened on first use (QtSql connections belong
    // to one thread; every request thread gets its own).
    data::SDatabase& database();
    // Runs a statement with bound values; rows are read when `withRows`.
    std::unique_ptr<data::SQuery> run(const QString& sql, const std::vector<Bind>& binds, bool withRows);
    // Runs a statement with bound values and hands its rows to `sink` as they are read (no row is
    // held); a statement past the call's deadline fails with rpc::kTimeout, as with run().
    void stream(const QString& sql, const std::vector<Bind>& binds, data::RowSink& sink);
    // Runs a plain insert with bound values in the database's form that answers the generated
    // `key` column and returns the key (Null when none came back); errors as run().
    rtl::Variant insertReturningKey(const QString& insert, const QString& key, const std::vector<Bind>& binds);

    // Access rules shared by the methods; each throws rpc::RpcError kForbidden when refused.
    bool userHasCompany(const QString& user, int company);
    void requireCompany(const ServerCall& call, int company);
    // A session or log number the caller names must be one of its user's sessions.
    void requireOwnSession(const ServerCall& call, int sessionNumber);
    void requireOwnUser(const ServerCall& call, const QString& user);

    // Adds or updates a user with a new password, with access to `company` (the user code is
    // trimmed and upper-cased). Throws rtl::Exception when the company does not exist.
    void addUser(const QString& user, const QString& password, int company);
    // Codes of every company in GN_EMPRE.
    QList<int> companies();

private:
    void registerMethods();
    bool identityAccepted(const Identity& id) const;
    // A query on the thread's connection with `sql` and the values of `binds`.
    std::unique_ptr<data::SQuery> boundQuery(const QString& sql, const std::vector<Bind>& binds);
    // Runs `statement`; a database error past the call's deadline becomes rpc::kTimeout.
    void withinCall(const std::function<void()>& statement) const;

    ServerSettings m_settings;
    SessionStore m_sessions;
    LoginGuard m_logins;
    rpc::Dispatcher m_dispatcher;
};

// The time limit of the calling thread's current call: statements that run past it are
// interrupted (SQLite) or cancelled by the server (PostgreSQL) and the call fails with
// rpc::kTimeout. Set by AppServer::call and openSession; nests (the outer limit is restored).
class CallDeadline {
public:
    explicit CallDeadline(const AppServer& app, const std::atomic<bool>* clientGone = nullptr);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;
    // True once the calling thread's current deadline has passed.
    static bool passed();
    // True once the client of the calling thread's current call has closed its connection.
    static bool clientGone();

private:
    std::chrono::steady_clock::time_point m_previous;
    const std::atomic<bool>* m_previousGone = nullptr;
};

// Upper-cases a user or program code after trimming, as the codes are compared.
QString normalizedCode(const QString& code);

}  // namespace server
