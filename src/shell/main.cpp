// host-shell: the stand-in of the payroll host application.

#include "host/exitcode.h"
#include "rtl/paths.h"
#include "shell/shell.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    rtl::ensureRuntimeDir();
    // A server that closes a connection while the shell still writes a request (a connection
    // cap, a server stopped) must fail that call with an error, not end the shell with SIGPIPE:
    // the HTTP client library writes with plain send().
    std::signal(SIGPIPE, SIG_IGN);
    // Batch mode, the help and the version need no display: choose the offscreen platform before
    // Qt starts (without a display Qt's default platform aborts the program).
    for (int i = 1; i < argc; ++i) {
        const bool headless = std::strcmp(argv[i], "--batch") == 0 || std::strcmp(argv[i], "--help") == 0
                              || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help-all") == 0
                              || std::strcmp(argv[i], "--version") == 0;
        if (headless && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt takes "-reverse" (right-to-left layout) for itself and drops it from the arguments; ours
    // is the reversal of a receipt. The shell reads its own copy of the line, and Qt never sees
    // that option.
    QStringList arguments;
    std::vector<char*> qtArgv;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
        const bool reverse = std::strcmp(argv[i], "--reverse") == 0 || std::strcmp(argv[i], "-reverse") == 0
                             || std::strncmp(argv[i], "--reverse=", 10) == 0;
        if (i == 0 || !reverse)
            qtArgv.push_back(argv[i]);
    }
    int qtArgc = static_cast<int>(qtArgv.size());
    qtArgv.push_back(nullptr);
    QApplication app(qtArgc, qtArgv.data());
    QApplication::setApplicationName(QStringLiteral("host-shell"));
    QString error;
    const std::optional<shell::Options> options = shell::parseOptions(arguments, error);
    if (!options) {
        // The help goes to the standard output, errors to the error output.
        std::fprintf(error.startsWith(QStringLiteral("Uso:")) ? stdout : stderr, "%s\n", error.toUtf8().constData());
        return host::exitStatus(error.startsWith(QStringLiteral("Uso:")) ? host::ExitCode::Done
                                                                         : host::ExitCode::BadCommandLine);
    }
    if (options->showVersion) {
        std::printf("host-shell %s\n", ORV_VERSION);
        return host::exitStatus(host::ExitCode::Done);
    }
    return shell::run(*options);
}
