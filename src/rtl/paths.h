#pragma once
// The root folder under which the programs keep their files (settings, texts, saved answers):
// $ORVALO_ROOT when set, else $XDG_DATA_HOME/orvalo, else ~/.local/share/orvalo; private
// folders and files (payroll data, secrets) made 0700 and 0600 whatever the umask.

#include <QIODevice>
#include <QString>
#include <QStringList>

class QFile;

namespace rtl {

QString orvaloRoot();
// Joins a relative path under the root ("Version/Textos.ini").
QString orvaloPath(const QString& relative);
// True when `s` is one plain path component: not empty, not "." or "..", no '/', no '\\', no NUL.
bool isPlainPathComponent(const QString& s);

// Creates `folder` and its missing parents with mode 0700 whatever the umask, and makes `folder`
// itself 0700 when it exists already and is this user's. False when it cannot be created.
bool makePrivatePath(const QString& folder);
// Opens `f` with `mode` (writing); a file it creates is 0600 whatever the umask, an existing one
// keeps its mode. The result of QFile::open.
bool openPrivate(QFile& f, QIODevice::OpenMode mode);
// Makes a database file and its SQLite companions beside it (-wal, -shm, -journal) 0600 when they
// exist and are more open; the ones that could not be changed (another user's).
QStringList tightenDatabaseFiles(const QString& dbFile);

// Makes sure XDG_RUNTIME_DIR names a folder of this user with mode 0700 before Qt starts (Qt warns
// and guesses one otherwise): when it is unset or unusable, /tmp/orv-runtime-<uid> is created
// (or reused when it is this user's, not a link, mode 0700) and set. Call at the top of main().
void ensureRuntimeDir();

}  // namespace rtl
