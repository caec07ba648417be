// The application server's logic: sessions, calls, access rules and the database per thread.
#include "server/appserver.h"

#include "server/memory.h"

#include "rpc/jsonrpc.h"
#include "rpc/jsonwriter.h"
#include "rpc/connection.h"
#include "rtl/datetime.h"
#include "rtl/text.h"
#include "server/methods.h"
#include "server/secrets.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QScopeGuard>
#include <atomic>

namespace server {

using data::FieldType;
using rtl::Variant;

// Canonical form of a user code. Session users are stored in it and the queries compare it with
// UPPER(RTRIM(COD_USUA)), so " ana " and "ANA" are the same user.
QString normalizedCode(const QString& code)
{
    return rtl::upperCase(rtl::trim(code));
}

// m_settings must be declared before m_sessions and m_logins in the class: members are initialised
// in declaration order, and both read it here. The third login value is at least 900 s and never
// below the configured lock: a lock of 60 gives 900, one of 1200 gives 1200.
AppServer::AppServer(ServerSettings settings)
    : m_settings(std::move(settings)),
      m_sessions(*this, SessionLimits{std::chrono::seconds(m_settings.sessionIdleSeconds),
                                      std::chrono::seconds(m_settings.sessionAbsoluteSeconds),
                                      std::chrono::seconds(m_settings.sessionCheckSeconds)}),
      m_logins(LoginPolicy{m_settings.loginFreeFailures, std::chrono::seconds(m_settings.loginLockSeconds),
                           std::chrono::seconds(std::max(900, m_settings.loginLockSeconds)),
                           std::chrono::seconds(3600)})
{
    initSecrets();
    registerMethods();
}

AppServer::~AppServer() = default;

void AppServer::registerMethods()
{
    // The empty RunEngineMethods registers the three run methods as well, so that calling one
    // answers kNotAvailable until an engine is installed.
    registerServerMethods(*this, m_dispatcher);
    installRunEngine(RunEngineMethods{});
}

// The methods come by value because the table below points into this copy: empty entries are
// filled in place and each one is then moved into the dispatcher.
void AppServer::installRunEngine(RunEngineMethods methods)
{
    const std::pair<const char*, rpc::LateBoundMethod*> entries[] = {
        {"procesar", &methods.procesar}, {"ProcFactura", &methods.procFactura}, {"Reversar", &methods.reversar}};
    for (const auto& [m, method] : entries) {
        const QString name = QString::fromLatin1(m);
        // The name is captured by value, since the handler outlives this loop.
        if (!*method)
            *method = [name](rpc::CallContext&, std::vector<Variant>&) -> Variant {
                throw rpc::RpcError(rpc::kNotAvailable, QStringLiteral("Método no disponible: %1").arg(name));
            };
        m_dispatcher.addMethod(name, {rpc::ArgKind::Array, rpc::ArgKind::Any, rpc::ArgKind::Text}, std::move(*method));
    }
}

// ---- database per thread ---------------------------------------------------------------------

namespace {
// Deadline of the call at work on this thread; max() means that none is set. Only CallDeadline
// changes it and the flag below.
thread_local std::chrono::steady_clock::time_point t_deadline = std::chrono::steady_clock::time_point::max();
// Not owned: the flag must outlive the CallDeadline that put it here.
thread_local const std::atomic<bool>* t_clientGone = nullptr;

// The owner tells apart several AppServer objects used on one thread, so that one never gets a
// connection set up with another's settings.
struct ThreadDatabase {
    const AppServer* owner = nullptr;
    std::unique_ptr<data::SDatabase> db;
};
thread_local ThreadDatabase t_db;
}  // namespace

// Gives the calling thread its own connection, built from the settings on first use and kept until
// the thread ends or another AppServer asks on it. The reference must stay on this thread.
data::SDatabase& AppServer::database()
{
    if (t_db.owner != this || !t_db.db) {
        auto db = std::make_unique<data::SDatabase>();
        db->setDriverName(m_settings.dbDriver);
        for (auto it = m_settings.dbParams.begin(); it != m_settings.dbParams.end(); ++it)
            db->setParam(it.key(), it.value());
        // Captured by value below, so the callback does not depend on this AppServer.
        const int callMs = m_settings.callSeconds * 1000;
        db->afterConnect = [callMs](data::SDatabase& d) {
            // A statement may not outlive the call that runs it.
            d.dialect().limitStatements(d, callMs, &CallDeadline::passed);
        };
        t_db.db = std::move(db);
        t_db.owner = this;
    }
    // Checked on each request for the database, not just after creation, so a kept object whose
    // connection was closed gets connected again.
    t_db.db->ensureConnected();
    return *t_db.db;
}

// Prepares a query on this thread's connection without running it; the caller opens, executes or
// streams it, on the same thread. Values travel as named parameters and never become part of the
// SQL text.
std::unique_ptr<data::SQuery> AppServer::boundQuery(const QString& sql, const std::vector<Bind>& binds)
{
    auto q = std::make_unique<data::SQuery>();
    q->setConnection(&database());
    q->setSQLText(sql);
    for (const Bind& b : binds) {
        data::Param& p = q->paramByName(b.name);
        p.dataType = b.type;
        p.value = b.value;
    }
    return q;
}

// Runs a statement and turns a database error into kTimeout when the call was already over, since
// a statement cut short by the limit surfaces as an ordinary database error. Other database errors
// pass unchanged, and so do exceptions of other types.
void AppServer::withinCall(const std::function<void()>& statement) const
{
    try {
        statement();
    } catch (const rtl::EDatabaseError&) {
        // Tested first because passed() is also true when the client has gone, which would give
        // the wrong reason.
        if (CallDeadline::clientGone())
            throw rpc::RpcError(rpc::kTimeout, QStringLiteral("El cliente cerró la conexión antes de la respuesta"));
        if (CallDeadline::passed())
            throw rpc::RpcError(
                rpc::kTimeout,
                QStringLiteral("La llamada excedió el tiempo máximo de %1 s").arg(m_settings.callSeconds));
        throw;
    }
}

// The query is returned still open, so callers read eof() and field() straight away. It is bound
// outside withinCall, so a failure to connect keeps its own error instead of becoming a timeout.
std::unique_ptr<data::SQuery> AppServer::run(const QString& sql, const std::vector<Bind>& binds, bool withRows)
{
    auto q = boundQuery(sql, binds);
    withinCall([&] {
        if (withRows)
            q->open();
        else
            q->execSQL();
    });
    return q;
}

// Rows go to the sink while the statement runs, inside withinCall, so running out of time halfway
// through the rows is reported as a timeout too.
void AppServer::stream(const QString& sql, const std::vector<Bind>& binds, data::RowSink& sink)
{
    const auto q = boundQuery(sql, binds);
    withinCall([&] { q->stream(sink); });
}

rtl::Variant AppServer::insertReturningKey(const QString& insert, const QString& key, const std::vector<Bind>& binds)
{
    // Bound before withinCall, as in run(); the key comes back through the captured answer because
    // the wrapped function returns nothing.
    const auto q = boundQuery(insert, binds);
    rtl::Variant answer;
    withinCall([&] { answer = q->insertReturningKey(key); });
    return answer;
}

// Keeps the thread's previous limits and sets the new ones. Objects must be locals that nest on
// one thread, as each destructor puts back what its constructor found.
CallDeadline::CallDeadline(const AppServer& app, const std::atomic<bool>* clientGone)
    : m_previous(t_deadline), m_previousGone(t_clientGone)
{
    // A nested deadline can shorten the outer one but not extend it: with 5 s left outside and
    // callSeconds at 30, 5 s remain.
    t_deadline =
        std::min(m_previous, std::chrono::steady_clock::now() + std::chrono::seconds(app.settings().callSeconds));
    // Without a flag of its own, a nested call keeps watching the outer call's client.
    if (clientGone)
        t_clientGone = clientGone;
}

CallDeadline::~CallDeadline()
{
    t_deadline = m_previous;
    t_clientGone = m_previousGone;
}

// Also handed to the dialect as the check that stops a running statement. It looks at the calling
// thread's values, so it has to be called on the thread that runs the call.
bool CallDeadline::passed()
{
    return clientGone() || std::chrono::steady_clock::now() > t_deadline;
}

bool CallDeadline::clientGone()
{
    // Relaxed order is enough: the flag stands alone and no other data is read on the strength of
    // it.
    return t_clientGone && t_clientGone->load(std::memory_order_relaxed);
}

// ---- access rules ----------------------------------------------------------------------------

bool AppServer::userHasCompany(const QString& user, int company)
{
    // The cast keeps only the low 16 bits, so 70000 would be looked up as 4464; requireCompany and
    // openSession check the range before they come here.
    auto q =
        run(QStringLiteral(
                "SELECT COUNT(*) FROM GN_USEMP WHERE UPPER(RTRIM(COD_USUA)) = :P_COD_USUA AND COD_EMPR = :P_COD_EMPR"),
            {{QStringLiteral("P_COD_USUA"), FieldType::String, Variant(normalizedCode(user))},
             {QStringLiteral("P_COD_EMPR"), FieldType::SmallInt, Variant::fromI2(static_cast<int16_t>(company))}},
            true);
    return !q->eof() && q->field(0).toI8() > 0;
}

// Lets a call name a company other than the session's own, provided that the user is linked to it
// in GN_USEMP; otherwise throws kForbidden.
void AppServer::requireCompany(const ServerCall& call, int company)
{
    if (company == call.session.company)
        return;  // checked when the session was opened
    // The range test must stay first: it keeps a number that does not fit from being cut to
    // another company's code.
    if (company < INT16_MIN || company > INT16_MAX || !userHasCompany(call.session.user, company))
        throw rpc::RpcError(
            rpc::kForbidden,
            QStringLiteral("El usuario %1 no tiene acceso a la empresa %2").arg(call.session.user).arg(company));
}

// Accepts the caller's own session number without a query, and another number only when GN_SESIO
// records it under the same user. An unknown number and another user's number get the same
// refusal.
void AppServer::requireOwnSession(const ServerCall& call, int number)
{
    if (number == call.session.id)
        return;
    // The session's user is bound as it is, because openSession stored it already normalised.
    auto q =
        run(QStringLiteral(
                "SELECT COUNT(*) FROM GN_SESIO WHERE RMT_SESI = :P_RMT_SESI AND UPPER(RTRIM(COD_USUA)) = :P_COD_USUA"),
            {{QStringLiteral("P_RMT_SESI"), FieldType::Integer, Variant::fromI4(number)},
             {QStringLiteral("P_COD_USUA"), FieldType::String, Variant(call.session.user)}},
            true);
    if (q->eof() || q->field(0).toI8() == 0)
        throw rpc::RpcError(rpc::kForbidden,
                            QStringLiteral("La sesión %1 no es del usuario %2").arg(number).arg(call.session.user));
}

void AppServer::requireOwnUser(const ServerCall& call, const QString& user)
{
    // Only the argument needs normalising; the session's user already is.
    if (normalizedCode(user) != call.session.user)
        throw rpc::RpcError(rpc::kForbidden,
                            QStringLiteral("El usuario %1 no es el de la sesión").arg(normalizedCode(user)));
}

// ---- identity --------------------------------------------------------------------------------

bool AppServer::identityAccepted(const Identity& id) const
{
    // Class id and name must belong to the same pair, compared without regard to case; the id of
    // one pair with the name of the other falls through to false. The alternative pair must also
    // present the configured key token.
    const QString guid = id.classId.trimmed();
    const QString name = id.name.trimmed();
    if (guid.compare(QLatin1String(rpc::kServerGuid), Qt::CaseInsensitive) == 0
        && name.compare(QLatin1String(rpc::kServerName), Qt::CaseInsensitive) == 0)
        return true;
    if (guid.compare(QLatin1String(rpc::kServerGuidNet), Qt::CaseInsensitive) == 0
        && name.compare(QLatin1String(rpc::kServerNameNet), Qt::CaseInsensitive) == 0) {
        // Without a configured token the alternative identity cannot be proven.
        return !m_settings.publicKeyToken.isEmpty() && constantTimeEquals(id.keyToken, m_settings.publicKeyToken);
    }
    return false;
}

// ---- HTTP-level answers ----------------------------------------------------------------------

AppServer::Answer AppServer::refusal(int status, int code, const QString& message)
{
    // Builds the answer for a request turned down before dispatch. The id in the body is null
    // because no request id has been read at this point, and the HTTP status travels apart from
    // the RPC code.
    Answer a;
    a.status = status;
    a.errorCode = code;
    a.message = message;
    a.body = rpc::errorResponse(QJsonValue(QJsonValue::Null), code, message);
    return a;
}

// Goes from cheap to costly: the shape of the body, the login lock, the password, the company and
// only then the session. A locked-out login is therefore refused without a query or a password
// hash.
AppServer::Answer AppServer::openSession(const QByteArray& body, const QString& peer)
{
    Answer a;
    a.method = QStringLiteral("session");
    // Captures a by reference, so a refusal carries the user only from the point where it has been
    // read.
    auto fail = [&](int status, int code, const QString& message) {
        Answer r = refusal(status, code, message);
        r.method = a.method;
        r.user = a.user;
        return r;
    };
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
    if (pe.error != QJsonParseError::NoError)
        return fail(400, rpc::kParseError,
                    QStringLiteral("JSON mal formado en la posición %1: %2").arg(pe.offset).arg(pe.errorString()));
    // For a body that is not an object this is an empty object, the three values are undefined and
    // the test below refuses it.
    const QJsonObject o = doc.object();
    const QJsonValue u = o.value(QLatin1String("user"));
    const QJsonValue p = o.value(QLatin1String("password"));
    const QJsonValue c = o.value(QLatin1String("company"));
    if (!doc.isObject() || !u.isString() || !p.isString() || !c.isDouble())
        return fail(
            400, rpc::kInvalidRequest,
            QStringLiteral("La sesión se abre con {\"user\": texto, \"password\": texto, \"company\": entero}"));
    const QString user = normalizedCode(u.toString());
    a.user = user;
    // JSON numbers arrive as doubles: 7.5 differs from its truncation 7 and is refused, and so is
    // 40000, above the 16-bit limit of 32767.
    const double cd = c.toDouble();
    if (cd != static_cast<int>(cd) || cd < INT16_MIN || cd > INT16_MAX)
        return fail(400, rpc::kInvalidRequest, QStringLiteral("La empresa debe ser un entero de 16 bits"));
    const int company = static_cast<int>(cd);
    int wait = 0;
    // An empty text means that the attempt may go on; otherwise wait holds the seconds reported as
    // retryAfter.
    const QString locked = m_logins.refusal(user, peer, &wait);
    if (!locked.isEmpty()) {
        Answer r = fail(429, rpc::kLockedOut, locked);
        r.retryAfter = wait;
        return r;
    }
    // One deadline covers everything from here on: the user query, the company check and the
    // opening of the session.
    CallDeadline deadline(*this);
    try {
        auto q =
            run(QStringLiteral("SELECT PAS_HASH, ACT_ESTA FROM GN_USUAR WHERE UPPER(RTRIM(COD_USUA)) = :P_COD_USUA"),
                {{QStringLiteral("P_COD_USUA"), FieldType::String, Variant(user)}}, true);
        bool ok = false;
        if (!q->eof()) {
            const Variant state = q->field(1);
            // A state that was never filled in counts as active; a filled one must be "A" once
            // trimmed, so a text of blanks does not.
            const bool active = state.isNull() || state.isEmpty() || rtl::trim(state.toText()) == QLatin1String("A");
            const Variant hash = q->field(0);
            ok = active && !hash.isNull() && verifyPassword(hash.toText(), p.toString());
        } else {
            // Same work for an unknown user, so that the answer time does not tell users apart.
            static const QString dummy = hashPassword(newToken());
            // The result is dropped on purpose: ok stays false whatever it says.
            verifyPassword(dummy, p.toString());
        }
        if (!ok) {
            // Unknown users, inactive users and wrong passwords are all counted and answered
            // alike, so the reply does not tell which it was.
            m_logins.failed(user, peer);
            return fail(401, rpc::kUnauthorized, QStringLiteral("Usuario o contraseña incorrectos"));
        }
        m_logins.succeeded(user, peer);
        // Checked after the login is recorded as good, so a right password with the wrong company
        // answers 403 and does not count as a failed attempt.
        if (!userHasCompany(user, company))
            return fail(403, rpc::kForbidden,
                        QStringLiteral("El usuario %1 no tiene acceso a la empresa %2").arg(user).arg(company));
        Session s;
        s.user = user;
        s.company = company;
        const QString token = m_sessions.open(s);
        rpc::JsonWriter w;
        w.beginObject();
        w.key("token");
        w.string(token);
        w.key("session_id");
        w.integer(s.id);
        w.endObject();
        // Uses the same envelope as the answer to a call, with a fixed id of 0 because the request
        // carries none.
        a.body = rpc::resultResponse(QJsonValue(0), w.take());
        a.sessionId = s.id;
        return a;
    } catch (const rtl::EDatabaseError& e) {
        return fail(500, rpc::kDatabaseError, e.message());
    } catch (const rtl::Exception& e) {
        return fail(500, rpc::kInternalError, e.message());
    }
}

// On true only *session is written, on false only *refused, which is then ready to send.
bool AppServer::authenticate(const QString& authorization, const Identity& identity, Session* session, Answer* refused)
{
    const QString prefix = QStringLiteral("Bearer ");
    if (!authorization.startsWith(prefix, Qt::CaseInsensitive)) {
        *refused = refusal(401, rpc::kUnauthorized, QStringLiteral("Falta el token de sesión (Authorization: Bearer)"));
        return false;
    }
    SessionStore::Refusal why = SessionStore::Refusal::None;
    std::optional<Session> found;
    try {
        // Covers the session lookup alone; call() sets its own deadline for the work itself.
        CallDeadline deadline(*this);
        found = m_sessions.use(authorization.mid(prefix.size()).trimmed(), &why);
    } catch (const rtl::Exception& e) {
        *refused = refusal(500, rpc::kDatabaseError,
                           QStringLiteral("No fue posible comprobar la sesión: %1").arg(e.message()));
        return false;
    }
    if (!found) {
        *refused = refusal(401, rpc::kUnauthorized, SessionStore::message(why));
        return false;
    }
    // Tested after the session so that the refusal can carry the session's number.
    if (!identityAccepted(identity)) {
        *refused = refusal(403, rpc::kIdentityRefused, QStringLiteral("Identidad de servidor no aceptada"));
        refused->sessionId = found->id;
        return false;
    }
    *session = *found;
    return true;
}

// Tries to answer from the cached session and the dispatcher's quick path alone. An empty result
// is not a refusal: it means that the request has to take the full path, where a missing token or
// a refused identity gets its proper answer.
std::optional<AppServer::Answer> AppServer::quickCall(const QByteArray& body, const QString& authorization,
                                                      const Identity& identity)
{
    const QString prefix = QStringLiteral("Bearer ");
    if (!authorization.startsWith(prefix, Qt::CaseInsensitive))
        return std::nullopt;
    const std::optional<Session> session = m_sessions.useCached(authorization.mid(prefix.size()).trimmed());
    if (!session || !identityAccepted(identity))
        return std::nullopt;
    ServerCall ctx;
    ctx.session = *session;
    ctx.app = this;
    rpc::DispatchOutcome out;
    // Empty when the dispatcher does not take the call on this path.
    std::optional<std::string> body2 = m_dispatcher.handleQuick(body, ctx, &out);
    if (!body2)
        return std::nullopt;
    Answer a;
    a.body = std::move(*body2);
    a.method = out.method;
    a.sessionId = session->id;
    a.errorCode = out.errorCode;
    a.message = out.message;
    return a;
}

// Runs one call for a session that is already authenticated. The deadline and the client flag hold
// for the whole function, so statements run by the methods see both.
AppServer::Answer AppServer::call(const QByteArray& body, const Session& session, const std::atomic<bool>* clientGone)
{
    CallDeadline deadline(*this, clientGone);
    // Calls at work now (this one included), for the cache release below.
    static std::atomic<int> atWork{0};
    // The guard below undoes this on every way out, exceptions included; a missed decrement would
    // keep the count above 1 and the caches would never be released again.
    ++atWork;
    const auto leaving = qScopeGuard([] { --atWork; });
    ServerCall ctx;
    ctx.session = session;
    ctx.app = this;
    rpc::DispatchOutcome out;
    Answer a;
    a.body = m_dispatcher.handle(body, ctx, &out);
    // After a large call the page cache of this thread's connection is let go (SQLite): each worker
    // thread holds a connection of its own, and their caches would otherwise add up. Only when
    // no other call is at work: under load the caches are in use, and dropping them after every
    // large answer made 64 readers of a 20 000-row answer serve half the calls.
    if (a.body.size() + size_t(body.size()) >= kLargeCallBytes && atWork.load() == 1) {
        // The answer is already complete, so a failed release is swallowed rather than turned into
        // a failed call.
        try {
            database().dialect().releaseCaches(database());
        } catch (const rtl::Exception&) {
        }
    }
    a.method = out.method;
    a.sessionId = session.id;
    a.errorCode = out.errorCode;
    a.message = out.message;
    return a;
}

// Both steps in one for callers without a client flag; such a call is bounded by time alone.
AppServer::Answer AppServer::call(const QByteArray& body, const QString& authorization, const Identity& identity)
{
    Session session;
    Answer refused;
    if (!authenticate(authorization, identity, &session, &refused))
        return refused;
    return call(body, session);
}

AppServer::Answer AppServer::endSession(const QString& authorization)
{
    const QString prefix = QStringLiteral("Bearer ");
    if (!authorization.startsWith(prefix, Qt::CaseInsensitive))
        return refusal(401, rpc::kUnauthorized, QStringLiteral("Falta el token de sesión (Authorization: Bearer)"));
    const QString token = authorization.mid(prefix.size()).trimmed();
    CallDeadline deadline(*this);
    try {
        // The session is looked up first because its number is needed for the answer after it has
        // ended.
        const std::optional<Session> session = m_sessions.use(token);
        // end() can still fail after a successful lookup, for instance when another request ended
        // the session in between; both cases get the same answer.
        if (!session || !m_sessions.end(token))
            return refusal(401, rpc::kUnauthorized, SessionStore::message(SessionStore::Refusal::Unknown));
        Answer a;
        a.method = QStringLiteral("signout");
        a.sessionId = session->id;
        a.body = rpc::resultResponse(QJsonValue(0), "{\"ended\":true}");
        return a;
    } catch (const rtl::Exception& e) {
        return refusal(500, rpc::kDatabaseError, e.message());
    }
}

// Company codes in ascending order, read on the calling thread's connection; an empty table gives
// an empty list.
QList<int> AppServer::companies()
{
    QList<int> out;
    auto q = run(QStringLiteral("SELECT COD_EMPR FROM GN_EMPRE ORDER BY COD_EMPR"), {}, true);
    for (q->first(); !q->eof(); q->next())
        out << q->field(0).toI4();
    return out;
}

// ---- users -----------------------------------------------------------------------------------

void AppServer::addUser(const QString& userCode, const QString& password, int company)
{
    // Creates the user, or gives an existing one a new password and makes it active again while
    // its name and type stay. Links to other companies are kept; the given one is added when
    // missing.
    const QString user = normalizedCode(userCode);
    if (user.isEmpty() || user.size() > 8)
        throw rtl::Exception(QStringLiteral("El código de usuario debe tener entre 1 y 8 caracteres"));
    // The code names the user's work folders (<root>/ridi/nm/wrk/<user>): it must be one plain
    // path component.
    static const QRegularExpression plain(QStringLiteral("^[A-Z0-9_ÑÁÉÍÓÚÜ-]+$"));
    // Matched after upper-casing, so "ana" passes as "ANA". Slashes and dots are outside the set,
    // which rules out ".." and nested paths.
    if (!plain.match(user).hasMatch())
        throw rtl::Exception(
            QStringLiteral("El código de usuario %1 no es válido: solo letras, dígitos, '_' y '-'").arg(user));
    const Variant comp = Variant::fromI2(static_cast<int16_t>(company));
    // The company is checked before the transaction starts, so an unknown one leaves nothing to
    // undo.
    auto e = run(QStringLiteral("SELECT COUNT(*) FROM GN_EMPRE WHERE COD_EMPR = :P_COD_EMPR"),
                 {{QStringLiteral("P_COD_EMPR"), FieldType::SmallInt, comp}}, true);
    if (e->eof() || e->field(0).toI8() == 0)
        throw rtl::Exception(QStringLiteral("La empresa %1 no existe").arg(company));
    // Hashed before the transaction so that it is not held open during that work.
    const QString hash = hashPassword(password);
    data::SDatabase& db = database();
    // run() and userHasCompany() below take this same thread's connection through database(),
    // which is what puts their statements inside this transaction.
    db.startTransaction();
    try {
        auto u = run(QStringLiteral("SELECT COUNT(*) FROM GN_USUAR WHERE UPPER(RTRIM(COD_USUA)) = :P_COD_USUA"),
                     {{QStringLiteral("P_COD_USUA"), FieldType::String, Variant(user)}}, true);
        const Variant userV(user);
        // An existing row is found by its normalised code, so one stored as "ana " is updated
        // instead of a second "ANA" being inserted.
        if (!u->eof() && u->field(0).toI8() > 0)
            run(QStringLiteral("UPDATE GN_USUAR SET PAS_HASH = :P_PAS_HASH, ACT_ESTA = 'A' WHERE "
                               "UPPER(RTRIM(COD_USUA)) = :P_COD_USUA"),
                {{QStringLiteral("P_PAS_HASH"), FieldType::String, Variant(hash)},
                 {QStringLiteral("P_COD_USUA"), FieldType::String, userV}},
                false);
        else
            run(QStringLiteral("INSERT INTO GN_USUAR (COD_USUA, NOM_USUA, PAS_HASH, TIP_USUA, ACT_ESTA) "
                               "VALUES (:P_COD_USUA, :P_NOM_USUA, :P_PAS_HASH, :P_TIP_USUA, 'A')"),
                {{QStringLiteral("P_COD_USUA"), FieldType::String, userV},
                 {QStringLiteral("P_NOM_USUA"), FieldType::String, userV},
                 {QStringLiteral("P_PAS_HASH"), FieldType::String, Variant(hash)},
                 {QStringLiteral("P_TIP_USUA"), FieldType::String, Variant(QStringLiteral("U"))}},
                false);
        // Keeps a repeated addUser for the same company from inserting the link twice.
        if (!userHasCompany(user, company))
            run(QStringLiteral("INSERT INTO GN_USEMP (COD_USUA, COD_EMPR) VALUES (:P_COD_USUA, :P_COD_EMPR)"),
                {{QStringLiteral("P_COD_USUA"), FieldType::String, userV},
                 {QStringLiteral("P_COD_EMPR"), FieldType::SmallInt, comp}},
                false);
        db.commit();
    } catch (...) {
        // Reached for any exception, a failed commit included: user and company link are stored
        // together or not at all, and the caller still gets the original error.
        db.rollback();
        throw;
    }
}

}  // namespace server
