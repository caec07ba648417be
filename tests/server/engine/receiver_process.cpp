// The reference accounting receiver started for a test.
#include "receiver_process.h"

#include <httplib.h>
#include <sys/prctl.h>

#include <csignal>

#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

namespace enginetest {

ReceiverProcess::ReceiverProcess(const QString& accounts, const QStringList& extra)
{
    EXPECT_TRUE(m_dir.isValid());
    QFile acc(m_dir.filePath("accounts.txt"));
    EXPECT_TRUE(acc.open(QIODevice::WriteOnly));
    acc.write(accounts.toUtf8());
    acc.close();
    const QString exe = qEnvironmentVariable("ORV_BUILD_DIR") + "/src/accounting/accounting-receiver";
    // Output goes nowhere: a pipe nobody drains would block the receiver once it is full.
    m_proc.setStandardOutputFile(QProcess::nullDevice());
    m_proc.setStandardErrorFile(QProcess::nullDevice());
    // The receiver ends with the test program even when that one dies (a crash, a test timeout).
    m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The engine in this process writes to the receiver as the server does, and like the server
    // it must see a connection the receiver closed as an error, not die of SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    m_proc.start(exe, QStringList{"--ledger", m_dir.filePath("ledger.db"), "--accounts", acc.fileName(), "--port", "0",
                                  "--port-file", m_dir.filePath("port")}
                          + extra);
    EXPECT_TRUE(m_proc.waitForStarted(5000)) << exe.toStdString();
    for (int i = 0; i < 400 && m_port == 0; ++i) {
        QFile pf(m_dir.filePath("port"));
        if (pf.open(QIODevice::ReadOnly))
            m_port = pf.readAll().toInt();
        else
            QThread::msleep(25);
    }
    EXPECT_GT(m_port, 0);
}

ReceiverProcess::~ReceiverProcess()
{
    m_proc.terminate();
    m_proc.waitForFinished(5000);
}

void ReceiverProcess::kill()
{
    m_proc.kill();
    m_proc.waitForFinished(5000);
}

QString ReceiverProcess::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/documents").arg(m_port);
}

std::string ReceiverProcess::stored(const std::string& number) const
{
    httplib::Client cli("127.0.0.1", m_port);
    auto r = cli.Get(("/documents/" + number).c_str());
    return r && r->status == 200 ? r->body : std::string();
}

}  // namespace enginetest
