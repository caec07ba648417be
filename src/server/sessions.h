#pragma once
// Open sessions of the application server, kept in memory under the digest of their token, with
// an idle expiry. Safe to use from every request thread.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <chrono>
#include <mutex>
#include <optional>

namespace server {

struct Session {
    int id = 0;            // GN_SESIO.RMT_SESI, the host's session id
    QString user;          // user code, trimmed and upper-cased
    int company = 0;
    QString protocol;      // recorded by Set_Appserver
    QString serverText;    // recorded by Set_Appserver
    QString program;       // recorded by a successful ProgramLogin
    bool programLogin = false;
};

class SessionStore {
public:
    explicit SessionStore(std::chrono::seconds idle) : m_idle(idle) {}

    // Keeps the session and answers its new token (the token itself is not kept).
    QString open(const Session& s);
    // The session of `token` when it exists and has not been idle too long; refreshes its idle
    // clock. Expired sessions are dropped on the way.
    std::optional<Session> use(const QString& token);
    // Applies `change` to the session with this id, if it is still open.
    template <typename F>
    void update(int id, F change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            if (it->session.id == id)
                change(it->session);
    }
    int count() const;

private:
    struct Entry {
        Session session;
        std::chrono::steady_clock::time_point lastUse;
    };
    void dropExpired(std::chrono::steady_clock::time_point now);
    std::chrono::seconds m_idle;
    mutable std::mutex m_mutex;
    QHash<QByteArray, Entry> m_sessions;
    std::chrono::steady_clock::time_point m_lastSweep;
};

}  // namespace server
