// orvdb::backupSqlite: copies taken while another connection writes are each one committed state,
// pass their integrity check and open as databases of their own; refusals leave nothing behind.

#include "tool/backup.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr int kBatch = 10;  // rows per writer transaction: a consistent copy holds a multiple of it

// Creates the file if it does not exist. A locked database is retried for up to ten seconds before
// a call reports busy. The caller owns the handle and has to close it.
sqlite3* open(const QString& path)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// ASSERT_EQ leaves only this helper, so a caller goes on after a failed statement, with the
// failure recorded.
void exec(sqlite3* db, const char* sql)
{
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
}

// Returns -1 when the statement cannot be prepared or gives no row, a value no COUNT can have.
// Finalizing is harmless even when preparing failed and st is still null.
qint64 scalar(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    qint64 v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

// A WAL database like the server's, written by a thread in transactions of kBatch rows.
class Writer {
public:
    explicit Writer(const QString& path) : m_db(open(path))
    {
        // In WAL mode readers and a writer do not block each other, which lets copies be taken
        // while the thread keeps committing.
        exec(m_db, "PRAGMA journal_mode=WAL");
        exec(m_db, "CREATE TABLE fila (id INTEGER PRIMARY KEY, texto TEXT NOT NULL)");
        // Started last, in the body: by now the table exists and the members declared after
        // m_thread, such as the mutex, are constructed. Starting it in the initializer list would
        // let run() use them too early.
        m_thread = std::thread([this] { run(); });
    }
    ~Writer()
    {
        // The order matters: ask the loop to stop, wait for its last transaction, then close.
        // Closing first would take the connection away from a running thread.
        m_stop = true;
        m_thread.join();
        sqlite3_close(m_db);
    }
    // Waits until the writer committed `more` further transactions.
    void awaitCommits(int more)
    {
        std::unique_lock lock(m_mutex);
        // The goal is relative to the count at the call: with 35 commits done and 20 more wanted
        // it is 55. A failed writer also ends the wait, since its count would never get there.
        const int goal = m_commits + more;
        m_changed.wait(lock, [&] { return m_commits >= goal || m_failed; });
    }
    bool failed() const { return m_failed; }

private:
    void run()
    {
        // Ten rows of 500 characters add about 5000 bytes per transaction, so the file keeps
        // growing while it is copied.
        const std::string text(500, 'x');
        while (!m_stop) {
            // IMMEDIATE takes the write lock at the start, so a lock conflict shows up here and
            // not halfway through the inserts.
            bool ok = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            for (int i = 0; ok && i < kBatch; ++i)
                ok = sqlite3_exec(m_db, ("INSERT INTO fila (texto) VALUES ('" + text + "')").c_str(), nullptr, nullptr,
                                  nullptr)
                     == SQLITE_OK;
            // Commits only if all the inserts succeeded. The mutex is taken afterwards, so waiting
            // threads are not held up by database work and m_commits counts finished transactions
            // only.
            ok = ok && sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
            std::lock_guard lock(m_mutex);
            if (!ok) {
                m_failed = true;
                m_changed.notify_all();
                return;
            }
            ++m_commits;
            m_changed.notify_all();
        }
    }
    sqlite3* m_db;
    std::thread m_thread;
    // Atomic because the destructor sets it without taking the mutex.
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_commits = 0;
    bool m_failed = false;
};

TEST(Backup, CopiesTakenDuringWritesAreCommittedStatesAndRestoreElsewhere)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("orvalo.db");
    // Declared after dir and so destroyed before it: the thread has ended and the connection is
    // closed when the directory is removed.
    Writer writer(source);
    qint64 previous = 0;
    for (int i = 0; i < 4; ++i) {
        // Twenty commits add 200 rows, so each copy must hold more rows than the one before.
        writer.awaitCommits(20);
        ASSERT_FALSE(writer.failed()) << "the writer was blocked by the backup";
        const QString copy = dir.filePath(QStringLiteral("copia-%1.db").arg(i));
        const orvdb::BackupResult r = orvdb::backupSqlite(source, copy, false);
        EXPECT_GT(r.pages, 0);
        EXPECT_EQ(r.bytes, QFileInfo(copy).size());
        EXPECT_EQ(QFileInfo(copy).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0)
            << "copy readable by others";
        // Restored into a folder of its own, the copy is a database by itself.
        const QString restored = dir.filePath(QStringLiteral("restaurada-%1/orvalo.db").arg(i));
        // In a folder of its own the copy has no -wal file of the source beside it, so whatever it
        // lacks cannot be filled in from there.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(restored).path()));
        ASSERT_TRUE(QFile::copy(copy, restored));
        sqlite3* db = open(restored);
        const qint64 rows = scalar(db, "SELECT COUNT(*) FROM fila");
        EXPECT_GT(rows, previous) << "copy " << i << " misses rows committed before it began";
        // A copy with, say, 203 rows would contain 3 rows of an unfinished transaction.
        EXPECT_EQ(rows % kBatch, 0) << "copy " << i << " holds part of a transaction";
        // Ids start at 1 and no row is ever deleted, so the highest id equals the count unless
        // rows are missing in between.
        EXPECT_EQ(scalar(db, "SELECT MAX(id) FROM fila"), rows) << "rows missing inside the copy";
        sqlite3_stmt* st = nullptr;
        // integrity_check answers with a single row "ok" when it finds nothing wrong, and
        // otherwise with rows describing the problems.
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(db);
        previous = rows;
    }
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.part-*"}).isEmpty());
}

TEST(Backup, RefusalsLeaveNoCopyBehind)
{
    QTemporaryDir dir;
    const QString db = dir.filePath("orvalo.db");
    {
        sqlite3* h = open(db);
        exec(h, "CREATE TABLE t (x)");
        sqlite3_close(h);
    }
    QFile garbage(dir.filePath("texto.db"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    // Has the size of a small database but not its header, so the refusal must come from reading
    // the content, not from a missing or empty file.
    garbage.write(QByteArray(8192, 'z'));
    garbage.close();
    QFile existing(dir.filePath("existente.db"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    // A recognisable text, so that the check after the loop can tell an untouched file from one
    // that was emptied or overwritten.
    existing.write("copia anterior");
    existing.close();

    const struct {
        const char* name;
        QString source, target;
        const char* message;
    } cases[] = {
        {"missing source", dir.filePath("no-existe.db"), dir.filePath("a.db"), "No existe la base de datos"},
        {"not a database", garbage.fileName(), dir.filePath("b.db"), "no terminó"},
        {"target exists", db, existing.fileName(), "use --replace"},
        {"same file", db, db, "no puede ser la misma"},
    };
    for (const auto& c : cases) {
        try {
            // The targets a.db and b.db do not exist beforehand, so finding either after the loop
            // would mean that a failed copy left it there.
            orvdb::backupSqlite(c.source, c.target, false);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("a.db")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("b.db")));
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.part-*"}).isEmpty());
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), "copia anterior");
    existing.close();

    // With replace the earlier copy gives way to a database.
    orvdb::backupSqlite(db, existing.fileName(), true);
    sqlite3* h = open(existing.fileName());
    EXPECT_EQ(scalar(h, "SELECT COUNT(*) FROM t"), 0);
    sqlite3_close(h);
}

}  // namespace
