// Cached-update query on SQLite and PostgreSQL: pending inserts, one transaction around the apply,
// failed rows counted while the others are written, identifiers checked.

#include "data/cachedquery.h"
#include "data/database.h"
#include "data/query.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <memory>

using data::CachedQuery;
using data::FieldType;
using data::SDatabase;

namespace {

// The condition 1 = 0 holds for no row, so opening this statement yields the eleven columns and
// their types with an empty result. A cache opened on it starts at zero records even if the table
// has rows.
const QStringList kLogShape = {"SELECT ACT_USUA, ACT_HORA, ACT_ESTA,",
                               "COD_EMPR, RMT_LOGP, COD_USUA,",
                               "COD_PROG, FEC_PROC, RMT_ERRO,",
                               "RMT_THRD, TXT_ERRO",
                               "FROM GN_DLOGE",
                               "WHERE 1 = 0"};

// One database per test: a SQLite file in a fresh folder, or a fresh schema on the PostgreSQL
// server of the test run.
struct Backend {
    // Becomes the last part of the test name through the generator at the end of the suite, so it
    // must be unique and hold only letters, digits and underscores.
    const char* name;
    bool postgres;
};

// Tests take a cache from openCache(), fill it with addRow() and compare its pending state with
// tableRows(), which looks at the real table. All three share db, so a transaction started on db
// covers them too.
class CachedQueryTest : public ::testing::TestWithParam<Backend> {
protected:
    // Declared before db and therefore destroyed after it, so the folder outlives the connection
    // to the file inside it.
    QTemporaryDir dir;
    SDatabase db;
    // Stays empty on SQLite and on a skipped run; TearDown() drops a schema only when this is set.
    QString schema;

    void SetUp() override
    {
        // Either form makes the database number RMT_ERRO when an INSERT leaves that column out.
        const QString autoKey = GetParam().postgres ? "SERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
        if (GetParam().postgres) {
            // A skip leaves SetUp() at once and the test body is not run, but TearDown() still is,
            // with schema empty and the connection never opened.
            if (qEnvironmentVariableIsEmpty("ORV_PG_HOST"))
                GTEST_SKIP() << "ORV_PG_HOST not set";
            db.setDriverName("PG");
            db.setParam("SERVER", qEnvironmentVariable("ORV_PG_HOST"));
            db.setParam("PORT", qEnvironmentVariable("ORV_PG_PORT"));
            db.setParam("USER_NAME", qEnvironmentVariable("ORV_PG_USER"));
            db.setParam("DATABASE", qEnvironmentVariable("ORV_PG_DB"));
            db.open();
            // Id128 gives 32 hex digits without braces or hyphens, so with the prefix the name
            // works as an unquoted identifier.
            schema = "mem_" + QUuid::createUuid().toString(QUuid::Id128);
            db.execSQL("CREATE SCHEMA " + schema);
            // Unqualified names now resolve to the new schema, so every test can say plain
            // GN_DLOGE and stay apart from other runs on the same server.
            db.execSQL("SET search_path TO " + schema);
        } else {
            ASSERT_TRUE(dir.isValid());
            db.setDriverName("SQLite");
            db.setParam("DATABASE", dir.filePath("log.db"));
            db.open();
        }
        db.execSQL("CREATE TABLE GN_DLOGE (ACT_USUA VARCHAR(8), ACT_HORA TIMESTAMP, ACT_ESTA CHAR(1), "
                   "COD_EMPR SMALLINT NOT NULL, RMT_LOGP INTEGER NOT NULL, COD_USUA CHAR(8), COD_PROG CHAR(8), "
                   "FEC_PROC TIMESTAMP, RMT_ERRO "
                   + autoKey + ", RMT_THRD INTEGER, TXT_ERRO TEXT)");
    }

    void TearDown() override
    {
        if (!schema.isEmpty()) {
            // A test that ended early may leave its transaction open. PostgreSQL refuses further
            // commands in a failed transaction, so it has to be rolled back before the schema can
            // be dropped.
            if (db.inTransaction())
                db.rollback();
            // Without CASCADE PostgreSQL refuses to drop a schema that still holds a table.
            db.execSQL("DROP SCHEMA " + schema + " CASCADE");
        }
        db.close();
    }

    // The log's cache: the server numbers RMT_ERRO, so it is read-only and never written.
    std::unique_ptr<CachedQuery> openCache()
    {
        auto q = std::make_unique<CachedQuery>();
        // The query is given a pointer to the fixture's db, so it must not outlive the fixture;
        // the tests keep it in a local variable that is gone before TearDown() closes the
        // connection.
        q->setConnection(&db);
        q->setSQL(kLogShape);
        q->open();
        auto& rmt = q->fieldDef("RMT_ERRO");
        rmt.type = FieldType::AutoInc;
        rmt.readOnly = true;
        // Takes the column out of the INSERT: ten names and ten placeholders for eleven fields.
        rmt.inUpdate = false;
        rmt.inKey = true;
        return q;
    }

    // Posts one row to the cache only; the table sees it when applyUpdates() runs. With nullLogp
    // set, logp is ignored and the row is one the database will reject.
    void addRow(CachedQuery& q, int logp, const QString& text, bool nullLogp = false)
    {
        q.append();
        q.fieldByName("ACT_USUA").setValue("ana");
        q.fieldByName("ACT_HORA").setValue(rtl::Variant::fromDate(rtl::encodeDateTime(2024, 3, 5, 10, 20, 30, 0)));
        q.fieldByName("ACT_ESTA").setValue("A");
        q.fieldByName("COD_EMPR").setValue(3);
        // The field has to stay untouched to be null. Setting 0 would satisfy NOT NULL and the row
        // would be accepted.
        if (!nullLogp)
            q.fieldByName("RMT_LOGP").setValue(logp);
        q.fieldByName("COD_USUA").setValue("ana");
        q.fieldByName("COD_PROG").setValue("ONmIxtal");
        q.fieldByName("FEC_PROC").setValue(rtl::Variant::fromDate(rtl::encodeDate(2024, 3, 1)));
        q.fieldByName("RMT_THRD").setValue(9);
        q.fieldByName("TXT_ERRO").setValue(text);
        q.post();
    }

    // Counts with a separate query on the same connection, so rows written in a transaction that
    // is still open are included.
    int tableRows()
    {
        data::SQuery c;
        c.setConnection(&db);
        c.setSQL({"SELECT COUNT(*) FROM GN_DLOGE"});
        c.open();
        return c.field(0).toI4();
    }
};

}  // namespace

TEST_P(CachedQueryTest, OpenTakesTheShapeAndTheTable)
{
    auto q = openCache();
    EXPECT_EQ(q->tableName(), "GN_DLOGE");
    EXPECT_EQ(q->recordCount(), 0);
    EXPECT_EQ(q->fieldCount(), 11);
    // Index 1 is ACT_HORA, the second column of the statement, declared as TIMESTAMP.
    EXPECT_EQ(q->fieldDefs()[1].type, FieldType::DateTime);
    // PostgreSQL reports the column names in lower case; unquoted names mean the same there.
    EXPECT_EQ(q->insertStatement().toUpper().toStdString(),
              "INSERT INTO GN_DLOGE (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, COD_USUA, COD_PROG, "
              "FEC_PROC, RMT_THRD, TXT_ERRO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // A client-assigned key (as on Oracle) is written like every other field.
    auto& rmt = q->fieldDef("RMT_ERRO");
    // The statement follows the current field flags, so changing them after open() is enough to
    // bring RMT_ERRO back, in its column position between FEC_PROC and RMT_THRD.
    rmt.type = FieldType::Integer;
    rmt.readOnly = false;
    rmt.inUpdate = true;
    EXPECT_TRUE(q->insertStatement().toUpper().contains("FEC_PROC, RMT_ERRO, RMT_THRD"));
}

TEST_P(CachedQueryTest, PendingInsertsAreWrittenInOneTransaction)
{
    auto q = openCache();
    for (int i = 1; i <= 3; ++i)
        addRow(*q, 77, QString("error %1").arg(i));
    EXPECT_EQ(q->changeCount(), 3);
    EXPECT_EQ(tableRows(), 0);  // nothing reaches the table before the apply

    db.startTransaction();
    EXPECT_EQ(q->applyUpdates(), 0);
    db.commit();
    // Comes after db.commit() because it clears the pending marks. Until then the rows can be sent
    // again if the transaction is lost.
    q->commitUpdates();
    EXPECT_EQ(q->changeCount(), 0);
    EXPECT_EQ(q->recordCount(), 3);  // the rows stay in the cache as ordinary rows

    data::SQuery check;
    check.setConnection(&db);
    // Sorting by text gives the order of insertion, so the loop counter matches the row. This
    // holds up to nine rows; "error 10" would sort before "error 2".
    check.setSQL({"SELECT RMT_ERRO, TXT_ERRO, ACT_HORA, COD_EMPR, RMT_LOGP FROM GN_DLOGE ORDER BY TXT_ERRO"});
    check.open();
    ASSERT_EQ(check.recordCount(), 3);
    // A set folds duplicates together, so a size of 3 after three rows proves the keys differ.
    std::set<int> keys;
    for (int i = 1; !check.eof(); check.next(), ++i) {
        keys.insert(check.fieldByName("RMT_ERRO").toI4());
        EXPECT_EQ(check.fieldByName("TXT_ERRO").toText(), QString("error %1").arg(i));
        EXPECT_EQ(check.fieldByName("ACT_HORA").toDate(), rtl::encodeDateTime(2024, 3, 5, 10, 20, 30, 0));
        EXPECT_EQ(check.fieldByName("COD_EMPR").toI4(), 3);
        EXPECT_EQ(check.fieldByName("RMT_LOGP").toI4(), 77);
    }
    EXPECT_EQ(keys.size(), 3u);  // numbered by the database
}

TEST_P(CachedQueryTest, AFailedRowIsCountedAndTheOthersAreStillWritten)
{
    auto q = openCache();
    addRow(*q, 1, "first");
    addRow(*q, 0, "broken", true);  // RMT_LOGP is NOT NULL in the table
    addRow(*q, 3, "third");
    db.startTransaction();
    // The result is the number of failed rows. PostgreSQL normally rejects everything after an
    // error in a transaction, so the third row can only be written if the failed insert is undone
    // on its own, as with a savepoint.
    EXPECT_EQ(q->applyUpdates(), 1);
    EXPECT_FALSE(q->lastApplyError().isEmpty());
    EXPECT_EQ(tableRows(), 2);       // inside the caller's transaction
    EXPECT_EQ(q->changeCount(), 3);  // everything stays pending
    db.rollback();                   // the caller decides: nothing is kept
    EXPECT_EQ(tableRows(), 0);

    // Mend the row (pending rows can be edited) and send everything again.
    ASSERT_TRUE(q->locate("TXT_ERRO", "broken"));
    q->edit();
    q->fieldByName("RMT_LOGP").setValue(2);
    q->post();
    db.startTransaction();
    // All three rows are sent, not just the mended one. The rollback removed the first and third
    // from the table, so they are not doubled.
    EXPECT_EQ(q->applyUpdates(), 0);
    EXPECT_TRUE(q->lastApplyError().isEmpty());
    db.commit();
    q->commitUpdates();
    EXPECT_EQ(tableRows(), 3);
}

TEST_P(CachedQueryTest, MaxErrorsStopsTheApply)
{
    auto q = openCache();
    addRow(*q, 0, "bad 1", true);
    addRow(*q, 0, "bad 2", true);
    addRow(*q, 5, "good");
    db.startTransaction();
    // The argument is the number of failures tolerated. With 0, "bad 1" already exceeds it, so
    // "bad 2" and "good" are not tried and the table stays empty.
    EXPECT_EQ(q->applyUpdates(0), 1);  // stopped after the first failure
    EXPECT_EQ(tableRows(), 0);
    // The same three rows are still pending: both bad ones fail, giving 2, and "good" is written.
    EXPECT_EQ(q->applyUpdates(-1), 2);  // no limit: every row is tried
    EXPECT_EQ(tableRows(), 1);
    db.rollback();
}

TEST_P(CachedQueryTest, CancelUpdatesDropsThePendingRows)
{
    // Written directly, past the cache, so that the query opens with one fetched row to set
    // against the appended one.
    db.execSQL("INSERT INTO GN_DLOGE (COD_EMPR, RMT_LOGP, TXT_ERRO) VALUES (1, 1, 'kept')");
    auto q = std::make_unique<CachedQuery>();
    q->setConnection(&db);
    q->setSQL({"SELECT COD_EMPR, RMT_LOGP, TXT_ERRO FROM GN_DLOGE"});
    q->open();
    ASSERT_EQ(q->recordCount(), 1);
    EXPECT_EQ(q->changeCount(), 0);  // fetched rows are not pending
    try {
        q->edit();
        FAIL() << "a fetched row was opened for editing";
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), "Only new rows of a cached-update query can be changed");
    }
    q->append();
    q->fieldByName("COD_EMPR").setValue(1);
    q->fieldByName("RMT_LOGP").setValue(2);
    q->post();
    EXPECT_EQ(q->changeCount(), 1);
    // Removes only the appended row: the record count goes from 2 back to 1, and the apply that
    // follows has nothing to send.
    q->cancelUpdates();
    EXPECT_EQ(q->changeCount(), 0);
    EXPECT_EQ(q->recordCount(), 1);
    EXPECT_EQ(q->applyUpdates(), 0);
    EXPECT_EQ(tableRows(), 1);
}

TEST_P(CachedQueryTest, TargetTableMustBeAPlainIdentifier)
{
    struct Case {
        QStringList sql;
        QString message;
    };
    // The messages show where reading the name after FROM stops: a semicolon stays part of it, a
    // space ends it inside the quoted name, and an opening parenthesis leaves it empty.
    const Case cases[] = {
        {{"SELECT * FROM GN_DLOGE; DROP TABLE GN_DLOGE"}, "Invalid identifier 'GN_DLOGE;'"},
        {{"SELECT * FROM (SELECT 1) X"}, "Invalid identifier ''"},
        {{"SELECT * FROM \"GN DLOGE\""}, "Invalid identifier '\"GN'"},
        {{"SELECT 1"}, "The statement names no table after FROM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        CachedQuery q;
        q.setConnection(&db);
        q.setSQL(c.sql);
        try {
            q.open();
            // Not fatal, unlike FAIL(), so the remaining cases still run.
            ADD_FAILURE() << "opened";
        } catch (const rtl::EDatabaseError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_FALSE(q.active());
    }
    EXPECT_EQ(tableRows(), 0);  // the table is still there
    // The statement is valid here; what makes open() throw is that no connection was set.
    CachedQuery none;
    none.setSQL(kLogShape);
    EXPECT_THROW(none.open(), rtl::EDatabaseError);
}

INSTANTIATE_TEST_SUITE_P(Backends, CachedQueryTest,
                         ::testing::Values(Backend{"SQLite", false}, Backend{"PostgreSQL", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Identifiers, Grammar)
{
    // Digits, $ and # are accepted after the first character, and one dot may separate a schema
    // from a table.
    for (const char* ok : {"GN_DLOGE", "_x", "a1$#", "public.GN_DLOGE"})
        EXPECT_NO_THROW(data::checkIdentifier(ok)) << ok;
    for (const char* bad : {"", "1A", "a b", "a;b", "a.b.c", "a-b", "\"a\"", "a.", "ñandu"})
        EXPECT_THROW(data::checkIdentifier(QString::fromUtf8(bad)), rtl::EDatabaseError) << bad;
    // Each character is valid by itself, so only the length of 129 can cause the refusal.
    EXPECT_THROW(data::checkIdentifier(QString(129, 'a')), rtl::EDatabaseError);
}
