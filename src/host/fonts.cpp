// Design fonts: Wine's Tahoma registered from its folder, Arial taken as Liberation Sans.

#include "host/fonts.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace host {

// Makes the design fonts available by name. designFont resolves its family through designFamily,
// which runs this registration first, so callers need no set-up beyond an existing
// QGuiApplication.
void registerDesignFonts()
{
    static bool done = false;
    // Leaving before the flag is set lets a call made too early, without a QGuiApplication, be
    // repeated later with effect.
    if (done || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    done = true;
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        return;
    QStringList dirs;
    if (qEnvironmentVariableIsSet("ORV_FONT_DIR"))
        dirs << qEnvironmentVariable("ORV_FONT_DIR");
    dirs << QStringLiteral("/usr/share/wine/fonts");
    for (const QString& dir : dirs) {
        bool any = false;
        for (const char* file : {"tahoma.ttf", "tahomabd.ttf"}) {
            const QString path = QDir(dir).filePath(QString::fromLatin1(file));
            if (QFileInfo::exists(path) && QFontDatabase::addApplicationFont(path) >= 0)
                any = true;
        }
        // One loaded face ends the search, so folders are not mixed: with only tahoma.ttf in the
        // first, tahomabd.ttf is not taken from the next.
        if (any)
            return;
    }
}

QString designFamily(const QString& family)
{
    registerDesignFonts();
    const QStringList installed = QFontDatabase::families();
    // Tested before the Arial case, so an installed Arial wins over Liberation Sans.
    if (installed.contains(family, Qt::CaseInsensitive))
        return family;
    if (family.compare(QLatin1String("Arial"), Qt::CaseInsensitive) == 0
        && installed.contains(QStringLiteral("Liberation Sans")))
        return QStringLiteral("Liberation Sans");
    return family;  // fontconfig's own substitute
}

QFont designFont(const QString& family, int pointSize, bool bold)
{
    QFont f(designFamily(family));
    f.setPointSize(pointSize);
    f.setBold(bold);
    return f;
}

}  // namespace host
