#pragma once
// The reference accounting receiver as a child process of a test, on a free loopback port.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <string>

namespace enginetest {

class ReceiverProcess {
public:
    // Starts accounting-receiver with its own ledger, knowing `accounts` (one code a line), plus
    // `extra` arguments (fault options); waits until it listens.
    explicit ReceiverProcess(const QString& accounts, const QStringList& extra = {});
    ~ReceiverProcess();
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    int port() const { return m_port; }
    // The address the run engine sends documents to.
    QString url() const;
    // The receipt the ledger keeps under a document number, or "" when it has none.
    std::string stored(const std::string& number) const;
    // Ends the receiver outright (SIGKILL), as a crash would, and waits for its end.
    void kill();

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    int m_port = 0;
};

}  // namespace enginetest
