// Open sessions of the application server.
#include "server/sessions.h"

#include "server/secrets.h"

namespace server {

QString SessionStore::open(const Session& s)
{
    const QString token = newToken();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.insert(tokenDigest(token), Entry{s, std::chrono::steady_clock::now()});
    return token;
}

void SessionStore::dropExpired(std::chrono::steady_clock::time_point now)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (now - it->lastUse > m_idle)
            it = m_sessions.erase(it);
        else
            ++it;
    }
    m_lastSweep = now;
}

std::optional<Session> SessionStore::use(const QString& token)
{
    if (token.isEmpty())
        return std::nullopt;
    const QByteArray key = tokenDigest(token);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_lastSweep > std::chrono::seconds(60))
        dropExpired(now);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return std::nullopt;
    if (now - it->lastUse > m_idle) {
        m_sessions.erase(it);
        return std::nullopt;
    }
    it->lastUse = now;
    return it->session;
}

int SessionStore::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_sessions.size());
}

}  // namespace server
