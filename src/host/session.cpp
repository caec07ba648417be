// Session context globals, defined once in the host package so host and plug-in share them.

#include "host/session.h"

#include <QCoreApplication>
#include <QVariant>

#include <sodium.h>

// Holds the session as process-wide globals, with the token, tag and certificate path reachable
// only through functions. Sign-in fills the user fields through setHostLogin, and currentSession
// copies the state for a worker thread. Nothing here locks, so reads and writes belong on the
// owning thread. Secrets are replaced and cleared through wipeSecret.
QString gStParSrv;
QString gStParUsu;
QString gStParPas;
QString gStParEmp;
QString gStParHpv;
QString gStAliasCnx;
QString gStProtocolo;
QString gStServerGUID;
QString gStServerName;
QString gStServerGUIDNet;
QString gStServerNameNet;
QString gStPublicKeyToken;
QString gStVersionCliente;
QString gStFechaCliente;
QStringList gSlParams;
QString gStNombProg;
QString gStCodiUsua;
QString gStPassUsua;
QString gStTipoUsuario;
QString gStCodiEmpr;
QString gStDirIP;
int32_t gInSessionID = 0;

namespace host {

namespace {
int g_appTag = 0;
QString g_token;
QString g_serverCaFile;
BatchRunner g_batchRunner;
SecretWiper g_wiper = sodium_memzero;

}  // namespace

SecretWiper setSecretWiper(SecretWiper wiper)
{
    const SecretWiper before = g_wiper;
    // Null selects sodium_memzero, so g_wiper can be called without a check.
    g_wiper = wiper ? wiper : sodium_memzero;
    return before;
}

void wipeSecret(QString& s)
{
    // Only the last holder zeroes the buffer: others that share it still need the secret (a
    // live connection's password), and a detached copy would leave the original untouched.
    // isDetached() is also false for read-only literal data, which must not be written.
    if (!s.isEmpty() && s.isDetached())
        g_wiper(s.data(), static_cast<size_t>(s.size()) * sizeof(QChar));
    s.clear();
}

void setHostLogin(const HostLogin& login)
{
    gStCodiUsua = login.userCode;
    // Wiped before the assignment, which would otherwise release the old buffer with its
    // characters intact. If login.password shares that buffer, it is not detached and survives.
    wipeSecret(gStPassUsua);
    gStPassUsua = login.password;
    gStTipoUsuario = login.userType;
    gStCodiEmpr = QString::number(login.company);
    gStDirIP = login.clientAddress;
    gInSessionID = login.sessionId;
    setAppTag(login.company);
}

SessionContext currentSession()
{
    SessionContext c;
    c.server = gStParSrv;
    c.alias = gStAliasCnx;
    c.protocol = gStProtocolo;
    c.serverGuid = gStServerGUID;
    c.serverName = gStServerName;
    c.serverGuidNet = gStServerGUIDNet;
    c.serverNameNet = gStServerNameNet;
    c.publicKeyToken = gStPublicKeyToken;
    c.userCode = gStCodiUsua;
    // The copy shares the global's buffer. While it does, wipeSecret on the global only drops a
    // reference, and the characters remain with the context.
    c.password = gStPassUsua;
    c.userType = gStTipoUsuario;
    c.companyCode = gStCodiEmpr;
    c.programCode = gStNombProg;
    c.clientAddress = gStDirIP;
    c.sessionId = gInSessionID;
    c.sessionToken = g_token;
    c.serverCaFile = g_serverCaFile;
    return c;
}

void setProgramCode(const QString& code)
{
    gStNombProg = code;
}

int appTag()
{
    return g_appTag;
}

void setAppTag(int tag)
{
    g_appTag = tag;
    // A tag set before the application object exists is not mirrored later by itself; g_appTag
    // stays the value that appTag reads.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->setProperty("tag", tag);
}

int16_t companyCode()
{
    // Codes up to 32767 pass through the narrowing unchanged.
    return static_cast<int16_t>(g_appTag);
}

void clearSecrets()
{
    wipeSecret(gStPassUsua);
    wipeSecret(gStParPas);
    wipeSecret(g_token);
}

QString sessionToken()
{
    return g_token;
}

void setSessionToken(const QString& token)
{
    // Passing sessionToken() back in works: the argument still shares the buffer, so the wipe
    // leaves its characters alone.
    wipeSecret(g_token);
    g_token = token;
}

QString serverCaFile()
{
    return g_serverCaFile;
}

void setServerCaFile(const QString& path)
{
    g_serverCaFile = path;
}

void setBatchRunner(BatchRunner runner)
{
    g_batchRunner = std::move(runner);
}

BatchRunner batchRunner()
{
    return g_batchRunner;
}

void resetSession()
{
    // Secrets go first and are missing from the list below, because a plain clear() would not zero
    // them. A new secret belongs in clearSecrets. The batch runner and the wiper stay registered.
    clearSecrets();
    for (QString* s : {&gStParSrv, &gStParUsu, &gStParEmp, &gStParHpv, &gStAliasCnx, &gStProtocolo, &gStServerGUID,
                       &gStServerName, &gStServerGUIDNet, &gStServerNameNet, &gStPublicKeyToken, &gStVersionCliente,
                       &gStFechaCliente, &gStNombProg, &gStCodiUsua, &gStTipoUsuario, &gStCodiEmpr, &gStDirIP})
        s->clear();
    gSlParams.clear();
    gInSessionID = 0;
    g_serverCaFile.clear();
    // Goes through the setter so the application's "tag" property returns to 0 too.
    setAppTag(0);
}

}  // namespace host
