#pragma once
// Sessions of the application server, kept as rows of GN_SESIO under the digest of their token so
// that every instance on one database honours them: an idle and an absolute lifetime, sign-out,
// and on every use a check that the user is still active and still has the company (answered
// from a short per-instance cache). Safe to use from every request thread.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace server {

class AppServer;

struct Session {
    int id = 0;    // GN_SESIO.RMT_SESI, the host's session id
    QString user;  // user code, trimmed and upper-cased
    int company = 0;
    QString program;  // GN_SESIO.COD_PROG, recorded by a successful ProgramLogin
};

struct SessionLimits {
    std::chrono::seconds idle{3600};       // unused this long: expired
    std::chrono::seconds absolute{43200};  // this long after sign-in: expired however used
    std::chrono::seconds check{5};         // how long a checked session is trusted without the database
};

class SessionStore {
public:
    SessionStore(AppServer& app, SessionLimits limits) : m_app(app), m_limits(limits) {}

    // Writes the session's row (state 'A') with the digest of a new token and its absolute expiry
    // (FEC_VENC, sign-in plus this instance's absolute lifetime: every instance ends the session
    // at that moment); fills `s.id` and answers the token (the token itself is never stored).
    QString open(Session& s);

    // Why use() refused a token.
    enum class Refusal { None, Unknown, Ended, Expired, UserDisabled, CompanyRemoved };
    // The session of `token` when its row is active, within both lifetimes, its user active and
    // still holding the company; refreshes its last-seen time. An expired session's row is ended
    // ('V') on the way. `why` (optional) tells the reason of a refusal.
    std::optional<Session> use(const QString& token, Refusal* why = nullptr);
    // The session of `token` as use() would answer it from the cache alone, without the
    // database (no check due, no last-seen write due, no sweep); nullopt whenever use() would
    // have to go to the database, including for a token it would refuse.
    std::optional<Session> useCached(const QString& token);
    // Signs the session of `token` out (state 'C', end time now). False when no active session
    // has this token.
    bool end(const QString& token);
    // Ends ('V') every active session past its idle lifetime or its stored expiry (rows without one,
    // written before FEC_VENC existed: past the absolute lifetime); answers how many.
    int endExpired();
    // Records the program of a successful ProgramLogin in the session's row.
    void setProgram(int id, const QString& program);
    // The name this instance writes on the sessions it serves (GN_SESIO.INS_SERV); set before
    // serving.
    void setInstance(const QString& name) { m_instance = name; }
    // Ends ('C') the active sessions that this instance's name served last: at start-up they
    // belong to the process of the same name that stopped, so their clients must sign in again.
    // A session another instance served since then names that instance and goes on. Answers how
    // many sessions were ended.
    int endOfRestartedInstance();

    const SessionLimits& limits() const { return m_limits; }
    // The Spanish message a client is shown for a refusal.
    static QString message(Refusal r);

private:
    struct Cached {
        Session session;
        std::chrono::steady_clock::time_point checked;
        std::chrono::steady_clock::time_point lastWritten;  // when FEC_ULTI was last written
        double expires = 0;                                 // GN_SESIO.FEC_VENC as a date-time, 0 = none
    };
    void forget(const QByteArray& digest);

    AppServer& m_app;
    SessionLimits m_limits;
    QString m_instance;
    std::mutex m_mutex;
    QHash<QByteArray, Cached> m_cache;
    std::atomic<std::int64_t> m_lastSweep{0};  // steady-clock seconds of the last endExpired()
};

}  // namespace server
