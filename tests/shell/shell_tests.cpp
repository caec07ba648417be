// host-shell --batch as the host would run it: start and unload of the plug-in, sign-in errors,
// and the password sources (never the command line).

#include "shell/shell.h"
#include "shell/signin.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include "widgetapp.h"

namespace {

// exitCode stays -1 when the shell did not end by itself, and no expected status in these tests is
// negative, so a crash or a timeout cannot pass for one.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// ORV_HOST_SHELL wins as soon as it is set, even to an empty value; otherwise the path is built
// from ORV_BUILD_DIR.
QString shellPath()
{
    if (qEnvironmentVariableIsSet("ORV_HOST_SHELL"))
        return qEnvironmentVariable("ORV_HOST_SHELL");
    return qEnvironmentVariable("ORV_BUILD_DIR") + "/src/shell/host-shell";
}

// Runs the shell to its end and collects both outputs. The environment is built in layers: the
// test process's own, minus the variables that would change the outcome, plus the settings
// directory, and last the caller's values.
Result runShell(const QStringList& args, const QProcessEnvironment& extra = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("ORV_PASSWORD");
    env.remove("DISPLAY");  // batch mode must not need a display
    // The host's settings of the test, never the user's own.
    static QTemporaryDir config;
    // The directory is static, so runs that bring no XDG_CONFIG_HOME of their own share it until
    // the test process ends.
    env.insert("XDG_CONFIG_HOME", config.path());
    // Laid over last, so a caller can put back what was removed above: the refused sign-in test
    // passes ORV_PASSWORD this way.
    for (const QString& k : extra.keys())
        env.insert(k, extra.value(k));
    p.setProcessEnvironment(env);
    // Reading standard input meets its end at once, so a shell asking for a password there does
    // not wait for someone to type.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(shellPath(), args);
    Result r;
    // Also false when the executable could not be started. After two minutes the process is killed
    // and waited for, and the untouched Result with -1 and empty texts goes back.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // After a crash exitCode() has no meaning, so it is replaced by -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST(ShellBatch, StartsAndUnloadsThePluginWithoutADisplay)
{
    const Result r = runShell({"--batch", "--no-sign-in", "--user", "ANA"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The whole output is compared, so an extra line or a changed order fails too.
    EXPECT_EQ(r.out, "Complemento iniciado: Interfaz Varensa (FrmNmIxtal)\nComplemento descargado\n");
}

TEST(ShellWindow, EmbedsTheFormInItsWorkspaceAndUnloadsOnClose)
{
    QProcessEnvironment offscreen;
    // This Qt platform draws into memory, so a real window can be built and laid out although
    // runShell removed DISPLAY.
    offscreen.insert("QT_QPA_PLATFORM", "offscreen");
    const Result r = runShell({"--no-sign-in", "--user", "ANA", "--quit-after", "300"}, offscreen);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    // ASSERT and not EXPECT, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 2) << r.out.toStdString();
    // The form follows the workspace's size through CambiarTamanoW.
    const QRegularExpression sizes("^Forma (\\d+)x(\\d+) en el área de trabajo (\\d+)x(\\d+)$");
    // For "Forma 800x600 en el área de trabajo 800x600" the captures are 800, 600, 800 and 600:
    // width is compared with width (1 and 3), height with height (2 and 4).
    const QRegularExpressionMatch m = sizes.match(lines[0]);
    ASSERT_TRUE(m.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(m.captured(1), m.captured(3));
    EXPECT_EQ(m.captured(2), m.captured(4));
    EXPECT_EQ(lines[1], "Complemento descargado");
}

TEST(ShellBatch, SignInProblemsEndWithAClearMessage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pwFile = dir.filePath("pw");
    QFile f(pwFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("clave\n");
    // Closing writes the buffered text out before another process reads the file.
    f.close();

    // The exit status tells the stages apart: 1 for a wrong command line, 2 for no usable
    // password, 3 for a failed sign-in, 4 for a plug-in that did not load. errStart is only the
    // beginning of a line, as the rest may depend on the system, such as the reason a connection
    // failed.
    struct Case {
        const char* name;
        QStringList args;
        int exitCode;
        QString errStart;
    };
    // The case of the server that is not listening needs the readable password file, or it would
    // already end with 2. It relies on port 1 of the local machine being closed.
    for (const Case& c : {Case{"password on the command line is refused",
                               {"--batch", "--user", "ANA", "--password", "clave"},
                               1,
                               "Opción desconocida: password"},
                          Case{"no password source",
                               {"--batch", "--user", "ANA"},
                               2,
                               "host-shell: Falta la contraseña: use --password-file, ORV_PASSWORD o la consola"},
                          Case{"unreadable password file",
                               {"--batch", "--user", "ANA", "--password-file", dir.filePath("missing")},
                               2,
                               "host-shell: No se pudo leer el archivo de contraseña " + dir.filePath("missing")},
                          Case{"server not listening",
                               {"--batch", "--user", "ANA", "--password-file", pwFile, "--server", "127.0.0.1:1"},
                               3,
                               "host-shell: Error al iniciar sesión: "},
                          Case{"no user", {"--batch"}, 1, "Falta el usuario (--user)"},
                          Case{"plug-in missing",
                               {"--batch", "--no-sign-in", "--user", "ANA", "--plugin-path", dir.filePath("none.so")},
                               4,
                               "host-shell: No se pudo cargar el complemento " + dir.filePath("none.so")}}) {
        const Result r = runShell(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err.toStdString();
        const QStringList lines = r.err.split('\n');
        bool found = false;
        // Any line may match, so other messages on standard error before the expected one do no
        // harm.
        for (const QString& line : lines)
            found = found || line.startsWith(c.errStart);
        EXPECT_TRUE(found) << c.name << ": " << r.err.toStdString();
        // This works because the expected messages say "contraseña": a text containing "clave"
        // would fail here without showing the password.
        EXPECT_FALSE(r.err.contains("clave")) << c.name;  // the password is never echoed
    }
}

// A real onmixtal-server on a fresh SQLite database with the demonstration data and the user ANA.
class ShellWithServer : public ::testing::Test {
protected:
    // Each step builds on the one before: the tables, the demonstration data, the user ANA for
    // company 1, and then the server on that database. A failed ASSERT or a skip keeps the test
    // body from running, but TearDown still runs.
    void SetUp() override
    {
        serverExe = qEnvironmentVariable("ORV_SERVER_EXE");
        dbTool = qEnvironmentVariable("ORV_DB_TOOL");
        if (serverExe.isEmpty() || dbTool.isEmpty() || !QFile::exists(serverExe))
            GTEST_SKIP() << "onmixtal-server or orv-db is not built";
        ASSERT_TRUE(dir.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert("ORVALO_ROOT", dir.filePath("root"));
        db = dir.filePath("orvalo.sqlite");
        ASSERT_EQ(runTool(dbTool, {"create", "--driver", "SQLite", "--database", db}), 0);
        ASSERT_EQ(runTool(dbTool, {"demo", "--driver", "SQLite", "--database", db, "--entries", "2"}), 0);
        pwFile = dir.filePath("pw");
        QFile f(pwFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Clave.Ana.1\n");
        f.close();
        ASSERT_EQ(
            runTool(serverExe, {"--database", db, "--add-user", "ANA", "--company", "1", "--password-file", pwFile}),
            0);
        port = startServer(server, {});
        ASSERT_NE(port, 0) << "the server did not report its port";
    }
    // Starts a server on the test's database with `extra` arguments; answers its port (0 = none).
    int startServer(QProcess& p, const QStringList& extra)
    {
        // Each server gets its own file (port-1, port-2), or a second start could read the port of
        // the first.
        const QString portFile = dir.filePath(QStringLiteral("port-%1").arg(++servers));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Port 0 lets the system choose a free port, so the port file is the way to learn which
        // one it was.
        p.start(serverExe,
                QStringList{"--database", db, "--address", "127.0.0.1", "--port", "0", "--port-file", portFile}
                    + extra);
        if (!p.waitForStarted(10000))
            return 0;
        int at = 0;
        // Waits about 30 s at most (300 rounds of 100 ms) and gives up early when the server
        // exits. A file that is missing or still empty counts as 0 and is tried again.
        for (int i = 0; i < 300 && at == 0 && p.state() == QProcess::Running; ++i) {
            QFile pf(portFile);
            if (pf.open(QIODevice::ReadOnly))
                at = pf.readAll().trimmed().toInt();
            if (at == 0)
                QThread::msleep(100);
        }
        return at;
    }
    // Asks the process to end and kills it only after 10 s. It does nothing for a process that was
    // never started, which TearDown needs after a skipped SetUp.
    static void stop(QProcess& p)
    {
        if (p.state() != QProcess::NotRunning) {
            p.terminate();
            if (!p.waitForFinished(10000)) {
                p.kill();
                p.waitForFinished();
            }
        }
    }
    void TearDown() override { stop(server); }
    // Answers -1 for a tool that did not start, crashed or ran over two minutes, so comparing with
    // 0 covers those cases as well.
    int runTool(const QString& exe, const QStringList& args)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(exe, args);
        if (!p.waitForFinished(120000))
            return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    // Declared before the server process, so it is destroyed after it: the directory with the
    // database is removed last.
    QTemporaryDir dir;
    QProcessEnvironment env;
    QString serverExe, dbTool, pwFile, db;
    QProcess server;
    int port = 0;
    // Counts the calls of startServer, to number the port files.
    int servers = 0;
};

// A server on HTTPS with a certificate of its own: the shell's --ca-file reaches the plug-in's
// connections (the form's, for the query, and the worker thread's, for the run), and a run that
// fails ends the shell with the run's failure status.
TEST_F(ShellWithServer, ThePluginsConnectionsTrustTheCaFileAndAFailedRunExitsNonZero)
{
    const QString cert = dir.filePath("server.crt"), key = dir.filePath("server.key");
    QProcess ssl;
    // The certificate signs itself, so the same file can serve as the shell's --ca-file. The
    // subjectAltName is needed because the shell connects by IP address, and -nodes leaves the key
    // without a passphrase the server would have to ask for.
    ssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", key, "-out", cert});
    if (!ssl.waitForFinished(60000) || ssl.exitCode() != 0)
        GTEST_SKIP() << "openssl could not make a test certificate";
    QProcess tls;
    // The accounting service is a closed port: the run gets as far as sending, then fails.
    const int tlsPort =
        startServer(tls, {"--cert", cert, "--key", key, "--accounting-url", "http://127.0.0.1:1/documents"});
    ASSERT_NE(tlsPort, 0);
    const QString address = QStringLiteral("https://127.0.0.1:%1").arg(tlsPort);
    const Result r = runShell({"--batch", "--user", "ANA", "--company", "1", "--password-file", pwFile, "--server",
                               address, "--ca-file", cert, "--run", "--date", "30/11/2026", "--note", "Nota de prueba"},
                              env);
    stop(tls);
    // A wrong command line ends with 1 too; the output checks below show that it was the run that
    // failed.
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
    // The first digit must be 1 to 9: "Nro.Reg(2" matches, while "Nro.Reg(0" means the query
    // brought no entries and fails.
    EXPECT_TRUE(r.out.contains(QRegularExpression("Consulta: Nro\\.Reg\\([1-9]")))
        << "the query came over HTTPS: " << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Resultado: No enviado: No fue posible conectar con el servicio contable"))
        << "the run's own connection reached the server: " << r.out.toStdString() << r.err.toStdString();
    EXPECT_FALSE((r.out + r.err).contains("certificado")) << r.out.toStdString() << r.err.toStdString();
}

TEST_F(ShellWithServer, SignsInStartsWithTheServersCompaniesAndUnloads)
{
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    const Result r =
        runShell({"--batch", "--user", "ANA", "--company", "1", "--password-file", pwFile, "--server", address}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(lines[0], "Complemento iniciado: Interfaz Varensa (FrmNmIxtal)");
    // Only the number is fixed here, as the name after it comes from the server's data.
    EXPECT_TRUE(lines[1].startsWith("Empresa: 1 - ")) << lines[1].toStdString();
    EXPECT_EQ(lines[2], "Complemento descargado");

    QProcessEnvironment wrong = env;
    // No --password-file is given in this run, so the variable is the password's source. Status 3
    // and not 2 then shows that the password was found and the sign-in itself failed.
    wrong.insert("ORV_PASSWORD", "otra-clave");
    const Result refused = runShell({"--batch", "--user", "ANA", "--company", "1", "--server", address}, wrong);
    EXPECT_EQ(refused.exitCode, 3) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("host-shell: Error al iniciar sesión: ")) << refused.err.toStdString();
    EXPECT_FALSE(refused.err.contains("otra-clave"));
    EXPECT_FALSE(refused.out.contains("otra-clave"));
}

// The sign-in window against the real server: a wrong password keeps it open with the server's
// refusal and an empty password field; the right one signs in and remembers server, user and
// company, never the password.
TEST_F(ShellWithServer, SignInWindowRetriesAfterAWrongPassword)
{
    // Widgets need a QApplication in this process before the first of them is made.
    orvtest::qtApp();
    const QString ini = dir.filePath("host-shell.ini");
    QSettings settings(ini, QSettings::IniFormat);
    int attempts = 0;
    shell::HostSession session;
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    shell::SignInDialog dialog(settings, address, QString(), 1,
                               [&](const QString& server, const QString& user, const QString& pw, int company) {
                                   // Counted before the call, so refused attempts count too.
                                   // session is assigned only when openHostSession returns, which
                                   // is why its token is still empty after the wrong password.
                                   ++attempts;
                                   session = shell::openHostSession(server, user, pw, company, QString());
                               });
    dialog.show();
    EXPECT_EQ(dialog.EdtServidor->text(), address);
    EXPECT_EQ(dialog.EdtClave->echoMode(), QLineEdit::Password);
    // ANA was created in capitals: the lower-case name must sign in as well, and the settings keep
    // it as typed.
    dialog.EdtUsuario->setText("ana");
    dialog.CmbEmpresa->setEditText("1");

    dialog.BtnIngresar->click();
    EXPECT_EQ(attempts, 0) << "no password: nothing is sent";
    EXPECT_EQ(dialog.LblMensaje->text(), "Escriba la contraseña");

    dialog.EdtClave->setText("otra-clave");
    dialog.BtnIngresar->click();
    // click() runs the sign-in before it returns, so the result can be checked at once without an
    // event loop.
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(dialog.isVisible()) << "the window stays for another try";
    // Rejected is also the value of a dialog nobody has closed, so this only says that it was not
    // accepted; isVisible above shows that it is still open.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.LblMensaje->text().startsWith("No fue posible iniciar sesión: "))
        << dialog.LblMensaje->text().toStdString();
    EXPECT_FALSE(dialog.LblMensaje->text().contains("otra-clave"));
    EXPECT_TRUE(dialog.EdtClave->text().isEmpty());
    EXPECT_TRUE(session.token.isEmpty());

    dialog.EdtClave->setText("Clave.Ana.1");
    dialog.BtnIngresar->click();
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(session.token.isEmpty());
    EXPECT_GT(session.sessionId, 0);
    ASSERT_FALSE(session.companies.isEmpty());
    EXPECT_EQ(session.companies.first().first, 1);
    // The companies are known only after the sign-in, so they are stored in a step of their own,
    // under the user's name.
    shell::SignInDialog::rememberCompanies(settings, dialog.user(), session.companies);
    // QSettings may hold changes back; without this the file read below could lack them.
    settings.sync();

    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray stored = f.readAll();
    EXPECT_TRUE(stored.contains(address.toUtf8())) << stored.toStdString();
    EXPECT_TRUE(stored.contains("User=ana")) << stored.toStdString();
    EXPECT_TRUE(stored.contains("Company=1")) << stored.toStdString();
    EXPECT_FALSE(stored.contains("Clave.Ana.1")) << "the password is never stored";
    EXPECT_FALSE(stored.contains("otra-clave"));

    // The next sign-in offers what was remembered.
    shell::SignInDialog again(settings, QString(), QString(), 0,
                              [](const QString&, const QString&, const QString&, int) {});
    // The second dialog was given an empty server, an empty user and company 0, so these values
    // can only come from the settings.
    EXPECT_EQ(again.server(), address);
    EXPECT_EQ(again.user(), "ana");
    EXPECT_EQ(again.company(), 1);
    // The first dialog had only "1" typed in; the text after the dash shows that the stored
    // company list is used, not just the number.
    EXPECT_TRUE(again.CmbEmpresa->currentText().startsWith("1 - ")) << again.CmbEmpresa->currentText().toStdString();
    EXPECT_TRUE(again.EdtClave->text().isEmpty());
}

}  // namespace
