// Dialects: the factory, and the texts and forms each database gets (checked as text where no
// server of that kind is at hand).

#include "db_fixture.h"

#include "data/database.h"
#include "data/dialect.h"
#include "data/query.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QStringList>

using data::Dialect;

namespace {

// The expected texts in kRows and in InsertAnswersItsKeyInTheDatabasesForm are this text with a
// key clause added, so a change to its columns, parameters or spacing must be made there too.
const QString kSessionInsert =
    QStringLiteral("INSERT INTO GN_SESIO (COD_USUA, COD_EMPR) VALUES (:P_COD_USUA, :P_COD_EMPR)");

// The texts are compared whole, so a changed space or keyword in a dialect shows up as a failure.
struct DialectRow {
    const char* id;  // as a configuration may write it
    const char* name;
    const char* qt;
    const char* insertReturning;
    const char* limit;  // what limitStatements(5000) sends; empty: nothing
    // Compared with failedStatementAbortsTransaction(). It is true for PostgreSQL alone, where a
    // failed statement blocks the rest of the transaction until a rollback, at least to a
    // savepoint.
    bool savepoints;
    // The test joins its four columnType() answers with single spaces, so the words here must keep
    // the order of those calls.
    const char* columnTypes;  // DateTime, Integer, SmallInt, String of 40
    const char* addColumn;
};

// The odd spellings of the identifiers are part of the test: " sqlite " is found despite its
// spaces, and "pg" and "Ora" despite their case, while name() still answers the fixed spelling.
// The key clause goes before VALUES for SQL Server and at the end for the rest. Oracle's ends in a
// parameter of its own, :RMT_SESI, which has to be bound for output.
const DialectRow kRows[] = {
    {" sqlite ", "SQLite", "QSQLITE",
     "INSERT INTO GN_SESIO (COD_USUA, COD_EMPR) VALUES (:P_COD_USUA, :P_COD_EMPR) RETURNING RMT_SESI", "", false,
     "TIMESTAMP INTEGER SMALLINT VARCHAR(40)", "ADD COLUMN"},
    {"pg", "PG", "QPSQL",
     "INSERT INTO GN_SESIO (COD_USUA, COD_EMPR) VALUES (:P_COD_USUA, :P_COD_EMPR) RETURNING RMT_SESI",
     "SET statement_timeout = 5000", true, "TIMESTAMP(3) INTEGER SMALLINT VARCHAR(40)", "ADD COLUMN"},
    {"MSSQL", "MSSQL", "QODBC",
     "INSERT INTO GN_SESIO (COD_USUA, COD_EMPR) OUTPUT INSERTED.RMT_SESI VALUES (:P_COD_USUA, :P_COD_EMPR)",
     "SET LOCK_TIMEOUT 5000", false, "DATETIME INT SMALLINT VARCHAR(40)", "ADD"},
    {"Ora", "ORA", "QODBC",
     "INSERT INTO GN_SESIO (COD_USUA, COD_EMPR) VALUES (:P_COD_USUA, :P_COD_EMPR) RETURNING RMT_SESI INTO :RMT_SESI",
     "", false, "DATE NUMBER(10) NUMBER(5) VARCHAR2(40)", "ADD"},
};

// Describes the single result column of a simulated key answer. The kind is LargeInt because the
// test key, 4100000001, lies above 2147483647, the largest signed 32-bit value.
data::FieldDef keyColumn()
{
    data::FieldDef f;
    f.name = QStringLiteral("RMT_SESI");
    f.type = data::FieldType::LargeInt;
    return f;
}

// Passed to limitStatements as its callback. It answers false on each call, so the deadline never
// counts as passed while the test looks at the statements sent.
bool expiredNever()
{
    return false;
}

}  // namespace

// One pass per database. A row that fails does not stop the others, as the checks are EXPECT and
// not ASSERT, and SCOPED_TRACE adds the identifier to the failure message.
TEST(SqlDialect, EachDatabaseByNameWithItsOwnStatements)
{
    for (const DialectRow& r : kRows) {
        SCOPED_TRACE(r.id);
        // create() hands over a dialect that the caller owns, unlike Dialect::of(), which answers
        // a shared one.
        const std::unique_ptr<Dialect> d = Dialect::create(QString::fromLatin1(r.id));
        EXPECT_EQ(d->name(), QString::fromLatin1(r.name));
        EXPECT_EQ(d->qtDriver(), QString::fromLatin1(r.qt));
        EXPECT_EQ(d->insertReturning(kSessionInsert, QStringLiteral("RMT_SESI")),
                  QString::fromLatin1(r.insertReturning));
        EXPECT_EQ(d->failedStatementAbortsTransaction(), r.savepoints);
        // The size counts for String here: 40 gives VARCHAR(40), or VARCHAR2(40) on Oracle. The
        // kinds without a length are asked with 0.
        EXPECT_EQ(QStringList({d->columnType(data::FieldType::DateTime, 0), d->columnType(data::FieldType::Integer, 0),
                               d->columnType(data::FieldType::SmallInt, 0), d->columnType(data::FieldType::String, 40)})
                      .join(u' '),
                  QString::fromLatin1(r.columnTypes));
        EXPECT_EQ(d->addColumnWords(), QString::fromLatin1(r.addColumn));
        // A kind without a column type must raise an error and not yield some default text. The
        // try block, in place of EXPECT_THROW, lets the message be compared as well; ADD_FAILURE
        // reports the case where nothing was thrown.
        try {
            d->columnType(data::FieldType::Blob, 0);
            ADD_FAILURE() << "a column type for a blob";
        } catch (const rtl::EDatabaseError& e) {
            EXPECT_EQ(e.message(), "No column type for blob");
        }
        // SQL Server's clause has to go in front of VALUES, so a statement without that word
        // cannot be rewritten. The dialects that add their clause at the end refuse it too, with
        // the same message, which quotes the whole statement.
        try {
            d->insertReturning(QStringLiteral("UPDATE GN_SESIO SET EST_SESI = 'X'"), QStringLiteral("RMT_SESI"));
            ADD_FAILURE() << "an insert without VALUES was rewritten";
        } catch (const rtl::EDatabaseError& e) {
            EXPECT_EQ(e.message(), "The statement has no VALUES list: UPDATE GN_SESIO SET EST_SESI = 'X'");
        }

        // The statement deadline of a server connection, seen on a simulated one (SQLite's is a
        // progress handler on the real connection: nothing is sent).
        if (QString::fromLatin1(r.name) != QLatin1String("SQLite")) {
            data::SDatabase db;
            QStringList sent;
            // Takes the place of the server: what would be sent over the connection is collected
            // in the list. It has to be set before open(), as does afterConnect, because open() is
            // what triggers both.
            db.simulateConnection([&sent](const QString& s) { sent << s; });
            db.setDriverName(QString::fromLatin1(r.id));
            db.afterConnect = [](data::SDatabase& c) { c.dialect().limitStatements(c, 5000, &expiredNever); };
            db.open();
            // The bar between statements makes an extra one visible: two would read "A|B".
            // Oracle's expected text is empty, so there limitStatements must send nothing at all.
            EXPECT_EQ(sent.join(u'|'), QString::fromLatin1(r.limit));
        }
    }
}

// The insert that answers its key, run through a query on the two databases checked as text:
// SQL Server reads the key as a result row; Oracle binds ":RMT_SESI" as an output parameter
// that the statement fills. Either way the caller gets the key and the query its plain text.
TEST(SqlDialect, InsertAnswersItsKeyInTheDatabasesForm)
{
    orvtest::ensureQtApp();
    struct Row {
        const char* id;
        const char* sent;  // the text as the driver gets it
        // Oracle has 3 here against the 2 parameters of the query, because the output parameter
        // for the key is added to the statement when it is sent.
        int placeholders;  // bound values
        bool outputLast;   // the last one an output parameter of a 64-bit kind
    } rows[] = {
        {"MSSQL", "INSERT INTO GN_SESIO (COD_USUA, COD_EMPR) OUTPUT INSERTED.RMT_SESI VALUES (?, ?)", 2, false},
        {"ORA", "INSERT INTO GN_SESIO (COD_USUA, COD_EMPR) VALUES (?, ?) RETURNING RMT_SESI INTO ?", 3, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        data::SDatabase db;
        db.setDriverName(QString::fromLatin1(r.id));
        // Accepts and drops whatever is sent as a plain statement; the inserts go through
        // simulateQueries below.
        db.simulateConnection([](const QString&) {});
        std::vector<data::SDatabase::SimulatedStatement> seen;
        // Plays the driver. The statement is copied into the list before the answer is written to
        // it, so the copy shows the values as they were sent. That is why the output value can
        // still be checked as null further down.
        db.simulateQueries([&seen](data::SDatabase::SimulatedStatement& st) {
            seen.push_back(st);
            // The form of the answer follows from the bound values. Oracle's last one is an
            // output, so the key is written into it; SQL Server has inputs only and gets a result
            // of one row with one column. The test for an empty list comes first because back()
            // needs an element.
            if (!st.directions.empty() && st.directions.back() == QSql::Out) {
                st.values.back() = QVariant(qlonglong(4100000001));
            } else {
                st.answersRows = true;
                st.columns = {keyColumn()};
                st.rows = {{rtl::Variant::fromI8(4100000001)}};
            }
        });
        data::SQuery q;
        q.setConnection(&db);
        q.setSQLText(kSessionInsert);
        // The parameters come from the text, so setSQLText has to run before paramByName can find
        // them.
        q.paramByName(QStringLiteral("P_COD_USUA")).value = QStringLiteral("ADMIN");
        q.paramByName(QStringLiteral("P_COD_EMPR")).value = rtl::Variant::fromI2(1);
        EXPECT_EQ(q.insertReturningKey(QStringLiteral("RMT_SESI")).toI8(), 4100000001);
        // Exactly one statement: the key comes with the insert itself and not from a second query.
        // ASSERT stops here otherwise, since front() needs an element.
        ASSERT_EQ(seen.size(), 1u);
        const auto& st = seen.front();
        EXPECT_EQ(st.text, QString::fromLatin1(r.sent));
        // The indexes below rely on this size, up to values[2] for Oracle, so a wrong count ends
        // the test here.
        ASSERT_EQ(st.values.size(), static_cast<size_t>(r.placeholders));
        EXPECT_EQ(st.values[0], QVariant(QStringLiteral("ADMIN")));
        EXPECT_EQ(st.values[1].toInt(), 1);
        EXPECT_EQ(st.directions[0], QSql::In);
        EXPECT_EQ(st.directions[1], QSql::In);
        if (r.outputLast) {
            EXPECT_EQ(st.directions[2], QSql::Out);
            // The output value goes out empty but with a type: a null QVariant still carries
            // LongLong, which tells the driver to expect a 64-bit number.
            EXPECT_TRUE(st.values[2].isNull());
            EXPECT_EQ(st.values[2].metaType().id(), QMetaType::LongLong);
        }
        // The key clause belongs to the one execution. The query keeps its own text and its two
        // parameters, so for Oracle the third placeholder leaves no parameter behind.
        EXPECT_EQ(q.text(), kSessionInsert);
        EXPECT_EQ(q.params().count(), 2);
    }
}

// A database that answers no key gives Null, not a stale or made-up number.
TEST(SqlDialect, InsertWithoutAnAnsweredKeyGivesNull)
{
    orvtest::ensureQtApp();
    for (const char* id : {"MSSQL", "ORA"}) {
        data::SDatabase db;
        db.setDriverName(QString::fromLatin1(id));
        db.simulateConnection([](const QString&) {});
        // Answers a result that has the key column but no row. For SQL Server that is an empty
        // OUTPUT result; for Oracle the output value simply stays as null as it was sent.
        db.simulateQueries([](data::SDatabase::SimulatedStatement& st) {
            st.answersRows = true;
            st.columns = {keyColumn()};
        });
        data::SQuery q;
        q.setConnection(&db);
        q.setSQLText(kSessionInsert);
        q.paramByName(QStringLiteral("P_COD_USUA")).value = QStringLiteral("ADMIN");
        q.paramByName(QStringLiteral("P_COD_EMPR")).value = rtl::Variant::fromI2(1);
        EXPECT_TRUE(q.insertReturningKey(QStringLiteral("RMT_SESI")).isNull()) << id;
    }
}

// The name must match a known identifier as a whole: "SQLite3" is not taken for SQLite, the space
// inside "PG SQL" is not dropped, and an empty name does not fall back to a default. The message
// repeats the name as it was given.
TEST(SqlDialect, UnknownNameIsRefusedByName)
{
    for (const char* name : {"Firebird", "", "SQLite3", "PG SQL"}) {
        try {
            Dialect::create(QString::fromLatin1(name));
            ADD_FAILURE() << "accepted " << name;
        } catch (const rtl::EDatabaseError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Unknown database driver: %1").arg(QString::fromLatin1(name)));
        }
    }
    // Through a database the refusal comes later: setDriverName accepts the name, and the error is
    // raised when dialect() is asked for.
    data::SDatabase db;
    db.setDriverName(QStringLiteral("Firebird"));
    EXPECT_THROW(db.dialect(), rtl::EDatabaseError);
    db.setDriverName(QStringLiteral("PG"));  // a new identifier gets its own dialect
    EXPECT_EQ(db.dialect().name(), "PG");
}

// How a moment and an amount are handed to the driver. The form differs by database, and the
// milliseconds (450 here) must survive in each.
TEST(SqlDialect, BoundDatesAndAmounts)
{
    const rtl::TDateTime when = rtl::encodeDateTime(2026, 11, 30, 10, 20, 30, 450);
    // Currency counts in ten-thousandths: 125000 / 10000 = 12.5.
    const rtl::Currency amount = rtl::Currency::fromScaled(125000);  // 12.5
    // Both get text, but SQLite's has a T between date and time and PostgreSQL's a space. SQLite
    // compares such values as text, so the form must stay the same for all stored dates.
    EXPECT_EQ(Dialect::create("SQLite")->dateValue(when).toString(), "2026-11-30T10:20:30.450");
    EXPECT_EQ(Dialect::create("PG")->dateValue(when).toString(), "2026-11-30 10:20:30.450");
    for (const char* odbc : {"MSSQL", "ORA"}) {
        const QVariant v = Dialect::create(odbc)->dateValue(when);
        // The type is checked apart from the value because toDateTime() would also convert a text,
        // and a text must not pass here.
        EXPECT_EQ(v.metaType().id(), QMetaType::QDateTime) << odbc;
        EXPECT_EQ(v.toDateTime(), QDateTime(QDate(2026, 11, 30), QTime(10, 20, 30, 450))) << odbc;
        EXPECT_EQ(Dialect::create(odbc)->currencyValue(amount), QVariant(QStringLiteral("12.5"))) << odbc;
    }
    // SQLite is the one that gets a double; the others get decimal text, which keeps the exact
    // digits.
    EXPECT_EQ(Dialect::create("SQLite")->currencyValue(amount), QVariant(12.5));
    EXPECT_EQ(Dialect::create("PG")->currencyValue(amount), QVariant(QStringLiteral("12.5")));
}

// PostgreSQL folds unquoted names to lower case, so columnName() looks up the reported name in the
// statement and answers the spelling found there. Literals and comments do not count, and a name
// that is not found, or that has capitals already, comes back as reported.
TEST(SqlDialect, PostgresColumnsTakeTheStatementsSpelling)
{
    const std::unique_ptr<Dialect> pg = Dialect::create("PG");
    struct Row {
        const char* reported;
        const char* statement;
        const char* seen;
    } rows[] = {
        {"fec_proc", "SELECT A.FEC_PROC FROM NM_DNCMO A", "FEC_PROC"},
        {"val_tran", "SELECT A.Val_Tran, SUM(A.VAL_TRAN) VAL_TRAN FROM T A", "VAL_TRAN"},  // the alias wins
        {"nom_empl", "SELECT 'NOM_EMPL' AS x, nom_empl FROM T -- NOM_EMPL", "nom_empl"},   // literal, comment
        {"cod_empr", "SELECT * FROM T", "cod_empr"},                                       // not in the text
        {"Mixed", "SELECT MIXED FROM T", "Mixed"},                                         // not folded: kept
    };
    for (const Row& r : rows)
        EXPECT_EQ(pg->columnName(QString::fromLatin1(r.reported), QString::fromLatin1(r.statement)), r.seen)
            << r.statement;
    // SQLite's dialect answers the reported name as it is, although the statement spells it in
    // capitals.
    EXPECT_EQ(Dialect::create("SQLite")->columnName("fec_proc", "SELECT A.FEC_PROC FROM T A"), "fec_proc");
}

// For an ODBC database, configure() puts the whole connection string into the database name. No
// connection is opened; the test reads the string back.
TEST(SqlDialect, OdbcConnectionStrings)
{
    orvtest::ensureQtApp();
    // QMap sorts its keys (DATABASE, PORT, SERVER), so the order in the expected strings is the
    // dialect's own. Oracle's DATABASE is written as DBQ, and ODBC_DRIVER replaces the default
    // driver. A value with a semicolon or brace is wrapped in braces with the closing one doubled:
    // a;b}c becomes {a;b}}c}. A DSN stands alone and the other settings are left out.
    struct Row {
        const char* id;
        QMap<QString, QString> params;
        const char* databaseName;
    } rows[] = {
        {"MSSQL",
         {{"SERVER", "db1"}, {"PORT", "1433"}, {"DATABASE", "orvalo"}},
         "DRIVER=FreeTDS;SERVER=db1;PORT=1433;DATABASE=orvalo"},
        {"ORA",
         {{"SERVER", "db1"}, {"DATABASE", "XE"}, {"ODBC_DRIVER", "Oracle 21"}},
         "DRIVER=Oracle 21;SERVER=db1;DBQ=XE"},
        {"MSSQL", {{"DATABASE", "a;b}c"}}, "DRIVER=FreeTDS;DATABASE={a;b}}c}"},
        {"ORA", {{"DSN", "nomina"}, {"SERVER", "ignored"}}, "nomina"},
    };
    int n = 0;
    for (const Row& r : rows) {
        // A new name for each row, because addDatabase replaces a connection whose name is already
        // in use.
        const QString connection = QStringLiteral("dialect-odbc-%1").arg(++n);
        {
            // This handle must be gone before removeDatabase runs, hence the inner block: Qt warns
            // that a connection is still in use while a QSqlDatabase refers to it.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), connection);
            Dialect::create(QString::fromLatin1(r.id))->configure(db, r.params);
            EXPECT_EQ(db.databaseName(), QString::fromLatin1(r.databaseName)) << r.id;
        }
        QSqlDatabase::removeDatabase(connection);
    }
}

// ---- the statement forms of the library and the tools ------------------------------------------

namespace {

// Key columns and their values pair up by position: EMP with :P_EMP, TAB with UPPER (:P_TAB). The
// condition at the end repeats the same pairs and must agree with them, since SQL Server's lock
// uses the condition while PostgreSQL's uses the two lists.
const Dialect::CounterRow kCounter{QStringLiteral("CNT"),
                                   {QStringLiteral("EMP"), QStringLiteral("TAB")},
                                   {QStringLiteral(":P_EMP"), QStringLiteral("UPPER (:P_TAB)")},
                                   QStringLiteral("MAXI"),
                                   QStringLiteral("(EMP = :P_EMP) AND (TAB = UPPER (:P_TAB))")};

}  // namespace

// What SQL Server and Oracle get, as text (no server of either kind is at hand); SQLite and
// PostgreSQL run theirs below. An identifier no database has gets the base's forms.
TEST(SqlDialect, LibraryFormsPerDatabase)
{
    const struct {
        const char* id;
        const char* name;  // of Dialect::of
        const char* session;
        const char* append;
        bool keyAsZero;
        const char* lock;
        const char* insert;  // two rows
        // For SQL Server 190 rows bind 190 * 11 = 2090 values, and one more row would bind 2101,
        // over its limit of 2100 parameters. The others reach a cap of 1000 rows, or 11000 values.
        int limit;           // rows of 11 bound values
        bool file;
        const char* folder;
    } rows[] = {
        {"MSSQL", "MSSQL", "SET NOCOUNT OFF|SET DATEFORMAT dmy", "CAST(X AS NVARCHAR(MAX)) + CHAR(13) + CHAR(10) + :V",
         false, " SELECT MAXI FROM CNT WITH (UPDLOCK, HOLDLOCK)  WHERE (EMP = :P_EMP) AND (TAB = UPPER (:P_TAB)) ",
         "INSERT INTO T (A, B) VALUES (:A0, 1), (:A1, 1)", 190, false, "mssql"},
        {" ora ", "ORA", "ALTER SESSION SET NLS_DATE_FORMAT = 'DD/MM/YYYY'", "X || CHR(13)||CHR(10) || :V", true,
         " LOCK TABLE CNT IN EXCLUSIVE MODE ",
         "INSERT ALL INTO T (A, B) VALUES (:A0, 1) INTO T (A, B) VALUES (:A1, 1) SELECT 1 FROM DUAL", 1000, false,
         "oracle"},
        {"sqlite", "SQLite", "", "X || CHR(13)||CHR(10) || :V", false, "",
         "INSERT INTO T (A, B) VALUES (:A0, 1), (:A1, 1)", 1000, true, "sqlite"},
        {"PG", "PG", "", "X || CHR(13)||CHR(10) || :V", false,
         " INSERT INTO CNT (EMP, TAB, MAXI) VALUES (:P_EMP, UPPER (:P_TAB), NULL)  ON CONFLICT (EMP, TAB) DO UPDATE "
         "SET MAXI = CNT.MAXI ",
         "INSERT INTO T (A, B) VALUES (:A0, 1), (:A1, 1)", 1000, false, "postgresql"},
        {"Firebird", "", "", "X || CHR(13)||CHR(10) || :V", false, "", "INSERT INTO T (A, B) VALUES (:A0, 1), (:A1, 1)",
         1000, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        // of() does not throw for a name it does not know, unlike create(): "Firebird" gets a
        // dialect with an empty name, the same object that of("") answers.
        const Dialect& d = Dialect::of(QString::fromLatin1(r.id));
        EXPECT_EQ(&d, &Dialect::of(QString::fromLatin1(r.name)));  // one shared instance
        EXPECT_EQ(d.name(), QString::fromLatin1(r.name));
        EXPECT_EQ(d.sessionStatements().join(u'|'), QString::fromLatin1(r.session));
        EXPECT_EQ(d.appendLine(QStringLiteral("X"), QStringLiteral(":V")), QString::fromLatin1(r.append));
        EXPECT_EQ(d.keyWrittenAsZero(), r.keyAsZero);
        EXPECT_EQ(d.counterLock(kCounter), QString::fromLatin1(r.lock));
        // The rows come in with their parentheses and are joined as they are. Oracle's form
        // repeats INTO for each row and needs the closing SELECT 1 FROM DUAL, as INSERT ALL takes
        // its rows from a query.
        EXPECT_EQ(d.multiRowInsert(QStringLiteral("T"), QStringLiteral("A, B"),
                                   {QStringLiteral("(:A0, 1)"), QStringLiteral("(:A1, 1)")}),
                  QString::fromLatin1(r.insert));
        EXPECT_EQ(d.multiRowInsertLimit(11), r.limit);
        EXPECT_EQ(d.isFile(), r.file);
        EXPECT_EQ(d.schemaFolder(), QString::fromLatin1(r.folder));
    }
    // The limit keeps within the bound values and never drops below one row.
    EXPECT_EQ(Dialect::of("MSSQL").multiRowInsertLimit(700), 2);
    // A single row is still allowed here, since a statement cannot have fewer.
    EXPECT_EQ(Dialect::of("SQLite").multiRowInsertLimit(40000), 1);
    // With nothing bound there is no value limit to divide by, so the cap of 1000 applies.
    EXPECT_EQ(Dialect::of("PG").multiRowInsertLimit(0), 1000);
}

class SqlDialectForms : public orvtest::DbTest {};

// A line appended to a text column: CR LF, then the value, the old text kept.
TEST_P(SqlDialectForms, AppendLineKeepsTheTextBefore)
{
    db().execSQL(QStringLiteral("CREATE TABLE T (ID INTEGER, TXT VARCHAR(100))"));
    db().execSQL(QStringLiteral("INSERT INTO T VALUES (1, 'uno')"));
    data::SQuery q;
    q.setConnection(&db());
    q.setSQLText(QStringLiteral("UPDATE T SET TXT = %1 WHERE ID = 1")
                     .arg(db().dialect().appendLine(QStringLiteral("TXT"), QStringLiteral(":P_LINEA"))));
    q.paramByName(QStringLiteral("P_LINEA")).setDataType(data::FieldType::String).value = QStringLiteral("dos");
    q.execSQL();
    // The second run appends to what the first one wrote, which gives "dos" twice. An expression
    // that replaced the text, or lost the old one, would fail the check below.
    q.execSQL();
    q.setSQLText(QStringLiteral("SELECT TXT FROM T"));
    q.open();
    EXPECT_EQ(q.fieldByName(QStringLiteral("TXT")).toText(), QStringLiteral("uno\r\ndos\r\ndos"));
}

// Rows of bound values and literals in one statement, as many as the limit allows.
TEST_P(SqlDialectForms, MultiRowInsertWritesEveryRow)
{
    db().execSQL(QStringLiteral("CREATE TABLE T (A INTEGER, B VARCHAR(10), C VARCHAR(1))"));
    const Dialect& d = db().dialect();
    // Two values are bound per row, A and B; the third column is a literal and does not count
    // towards the limit.
    const int rows = d.multiRowInsertLimit(2);
    ASSERT_GE(rows, 100);
    QStringList values;
    // The row number in the names keeps them apart (:A0, :B0, :A1, :B1). A repeated name would be
    // one parameter with one value for all rows.
    for (int k = 0; k < rows; ++k)
        values << QStringLiteral("(:A%1, :B%1, '0')").arg(k);
    data::SQuery q;
    q.setConnection(&db());
    q.setSQLText(d.multiRowInsert(QStringLiteral("T"), QStringLiteral("A, B, C"), values));
    for (int k = 0; k < rows; ++k) {
        q.paramByName(QStringLiteral("A%1").arg(k)).setDataType(data::FieldType::Integer).value =
            rtl::Variant::fromI4(k);
        q.paramByName(QStringLiteral("B%1").arg(k)).setDataType(data::FieldType::String).value = QString::number(k * 2);
    }
    q.execSQL();
    q.setSQLText(QStringLiteral("SELECT COUNT(*) AS N, SUM(A) AS S, MAX(B) AS B, MIN(C) AS C FROM T"));
    q.open();
    EXPECT_EQ(q.fieldByName(QStringLiteral("N")).toI4(), rows);
    // The numbers 0 to rows - 1 add up to rows * (rows - 1) / 2, so 1000 rows give 499500. The
    // cast comes before the product so that it is worked out in 64 bits.
    EXPECT_EQ(q.fieldByName(QStringLiteral("S")).toI8(), qint64(rows) * (rows - 1) / 2);
    EXPECT_EQ(q.fieldByName(QStringLiteral("C")).toText(), QStringLiteral("0"));
}

// The counter lock, run first in a write transaction, holds a row that does not exist yet: a
// second connection cannot take it until the first one ends (it gives up at its short lock
// wait), and then can.
TEST_P(SqlDialectForms, CounterLockHoldsAMissingRow)
{
    db().execSQL(QStringLiteral("CREATE TABLE CNT (EMP INTEGER NOT NULL, TAB VARCHAR(30) NOT NULL, MAXI INTEGER, "
                                "PRIMARY KEY (EMP, TAB))"));
    // Takes the counter as a program would: the write transaction first, then the dialect's lock
    // text if there is one. The transaction is left open on purpose, as its end releases the lock.
    auto lock = [](data::SDatabase& c) {
        c.startWriteTransaction();
        const QString text = c.dialect().counterLock(kCounter);
        if (text.isEmpty())
            return;  // the transaction's start holds the lock
        data::SQuery q;
        q.setConnection(&c);
        q.setSQLText(text);
        q.paramByName(QStringLiteral("P_EMP")).setDataType(data::FieldType::Integer).value = rtl::Variant::fromI4(1);
        // Lower case on purpose: the lock text applies UPPER, so the row meant is GN_DLOGF.
        q.paramByName(QStringLiteral("P_TAB")).setDataType(data::FieldType::String).value = QStringLiteral("gn_dlogf");
        // A lock that is a SELECT gives a result and needs open(); the insert form has none and
        // goes through execSQL(). The text starts with a space, hence the trim.
        if (text.trimmed().startsWith(QLatin1String("SELECT")))
            q.open();
        else
            q.execSQL();
    };
    auto other = testDb().newConnection();
    other->open();
    // Without a short wait the second connection could hang on the lock, as both run in this one
    // thread and nobody would release it.
    other->execSQL(isPostgres() ? QStringLiteral("SET lock_timeout = '200ms'")
                                : QStringLiteral("PRAGMA busy_timeout = 200"));
    lock(db());
    EXPECT_THROW(lock(*other), rtl::EDatabaseError);
    // Where the failure came decides what is left: a lock statement that fails leaves its
    // transaction open, while a write transaction that could not start leaves none to roll back.
    if (other->inTransaction())
        other->rollback();
    db().commit();
    // On PostgreSQL the first connection has now left a row with a null MAXI, so this insert runs
    // into the conflict. Setting MAXI to its own value changes nothing but locks the row.
    lock(*other);
    other->commit();
}

// A GoogleTest suite written with TEST_P runs no test until it is instantiated with parameters.
ORV_DB_TEST_SUITE(SqlDialectForms);
