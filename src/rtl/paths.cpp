// The root folder of the programs' files, paths joined under it, and private folders and files.

#include "rtl/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
    // Paths from settings files and callers may use Windows separators ("ridi\nm\wrk").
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

namespace {

// A folder of this user, not a link, with no access for others.
bool privateFolder(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

bool makePrivatePath(const QString& folder)
{
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The missing folders from the top down, each made 0700 (mkdir's mode is cut by the umask,
    // so chmod sets it after).
    QStringList missing;
    for (QString p = path; !QFileInfo::exists(p); p = QFileInfo(p).path()) {
        missing.prepend(p);
        if (p == QFileInfo(p).path())
            break;
    }
    for (const QString& p : missing) {
        const QByteArray native = QFile::encodeName(p);
        if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        ::chmod(native.constData(), 0700);
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QFileInfo(path).isDir();  // a link to a folder is used as it is
    if (st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        ::chmod(native.constData(), st.st_mode & 0700);
    return true;
}

bool openPrivate(QFile& f, QIODevice::OpenMode mode)
{
    return f.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QStringList tightenDatabaseFiles(const QString& dbFile)
{
    QStringList failed;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QByteArray native = QFile::encodeName(dbFile + QLatin1String(suffix));
        struct stat st {};
        if (lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0)
            continue;
        if (::chmod(native.constData(), st.st_mode & 0700) != 0)
            failed << QFile::decodeName(native);
    }
    return failed;
}

void ensureRuntimeDir()
{
    const char* current = std::getenv("XDG_RUNTIME_DIR");
    if (current && *current && privateFolder(current))
        return;
    const std::string path = "/tmp/orv-runtime-" + std::to_string(geteuid());
    if (mkdir(path.c_str(), 0700) != 0 && !privateFolder(path.c_str())) {
        // Someone else's or a link: a fresh folder of our own instead.
        std::string templ = "/tmp/orv-runtime-XXXXXX";
        if (!mkdtemp(templ.data()))
            return;  // Qt then picks its own and says so
        setenv("XDG_RUNTIME_DIR", templ.c_str(), 1);
        return;
    }
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
}

}  // namespace rtl
