#pragma once
// Back-off and temporary lock-out of sign-ins after repeated failures, per user and per client
// address, kept in the memory of one server instance.

#include <QHash>
#include <QString>
#include <chrono>
#include <mutex>

namespace server {

struct LoginPolicy {
    int freeFailures = 5;                    // failures in a row before the first lock
    std::chrono::seconds firstLock{30};      // the first lock; each further failure doubles it
    std::chrono::seconds maxLock{900};       // the longest lock
    std::chrono::seconds forgetAfter{3600};  // a record with no failure this long is dropped
};

class LoginGuard {
public:
    explicit LoginGuard(LoginPolicy policy = {}) : m_policy(policy) {}

    // The refusal message when `user` or `address` is locked now (empty when the attempt may go
    // on); `waitSeconds` receives the time left.
    QString refusal(const QString& user, const QString& address, int* waitSeconds = nullptr);
    // Counts a failed attempt against both the user and the address.
    void failed(const QString& user, const QString& address);
    // A successful sign-in clears both records.
    void succeeded(const QString& user, const QString& address);

private:
    struct Record {
        int failures = 0;
        std::chrono::steady_clock::time_point lastFailure;
        std::chrono::steady_clock::time_point lockedUntil;
    };
    void count(QHash<QString, Record>& map, const QString& key, std::chrono::steady_clock::time_point now);
    void sweep(std::chrono::steady_clock::time_point now);

    LoginPolicy m_policy;
    std::mutex m_mutex;
    QHash<QString, Record> m_users, m_addresses;
    std::chrono::steady_clock::time_point m_lastSweep;
};

}  // namespace server
