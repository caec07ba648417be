// host-shell --batch as the host would run it: start and unload of the plug-in, sign-in errors,
// and the password sources (never the command line).

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The exit code stays -1 with both texts empty when the run times out, while a crash also gives -1
// but keeps the captured output. No test here expects -1, so neither can pass unnoticed.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

QString shellPath()
{
    // A set ORV_HOST_SHELL wins even when it is empty; otherwise a build folder of /b gives
    // /b/src/shell/host-shell.
    if (qEnvironmentVariableIsSet("ORV_HOST_SHELL"))
        return qEnvironmentVariable("ORV_HOST_SHELL");
    return qEnvironmentVariable("ORV_BUILD_DIR") + "/src/shell/host-shell";
}

Result runShell(const QStringList& args, const QProcessEnvironment& extra = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A password left in the caller's environment would satisfy the case that expects no source.
    // It is removed before `extra` is merged, so a test can still supply one.
    env.remove("ORV_PASSWORD");
    env.remove("DISPLAY");  // batch mode must not need a display
    for (const QString& k : extra.keys())
        env.insert(k, extra.value(k));
    p.setProcessEnvironment(env);
    // Reads from standard input end at once, so a prompt cannot hold up the run.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(shellPath(), args);
    Result r;
    // The limit is two minutes. After kill() the second wait lets the process end before `p` is
    // destroyed.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // exitCode() means something only after a normal exit.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST(ShellBatch, StartsAndUnloadsThePluginWithoutADisplay)
{
    const Result r = runShell({"--batch", "--no-sign-in", "--user", "ANA"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "Complemento iniciado: Interfaz Varensa (FrmNmIxtal)\nComplemento descargado\n");
}

TEST(ShellBatch, SignInProblemsEndWithAClearMessage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pwFile = dir.filePath("pw");
    QFile f(pwFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("clave\n");
    // Closing flushes the buffered text, so the child process finds the password in the file.
    f.close();

    struct Case {
        const char* name;
        QStringList args;
        int exitCode;
        // Only the start of a line is compared, so the sign-in case can stop at "sesión: " and
        // leave the system's own error text open.
        QString errStart;
    };
    for (const Case& c : {
             Case{"password on the command line is refused",
                  {"--batch", "--user", "ANA", "--password", "clave"}, 1,
                  "Unknown option 'password'."},
             Case{"no password source", {"--batch", "--user", "ANA"}, 2,
                  "host-shell: Falta la contraseña: use --password-file, ORV_PASSWORD o la consola"},
             Case{"unreadable password file",
                  {"--batch", "--user", "ANA", "--password-file", dir.filePath("missing")}, 2,
                  "host-shell: No se pudo leer el archivo de contraseña " + dir.filePath("missing")},
             Case{"server not listening",
                  {"--batch", "--user", "ANA", "--password-file", pwFile, "--server", "127.0.0.1:1"},
                  3, "host-shell: Error al iniciar sesión: "},
             Case{"no user", {"--batch"}, 1, "Falta el usuario (--user)"},
             Case{"plug-in missing",
                  {"--batch", "--no-sign-in", "--user", "ANA", "--plugin-path", dir.filePath("none.so")},
                  4, "host-shell: No se pudo cargar el complemento " + dir.filePath("none.so")}}) {
        const Result r = runShell(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err.toStdString();
        const QStringList lines = r.err.split('\n');
        // Any line of the error output may carry the message, so warnings printed before it do not
        // matter.
        bool found = false;
        for (const QString& line : lines)
            found = found || line.startsWith(c.errStart);
        EXPECT_TRUE(found) << c.name << ": " << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("clave")) << c.name;  // the password is never echoed
    }
}

}  // namespace
