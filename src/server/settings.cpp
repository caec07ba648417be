// Settings of the application server.
#include "server/settings.h"

#include "rtl/errors.h"
#include "rtl/ini.h"
#include "rtl/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

namespace server {

void readSettingsFile(const QString& path, ServerSettings& s)
{
    const rtl::IniFile ini(path);
    s.configFile = path;
    s.address = ini.readString(QStringLiteral("Server"), QStringLiteral("Address"), s.address);
    s.port = ini.readInteger(QStringLiteral("Server"), QStringLiteral("Port"), s.port);
    s.certFile = ini.readString(QStringLiteral("Server"), QStringLiteral("CertFile"), s.certFile);
    s.keyFile = ini.readString(QStringLiteral("Server"), QStringLiteral("KeyFile"), s.keyFile);
    s.insecure = ini.readBool(QStringLiteral("Server"), QStringLiteral("Insecure"), s.insecure);
    s.dbDriver = ini.readString(QStringLiteral("Database"), QStringLiteral("Driver"), s.dbDriver);
    for (const char* k : {"DATABASE", "SERVER", "PORT", "USER_NAME", "PASSWORD"}) {
        const QString key = QString::fromLatin1(k);
        if (ini.valueExists(QStringLiteral("Database"), key))
            s.dbParams[key] = ini.readString(QStringLiteral("Database"), key, QString());
    }
    s.maxBodyBytes = ini.readInteger(QStringLiteral("Limits"), QStringLiteral("MaxBodyBytes"), static_cast<int>(s.maxBodyBytes));
    s.maxRows = ini.readInteger(QStringLiteral("Limits"), QStringLiteral("MaxRows"), s.maxRows);
    s.callSeconds = ini.readInteger(QStringLiteral("Limits"), QStringLiteral("CallSeconds"), s.callSeconds);
    s.maxConcurrent = ini.readInteger(QStringLiteral("Limits"), QStringLiteral("MaxConcurrent"), s.maxConcurrent);
    s.readTimeoutSeconds = ini.readInteger(QStringLiteral("Limits"), QStringLiteral("ReadTimeoutSeconds"), s.readTimeoutSeconds);
    s.sessionIdleSeconds = ini.readInteger(QStringLiteral("Sessions"), QStringLiteral("IdleSeconds"), s.sessionIdleSeconds);
    s.publicKeyToken = ini.readString(QStringLiteral("Identity"), QStringLiteral("PublicKeyToken"), s.publicKeyToken);
    s.accountingUrl = ini.readString(QStringLiteral("Accounting"), QStringLiteral("Url"), s.accountingUrl);
    s.demoPassword = ini.readString(QStringLiteral("Demo"), QStringLiteral("AdminPassword"), s.demoPassword);
}

QString findSettingsFile(const QStringList& args, const QString& programDir)
{
    for (int i = 0; i + 1 < args.size(); ++i)
        if (args.at(i) == QLatin1String("--config"))
            return args.at(i + 1);
    const QString env = qEnvironmentVariable("ORV_SERVER_CONFIG");
    if (!env.isEmpty())
        return env;
    const QString rooted = rtl::orvaloPath(QStringLiteral("Config/onmixtal-server.ini"));
    if (QFileInfo::exists(rooted))
        return rooted;
    const QString beside = QDir(programDir).filePath(QStringLiteral("onmixtal-server.ini"));
    if (QFileInfo::exists(beside))
        return beside;
    return QString();
}

[[noreturn]] static void argError(const QString& message)
{
    throw rtl::Exception(message);
}

static int intValue(const QString& flag, const QString& v, int lo, int hi)
{
    bool ok = false;
    const int n = v.toInt(&ok);
    if (!ok || n < lo || n > hi)
        argError(QStringLiteral("Valor no válido para %1: %2 (se espera un entero entre %3 y %4)").arg(flag, v).arg(lo).arg(hi));
    return n;
}

void applyArguments(const QStringList& args, ServerSettings& s, ServerCommand& cmd)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args.at(i);
        auto value = [&]() -> QString {
            if (i + 1 >= args.size())
                argError(QStringLiteral("Falta el valor de %1").arg(a));
            return args.at(++i);
        };
        if (a == QLatin1String("--config")) value();
        else if (a == QLatin1String("--address")) s.address = value();
        else if (a == QLatin1String("--port")) s.port = intValue(a, value(), 0, 65535);
        else if (a == QLatin1String("--port-file")) s.portFile = value();
        else if (a == QLatin1String("--cert")) s.certFile = value();
        else if (a == QLatin1String("--key")) s.keyFile = value();
        else if (a == QLatin1String("--insecure")) s.insecure = true;
        else if (a == QLatin1String("--db-driver")) s.dbDriver = value();
        else if (a == QLatin1String("--database")) s.dbParams[QStringLiteral("DATABASE")] = value();
        else if (a == QLatin1String("--db-server")) s.dbParams[QStringLiteral("SERVER")] = value();
        else if (a == QLatin1String("--db-port")) s.dbParams[QStringLiteral("PORT")] = QString::number(intValue(a, value(), 1, 65535));
        else if (a == QLatin1String("--db-user")) s.dbParams[QStringLiteral("USER_NAME")] = value();
        else if (a == QLatin1String("--max-body")) s.maxBodyBytes = intValue(a, value(), 1024, 1 << 30);
        else if (a == QLatin1String("--max-rows")) s.maxRows = intValue(a, value(), 1, 100000000);
        else if (a == QLatin1String("--call-seconds")) s.callSeconds = intValue(a, value(), 1, 7 * 86400);
        else if (a == QLatin1String("--max-concurrent")) s.maxConcurrent = intValue(a, value(), 1, 4096);
        else if (a == QLatin1String("--read-timeout")) s.readTimeoutSeconds = intValue(a, value(), 1, 3600);
        else if (a == QLatin1String("--session-idle")) s.sessionIdleSeconds = intValue(a, value(), 1, 30 * 86400);
        else if (a == QLatin1String("--accounting-url")) s.accountingUrl = value();
        else if (a == QLatin1String("--add-user")) { cmd.kind = ServerCommand::AddUser; cmd.user = value(); }
        else if (a == QLatin1String("--company")) cmd.company = intValue(a, value(), 0, 32767);
        else if (a == QLatin1String("--password-file")) cmd.passwordFile = value();
        else if (a == QLatin1String("--demo-user")) cmd.kind = ServerCommand::DemoUser;
        else if (a == QLatin1String("--help") || a == QLatin1String("-h")) cmd.kind = ServerCommand::Help;
        else if (a == QLatin1String("--db-password") || a == QLatin1String("--password"))
            argError(QStringLiteral("%1 no se acepta en la línea de órdenes: use el archivo de configuración, un archivo o la variable de entorno").arg(a));
        else argError(QStringLiteral("Opción desconocida: %1").arg(a));
    }
    const QString dbPassword = qEnvironmentVariable("ORV_DB_PASSWORD");
    if (!dbPassword.isEmpty())
        s.dbParams[QStringLiteral("PASSWORD")] = dbPassword;
    if (s.dbDriver.compare(QLatin1String("SQLite"), Qt::CaseInsensitive) == 0 &&
        s.dbParams.value(QStringLiteral("DATABASE")).isEmpty())
        s.dbParams[QStringLiteral("DATABASE")] = rtl::orvaloPath(QStringLiteral("Data/orvalo.db"));
}

static bool isLoopback(const QString& address)
{
    if (address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress a(address);
    return !a.isNull() && a.isLoopback();
}

void validateSettings(const ServerSettings& s)
{
    if (s.certFile.isEmpty() != s.keyFile.isEmpty())
        throw rtl::Exception(QStringLiteral("HTTPS necesita el certificado y la clave (--cert y --key)"));
    if (!s.tls() && !isLoopback(s.address) && !s.insecure)
        throw rtl::Exception(QStringLiteral("La dirección %1 no es local: se necesita un certificado y una clave (--cert, --key) o la opción explícita --insecure").arg(s.address));
    for (const QString& f : {s.certFile, s.keyFile})
        if (!f.isEmpty() && !QFileInfo(f).isReadable())
            throw rtl::Exception(QStringLiteral("No es posible leer el archivo %1").arg(f));
    if (s.maxBodyBytes < 1024 || s.maxRows < 1 || s.callSeconds < 1 || s.maxConcurrent < 1 ||
        s.readTimeoutSeconds < 1 || s.sessionIdleSeconds < 1)
        throw rtl::Exception(QStringLiteral("Los límites de la configuración deben ser positivos"));
}

QString usageText()
{
    return QStringLiteral(
        "onmixtal-server [opciones]\n"
        "  --config F            archivo de configuración (INI)\n"
        "  --address A           dirección de escucha (127.0.0.1)\n"
        "  --port N              puerto (0 = uno libre); --port-file F escribe el puerto usado\n"
        "  --cert F --key F      HTTPS con este certificado y esta clave\n"
        "  --insecure            permite HTTP sin cifrar en una dirección que no es local\n"
        "  --db-driver D         SQLite | PG | MSSQL | ORA (SQLite)\n"
        "  --database F          archivo o nombre de la base de datos\n"
        "  --db-server H --db-port N --db-user U   (la contraseña: archivo de configuración o ORV_DB_PASSWORD)\n"
        "  --max-body N --max-rows N --call-seconds N --max-concurrent N --read-timeout N\n"
        "  --session-idle N      segundos de inactividad que vence una sesión\n"
        "  --accounting-url U    servicio contable externo\n"
        "  --add-user U --company N [--password-file F]   crea o cambia un usuario\n"
        "                        (contraseña: archivo, ORV_NEW_PASSWORD o se pregunta)\n"
        "  --demo-user           usuario ADMIN de la base de demostración\n");
}

}  // namespace server
