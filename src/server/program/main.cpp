// onmixtal-server: the application server (HTTP/JSON-RPC), and its user administration commands.
#include "data/database.h"
#include "rtl/errors.h"
#include "rtl/logwriter.h"
#include "rtl/messages.h"
#include "rtl/paths.h"
#include "server/appserver.h"
#include "server/engine/install.h"
#include "server/engine/leases.h"
#include "server/httpserver.h"
#include "server/memory.h"
#include "server/retention.h"
#include "server/settings.h"
#include "server/upgrade.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QSaveFile>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The run database holds the password hashes and the runs' documents: a file left open to others
// (by an earlier version, a copy or another umask) is made this user's alone before it is used.
void tightenRunDatabase(const server::ServerSettings& s)
{
    data::SDatabase probe;
    probe.setDriverName(s.dbDriver);
    const QString file = s.dbParams.value(QStringLiteral("DATABASE"));
    if (!probe.dialect().isFile() || file.isEmpty() || file == QLatin1String(":memory:"))
        return;
    for (const QString& f : rtl::tightenDatabaseFiles(file))
        std::fprintf(stderr,
                     "onmixtal-server: aviso: no es posible dejar %s solo para su usuario (es de otro usuario); "
                     "cambie sus permisos a 0600\n",
                     f.toUtf8().constData());
}

// Reads a password without echo from the terminal.
QString promptPassword(const char* prompt)
{
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    termios old{};
    const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    char buf[1024];
    const char* got = std::fgets(buf, sizeof buf, stdin);
    if (tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
    QString pw = got ? QString::fromUtf8(buf) : QString();
    while (pw.endsWith(u'\n') || pw.endsWith(u'\r'))
        pw.chop(1);
    std::fill(std::begin(buf), std::end(buf), '\0');
    return pw;
}

QString newPassword(const server::ServerCommand& cmd)
{
    if (!cmd.passwordFile.isEmpty()) {
        QFile f(cmd.passwordFile);
        if (!f.open(QIODevice::ReadOnly))
            throw rtl::Exception(
                QStringLiteral("No es posible leer el archivo de contraseña %1").arg(cmd.passwordFile));
        QString pw = QString::fromUtf8(f.readAll());
        while (pw.endsWith(u'\n') || pw.endsWith(u'\r'))
            pw.chop(1);
        return pw;
    }
    const QString env = qEnvironmentVariable("ORV_NEW_PASSWORD");
    if (!env.isEmpty())
        return env;
    const QString a = promptPassword("Contraseña nueva: ");
    const QString b = promptPassword("Repita la contraseña: ");
    if (a != b)
        throw rtl::Exception(QStringLiteral("Las contraseñas no coinciden"));
    return a;
}

// Ends what a stopped process of this instance's name left behind, then serves until SIGINT or
// SIGTERM, renewing the leases of this process's runs and marking the runs of dead instances.
int serve(server::AppServer& app, const server::ServerSettings& settings)
{
    server::HttpServer http(app, true);
    const int port = http.bind();
    const QString instance = server::instanceName(settings, port);
    // A database made before the period claims and the columns of instances and leases gets them now.
    const QStringList added = server::addMissingColumns(app.database());
    if (!added.isEmpty())
        std::fprintf(stderr, "onmixtal-server: añadido a la base de datos: %s\n",
                     added.join(QStringLiteral(", ")).toUtf8().constData());
    engine::Leases::process().configure(instance, settings.leaseSeconds);
    app.sessions().setInstance(instance);
    // Runs of this name were led by the process that stopped (none of this one has begun), and
    // runs of other instances whose lease passed are dead too.
    const int interrupted = engine::markInterruptedRuns(app.database(), instance);
    if (interrupted > 0)
        std::fprintf(stderr, "onmixtal-server: %d ejecución(es) marcada(s) como interrumpida(s)\n", interrupted);
    // The clients of sessions this name served last were served by the stopped process.
    const int ended = app.sessions().endOfRestartedInstance();
    if (ended > 0)
        std::fprintf(stderr, "onmixtal-server: %d sesión(es) de la instancia detenida %s terminada(s)\n", ended,
                     instance.toUtf8().constData());
    // Sessions that expired while no instance was serving are ended now.
    app.sessions().endExpired();
    engine::LeaseKeeper leases(app);
    if (!app.settings().portFile.isEmpty()) {
        QSaveFile f(app.settings().portFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(port) + "\n") < 0 || !f.commit())
            throw rtl::Exception(
                QStringLiteral("No es posible escribir el archivo de puerto %1").arg(app.settings().portFile));
    }
    std::printf("onmixtal-server escucha en %s://%s:%d (instancia %s)\n", app.settings().tls() ? "https" : "http",
                app.settings().address.toUtf8().constData(), port, instance.toUtf8().constData());
    std::fflush(stdout);
    // SIGINT and SIGTERM end run() (the HTTP service handles them on its event loop): the calls in
    // progress end and answer first, within [Limits] StopSeconds.
    std::signal(SIGPIPE, SIG_IGN);
    const int cut = http.run();
    if (cut > 0) {
        // Their runs keep their rows "enviando" and are marked interrupted by the lease check or
        // when this instance starts again; their clients are told the server was lost.
        std::fprintf(stderr, "onmixtal-server: detenido con %d llamada(s) interrumpida(s) tras %d s\n", cut,
                     settings.stopSeconds);
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::fprintf(stderr, "onmixtal-server: detenido\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The database (password hashes), the response files and every folder the server makes are
    // its own: nobody else on the machine reads them.
    ::umask(077);
    server::tuneAllocator();
    QCoreApplication qapp(argc, argv);
    // The operator reads Spanish: so are the texts Qt writes itself (its SQL drivers' errors, the
    // JSON reader's).
    if (!rtl::installQtTranslation(QLocale(QLocale::Spanish, QLocale::Colombia)))
        std::fprintf(stderr, "onmixtal-server: aviso: no se encontraron las traducciones de Qt al español (paquete "
                             "qt6-translations-l10n); sus mensajes se escriben en inglés\n");
    // Log lines: time, category, message (QT_MESSAGE_PATTERN overrides it).
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{category}: %{message}"));
    // Written by a thread of their own: a line per request must not cost the request a write.
    rtl::LogWriter::install();
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    try {
        server::ServerSettings settings;
        const QString config = server::findSettingsFile(args, QCoreApplication::applicationDirPath());
        if (!config.isEmpty()) {
            if (!QFile::exists(config))
                throw rtl::Exception(QStringLiteral("No existe el archivo de configuración %1").arg(config));
            server::readSettingsFile(config, settings);
        }
        server::ServerCommand cmd;
        server::applyArguments(args, settings, cmd);
        tightenRunDatabase(settings);
        if (cmd.kind == server::ServerCommand::Help) {
            std::printf("%s", server::usageText().toUtf8().constData());
            return 0;
        }
        if (cmd.kind == server::ServerCommand::Version) {
            std::printf("onmixtal-server %s\n", ORV_VERSION);
            return 0;
        }
        server::AppServer app(settings);
        if (cmd.kind == server::ServerCommand::AddUser) {
            if (cmd.company <= 0)
                throw rtl::Exception(QStringLiteral("--add-user necesita --company N"));
            const QString pw = newPassword(cmd);
            if (pw.isEmpty())
                throw rtl::Exception(QStringLiteral("La contraseña no puede estar vacía"));
            app.addUser(cmd.user, pw, cmd.company);
            std::printf("Usuario %s listo para la empresa %d\n", server::normalizedCode(cmd.user).toUtf8().constData(),
                        cmd.company);
            return 0;
        }
        if (cmd.kind == server::ServerCommand::DemoUser) {
            if (settings.demoPassword.isEmpty())
                throw rtl::Exception(QStringLiteral(
                    "--demo-user necesita la contraseña de demostración ([Demo] AdminPassword en la configuración)"));
            const QList<int> companies = app.companies();
            if (companies.isEmpty())
                throw rtl::Exception(
                    QStringLiteral("La base de datos no tiene empresas: cree los datos de demostración primero"));
            for (int c : companies)
                app.addUser(QStringLiteral("ADMIN"), settings.demoPassword, c);
            std::printf("Usuario ADMIN listo para %lld empresas\n", static_cast<long long>(companies.size()));
            return 0;
        }
        server::validateSettings(settings);
        // The run engine answers procesar/ProcFactura once an accounting service is configured.
        if (!settings.accountingUrl.isEmpty())
            engine::install(app, engine::readSettings(settings.configFile, settings.accountingUrl));
        // Documents and answers of runs older than the retention go now and then once every
        // RetentionCheckSeconds while the server serves; the run rows stay.
        server::RunDocumentRetention retention(app, settings.keepDocumentsDays,
                                               std::chrono::seconds(settings.retentionCheckSeconds));
        const int days = settings.keepDocumentsDays;
        retention.onCleared = [days](int n) {
            std::fprintf(stderr, "onmixtal-server: documentos de %d ejecución(es) de más de %d días eliminados\n", n,
                         days);
        };
        retention.onError = [](const QString& message) {
            std::fprintf(stderr,
                         "onmixtal-server: falló la eliminación de los documentos de ejecuciones antiguas: %s\n",
                         message.toUtf8().constData());
        };
        try {
            if (const int n = retention.applyNow(); n > 0)
                retention.onCleared(n);
        } catch (const std::exception& e) {
            retention.onError(QString::fromUtf8(e.what()));
        }
        retention.start();
        return serve(app, settings);
    } catch (const rtl::Exception& e) {
        std::fprintf(stderr, "onmixtal-server: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "onmixtal-server: %s\n", e.what());
        return 2;
    }
}
