// Back-off and temporary lock-out of sign-ins.
#include "server/logins.h"

#include <cmath>

namespace server {

namespace {
// Counts failed sign-ins in two maps, by user and by address, and turns repeated failures into
// locks that grow. The caller asks refusal() before checking a password and then reports the
// outcome with failed() or succeeded(). Those three take the mutex, while count() and sweep()
// expect it to be held already. Remaining time is rounded up, so a lock with 0.2 s left says 1 and
// never 0.
int secondsLeft(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point now)
{
    return static_cast<int>(std::ceil(std::chrono::duration<double>(until - now).count()));
}
}  // namespace

QString LoginGuard::refusal(const QString& user, const QString& address, int* waitSeconds)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    sweep(now);
    // The user's lock is looked at first; when both are locked, only the user's wait is reported.
    // waitSeconds is left untouched when nothing is locked.
    auto u = m_users.constFind(user);
    if (u != m_users.constEnd() && u->lockedUntil > now) {
        const int left = secondsLeft(u->lockedUntil, now);
        if (waitSeconds)
            *waitSeconds = left;
        return QStringLiteral(
                   "Demasiados intentos fallidos para el usuario %1: espere %2 s antes de volver a intentarlo")
            .arg(user)
            .arg(left);
    }
    auto a = m_addresses.constFind(address);
    if (a != m_addresses.constEnd() && a->lockedUntil > now) {
        const int left = secondsLeft(a->lockedUntil, now);
        if (waitSeconds)
            *waitSeconds = left;
        return QStringLiteral(
                   "Demasiados intentos fallidos desde la dirección %1: espere %2 s antes de volver a intentarlo")
            .arg(address)
            .arg(left);
    }
    return QString();
}

void LoginGuard::count(QHash<QString, Record>& map, const QString& key, std::chrono::steady_clock::time_point now)
{
    // Creates a record with zero failures for a key not seen before.
    Record& r = map[key];
    ++r.failures;
    r.lastFailure = now;
    if (r.failures >= m_policy.freeFailures) {
        // With the default policy the fifth failure locks for 30 s, the sixth for 60 and the ninth
        // for 480; the tenth would give 960 and is cut to 900. The limit of 20 keeps the shift and
        // the product from overflowing as failures pile up. An expired lock does not reset the
        // count, so the next failure locks for longer.
        const int doublings = std::min(r.failures - m_policy.freeFailures, 20);
        auto lock = m_policy.firstLock * (1LL << doublings);
        if (lock > m_policy.maxLock)
            lock = m_policy.maxLock;
        r.lockedUntil = now + lock;
    }
}

void LoginGuard::failed(const QString& user, const QString& address)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    count(m_users, user, now);
    count(m_addresses, address, now);
}

void LoginGuard::succeeded(const QString& user, const QString& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users.remove(user);
    m_addresses.remove(address);
}

void LoginGuard::sweep(std::chrono::steady_clock::time_point now)
{
    // Walks the maps at most once a minute, so that most attempts don't pay for a full pass.
    if (now - m_lastSweep < std::chrono::seconds(60))
        return;
    m_lastSweep = now;
    for (auto* map : {&m_users, &m_addresses})
        for (auto it = map->begin(); it != map->end();)
            if (it->lockedUntil < now && now - it->lastFailure > m_policy.forgetAfter)
                it = map->erase(it);
            else
                ++it;
}

}  // namespace server
