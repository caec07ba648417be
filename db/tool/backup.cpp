// Online backup of an SQLite database with sqlite3_backup_*, checked before it is put in place.

#include "tool/backup.h"

#include "rtl/errors.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvdb {

namespace {

// Closes a connection however the backup ends.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

[[noreturn]] void fail(const QString& message)
{
    throw rtl::Exception(message);
}

QString sqliteError(sqlite3* db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("sin memoria");
}

}  // namespace

BackupResult backupSqlite(const QString& source, const QString& target, bool replace)
{
    if (!QFileInfo(source).isFile())
        fail(QStringLiteral("No existe la base de datos %1").arg(source));
    if (QFileInfo(source).canonicalFilePath() == QFileInfo(target).canonicalFilePath())
        fail(QStringLiteral("La copia %1 no puede ser la misma base de datos").arg(target));
    if (QFileInfo::exists(target) && !replace)
        fail(QStringLiteral("Ya existe %1: use --replace para reemplazarla").arg(target));

    Connection from;
    // Read-only, never created: a mistyped name is an error, not a new empty database.
    if (sqlite3_open_v2(QFile::encodeName(source).constData(), &from.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        fail(QStringLiteral("No es posible abrir %1: %2").arg(source, sqliteError(from.db)));
    // A writer may hold the write lock of a rollback-journal database for a moment.
    sqlite3_busy_timeout(from.db, 10000);

    const QByteArray temp = QFile::encodeName(target) + ".part-" + QByteArray::number(::getpid());
    ::unlink(temp.constData());
    {
        // The copy holds what the database holds (password hashes): this user's only.
        const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            fail(QStringLiteral("No es posible crear la copia %1").arg(QString::fromLocal8Bit(temp)));
        ::close(fd);
    }
    auto discard = [&](const QString& message) {
        ::unlink(temp.constData());
        fail(message);
    };

    BackupResult result;
    {
        Connection to;
        if (sqlite3_open_v2(temp.constData(), &to.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            discard(QStringLiteral("No es posible abrir la copia: %1").arg(sqliteError(to.db)));
        sqlite3_backup* b = sqlite3_backup_init(to.db, "main", from.db, "main");
        if (!b)
            discard(QStringLiteral("No es posible empezar la copia: %1").arg(sqliteError(to.db)));
        // Every page in one step: one read transaction, so one consistent moment of the source.
        int rc = SQLITE_OK;
        for (int tries = 0; tries < 100; ++tries) {
            rc = sqlite3_backup_step(b, -1);
            if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
                break;
            sqlite3_sleep(100);
        }
        result.pages = sqlite3_backup_pagecount(b);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE)
            discard(QStringLiteral("La copia de %1 no terminó: %2").arg(source, QString::fromUtf8(sqlite3_errstr(rc))));
        // The copy keeps the source's WAL mode; checked and closed before it is put in place.
        sqlite3_stmt* st = nullptr;
        QString verdict;
        if (sqlite3_prepare_v2(to.db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK
            && sqlite3_step(st) == SQLITE_ROW)
            verdict = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        if (verdict != QLatin1String("ok"))
            discard(QStringLiteral("La copia no pasó la revisión de integridad: %1").arg(verdict));
        if (sqlite3_exec(to.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
            discard(QStringLiteral("No es posible cerrar la copia: %1").arg(sqliteError(to.db)));
    }
    // Whatever the copy's journal left beside it goes; the copy itself is one file.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        ::unlink((temp + suffix).constData());
    if (std::rename(temp.constData(), QFile::encodeName(target).constData()) != 0)
        discard(QStringLiteral("No es posible dejar la copia en %1").arg(target));
    result.bytes = QFileInfo(target).size();
    return result;
}

}  // namespace orvdb
