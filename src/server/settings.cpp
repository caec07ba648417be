// Settings of the application server.
#include "server/settings.h"

#include "data/dialect.h"
#include "rtl/errors.h"
#include "rtl/ini.h"
#include "rtl/paths.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSysInfo>
#include <QUrl>

namespace server {

namespace {

// Room of NM_EJECU.INS_SERV and GN_SESIO.INS_SERV.
constexpr int kMaxInstanceName = 40;

// "A, B" as a list of addresses (empty items dropped).
QStringList addressList(const QString& text)
{
    // Items that hold only blanks are dropped as well as empty ones: "A, ,B," gives the two items
    // A and B.
    QStringList out;
    for (const QString& item : text.split(u',', Qt::SkipEmptyParts))
        if (!item.trimmed().isEmpty())
            out << item.trimmed();
    return out;
}

}  // namespace

// Each read passes the current value as its default, so a key missing from the file leaves the
// setting as it was. No ranges are applied here; validateSettings() holds the lower bounds of the
// limits.
void readSettingsFile(const QString& path, ServerSettings& s)
{
    const rtl::IniFile ini(path);
    s.configFile = path;
    s.address = ini.readString(QStringLiteral("Server"), QStringLiteral("Address"), s.address);
    // The whole-number settings: [section] key, and the setting it sets.
    static const struct {
        // The member pointer ties a key to its field, so a new int setting needs only one more
        // row. Its type admits int members only, which is why settings of other types are read
        // separately.
        const char* section;
        const char* key;
        int ServerSettings::*setting;
    } integers[] = {
        {"Server", "Port", &ServerSettings::port},
        {"Limits", "MaxRows", &ServerSettings::maxRows},
        {"Limits", "CallSeconds", &ServerSettings::callSeconds},
        {"Limits", "MaxConcurrent", &ServerSettings::maxConcurrent},
        {"Limits", "ReadTimeoutSeconds", &ServerSettings::readTimeoutSeconds},
        {"Limits", "KeepAliveSeconds", &ServerSettings::keepAliveSeconds},
        {"Limits", "StopSeconds", &ServerSettings::stopSeconds},
        {"Limits", "MaxPerAddress", &ServerSettings::maxPerAddress},
        {"Limits", "MaxLogins", &ServerSettings::maxLogins},
        {"Sessions", "FreeFailures", &ServerSettings::loginFreeFailures},
        {"Sessions", "LockSeconds", &ServerSettings::loginLockSeconds},
        {"Sessions", "IdleSeconds", &ServerSettings::sessionIdleSeconds},
        {"Sessions", "AbsoluteSeconds", &ServerSettings::sessionAbsoluteSeconds},
        {"Sessions", "CheckSeconds", &ServerSettings::sessionCheckSeconds},
        {"Runs", "KeepDocumentsDays", &ServerSettings::keepDocumentsDays},
        {"Runs", "RetentionCheckSeconds", &ServerSettings::retentionCheckSeconds},
        {"Server", "LeaseSeconds", &ServerSettings::leaseSeconds},
    };
    // The setting serves as both the default and the target of the read, so an absent key writes
    // back the same value.
    for (const auto& i : integers)
        s.*i.setting = ini.readInteger(QString::fromLatin1(i.section), QString::fromLatin1(i.key), s.*i.setting);
    s.certFile = ini.readString(QStringLiteral("Server"), QStringLiteral("CertFile"), s.certFile);
    s.keyFile = ini.readString(QStringLiteral("Server"), QStringLiteral("KeyFile"), s.keyFile);
    s.insecure = ini.readBool(QStringLiteral("Server"), QStringLiteral("Insecure"), s.insecure);
    s.dbDriver = ini.readString(QStringLiteral("Database"), QStringLiteral("Driver"), s.dbDriver);
    // Only these connection keys are taken from [Database]. One that is absent gets no entry in
    // dbParams, which differs from an entry with an empty text.
    for (const char* k : {"DATABASE", "SERVER", "PORT", "USER_NAME", "PASSWORD", "SORT_THREADS", "PARALLEL_WORKERS"}) {
        const QString key = QString::fromLatin1(k);
        if (ini.valueExists(QStringLiteral("Database"), key))
            s.dbParams[key] = ini.readString(QStringLiteral("Database"), key, QString());
    }
    // Read on its own because the field is not an int; the default is narrowed to int for the
    // call.
    s.maxBodyBytes =
        ini.readInteger(QStringLiteral("Limits"), QStringLiteral("MaxBodyBytes"), static_cast<int>(s.maxBodyBytes));
    s.instanceName = ini.readString(QStringLiteral("Server"), QStringLiteral("Instance"), s.instanceName);
    // A key that is present but empty clears the list, whereas an absent key keeps the former one.
    if (ini.valueExists(QStringLiteral("Server"), QStringLiteral("TrustedProxies")))
        s.trustedProxies = addressList(ini.readString(QStringLiteral("Server"), QStringLiteral("TrustedProxies"), {}));
    s.publicKeyToken = ini.readString(QStringLiteral("Identity"), QStringLiteral("PublicKeyToken"), s.publicKeyToken);
    s.accountingUrl = ini.readString(QStringLiteral("Accounting"), QStringLiteral("Url"), s.accountingUrl);
    s.demoPassword = ini.readString(QStringLiteral("Demo"), QStringLiteral("AdminPassword"), s.demoPassword);
}

// Works on the raw arguments, without the parser, so the path can be known before applyArguments()
// runs. The order is --config, the environment variable, the root folder, the program's folder and
// then, where the build defines it, the installed configuration folder. The first match wins, and
// files are not merged.
QString findSettingsFile(const QStringList& args, const QString& programDir)
{
    // The loop stops one short of the end because the path is the next argument. A trailing
    // --config without a value is passed over here, and applyArguments() reports the missing
    // value.
    for (int i = 0; i + 1 < args.size(); ++i)
        if (args.at(i) == QLatin1String("--config"))
            return args.at(i + 1);
    // Like the path of --config, this one is returned without testing that the file exists; an
    // explicit choice does not fall back silently to another file.
    const QString env = qEnvironmentVariable("ORV_SERVER_CONFIG");
    if (!env.isEmpty())
        return env;
    const QString rooted = rtl::orvaloPath(QStringLiteral("Config/onmixtal-server.ini"));
    if (QFileInfo::exists(rooted))
        return rooted;
    const QString beside = QDir(programDir).filePath(QStringLiteral("onmixtal-server.ini"));
    if (QFileInfo::exists(beside))
        return beside;
#ifdef ORV_REL_SYSCONFDIR
    // An installed server: <sysconf>/orvalo/onmixtal-server.ini, found from the program's folder
    // (/usr/bin -> /etc/orvalo), so that an install tree works from any prefix.
    const QString installed = QDir(programDir).filePath(QStringLiteral(ORV_REL_SYSCONFDIR "/onmixtal-server.ini"));
    // The path is built relative to the program's folder, so cleaning it removes steps such as
    // "..".
    if (QFileInfo::exists(installed))
        return QDir::cleanPath(installed);
#endif
    // An empty answer means that no settings file was found.
    return QString();
}

// Being noreturn, it lets callers go on after a failed check without a return of their own.
[[noreturn]] static void argError(const QString& message)
{
    throw rtl::Exception(message);
}

// Both bounds are included: --port with 0 to 65535 accepts 65535 and refuses 65536. The message
// names the flag, the text given and the range.
static int intValue(const QString& flag, const QString& v, int lo, int hi)
{
    bool ok = false;
    const int n = v.toInt(&ok);
    // toInt() answers 0 for text that is not a number or does not fit an int, so `ok` must be
    // tested too; otherwise such text would pass wherever 0 is allowed.
    if (!ok || n < lo || n > hi)
        argError(QStringLiteral("Valor no válido para %1: %2 (se espera un entero entre %3 y %4)")
                     .arg(flag, v)
                     .arg(lo)
                     .arg(hi));
    return n;
}

namespace {

// One option of the command line: its name, the name of its value ("" = a switch), its help line.
struct OptionSpec {
    const char* name;
    const char* value;
    // A null text keeps the option known to the parser but out of usageText().
    const char* help;
};

// The options in the order --help lists them.
const OptionSpec kOptions[] = {
    {"config", "F", "archivo de configuración (INI)"},
    {"address", "A", "dirección de escucha (127.0.0.1)"},
    {"port", "N", "puerto (0 = uno libre)"},
    {"port-file", "F", "escribe en F el puerto usado"},
    {"instance", "NOMBRE", "nombre de esta instancia en sus ejecuciones y sesiones (equipo:puerto)"},
    {"lease-seconds", "N", "segundos de la concesión de una ejecución en curso (30)"},
    {"trusted-proxies", "A,B", "proxies cuyo X-Forwarded-For da la dirección del cliente"},
    {"cert", "F", "certificado de HTTPS"},
    {"key", "F", "clave privada de HTTPS"},
    {"insecure", "", "permite HTTP sin cifrar en una dirección que no es local"},
    {"db-driver", "D", "SQLite | PG | MSSQL | ORA (SQLite)"},
    {"database", "F", "archivo o nombre de la base de datos"},
    {"db-server", "H", "servidor de la base de datos"},
    {"db-port", "N", "puerto de la base de datos"},
    {"db-user", "U", "usuario de la base de datos (la contraseña: archivo de configuración o ORV_DB_PASSWORD)"},
    {"max-body", "N", "bytes como máximo en el cuerpo de una solicitud"},
    {"max-rows", "N", "filas como máximo en una respuesta de proveedor"},
    {"call-seconds", "N", "segundos como máximo de una llamada"},
    {"max-concurrent", "N", "llamadas atendidas a la vez"},
    {"max-logins", "N", "inicios de sesión comprobados a la vez"},
    {"max-per-address", "N", "conexiones abiertas a la vez desde una dirección"},
    {"read-timeout", "N", "segundos para recibir una solicitud completa"},
    {"keep-alive", "N", "segundos que se mantiene abierta una conexión inactiva"},
    {"stop-seconds", "N", "segundos que tienen las llamadas en curso para terminar al detener el servidor (SIGTERM)"},
    {"session-idle", "N", "segundos de inactividad que vencen una sesión"},
    {"session-lifetime", "N", "segundos que dura una sesión desde que se abre"},
    {"session-check", "N", "segundos que se confía en una sesión comprobada (0 = comprobar en cada llamada)"},
    {"login-lock", "N", "segundos del primer bloqueo tras intentos fallidos"},
    {"keep-documents", "N", "días que se guardan el documento y la respuesta de una ejecución (0 = siempre)"},
    {"retention-check", "N", "segundos entre dos aplicaciones de esa retención mientras el servidor atiende"},
    {"accounting-url", "U", "servicio contable externo"},
    {"add-user", "U",
     "crea o cambia un usuario (con --company; contraseña: --password-file, ORV_NEW_PASSWORD o se pregunta)"},
    {"company", "N", "empresa del usuario de --add-user"},
    {"password-file", "F", "archivo con la contraseña nueva de --add-user"},
    {"demo-user", "", "usuario ADMIN de la base de demostración"},
    {"help", "", "muestra esta ayuda"},
    {"version", "", "muestra la versión"},
    // Refused with a clear message: secrets never travel on the command line.
    {"db-password", "X", nullptr},
    {"password", "X", nullptr},
};

// The name a QCommandLineParser error names between quotes ("Missing value after '--port'.").
QString quotedName(const QString& error)
{
    // For the error "Missing value after '--port'." this answers --port. When there is no quoted
    // pair the whole error text is returned, so the user still sees something of use.
    const qsizetype a = error.indexOf(u'\'');
    const qsizetype b = error.indexOf(u'\'', a + 1);
    return a >= 0 && b > a ? error.mid(a + 1, b - a - 1) : error;
}

}  // namespace

// Parses the command line, then overwrites only those settings whose option was given, so values
// already in `s` act as defaults. To let the command line win, it must run after
// readSettingsFile(). Any error is thrown as an exception, and the parse comes first, so a
// malformed command line changes nothing in `s` or `cmd`.
void applyArguments(const QStringList& args, ServerSettings& s, ServerCommand& cmd)
{
    QCommandLineParser p;
    // Makes -port mean the same as --port; by default Qt would read it as the run of short options
    // p, o, r and t.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionSpec& o : kOptions) {
        QStringList names{QString::fromLatin1(o.name)};
        // Only help gets a one-letter form, -h.
        if (qstrcmp(o.name, "help") == 0)
            names << QStringLiteral("h");
        // An empty value name declares a switch; any other name makes the parser demand a value.
        // Null help texts are replaced because the parser gets a string either way.
        p.addOption(QCommandLineOption(names, QString::fromUtf8(o.help ? o.help : ""), QString::fromLatin1(o.value)));
    }
    // parse() takes the first item for the program's name, and `args` comes without it, so one is
    // put in front. Unlike process(), parse() does not print and exit by itself, which leaves the
    // errors to the code below.
    if (!p.parse(QStringList{QStringLiteral("onmixtal-server")} + args)) {
        // Unknown options are looked at first; the remaining case is reported as a missing value.
        if (!p.unknownOptionNames().isEmpty()) {
            const QString n = p.unknownOptionNames().first();
            // The parser gives names without dashes, so they are put back: x becomes -x and foo
            // becomes --foo.
            argError(QStringLiteral("Opción desconocida: %1%2")
                         .arg(n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), n));
        }
        argError(QStringLiteral("Falta el valor de %1").arg(quotedName(p.errorText())));
    }
    // The server takes options only, so a stray word, such as the second half of an unquoted
    // value, is refused rather than ignored.
    if (!p.positionalArguments().isEmpty())
        argError(QStringLiteral("Argumento inesperado: %1").arg(p.positionalArguments().first()));
    // These two are declared in kOptions so that they reach this explanation instead of being
    // reported as unknown options.
    for (const char* secret : {"db-password", "password"})
        if (p.isSet(QString::fromLatin1(secret)))
            argError(QStringLiteral("--%1 no se acepta en la línea de órdenes: use el archivo de configuración, un "
                                    "archivo o la variable de entorno")
                         .arg(QString::fromLatin1(secret)));
    // The three helpers leave their target alone when the option is absent; an option given with
    // an empty value does overwrite the setting.
    auto text = [&](const char* name, QString& out) {
        if (p.isSet(QString::fromLatin1(name)))
            out = p.value(QString::fromLatin1(name));
    };
    auto number = [&](const char* name, int& out, int lo, int hi) {
        if (p.isSet(QString::fromLatin1(name)))
            out = intValue(QStringLiteral("--%1").arg(QString::fromLatin1(name)), p.value(QString::fromLatin1(name)),
                           lo, hi);
    };
    // Writes a connection parameter, under the same upper-case key that readSettingsFile() uses,
    // so the option replaces the file's value.
    auto param = [&](const char* name, const char* key) {
        if (p.isSet(QString::fromLatin1(name)))
            s.dbParams[QString::fromLatin1(key)] = p.value(QString::fromLatin1(name));
    };
    text("address", s.address);
    number("port", s.port, 0, 65535);
    text("port-file", s.portFile);
    text("instance", s.instanceName);
    number("lease-seconds", s.leaseSeconds, 1, 3600);
    // The option replaces the whole list from the file and does not add to it.
    if (p.isSet(QStringLiteral("trusted-proxies")))
        s.trustedProxies = addressList(p.value(QStringLiteral("trusted-proxies")));
    text("cert", s.certFile);
    text("key", s.keyFile);
    // The switch can only turn the permission on; leaving it out keeps what the file says.
    if (p.isSet(QStringLiteral("insecure")))
        s.insecure = true;
    text("db-driver", s.dbDriver);
    param("database", "DATABASE");
    param("db-server", "SERVER");
    // The port is checked as a number but stored as text, like the other connection parameters.
    // Unlike the listening port, 0 is refused here.
    if (p.isSet(QStringLiteral("db-port")))
        s.dbParams[QStringLiteral("PORT")] =
            QString::number(intValue(QStringLiteral("--db-port"), p.value(QStringLiteral("db-port")), 1, 65535));
    param("db-user", "USER_NAME");
    // The upper bound, 1 << 30, is 1073741824 bytes and still fits the int that intValue()
    // returns.
    if (p.isSet(QStringLiteral("max-body")))
        s.maxBodyBytes = intValue(QStringLiteral("--max-body"), p.value(QStringLiteral("max-body")), 1024, 1 << 30);
    number("max-rows", s.maxRows, 1, 100000000);
    number("call-seconds", s.callSeconds, 1, 7 * 86400);
    number("max-concurrent", s.maxConcurrent, 1, 4096);
    number("max-logins", s.maxLogins, 1, 256);
    number("max-per-address", s.maxPerAddress, 1, 1000000);
    number("read-timeout", s.readTimeoutSeconds, 1, 3600);
    number("keep-alive", s.keepAliveSeconds, 1, 3600);
    // Zero is allowed here, as it is for session-check, keep-documents and port; the other numeric
    // limits start at 1 or higher.
    number("stop-seconds", s.stopSeconds, 0, 86400);
    number("session-idle", s.sessionIdleSeconds, 1, 30 * 86400);
    number("session-lifetime", s.sessionAbsoluteSeconds, 1, 365 * 86400);
    number("session-check", s.sessionCheckSeconds, 0, 3600);
    number("login-lock", s.loginLockSeconds, 1, 86400);
    number("keep-documents", s.keepDocumentsDays, 0, 36500);
    number("retention-check", s.retentionCheckSeconds, 1, 7 * 86400);
    text("accounting-url", s.accountingUrl);
    // The later tests overwrite cmd.kind, so their order is a ranking: help beats version, version
    // beats demo-user, and demo-user beats add-user. With --add-user X --help the kind ends as
    // Help, though cmd.user still holds X.
    if (p.isSet(QStringLiteral("add-user"))) {
        cmd.kind = ServerCommand::AddUser;
        cmd.user = p.value(QStringLiteral("add-user"));
    }
    // 32767 is the largest value of the 16-bit integer that SessionStore::open() casts the company
    // to before storing it.
    number("company", cmd.company, 0, 32767);
    text("password-file", cmd.passwordFile);
    if (p.isSet(QStringLiteral("demo-user")))
        cmd.kind = ServerCommand::DemoUser;
    if (p.isSet(QStringLiteral("version")))
        cmd.kind = ServerCommand::Version;
    if (p.isSet(QStringLiteral("help")))
        cmd.kind = ServerCommand::Help;
    // Applied after the file, so a non-empty variable replaces the password from [Database]; an
    // empty one counts as not set.
    const QString dbPassword = qEnvironmentVariable("ORV_DB_PASSWORD");
    if (!dbPassword.isEmpty())
        s.dbParams[QStringLiteral("PASSWORD")] = dbPassword;
    // A file database without a path gets the one under the root folder.
    if (data::Dialect::of(s.dbDriver).isFile() && s.dbParams.value(QStringLiteral("DATABASE")).isEmpty())
        s.dbParams[QStringLiteral("DATABASE")] = rtl::orvaloPath(QStringLiteral("Data/orvalo.db"));
}

// Only the name localhost is recognised as a name. Any other text must be an address literal,
// since QHostAddress does not resolve host names: those come out null and count as not local, as
// does an empty text.
static bool isLoopback(const QString& address)
{
    if (address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress a(address);
    return !a.isNull() && a.isLoopback();
}

// Checks the combined result of file and command line, and throws at the first rule that fails. It
// changes nothing, so it must run after readSettingsFile() and applyArguments(), once the settings
// are final.
void validateSettings(const ServerSettings& s)
{
    // The two emptiness tests differ exactly when one of the pair is given without the other.
    if (s.certFile.isEmpty() != s.keyFile.isEmpty())
        throw rtl::Exception(QStringLiteral("HTTPS necesita el certificado y la clave (--cert y --key)"));
    // Plain HTTP passes on a loopback address, or elsewhere only when insecure is set.
    if (!s.tls() && !isLoopback(s.address) && !s.insecure)
        throw rtl::Exception(QStringLiteral("La dirección %1 no es local: se necesita un certificado y una clave "
                                            "(--cert, --key) o la opción explícita --insecure")
                                 .arg(s.address));
    // An empty URL skips these checks.
    if (!s.accountingUrl.isEmpty()) {
        const QUrl url(s.accountingUrl);
        // QUrl accepts many texts as valid, including relative ones, so the host and the scheme
        // are tested as well.
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
            throw rtl::Exception(QStringLiteral("Dirección del servicio contable inválida: %1").arg(s.accountingUrl));
        // The same insecure setting that covers the listening address also covers this outgoing
        // connection.
        if (url.scheme() == QLatin1String("http") && !isLoopback(url.host()) && !s.insecure)
            throw rtl::Exception(
                QStringLiteral("El servicio contable %1 no es local: use https:// o la opción explícita --insecure")
                    .arg(s.accountingUrl));
    }
    // Testing readability at start reports a wrong path by name before the files are needed.
    for (const QString& f : {s.certFile, s.keyFile})
        if (!f.isEmpty() && !QFileInfo(f).isReadable())
            throw rtl::Exception(QStringLiteral("No es posible leer el archivo %1").arg(f));
    // These bounds repeat part of the ranges in applyArguments() because values from the settings
    // file do not pass through intValue(). Zero stays allowed for the session check, the stop time
    // and the document retention.
    if (s.maxBodyBytes < 1024 || s.maxRows < 1 || s.callSeconds < 1 || s.maxConcurrent < 1 || s.readTimeoutSeconds < 1
        || s.sessionIdleSeconds < 1 || s.sessionAbsoluteSeconds < 1 || s.sessionCheckSeconds < 0
        || s.keepAliveSeconds < 1 || s.stopSeconds < 0 || s.maxPerAddress < 1 || s.maxLogins < 1
        || s.loginFreeFailures < 1 || s.loginLockSeconds < 1 || s.leaseSeconds < 1 || s.keepDocumentsDays < 0
        || s.retentionCheckSeconds < 1)
        throw rtl::Exception(QStringLiteral("Los límites de la configuración deben ser positivos"));
    // The connection's tuning values are refused here, at start, rather than at the first call.
    try {
        // Called only for the exception it may throw; the statements themselves are discarded. The
        // error is rethrown with the section's name so the reader knows where to look.
        data::Dialect::of(s.dbDriver).tuningStatements(s.dbParams);
    } catch (const rtl::EDatabaseError& e) {
        throw rtl::Exception(QStringLiteral("[Database] %1").arg(e.message()));
    }
    // Proxies must be address literals, because clientAddress() compares addresses and would never
    // match a host name.
    for (const QString& proxy : s.trustedProxies)
        if (QHostAddress(proxy).isNull())
            throw rtl::Exception(QStringLiteral("Dirección no válida en TrustedProxies: %1").arg(proxy));
    // The name is refused rather than cut, because two long names could become equal once
    // shortened, and endOfRestartedInstance() ends sessions by that name.
    if (s.instanceName.size() > kMaxInstanceName)
        throw rtl::Exception(QStringLiteral("El nombre de instancia %1 tiene más de %2 caracteres")
                                 .arg(s.instanceName)
                                 .arg(kMaxInstanceName));
    // Code units below 0x21 are the control characters and the space. The message shows the name
    // through simplified(), so a line break or tab in it does not disturb the text.
    for (const QChar c : s.instanceName)
        if (c.unicode() < 0x21 || c.unicode() == 0x7f || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph)
            throw rtl::Exception(
                QStringLiteral("El nombre de instancia no puede tener espacios ni caracteres de control: %1")
                    .arg(s.instanceName.simplified()));
}

// Answers the peer's own address unless the peer is a listed proxy. The header can be written by
// anyone who connects, so it counts only when it comes through one of those.
QString clientAddress(const ServerSettings& s, const QString& peer, const QString& forwardedFor)
{
    if (forwardedFor.isEmpty() || s.trustedProxies.isEmpty())
        return peer;
    const QHostAddress from(peer);
    bool trusted = false;
    // The tolerant comparison makes an IPv4 address equal to its IPv6-mapped form, which is how a
    // peer can appear on a socket that serves both protocols.
    for (const QString& proxy : s.trustedProxies)
        trusted = trusted || QHostAddress(proxy).isEqual(from, QHostAddress::TolerantConversion);
    if (!trusted)
        return peer;
    // The proxy appends the address it saw; earlier entries came from the client and prove nothing.
    const QString last = forwardedFor.section(u',', -1).trimmed();
    // For a header "A, B" only B is considered. With two proxies in a row, B is therefore the
    // address that the nearer one saw, which may be the other proxy.
    const QHostAddress client(last);
    // An entry that is no address, such as a word or an empty text, falls back to the peer.
    // toString() gives a readable entry in Qt's own spelling, not as the header wrote it.
    return client.isNull() ? peer : client.toString();
}

// A configured name is used as it is; otherwise the name is built from the host and the port, so
// that two servers on one machine differ.
QString instanceName(const ServerSettings& s, int port)
{
    if (!s.instanceName.isEmpty())
        return s.instanceName;
    const QString suffix = QStringLiteral(":%1").arg(port);
    // Blanks are removed because validateSettings() forbids them in a configured name and the
    // built one does not pass through that check.
    QString host = QSysInfo::machineHostName().simplified().remove(u' ');
    if (host.isEmpty())
        host = QStringLiteral("localhost");
    // The host is cut and the port kept whole, since the port tells instances on one host apart.
    // For port 8080 the suffix takes 5 characters, leaving 35 for the host and 40 in total.
    return host.left(kMaxInstanceName - suffix.size()) + suffix;
}

// Built from the same table the parser uses, so an option added there with a help text shows up
// here without further work.
QString usageText()
{
    QString out = QStringLiteral("Uso: onmixtal-server [opciones]\n\nServidor de aplicaciones de la interfaz contable "
                                 "(HTTP/JSON-RPC).\n\nOpciones:\n");
    for (const OptionSpec& o : kOptions) {
        // Leaves out the options that exist only to be refused.
        if (!o.help)
            continue;
        QString head = QStringLiteral("  --%1").arg(QString::fromLatin1(o.name));
        if (*o.value)
            head += QStringLiteral(" %1").arg(QString::fromLatin1(o.value));
        // Pads the option and its value to 26 columns so the help texts line up; a longer head is
        // not cut and just pushes its text to the right. The help goes through fromUtf8() because
        // it holds accented letters.
        out += head.leftJustified(26) + QStringLiteral(" ") + QString::fromUtf8(o.help) + u'\n';
    }
    return out;
}

}  // namespace server
