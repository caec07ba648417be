#pragma once
// Session context shared by the host and the plug-in: the globals the start function and the host
// fill, their writers, and the company code kept as the application object's tag.

#include "host/exitcode.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>

class QWidget;

// Host parameters as the start function received them (server computer, user, password, company,
// filter string, connection alias, protocol).
extern QString gStParSrv;
extern QString gStParUsu;
extern QString gStParPas;  // kept in memory only; never logged or shown
extern QString gStParEmp;
extern QString gStParHpv;
extern QString gStAliasCnx;
extern QString gStProtocolo;
// Identity of the application server.
extern QString gStServerGUID;
extern QString gStServerName;
extern QString gStServerGUIDNet;
extern QString gStServerNameNet;
extern QString gStPublicKeyToken;
// Client version and date.
extern QString gStVersionCliente;
extern QString gStFechaCliente;
// Filter conditions split from the filter string.
extern QStringList gSlParams;
// Program code of the running process form.
extern QString gStNombProg;
// Filled by the host at sign-in.
extern QString gStCodiUsua;
extern QString gStPassUsua;  // kept in memory only; never logged or shown
extern QString gStTipoUsuario;
extern QString gStCodiEmpr;  // company code as decimal text
extern QString gStDirIP;
extern int32_t gInSessionID;

namespace host {

// What the host knows after signing in to the server.
struct HostLogin {
    QString userCode;
    QString password;
    QString userType;
    int company = 0;
    QString clientAddress;
    int32_t sessionId = 0;
};

// What a run's worker thread needs of the session, copied from the globals on the thread that
// owns them (the window's) before the worker starts, so that the worker never reads them while
// that thread may write them. Holds secrets (password, session token): never logged or shown.
struct SessionContext {
    QString server;          // gStParSrv
    QString alias;           // gStAliasCnx
    QString protocol;        // gStProtocolo
    QString serverGuid;      // gStServerGUID
    QString serverName;      // gStServerName
    QString serverGuidNet;   // gStServerGUIDNet
    QString serverNameNet;   // gStServerNameNet
    QString publicKeyToken;  // gStPublicKeyToken
    QString userCode;        // gStCodiUsua
    QString password;        // gStPassUsua
    QString userType;        // gStTipoUsuario
    QString companyCode;     // gStCodiEmpr, decimal text
    QString programCode;     // gStNombProg
    QString clientAddress;   // gStDirIP
    int32_t sessionId = 0;   // gInSessionID
    QString sessionToken;    // sessionToken()
    QString serverCaFile;    // serverCaFile()
};

// The session as the globals hold it now; called on the thread that owns them.
SessionContext currentSession();

// Writes the host-filled globals (gStCodiUsua, gStPassUsua, gStTipoUsuario, gStCodiEmpr as decimal
// text, gStDirIP, gInSessionID) and sets the application tag to the company.
void setHostLogin(const HostLogin& login);

// Writes the program code gStNombProg.
void setProgramCode(const QString& code);

// The application object's tag: the current company code. Kept by this package (one value per
// process) and mirrored into qApp's "tag" property when an application object exists.
int appTag();
void setAppTag(int tag);
// The company code as the 16-bit value the database parameters use.
int16_t companyCode();

// Zeroes the characters of a secret with sodium_memzero, in the buffer itself, when this string
// is the buffer's last holder, then empties the string. A buffer other strings still share is
// left to them.
void wipeSecret(QString& secret);
// What wipeSecret zeroes a buffer with (sodium_memzero unless replaced); answers the one it
// replaces. Tests put a recorder around it to see which buffer was wiped.
using SecretWiper = void (*)(void* buffer, size_t bytes);
SecretWiper setSecretWiper(SecretWiper wiper);

// Overwrites and clears every password the session holds (the host calls it at sign-out).
void clearSecrets();

// Resets every global to its initial value (tests and a host that signs in again).
void resetSession();

}  // namespace host

namespace host {

// Bearer token of the host's session with the application server, so that components can reuse
// the session instead of signing in again. A secret: never logged or shown.
QString sessionToken();
void setSessionToken(const QString& token);

// The certificate file (PEM) of the authority that vouches for the application server's HTTPS
// certificate, as the host was told it (host-shell --ca-file); every connection the host or a
// plug-in opens to the server trusts it. Empty = the system's certificate store.
QString serverCaFile();
void setServerCaFile(const QString& path);

// Batch run of the loaded process form: the plug-in registers it, a host without a window
// (host-shell --batch --run) calls it with the form and the run's parameters (key=value pairs)
// and uses the answer as its exit status. Empty when the plug-in offers none.
using BatchRunner = std::function<ExitCode(QWidget* form, const QMap<QString, QString>& params)>;
void setBatchRunner(BatchRunner runner);
BatchRunner batchRunner();

}  // namespace host
