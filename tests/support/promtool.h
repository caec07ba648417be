#pragma once
// promtool check metrics on a /metrics answer (Debian's prometheus package), when promtool is installed.

#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <optional>
#include <string>

namespace orvtest {

// promtool's verdict on `text`: nullopt when promtool is not installed, else its exit code and
// what it printed.
inline std::optional<std::pair<int, std::string>> promtoolCheck(const std::string& text)
{
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (exe.isEmpty())
        return std::nullopt;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(exe, {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!p.waitForStarted(10000))
        return std::make_pair(-1, std::string("promtool did not start"));
    p.write(text.data(), qint64(text.size()));
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return std::make_pair(-1, std::string("promtool did not finish"));
    }
    return std::make_pair(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll().toStdString());
}

}  // namespace orvtest
