// host-shell: the stand-in of the payroll host application.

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
        return error.startsWith(QStringLiteral("Usage:")) ? 0 : 1;
    }
    return shell::run(*options);
}
