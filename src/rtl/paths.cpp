// The root folder of the relative tree that replaces the drive-letter paths of the original host.

#include "rtl/paths.h"

#include <QDir>

namespace rtl {

QString orvaloRoot()
{
    const QString root = qEnvironmentVariable("ORVALO_ROOT");
    if (!root.isEmpty())
        return root;
    // A relative XDG_DATA_HOME is invalid by the XDG rules and must be ignored.
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg + QStringLiteral("/orvalo");
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = QDir::homePath();
    return home + QStringLiteral("/.local/share/orvalo");
}

QString orvaloPath(const QString& relative)
{
    QString root = orvaloRoot();
    while (root.size() > 1 && root.endsWith(u'/'))
        root.chop(1);
    // Paths written in the original's form ("ridi\nm\wrk") use backslashes as separators.
    QString rel = relative;
    rel.replace(u'\\', u'/');
    while (rel.startsWith(u'/'))
        rel.remove(0, 1);
    if (rel.isEmpty())
        return root;
    if (root.endsWith(u'/'))
        return root + rel;
    return root + u'/' + rel;
}

bool isPlainPathComponent(const QString& s)
{
    if (s.isEmpty() || s == QStringLiteral(".") || s == QStringLiteral(".."))
        return false;
    for (QChar c : s) {
        if (c == u'/' || c == u'\\' || c.unicode() == 0)
            return false;
    }
    return true;
}

}  // namespace rtl
