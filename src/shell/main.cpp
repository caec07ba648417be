// host-shell: the stand-in of the payroll host application.

#include "host/exitcode.h"
#include "shell/shell.h"

#include <QApplication>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Batch mode needs no display: choose the offscreen platform before Qt starts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--batch") == 0 && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("host-shell"));
    QString error;
    const std::optional<shell::Options> options = shell::parseOptions(app.arguments(), error);
    if (!options) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return host::exitStatus(error.startsWith(QStringLiteral("Usage:")) ? host::ExitCode::Done
                                                                      : host::ExitCode::BadCommandLine);
    }
    return shell::run(*options);
}
