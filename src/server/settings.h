#pragma once
// Settings of the application server: defaults, then the settings file (INI), then the command
// line. Secrets (database password, demo password, expected key token) come only from the file or
// the environment, never from the command line.

#include <QMap>
#include <QString>
#include <QStringList>

namespace server {

struct ServerSettings {
    QString configFile;  // the INI file read ("" = none found)
    QString address = QStringLiteral("127.0.0.1");
    int port = 8420;            // 0 = any free port (printed at start, see portFile)
    QString portFile;           // when set, the port listened on is written there
    QString certFile, keyFile;  // both set = HTTPS
    bool insecure = false;      // allows plain HTTP on a non-loopback address
    QString dbDriver = QStringLiteral("SQLite");
    QMap<QString, QString> dbParams;        // DATABASE, SERVER, PORT, USER_NAME, PASSWORD
    qint64 maxBodyBytes = 8 * 1024 * 1024;  // request body limit
    int maxRows = 2000000;                  // rows per provider answer (room for a million grouped lines)
    int callSeconds = 1800;                 // longest call (a whole run)
    int maxConcurrent = 64;                 // requests served at once; more get "busy"
    int readTimeoutSeconds = 30;            // deadline for a whole request (head and body) once it begins
    int keepAliveSeconds = 5;               // an idle persistent connection is closed after this long
    int stopSeconds = 180;                  // at SIGTERM, calls in progress get this long to end and answer
    int maxPerAddress = 256;                // connections open at once from one client address
    int maxLogins = 4;                      // sign-ins checked at once (each argon2id hash holds 64 MiB)
    int loginFreeFailures = 5;              // failed sign-ins in a row before a user or address is locked
    int loginLockSeconds = 30;              // the first lock; it doubles with each further failure
    int sessionIdleSeconds = 3600;          // idle expiry of a session token
    int sessionAbsoluteSeconds = 43200;     // a session ends this long after sign-in, however used
    int sessionCheckSeconds = 5;            // a checked session is trusted this long without the database
    QString publicKeyToken;                 // expected key token of the alternative identity
    QString accountingUrl;                  // outside accounting service (used by the run engine)
    QString instanceName;                   // this instance's name on its runs and sessions ("" = host:port)
    int leaseSeconds = 30;                  // a run's lease; renewed every third of it while the run goes
    QStringList trustedProxies;             // proxies whose X-Forwarded-For names the client's address
    QString demoPassword;                   // password --demo-user gives the user ADMIN
    int keepDocumentsDays = 90;             // a run's document and answer are removed after this (0 = kept)
    int retentionCheckSeconds = 3600;       // how often a serving instance applies that retention
    bool tls() const { return !certFile.isEmpty() && !keyFile.isEmpty(); }
};

// What the command line asks for.
struct ServerCommand {
    enum Kind { Serve, AddUser, DemoUser, Help, Version } kind = Serve;
    QString user;          // --add-user
    int company = 0;       // --company
    QString passwordFile;  // --password-file
};

// Reads the INI file into `s` (missing keys keep their values). Sections: [Server], [Database],
// [Limits], [Sessions], [Runs], [Identity], [Accounting], [Demo] (see docs/operations-server.md).
void readSettingsFile(const QString& path, ServerSettings& s);

// The settings file to read: --config on the command line, else $ORV_SERVER_CONFIG, else
// <root>/Config/onmixtal-server.ini when it exists, else onmixtal-server.ini next to the program,
// else the installed <sysconf>/orvalo/onmixtal-server.ini (found relative to the program).
QString findSettingsFile(const QStringList& args, const QString& programDir);

// Applies the command line (without the program name) over `s`; fills `cmd`. Throws
// rtl::Exception with a clear message for an unknown flag, a missing or malformed value.
void applyArguments(const QStringList& args, ServerSettings& s, ServerCommand& cmd);

// The client's address of a request from `peer`: the last address of `forwardedFor` (the
// X-Forwarded-For header) when `peer` is one of `s.trustedProxies` and that address is valid,
// else `peer` itself.
QString clientAddress(const ServerSettings& s, const QString& peer, const QString& forwardedFor);

// The instance name: `s.instanceName`, else this host's name and the port listened on.
QString instanceName(const ServerSettings& s, int port);

// Checks the settings before serving: a non-loopback address needs a certificate and key unless
// `insecure`; limits must be positive. Throws rtl::Exception naming the problem.
void validateSettings(const ServerSettings& s);

// The usage text printed by --help.
QString usageText();

}  // namespace server
