// Connection tests: driver identifiers, transactions, after-connect, SQLite set-up, dialect blocks.

#include "db_fixture.h"

#include "data/database.h"
#include "data/query.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QStringList>

#include <functional>
#include <latch>
#include <sqlite3.h>
#include <thread>

using data::SDatabase;

namespace {

// Exercises SDatabase from the choice of a driver to statements, transactions, tuning and locking.
// Tests on a simulated connection hand statement texts to a callback, which lets MSSQL and ORA be
// checked without a server. The SqlConnection tests run against real databases, with db() as the
// fixture's connection and testDb().newConnection() for further ones, and branch where PostgreSQL
// and SQLite differ. The remaining SQLite tests cover its journal mode, its CHR function, waiting
// writers and the rule that a connection stays with the thread that opened it.
struct DriverCase {
    const char* id;
    const char* qt;
};

TEST(SqlDriverIds, MapToQtDriversWithoutRegardToCase)
{
    // MSSQL and ORA both go through ODBC, so the Qt driver alone does not tell which dialect is in
    // use.
    const DriverCase cases[] = {{"SQLite", "QSQLITE"}, {"sqlite", "QSQLITE"}, {"PG", "QPSQL"},  {"pg", "QPSQL"},
                                {"MSSQL", "QODBC"},    {"mssql", "QODBC"},    {"ORA", "QODBC"}, {"Ora", "QODBC"}};
    for (const DriverCase& c : cases)
        EXPECT_EQ(SDatabase::qtDriverFor(QString::fromLatin1(c.id)), QString::fromLatin1(c.qt)) << c.id;
}

TEST(SqlDriverIds, UnknownDriverIsRefusedByNameOnOpen)
{
    orvtest::ensureQtApp();
    SDatabase db;
    // Setting the name checks nothing; an unknown driver is reported only by open().
    db.setDriverName(QStringLiteral("Firebird"));
    try {
        db.open();
        FAIL() << "open() accepted an unknown driver";
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown database driver: Firebird"));
    }
    EXPECT_FALSE(db.connected());
}

TEST(SqlDriverIds, ParamKeysIgnoreCase)
{
    SDatabase db;
    db.setParam(QStringLiteral("user_name"), QStringLiteral("ORVALO"));
    EXPECT_EQ(db.param(QStringLiteral("USER_NAME")), QStringLiteral("ORVALO"));
}

TEST(SqlDriverIds, ServerConnectFailureCarriesDriverText)
{
    orvtest::ensureQtApp();
    SDatabase db;
    db.setDriverName(QStringLiteral("PG"));
    // For libpq a host that begins with a slash is a directory of Unix sockets, so the attempt
    // fails without a name lookup or a network, and the error text names the path.
    db.setParam(QStringLiteral("SERVER"), QStringLiteral("/nonexistent-orv-socket-dir"));
    db.setParam(QStringLiteral("DATABASE"), QStringLiteral("x"));
    try {
        db.open();
        FAIL() << "connected to a server that does not exist";
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("nonexistent-orv-socket-dir"))) << e.what();
    }
    EXPECT_FALSE(db.connected());
}

// ---- Simulated connection: statements of dialects without a server ------------------------

// SQLite's memory statistics make every allocation of every connection take one process-wide
// mutex; the library switches them off, so threads reading at once do not queue on it. With the
// statistics on, the memory a query allocated would be counted.
TEST(SqlSQLiteSetup, KeepsNoMemoryStatisticsSoConnectionsDoNotShareAnAllocationLock)
{
    orvtest::ensureQtApp();
    SDatabase db;
    db.setDriverName(QStringLiteral("SQLite"));
    db.setParam(QStringLiteral("DATABASE"), QStringLiteral(":memory:"));
    db.open();
    db.execSQL(QStringLiteral("CREATE TABLE T (A VARCHAR(200))"));
    db.execSQL(QStringLiteral("INSERT INTO T VALUES ('x')"));
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral("SELECT A || A FROM T"));
    q.open();
    EXPECT_EQ(q.recordCount(), 1);
    // The connection and its query are still open, so SQLite surely holds memory; zero means that
    // it is not counted, not that it was released.
    EXPECT_EQ(sqlite3_memory_used(), 0) << "SQLite counts its allocations under its global memory mutex";
}

TEST(SqlSimulated, AfterConnectRunsOnEveryConnect)
{
    SDatabase db;
    QStringList seen;
    // The callback gets the text of each statement in place of a database, and the list records
    // them in order.
    db.simulateConnection([&](const QString& s) { seen << s; });
    db.setDriverName(QStringLiteral("mssql"));
    int calls = 0;
    db.afterConnect = [&](SDatabase& sender) {
        ++calls;
        // The hook runs statements on the connection that is just being opened, so that connection
        // must already accept them.
        sender.execSQL(QStringLiteral("SET NOCOUNT OFF"));
    };
    db.open();
    db.open();  // already connected: no second after-connect
    db.close();
    // The connection was closed, so this is a new connect and runs the hook again: one call from
    // the first open() and one from here make 2.
    db.ensureConnected();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("SET NOCOUNT OFF"), QStringLiteral("SET NOCOUNT OFF")}));
}

TEST(SqlSimulated, FailingAfterConnectLeavesConnectionClosed)
{
    SDatabase db;
    // Every statement fails, so the one sent by the hook does too; open() has to pass the error on
    // and close what it had already opened.
    db.simulateConnection([](const QString&) { throw rtl::EDatabaseError(QStringLiteral("refused")); });
    db.setDriverName(QStringLiteral("ORA"));
    db.afterConnect = [](SDatabase& s) { s.execSQL(QStringLiteral("ALTER SESSION SET X = 1")); };
    EXPECT_THROW(db.open(), rtl::EDatabaseError);
    EXPECT_FALSE(db.connected());
}

TEST(SqlSimulated, QueriesRefuseToRun)
{
    SDatabase db;
    db.simulateConnection([](const QString&) {});
    db.setDriverName(QStringLiteral("MSSQL"));
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral("SELECT 1"));
    try {
        // A callback that only receives text has no rows to give back, so opening a query is an
        // error and not an empty result.
        q.open();
        FAIL();
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Queries cannot run on a simulated connection"));
    }
}

TEST(SqlSimulated, DirectExecutionExpandsDialectBlocks)
{
    SDatabase db;
    QStringList seen;
    db.simulateConnection([&](const QString& s) { seen << s; });
    db.setDriverName(QStringLiteral("MSSQL"));
    // The matching block loses its markers and keeps its text, while the other goes whole,
    // including the blank before FOR UPDATE.
    db.execSQL(QStringLiteral("SELECT 1 FROM T {IF MSSQL}WITH (NOLOCK){fi}{IF ORA} FOR UPDATE{fi}"));
    EXPECT_EQ(seen, QStringList{QStringLiteral("SELECT 1 FROM T WITH (NOLOCK)")});
}

// ---- Dialect blocks ------------------------------------------------------------------------

struct BlockCase {
    // Shown with a failed comparison to tell which case it was.
    const char* name;
    const char* sql;
    const char* driver;
    const char* expected;
};

TEST(SqlDialectBlocks, KeepOnlyTheMatchingDriversBlocks)
{
    // Text outside the blocks is kept to the letter: a dropped block leaves the blank before it,
    // so PG gets "FROM GN_DLOGE ". With ORA, "A{IF ORA}B{fi}C{IF MSSQL}D{fi}E" gives ABCE, and
    // with SQLite, which matches neither block, ACE. A {fi} with no opening marker is ordinary
    // text, and a block that is never closed stays as written even for another driver. In the last
    // case the line break after B belongs to the block.
    const BlockCase cases[] = {
        {"mssql kept", "FROM GN_DLOGE {IF MSSQL}WITH (NOLOCK){fi}", "MSSQL", "FROM GN_DLOGE WITH (NOLOCK)"},
        {"lower-case driver", "FROM GN_DLOGE {IF MSSQL}WITH (NOLOCK){fi}", "mssql", "FROM GN_DLOGE WITH (NOLOCK)"},
        {"dropped elsewhere", "FROM GN_DLOGE {IF MSSQL}WITH (NOLOCK){fi}", "PG", "FROM GN_DLOGE "},
        {"ora kept", "A{IF ORA}B{fi}C{IF MSSQL}D{fi}E", "ORA", "ABCE"},
        {"both dropped", "A{IF ORA}B{fi}C{IF MSSQL}D{fi}E", "SQLite", "ACE"},
        {"marker case", "A{if mssql}B{FI}C", "MSSQL", "ABC"},
        {"no blocks", "SELECT '{fi}'", "MSSQL", "SELECT '{fi}'"},
        {"unterminated left as written", "A{IF MSSQL}B", "PG", "A{IF MSSQL}B"},
        {"multi-line block", "A\r\n{IF ORA}B\r\n{fi}C", "ORA", "A\r\nB\r\nC"},
    };
    for (const BlockCase& c : cases)
        EXPECT_EQ(data::expandDialectBlocks(QString::fromLatin1(c.sql), QString::fromLatin1(c.driver)),
                  QString::fromLatin1(c.expected))
            << c.name;
}

// ---- On real databases ---------------------------------------------------------------------

class SqlConnection : public orvtest::DbTest {};

TEST_P(SqlConnection, TransactionMisuseIsAnError)
{
    try {
        db().commit();
        FAIL() << "commit without a transaction";
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("No transaction is active"));
    }
    EXPECT_THROW(db().rollback(), rtl::EDatabaseError);
    db().startTransaction();
    try {
        db().startTransaction();
        FAIL() << "nested start";
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("A transaction is already active"));
    }
    // The refused second start must not end or replace the first transaction, which is then rolled
    // back normally.
    EXPECT_TRUE(db().inTransaction());
    db().rollback();
    EXPECT_FALSE(db().inTransaction());
}

TEST_P(SqlConnection, RollbackUndoesAndCommitKeeps)
{
    // The table is created before the transaction starts; inside it, the rollback would take the
    // table away as well.
    db().execSQL(QStringLiteral("CREATE TABLE T (A INTEGER)"));
    db().startTransaction();
    db().execSQL(QStringLiteral("INSERT INTO T VALUES (1)"));
    db().rollback();
    db().startTransaction();
    db().execSQL(QStringLiteral("INSERT INTO T VALUES (2)"));
    db().commit();
    // A second connection sees only committed data, so finding just the row with 2 proves both the
    // rollback and the commit.
    auto other = testDb().newConnection();
    data::SQuery q;
    q.setConnection(other.get());
    q.setSQLText(QStringLiteral("SELECT A FROM T"));
    q.open();
    ASSERT_EQ(q.recordCount(), 1);
    EXPECT_EQ(q.field(0).toI4(), 2);
}

TEST_P(SqlConnection, DriverErrorsCarryTheDriverText)
{
    try {
        db().execSQL(QStringLiteral("SELECT * FROM NO_SUCH_TABLE_X"));
        FAIL();
    } catch (const rtl::EDatabaseError& e) {
        // PostgreSQL folds unquoted names to lower case and SQLite reports them as written, hence
        // the comparison without case.
        EXPECT_TRUE(e.message().contains(QStringLiteral("no_such_table_x"), Qt::CaseInsensitive)) << e.what();
    }
}

TEST_P(SqlConnection, AfterConnectRunsOnReconnect)
{
    auto c = testDb().newConnection();
    int calls = 0;
    // Set before the first open(). The hook finds the connection already connected and can run a
    // statement on it, both on the first connect and after the close.
    c->afterConnect = [&](SDatabase& sender) {
        ++calls;
        EXPECT_TRUE(sender.connected());
        sender.execSQL(QStringLiteral("SELECT 1"));
    };
    c->open();
    c->close();
    c->open();
    EXPECT_EQ(calls, 2);
}

TEST_P(SqlConnection, ChrAndConcatenationWork)
{
    data::SQuery q;
    q.setConnection(&db());
    // SQLite's own function for this is called char, so CHR has to be added to its connections for
    // the shared statements to work on both databases.
    q.setSQLText(QStringLiteral("SELECT 'a' || CHR(13)||CHR(10) || 'b' AS T, UPPER(RTRIM('ab  ')) AS U"));
    q.open();
    EXPECT_EQ(q.fieldByName(QStringLiteral("T")).toText(), QStringLiteral("a\r\nb"));
    EXPECT_EQ(q.fieldByName(QStringLiteral("U")).toText(), QStringLiteral("AB"));
}

TEST_P(SqlConnection, QueryOnClosedConnectionConnectsOnDemand)
{
    auto c = testDb().newConnection();
    data::SQuery q;
    q.setConnection(c.get());
    q.setSQLText(QStringLiteral("SELECT 1 AS N"));
    // Nobody opened the connection before; running the query does it.
    q.open();
    EXPECT_TRUE(c->connected());
    c->close();  // drops the prepared statement; the next run reconnects and prepares again
    q.open();
    EXPECT_EQ(q.field(0).toI4(), 1);
}

// The log checkpoint task, run on another thread while the connection stays open, moves the
// pages a commit left in SQLite's write-ahead log into the database file; a database without
// such a log (in memory, PostgreSQL) gets no task.
TEST_P(SqlConnection, LogCheckpointMovesTheLogIntoTheFile)
{
    // The task is made on the connection's own thread and is meant to be run on another. An empty
    // function means that there is nothing to do.
    std::function<void()> task = db().dialect().logCheckpoint(db());
    if (isPostgres()) {
        EXPECT_FALSE(task);
        return;
    }
    ASSERT_TRUE(task);
    const QString file = testDb().params().value(QStringLiteral("DATABASE"));
    // About 1 MB in one commit: fewer pages than the automatic checkpoint waits for.
    db().execSQL(QStringLiteral("CREATE TABLE T (A TEXT)"));
    // 500000 random bytes written as hex make a text of 1000000 characters; random data leaves
    // nothing to chance about its size.
    db().execSQL(QStringLiteral("INSERT INTO T VALUES (hex(randomblob(500000)))"));
    ASSERT_LT(QFileInfo(file).size(), 500000) << "the commit should still be in the log";
    // Joined at once, so the size below is measured after the task has ended, while db() is still
    // open.
    std::thread(task).join();
    EXPECT_GE(QFileInfo(file).size(), 1000000);
    data::SQuery q;
    q.setConnection(&db());
    q.setSQLText(QStringLiteral("SELECT LENGTH(A) AS N FROM T"));
    q.open();
    // The open connection still reads the whole value after its log was moved by another thread.
    EXPECT_EQ(q.field(0).toI4(), 1000000);

    data::SDatabase memory;
    memory.setDriverName(QStringLiteral("SQLite"));
    memory.setParam(QStringLiteral("DATABASE"), QStringLiteral(":memory:"));
    memory.open();
    EXPECT_FALSE(memory.dialect().logCheckpoint(memory));
}

// Every new connection gets the tuning of large grouped reads: the default, or the value of its
// connection parameter, read back from the database.
TEST_P(SqlConnection, NewConnectionGetsItsTuning)
{
    const bool pg = GetParam() == QLatin1String("PG");
    // Each database has its own parameter name for the same kind of tuning, and its own statement
    // to read the setting back.
    const QString key = pg ? QStringLiteral("PARALLEL_WORKERS") : QStringLiteral("SORT_THREADS");
    const struct {
        const char* value;
        // An empty value gives the default of 4, blanks around a number are ignored, and 0 is a
        // real setting, distinct from an empty one.
        int expected;
    } cases[] = {{"", 4}, {"0", 0}, {" 2 ", 2}, {"8", 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A new connection for each value, with the parameter set before open(), since the tuning
        // is applied while connecting.
        auto conn = testDb().newConnection();
        conn->setParam(key, QString::fromLatin1(c.value));
        conn->open();
        data::SQuery q;
        q.setConnection(conn.get());
        q.setSQLText(pg ? QStringLiteral("SELECT current_setting('max_parallel_workers_per_gather')")
                        : QStringLiteral("PRAGMA threads"));
        q.open();
        // One database may answer with text and the other with a number; comparing as text covers
        // both.
        EXPECT_EQ(q.field(0).toText().trimmed(), QString::number(c.expected));
    }
}

// A value the parameter does not take is refused by name before any statement runs, and the
// connection stays closed; text that is not a number never reaches the database.
TEST_P(SqlConnection, BadTuningValueIsRefusedByName)
{
    const bool pg = GetParam() == QLatin1String("PG");
    const QString key = pg ? QStringLiteral("PARALLEL_WORKERS") : QStringLiteral("SORT_THREADS");
    const QString range = pg ? QStringLiteral("0 a 1024") : QStringLiteral("0 a 8");
    // One step outside each end of the range, then text that is no whole number. "4; DROP TABLE T"
    // and "2.5" both begin with a valid digit, so reading only the leading number would wrongly
    // let them through.
    for (const QString& value : {QStringLiteral("-1"), pg ? QStringLiteral("1025") : QStringLiteral("9"),
                                 QStringLiteral("cuatro"), QStringLiteral("4; DROP TABLE T"), QStringLiteral("2.5")}) {
        SCOPED_TRACE(value.toStdString());
        auto conn = testDb().newConnection();
        conn->setParam(key, value);
        try {
            conn->open();
            ADD_FAILURE() << "accepted";
        } catch (const rtl::EDatabaseError& e) {
            // The message names the parameter, repeats the value as it was given and states the
            // range for this database.
            EXPECT_EQ(e.message(),
                      QStringLiteral("Valor no válido de %1: «%2» (un número entero de %3)").arg(key, value, range));
        }
        EXPECT_FALSE(conn->connected());
    }
}

// The TEST_P bodies above run only through an instantiation such as this one, which supplies the
// driver name that GetParam() returns.
ORV_DB_TEST_SUITE(SqlConnection);

TEST(SqlSQLiteSetup, FileDatabaseUsesWriteAheadLog)
{
    QString skip;
    auto t = orvtest::TestDatabase::create(QStringLiteral("SQLite"), &skip);
    data::SQuery q;
    q.setConnection(&t->db());
    q.setSQLText(QStringLiteral("PRAGMA journal_mode"));
    q.open();
    EXPECT_EQ(q.field(0).toText().toLower(), QStringLiteral("wal"));
}

TEST(SqlSQLiteSetup, ChrOfNullAndOutOfRangeIsNull)
{
    QString skip;
    auto t = orvtest::TestDatabase::create(QStringLiteral("SQLite"), &skip);
    data::SQuery q;
    q.setConnection(&t->db());
    // The argument is a code point: 241 is U+00F1 and must come back as that one character, not as
    // a lone byte, which would be invalid UTF-8. Null and negative arguments give null and not an
    // error.
    q.setSQLText(QStringLiteral("SELECT CHR(NULL) AS A, CHR(-1) AS B, CHR(241) AS C"));
    q.open();
    EXPECT_TRUE(q.fieldByName(QStringLiteral("A")).isNull());
    EXPECT_TRUE(q.fieldByName(QStringLiteral("B")).isNull());
    EXPECT_EQ(q.fieldByName(QStringLiteral("C")).toText(), QString(QChar(0xF1)));
}

}  // namespace

namespace {

// A writer waits for another connection's transaction instead of failing with "database is
// locked", and readers are not blocked by it (several processes share one SQLite file).
TEST(SqlSQLiteSetup, WritersWaitForEachOtherAndReadersGoOn)
{
    QString skip;
    auto t = orvtest::TestDatabase::create(QStringLiteral("SQLite"), &skip);
    t->db().execSQL(QStringLiteral("CREATE TABLE W (A INTEGER)"));
    t->db().startTransaction();
    // From this insert until the commit, this connection holds SQLite's single write lock.
    t->db().execSQL(QStringLiteral("INSERT INTO W VALUES (1)"));

    QString writerError;
    // Stays at -1 if the reader never gets its count, which keeps that apart from the expected 0.
    int seenByReader = -1;
    std::latch readerDone(1);
    std::thread other([&] {
        bool read = false;
        try {
            // Created and opened inside the thread, because a connection may be used only by the
            // thread that opened it.
            auto c = t->newConnection();
            data::SQuery q;
            q.setConnection(c.get());
            q.setSQLText(QStringLiteral("SELECT COUNT(*) FROM W"));
            q.open();  // the uncommitted row is not visible, and nothing blocks
            seenByReader = q.field(0).toI4();
            read = true;
            readerDone.count_down();
            c->execSQL(QStringLiteral("INSERT INTO W VALUES (2)"));  // waits for the commit below
        } catch (const rtl::Exception& e) {
            // An exception that left the thread's function would end the whole process, so its
            // text is kept for the check after the join.
            writerError = e.message();
        }
        // The flag keeps the latch from being counted down twice: when only the insert fails, the
        // count has already gone to zero, and lowering it further is undefined behaviour.
        if (!read)
            readerDone.count_down();  // the read failed: the commit below must not wait forever
    });
    // The row stays uncommitted until the other connection has read; its insert then waits for
    // the commit (or follows it) and must not fail with "database is locked".
    readerDone.wait();
    t->db().commit();
    // The join comes before the checks, since seenByReader and writerError are written by the
    // other thread without a lock.
    other.join();
    EXPECT_EQ(seenByReader, 0);
    EXPECT_TRUE(writerError.isEmpty()) << writerError.toStdString();
    data::SQuery q;
    q.setConnection(&t->db());
    q.setSQLText(QStringLiteral("SELECT COUNT(*) FROM W"));
    q.open();
    // Both inserts arrived: the row committed here and the one that had waited for it.
    EXPECT_EQ(q.field(0).toI4(), 2);
}

}  // namespace

namespace {

TEST(SqlSQLiteSetup, AConnectionIsUsedOnlyByTheThreadThatOpenedIt)
{
    QString skip;
    auto t = orvtest::TestDatabase::create(QStringLiteral("SQLite"), &skip);
    QString message;
    std::thread other([&] {
        try {
            // The refusal must come as an exception before the statement runs; it is caught here
            // because it may not leave the thread.
            t->db().execSQL(QStringLiteral("SELECT 1"));
        } catch (const rtl::Exception& e) {
            message = e.message();
        }
    });
    other.join();
    EXPECT_EQ(message, QStringLiteral("The connection was opened by another thread"));
    t->db().execSQL(QStringLiteral("SELECT 1"));  // still usable by its own thread
}

}  // namespace
