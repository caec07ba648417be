#pragma once
// Test fixture of the application server: a fresh SQLite database with the project schema and a
// small known data set, users made with the server's own --add-user/--demo-user commands, and
// real onmixtal-server processes on free loopback ports.

#include "rpc/connection.h"
#include "db_fixture.h"
#include "rtl/variant.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

namespace servertest {

constexpr int kCompany = 1;               // ADMIN and OTRO may work with it
constexpr int kOtherCompany = 2;          // only ADMIN may
extern const char* const kOtherPassword;  // OTRO's password, set by the fixture

// One running onmixtal-server; stopped (SIGTERM, then kill) when destroyed.
class ServerProcess {
public:
    // Starts the server with the database and these extra arguments; waits for its port.
    explicit ServerProcess(const QStringList& extraArgs = {}, bool expectStart = true);
    ~ServerProcess();
    int port() const { return m_port; }
    // Everything the server wrote to standard error so far.
    QString log();
    // The log once it holds `text` `count` times (request lines are written a moment after
    // their request, by a thread of their own); as it is after 10 s otherwise.
    QString waitForLog(const QString& text, qsizetype count = 1);
    QProcess& process() { return m_proc; }

private:
    QProcess m_proc;
    int m_port = 0;
    QString m_logFile;
};

// The shared environment: paths, the database and the main server.
struct Env {
    QString buildDir, sourceDir;
    QString serverExe, shippedIni;
    std::unique_ptr<orvtest::TestDatabase> database;  // the suite's database
    QStringList dbArgs;                               // the server's database flags for it
    QString demoPassword;                             // from the shipped settings file
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ServerProcess> server;
};
Env& env();

// Runs the server executable once (a command such as --add-user) and returns its exit code;
// its output goes to `output`.
int runServerCommand(const QStringList& args, QString* output = nullptr, const QStringList& extraEnv = {});

// A connection with the platform identity, signed in as `user` for `company` on `port`.
std::unique_ptr<rpc::SDCOMConnection> connection(int port, const QString& user, const QString& password, int company);
std::unique_ptr<rpc::SDCOMConnection> adminConnection(int company = kCompany);

// A late-bound call with by-reference arguments.
rtl::Variant call(rpc::SDCOMConnection& c, const QString& method, std::vector<rtl::Variant>& args);

// Raw HTTP POST (no client logic), for refusals the connection component would never send.
struct RawReply {
    int status = 0;
    std::string body;
    int errorCode = 0;     // error.code of a JSON-RPC error body, 0 otherwise
    QString errorMessage;  // error.message
};
RawReply rawPost(int port, const std::string& path, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers);
// A plain TCP connection to 127.0.0.1:port (-1 when refused), for clients that misbehave.
int rawSocket(int port);
// Waits (at most `ms`) until the peer closes the socket or sends something; answers what arrived
// ("" once closed without a word, "<timeout>" when nothing happened in time).
std::string awaitPeer(int fd, int ms);

// Headers of a signed-in call with the platform identity.
std::vector<std::pair<std::string, std::string>> platformHeaders(const QString& token);

// Runs SQL directly on the test database (seeding and checking), with bound values by name.
struct DirectBind {
    QString name;
    rtl::Variant value;
};
void execDirect(const QString& sql, const std::vector<DirectBind>& binds = {});
std::vector<std::vector<rtl::Variant>> queryDirect(const QString& sql, const std::vector<DirectBind>& binds = {});

// The entries statement as the plug-in sends it: its lines joined with CR LF.
QString entriesCommandText();
// The process date of the seeded entries.
rtl::TDateTime entriesDate();

}  // namespace servertest
