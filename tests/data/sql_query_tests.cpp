// Query tests: parameters, kinds, rows, cursor and errors on SQLite and PostgreSQL.

#include "errortext.h"
#include "db_fixture.h"

#include "data/query.h"
#include "rtl/datetime.h"
#include "rtl/text.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

#include <functional>

using data::FieldType;
using data::SQuery;

namespace {

using orvtest::messageOf;

// The name labels a failure; the expected names stand in the order in which they first appear in
// the text.
struct ParseCase {
    const char* name;
    const char* sql;
    QStringList expected;
};

// A parameter is a colon directly followed by a name, outside literals, quoted identifiers and
// comments. A name used twice is listed once, in its first spelling, whatever its case later. In
// 'it''s :NOT' the doubled quote does not end the literal, so :NOT stays inside it. In :V::text
// the first colon starts V, and the double colon is a cast that names nothing.
TEST(SqlParams, NamesAreReadFromTheText)
{
    const ParseCase cases[] = {
        {"plain", "WHERE A = :PSM_COD_EMPR AND B=:PDTFEC_PROC", {"PSM_COD_EMPR", "PDTFEC_PROC"}},
        {"repeated once", "WHERE A = :X OR B = :x", {"X"}},
        {"quoted literal", "WHERE A = ':NOT' AND B = :YES", {"YES"}},
        {"doubled quote", "WHERE A = 'it''s :NOT' AND B = :YES", {"YES"}},
        {"quoted identifier", "SELECT \":NOT\" FROM T WHERE A = :YES", {"YES"}},
        {"cast", "SELECT :V::text, A::int FROM T", {"V"}},
        {"line comment", "SELECT 1 -- :NOT\r\n WHERE A = :YES", {"YES"}},
        {"block comment", "SELECT /* :NOT */ :YES", {"YES"}},
        {"lone colon", "SELECT 'a' : 1, :YES", {"YES"}},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(SQuery::parseParamNames(QString::fromLatin1(c.sql)), c.expected) << c.name;
}

// A new text rebuilds the parameter list, but a name that was there before carries its settings
// over. Names match without regard to case, so :b takes over from :B and shows the new spelling;
// :A is gone because the new text does not use it.
TEST(SqlParams, SettingTheTextKeepsValuesOfKeptNames)
{
    SQuery q;
    q.setSQLText(QStringLiteral("SELECT :A, :B"));
    q.paramByName(QStringLiteral("A")).value = 5;
    // B is already in the list from the text, so this declares the kind of that parameter.
    q.params().add(QStringLiteral("B"), FieldType::SmallInt);
    q.setSQLText(QStringLiteral("SELECT :b, :C"));
    ASSERT_EQ(q.params().count(), 2);
    EXPECT_EQ(q.params()[0].name, QStringLiteral("b"));
    EXPECT_EQ(q.params()[0].dataType, FieldType::SmallInt);
    EXPECT_TRUE(q.params()[0].declared);
    EXPECT_EQ(q.params()[1].name, QStringLiteral("C"));
    // Two ways to ask for a name that is not there: find() answers a null pointer, paramByName()
    // raises an error.
    EXPECT_EQ(q.params().find(QStringLiteral("A")), nullptr);
    EXPECT_EQ(messageOf([&] { q.paramByName(QStringLiteral("A")); }), QStringLiteral("Parameter 'A' not found"));
}

// The blocks are resolved from the connection's driver when preparedText() is asked for, and
// text() keeps the markers. The markers are read in either case, as {IF and {fi} show.
TEST(SqlParams, LinesJoinWithCrLfAndPreparedTextExpandsBlocks)
{
    orvtest::ensureQtApp();
    data::SDatabase ora;
    ora.setDriverName(QStringLiteral("ORA"));
    SQuery q;
    q.setConnection(&ora);
    q.setSQL(
        {QStringLiteral(" INSERT INTO GN_DLOGE (A "), QStringLiteral("{IF ORA}, RMT_ERRO {fi}"), QStringLiteral(") ")});
    EXPECT_EQ(q.text(), QStringLiteral(" INSERT INTO GN_DLOGE (A \r\n{IF ORA}, RMT_ERRO {fi}\r\n) "));
    EXPECT_EQ(q.preparedText(), QStringLiteral(" INSERT INTO GN_DLOGE (A \r\n, RMT_ERRO \r\n) "));
    // No new setSQL is needed: the same lines now give SQL Server's form, so an earlier result
    // must not be kept when the driver changes.
    ora.setDriverName(QStringLiteral("MSSQL"));
    // The block goes but its line stays, which leaves two line ends in a row.
    EXPECT_EQ(q.preparedText(), QStringLiteral(" INSERT INTO GN_DLOGE (A \r\n\r\n) "));
}

// A query without a connection must fail with its own message when opened, before it needs
// anything from a database.
TEST(SqlParams, NoConnectionIsAnError)
{
    SQuery q;
    q.setSQLText(QStringLiteral("SELECT 1"));
    EXPECT_EQ(messageOf([&] { q.open(); }), QStringLiteral("No connection"));
}

// Each test gets its own fixture object, and with it a fresh query. makeKinds() is called by the
// tests that need the table K.
class SqlQuery : public orvtest::DbTest {
protected:
    void makeKinds()
    {
        // The names that differ are filled in here. PostgreSQL's REAL has four bytes, so it needs
        // DOUBLE PRECISION for a full double; it has no BLOB, and TIMESTAMP(3) keeps milliseconds.
        // The order of the columns matters, as some tests insert without a column list.
        db().execSQL(QStringLiteral("CREATE TABLE K (S VARCHAR(20), F CHAR(4), SI SMALLINT, I INTEGER, BI BIGINT, D "
                                    "%1, DT %2, B %3, M TEXT, N NUMERIC(18,2))")
                         .arg(isPostgres() ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("REAL"),
                              isPostgres() ? QStringLiteral("TIMESTAMP(3)") : QStringLiteral("TIMESTAMP"),
                              isPostgres() ? QStringLiteral("BYTEA") : QStringLiteral("BLOB")));
    }
    // A member of the derived class is destroyed before its base, so the query goes before what
    // DbTest itself holds.
    SQuery q;
    void SetUp() override
    {
        orvtest::DbTest::SetUp();
        // A skip in the base's SetUp returns from that function only, so this one has to stop by
        // itself before it uses the database.
        if (IsSkipped())
            return;
        q.setConnection(&db());
    }
};

// Writes one value of each kind, reads it back and checks both the value and the kind reported for
// its column. Most values are at an edge of their kind: text outside ASCII, a negative small
// number, a number beyond 32 bits, a time with milliseconds.
TEST_P(SqlQuery, ValuesRoundTripWithTheirKinds)
{
    makeKinds();
    q.setSQLText(QStringLiteral("INSERT INTO K VALUES (:S, :F, :SI, :I, :BI, :D, :DT, :B, :M, :N)"));
    const rtl::TDateTime when = rtl::encodeDateTime(2024, 3, 5, 13, 45, 10, 250);
    q.paramByName(QStringLiteral("S")).value = QStringLiteral("Año ñ");
    q.paramByName(QStringLiteral("F")).value = QStringLiteral("AB");
    q.paramByName(QStringLiteral("SI")).value = rtl::Variant::fromI2(-7);
    q.paramByName(QStringLiteral("I")).value = 123456;
    q.paramByName(QStringLiteral("BI")).value = rtl::Variant::fromI8(9000000000LL);
    q.paramByName(QStringLiteral("D")).value = 2.5;
    q.paramByName(QStringLiteral("DT")).value = rtl::Variant::fromDate(when);
    // A blob travels in a QString with one character per byte, here 01, 02 and FF. The kind has to
    // be declared, since the value by itself is a text and would be bound as one.
    q.params().add(QStringLiteral("B"), FieldType::Blob).value = QString::fromLatin1("\x01\x02\xff", 3);
    q.paramByName(QStringLiteral("M")).value = QString(5000, QLatin1Char('x'));
    q.paramByName(QStringLiteral("N")).value =
        rtl::Variant::fromCurrency(rtl::Currency::fromDecimalText(QStringLiteral("1234.56")));
    q.execSQL();
    EXPECT_EQ(q.rowsAffected(), 1);

    q.setSQLText(QStringLiteral("SELECT S, F, SI, I, BI, D, DT, B, M, N FROM K"));
    q.open();
    ASSERT_EQ(q.recordCount(), 1);
    const data::FieldDefs defs = q.fieldDefs();
    // In the order of the SELECT. The amount in N comes back as Float although it was bound as
    // Currency, so the kind follows the column and not the value that was written.
    const FieldType kinds[] = {FieldType::String,   FieldType::FixedString, FieldType::SmallInt, FieldType::Integer,
                               FieldType::LargeInt, FieldType::Float,       FieldType::DateTime, FieldType::Blob,
                               FieldType::Memo,     FieldType::Float};
    // The loop below indexes the ten expected kinds by column, so a different count must stop the
    // test here.
    ASSERT_EQ(defs.size(), 10u);
    for (size_t i = 0; i < defs.size(); ++i)
        EXPECT_EQ(defs[i].type, kinds[i]) << defs[i].name.toStdString();
    EXPECT_EQ(defs[0].size, 20);
    EXPECT_EQ(defs[1].size, 4);
    // The lower-case name is on purpose: fields are found whatever the case.
    EXPECT_EQ(q.fieldByName(QStringLiteral("s")).toText(), QStringLiteral("Año ñ"));
    // Trimmed because CHAR(4) may hold "AB" as "AB  "; this check is about the text and not its
    // padding.
    EXPECT_EQ(rtl::trim(q.fieldByName(QStringLiteral("F")).toText()), QStringLiteral("AB"));
    EXPECT_EQ(q.fieldByName(QStringLiteral("SI")).type(), rtl::VarType::I2);
    EXPECT_EQ(q.fieldByName(QStringLiteral("SI")).toI4(), -7);
    EXPECT_EQ(q.fieldByName(QStringLiteral("I")).type(), rtl::VarType::I4);
    EXPECT_EQ(q.fieldByName(QStringLiteral("BI")).toI8(), 9000000000LL);
    EXPECT_DOUBLE_EQ(q.fieldByName(QStringLiteral("D")).toDouble(), 2.5);
    EXPECT_EQ(q.fieldByName(QStringLiteral("DT")).type(), rtl::VarType::Date);
    // Dates are compared as numbers of days. One millisecond is about 1.16e-8 days, more than the
    // tolerance of 1e-9, so a lost millisecond still fails.
    EXPECT_NEAR(q.fieldByName(QStringLiteral("DT")).toDouble(), when, 1e-9);
    EXPECT_EQ(q.fieldByName(QStringLiteral("B")).rawText(), QString::fromLatin1("\x01\x02\xff", 3));
    EXPECT_EQ(q.fieldByName(QStringLiteral("M")).toText().size(), 5000);
    EXPECT_DOUBLE_EQ(q.fieldByName(QStringLiteral("N")).toDouble(), 1234.56);
}

// Collects streamed rows as variants of their fields' kinds.
struct StreamedRows : data::RowSink {
    // Filled by columns(), which has to come before the first row(): it tells how many cells a row
    // has and which member of a cell holds the value.
    data::FieldDefs fields;
    std::vector<std::vector<rtl::Variant>> rows;
    void columns(const data::FieldDefs& f) override { fields = f; }
    // The cells come as a bare pointer without a count. Each value is copied into a variant, so
    // the collected rows do not depend on the cells after the call.
    void row(const data::StreamCell* cells) override
    {
        std::vector<rtl::Variant> r;
        for (size_t c = 0; c < fields.size(); ++c) {
            const data::StreamCell& x = cells[c];
            // Tested before the kind, because a null cell has no value to read in its other
            // members.
            if (x.null) {
                r.push_back(rtl::Variant::null());
                continue;
            }
            // The kind picks the member: text with its length, i for whole numbers, flags and
            // amounts, d for floats and dates. A new kind needs a case here, as one without it
            // would add no value and shift the later columns of the row to the left.
            switch (fields[c].type) {
            case FieldType::String:
            case FieldType::FixedString:
            case FieldType::Memo:
                r.emplace_back(QString::fromUtf8(x.text, static_cast<qsizetype>(x.len)));
                break;
            case FieldType::Blob:
                // Blob cells hold UTF-8 too, with one character for each byte of the blob: the
                // byte FF arrives as C3 BF and is turned back into the single character U+00FF,
                // the form that open() gives.
                r.emplace_back(QString::fromUtf8(x.text, static_cast<qsizetype>(x.len)));
                break;
            case FieldType::SmallInt:
                r.push_back(rtl::Variant::fromI2(static_cast<int16_t>(x.i)));
                break;
            case FieldType::Integer:
            case FieldType::AutoInc:
                r.push_back(rtl::Variant::fromI4(static_cast<int32_t>(x.i)));
                break;
            case FieldType::LargeInt:
                r.push_back(rtl::Variant::fromI8(x.i));
                break;
            case FieldType::Boolean:
                r.emplace_back(x.i != 0);
                break;
            case FieldType::Currency:
                // The amount comes as ten-thousandths in a whole number: 12345600 stands for
                // 1234.56.
                r.push_back(rtl::Variant::fromCurrency(rtl::Currency::fromScaled(x.i)));
                break;
            case FieldType::Float:
                r.push_back(rtl::Variant::fromDouble(x.d));
                break;
            case FieldType::DateTime:
                r.push_back(rtl::Variant::fromDate(x.d));
                break;
            }
        }
        rows.push_back(std::move(r));
    }
};

// Text for failure messages: the kind and then the value, so that two equal numbers of different
// kinds can be told apart. The cut at 40 characters keeps the memo of 5000 out of the log.
std::string shown(const rtl::Variant& v)
{
    if (v.isNull())
        return "null";
    return (rtl::varTypeName(v.type()) + QStringLiteral(" ") + v.toText().left(40)).toStdString();
}

// Reads the same two rows by open() and by stream() and compares them cell by cell, so the two
// paths must agree on names, kinds, sizes and values.
TEST_P(SqlQuery, StreamedRowsEqualTheRowsOpenReads)
{
    makeKinds();
    q.setSQLText(QStringLiteral("INSERT INTO K VALUES (:S, :F, :SI, :I, :BI, :D, :DT, :B, :M, :N)"));
    // Quotes, a backslash and a character of four UTF-8 bytes would show any escaping or decoding
    // that one path does and the other does not.
    q.paramByName(QStringLiteral("S")).value = QStringLiteral("Año \"ñ\" \\ 😀");
    q.paramByName(QStringLiteral("F")).value = QStringLiteral("AB");
    q.paramByName(QStringLiteral("SI")).value = rtl::Variant::fromI2(-7);
    q.paramByName(QStringLiteral("I")).value = 123456;
    q.paramByName(QStringLiteral("BI")).value = rtl::Variant::fromI8(9000000000LL);
    q.paramByName(QStringLiteral("D")).value = 2.5;
    q.paramByName(QStringLiteral("DT")).value =
        rtl::Variant::fromDate(rtl::encodeDateTime(2024, 3, 5, 13, 45, 10, 250));
    q.params().add(QStringLiteral("B"), FieldType::Blob).value = QString::fromLatin1("\x01\x02\xff", 3);
    q.paramByName(QStringLiteral("M")).value = QString(5000, QLatin1Char('x'));
    q.paramByName(QStringLiteral("N")).value =
        rtl::Variant::fromCurrency(rtl::Currency::fromDecimalText(QStringLiteral("1234.56")));
    q.execSQL();
    // The columns left out are null as well, so this row tests a null of each kind.
    db().execSQL(QStringLiteral("INSERT INTO K (S) VALUES (NULL)"));

    // The row with values has to come first on both databases. SQLite sorts nulls first and
    // PostgreSQL last, so the order is spelled out with 0 and 1.
    q.setSQLText(QStringLiteral("SELECT S, F, SI, I, BI, D, DT, B, M, N FROM K WHERE SI = :SI OR SI IS NULL ORDER BY "
                                "CASE WHEN SI IS NULL THEN 1 ELSE 0 END"));
    q.paramByName(QStringLiteral("SI")).value = rtl::Variant::fromI2(-7);
    q.open();
    const data::FieldDefs defs = q.fieldDefs();
    // Copied before stream() runs, because that leaves the query closed, as the check on active()
    // below shows.
    const auto opened = q.rows();
    StreamedRows s;
    q.stream(s);
    EXPECT_FALSE(q.active());
    ASSERT_EQ(s.fields.size(), defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
        EXPECT_EQ(s.fields[i].name, defs[i].name);
        EXPECT_EQ(s.fields[i].type, defs[i].type) << defs[i].name.toStdString();
        EXPECT_EQ(s.fields[i].size, defs[i].size) << defs[i].name.toStdString();
    }
    ASSERT_EQ(s.rows.size(), 2u);
    ASSERT_EQ(opened.size(), 2u);
    for (size_t r = 0; r < 2; ++r)
        for (size_t c = 0; c < defs.size(); ++c)
            EXPECT_TRUE(s.rows[r][c].identical(opened[r][c]))
                << "row " << r << " " << defs[c].name.toStdString() << ": " << shown(s.rows[r][c]) << " / "
                << shown(opened[r][c]);
    // PostgreSQL pads CHAR(4) to "AB  "; the padding is dropped on both paths.
    EXPECT_EQ(opened[0][1].toText(), QStringLiteral("AB"));
}

// An error while streaming must reach the caller and leave nothing pending: the same query then
// streams another statement. The single row at the end also shows that the failed one delivered no
// row to the sink.
TEST_P(SqlQuery, StreamReportsDatabaseErrors)
{
    q.setSQLText(QStringLiteral("SELECT X FROM NO_SUCH_TABLE"));
    StreamedRows s;
    EXPECT_THROW(q.stream(s), rtl::EDatabaseError);
    // The connection is ready for the next statement.
    q.setSQLText(QStringLiteral("SELECT 1 AS A"));
    q.stream(s);
    ASSERT_EQ(s.rows.size(), 1u);
    EXPECT_EQ(s.rows[0][0].toI4(), 1);
}

// A declared kind governs how a value is bound, whatever type was assigned: the number 42 is
// stored as text and the text "12" as a small number.
TEST_P(SqlQuery, DeclaredKindsConvertValuesAndNullsBindAsNull)
{
    makeKinds();
    q.setSQLText(QStringLiteral("INSERT INTO K (S, SI, DT, N) VALUES (:S, :SI, :DT, :N)"));
    q.params().add(QStringLiteral("S"), FieldType::String).value = 42;  // number as text
    q.params().add(QStringLiteral("SI"), FieldType::SmallInt).value = QStringLiteral("12");
    // Declaring the kind is what allows the missing value. An undeclared parameter without one is
    // an error, as BadInputGivesClearErrors shows.
    q.params().add(QStringLiteral("DT"), FieldType::DateTime);  // unassigned: NULL
    q.params().add(QStringLiteral("N"), FieldType::Float).value = rtl::Variant::null();
    q.execSQL();
    q.setSQLText(QStringLiteral("SELECT S, SI, DT, N FROM K"));
    q.open();
    EXPECT_EQ(q.fieldByName(QStringLiteral("S")).toText(), QStringLiteral("42"));
    EXPECT_EQ(q.fieldByName(QStringLiteral("SI")).toI4(), 12);
    EXPECT_TRUE(q.fieldByName(QStringLiteral("DT")).isNull());
    EXPECT_TRUE(q.fieldByName(QStringLiteral("N")).isNull());
}

// A date that was stored and the same date bound in a condition must come out in the same form. On
// SQLite both are text, so a difference in format would find no row.
TEST_P(SqlQuery, DatesCompareEqualWhenBoundAgain)
{
    makeKinds();
    const rtl::Variant day = rtl::Variant::fromDate(rtl::encodeDate(2026, 11, 30));
    q.setSQLText(QStringLiteral("INSERT INTO K (I, DT) VALUES (:I, :DT)"));
    // Rows 0 and 2 get 30 November and row 1 gets 1 December, so the count below must be 2.
    for (int i = 0; i < 3; ++i) {
        q.paramByName(QStringLiteral("I")).value = i;
        q.paramByName(QStringLiteral("DT")).value = i == 1 ? rtl::Variant::fromDate(rtl::encodeDate(2026, 12, 1)) : day;
        q.execSQL();
    }
    q.setSQLText(QStringLiteral("SELECT COUNT(*) AS N FROM K WHERE DT = :PDTFEC_PROC"));
    q.paramByName(QStringLiteral("PDTFEC_PROC")).value = day;
    q.open();
    EXPECT_EQ(q.fieldByName(QStringLiteral("N")).toI4(), 2);
}

TEST_P(SqlQuery, CursorWalksTheRows)
{
    db().execSQL(QStringLiteral("CREATE TABLE C (A INTEGER)"));
    db().execSQL(QStringLiteral("INSERT INTO C VALUES (1), (2), (3)"));
    q.setSQLText(QStringLiteral("SELECT A FROM C ORDER BY A"));
    q.open();
    EXPECT_TRUE(q.active());
    int sum = 0;
    // Builds the number digit by digit, 1, 12, 123, so a row that is missing, repeated or out of
    // order changes the result; a plain sum would miss the order.
    for (; !q.eof(); q.next())
        sum = sum * 10 + q.fieldByName(QStringLiteral("A")).toI4();
    EXPECT_EQ(sum, 123);
    EXPECT_TRUE(q.fieldByName(QStringLiteral("A")).isNull());  // past the last row
    // Going back works even after the end was reached, without opening the query again.
    q.first();
    EXPECT_EQ(q.field(0).toI4(), 1);
    q.close();
    EXPECT_FALSE(q.active());
    // After close() a field access is an error and not a null, unlike the access past the last row
    // above.
    EXPECT_EQ(messageOf([&] { q.field(0); }), QStringLiteral("Cannot perform this operation on a closed dataset"));
}

// A result without rows still describes its columns, and eof() is true right after open().
TEST_P(SqlQuery, EmptyResultHasFieldsAndNoRows)
{
    db().execSQL(QStringLiteral("CREATE TABLE E (A INTEGER, B VARCHAR(5))"));
    q.setSQLText(QStringLiteral("SELECT A, B FROM E WHERE 1 = 0"));
    q.open();
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(q.recordCount(), 0);
    EXPECT_EQ(q.fieldCount(), 2);
}

// Each step makes one mistake and checks that the message names its cause: the parameter, the
// field or the word in the statement.
TEST_P(SqlQuery, BadInputGivesClearErrors)
{
    db().execSQL(QStringLiteral("CREATE TABLE E (A INTEGER)"));
    q.setSQLText(QStringLiteral("SELECT A FROM E WHERE A = :PINVALOR"));
    EXPECT_EQ(messageOf([&] { q.open(); }), QStringLiteral("No value for parameter 'PINVALOR'"));
    q.paramByName(QStringLiteral("PINVALOR")).value = 1;
    // Fields can be looked up only in an open result, so the query has to succeed once before the
    // wrong field name is tried.
    q.open();
    EXPECT_EQ(messageOf([&] { q.fieldByName(QStringLiteral("NOPE")); }), QStringLiteral("Field 'NOPE' not found"));
    // Declares the parameter as Integer and gives it a text that is no number, so the conversion
    // fails while binding.
    q.params().add(QStringLiteral("PINVALOR"), FieldType::Integer).value = QStringLiteral("abc");
    EXPECT_TRUE(messageOf([&] { q.open(); }).startsWith(QStringLiteral("Parameter 'PINVALOR': ")))
        << messageOf([&] { q.open(); }).toStdString();
    q.setSQLText(QStringLiteral("INSERT INTO E VALUES (1)"));
    EXPECT_EQ(messageOf([&] { q.open(); }), QStringLiteral("The statement returned no result set"));
    // The database reports this error itself. Both servers quote the word they stumble over, which
    // is why the test looks for that word and not for a whole message.
    q.setSQLText(QStringLiteral("SELEC A FROM E"));
    EXPECT_TRUE(messageOf([&] { q.open(); }).contains(QStringLiteral("SELEC")))
        << messageOf([&] { q.open(); }).toStdString();
}

// Pasted into the statement, this text would close the literal and drop the table. Bound as a
// value it is stored as it is: the table still exists, with one row that holds the same
// characters.
TEST_P(SqlQuery, ValuesNeverBecomeSqlText)
{
    db().execSQL(QStringLiteral("CREATE TABLE E (A VARCHAR(40))"));
    q.setSQLText(QStringLiteral("INSERT INTO E VALUES (:V)"));
    const QString hostile = QStringLiteral("x'); DROP TABLE E; --");
    q.paramByName(QStringLiteral("V")).value = hostile;
    q.execSQL();
    q.setSQLText(QStringLiteral("SELECT A FROM E"));
    q.open();
    ASSERT_EQ(q.recordCount(), 1);
    EXPECT_EQ(q.field(0).toText(), hostile);
}

// An insert answers the key the database generated, one per row, and the query keeps its plain
// text, so the same query inserts again.
TEST_P(SqlQuery, InsertAnswersTheGeneratedKey)
{
    // Each database has its own way to generate keys: SERIAL on PostgreSQL, AUTOINCREMENT on
    // SQLite.
    db().execSQL(isPostgres()
                     ? QStringLiteral("CREATE TABLE G (RMT_G SERIAL PRIMARY KEY, A VARCHAR(10))")
                     : QStringLiteral("CREATE TABLE G (RMT_G INTEGER PRIMARY KEY AUTOINCREMENT, A VARCHAR(10))"));
    const QString insert = QStringLiteral("INSERT INTO G (A) VALUES (:A)");
    q.setSQLText(insert);
    for (const char* a : {"uno", "dos"}) {
        q.paramByName(QStringLiteral("A")).value = QString::fromLatin1(a);
        const rtl::Variant key = q.insertReturningKey(QStringLiteral("RMT_G"));
        EXPECT_EQ(q.text(), insert);
        // A second query does the check, so that q keeps its insert and can run it again in the
        // next round.
        data::SQuery check;
        check.setConnection(&db());
        check.setSQLText(QStringLiteral("SELECT A FROM G WHERE RMT_G = :K"));
        check.paramByName(QStringLiteral("K")).value = rtl::Variant::fromI8(key.toI8());
        check.open();
        // The key is right if it finds the row just written; the text then tells "uno" from "dos",
        // so an old key from the round before would fail.
        ASSERT_FALSE(check.eof()) << a;
        EXPECT_EQ(check.field(0).toText(), QString::fromLatin1(a));
    }
}

// The text is set once and only the value changes. The sum 100 * 101 / 2 = 5050 shows that each
// run used its new value and not the one bound first.
TEST_P(SqlQuery, PreparedStatementIsReusedAcrossValues)
{
    db().execSQL(QStringLiteral("CREATE TABLE E (A INTEGER)"));
    q.setSQLText(QStringLiteral("INSERT INTO E VALUES (:V)"));
    for (int i = 1; i <= 100; ++i) {
        q.paramByName(QStringLiteral("V")).value = i;
        q.execSQL();
    }
    q.setSQLText(QStringLiteral("SELECT SUM(A) AS S, COUNT(*) AS N FROM E"));
    q.open();
    EXPECT_EQ(q.fieldByName(QStringLiteral("S")).toI8(), 5050);
    EXPECT_EQ(q.fieldByName(QStringLiteral("N")).toI8(), 100);
}

TEST_P(SqlQuery, ManyRowsAreAllRead)
{
    db().execSQL(QStringLiteral("CREATE TABLE E (A INTEGER, B VARCHAR(10))"));
    // One transaction around all the inserts: otherwise each of the 5000 would be committed by
    // itself, which is slow on a database in a file.
    db().startTransaction();
    q.setSQLText(QStringLiteral("INSERT INTO E VALUES (:A, :B)"));
    for (int i = 0; i < 5000; ++i) {
        q.paramByName(QStringLiteral("A")).value = i;
        q.paramByName(QStringLiteral("B")).value = QString::number(i);
        q.execSQL();
    }
    db().commit();
    // The order makes the last row predictable: back() must hold 4999.
    q.setSQLText(QStringLiteral("SELECT A, B FROM E ORDER BY A"));
    q.open();
    ASSERT_EQ(q.recordCount(), 5000);
    EXPECT_EQ(q.rows().back()[1].toText(), QStringLiteral("4999"));
}

ORV_DB_TEST_SUITE(SqlQuery);

}  // namespace

namespace {

// Needs nothing beyond the base fixture; the test makes its own query.
class SqlColumnNames : public orvtest::DbTest {};

// Column names read as the statement writes them on every database (PostgreSQL folds them).
TEST_P(SqlColumnNames, FollowTheStatementsSpelling)
{
    // On PostgreSQL the first two names are folded to fec_proc and val_tran, while the quoted one
    // keeps its capitals.
    db().execSQL(QStringLiteral("CREATE TABLE NM_T (FEC_PROC INTEGER, val_tran INTEGER, \"MiCol\" INTEGER)"));
    SQuery q;
    q.setConnection(&db());
    // The alias VAL_TRAN differs from the column val_tran in case alone, and the alias must win.
    // The comment has to end at the line break, or the FROM after it would be lost.
    q.setSQLText(QStringLiteral("SELECT A.FEC_PROC, SUM(A.val_tran) VAL_TRAN, A.\"MiCol\", COUNT(*) -- conteo\r\nFROM "
                                "NM_T A GROUP BY A.FEC_PROC, A.\"MiCol\""));
    q.open();
    QStringList names;
    for (const data::FieldDef& f : q.fieldDefs())
        names << f.name;
    ASSERT_EQ(names.size(), 4);
    // The fourth column, COUNT(*), has no alias, so its name is the database's own choice and is
    // not compared.
    EXPECT_EQ(names.mid(0, 3),
              (QStringList{QStringLiteral("FEC_PROC"), QStringLiteral("VAL_TRAN"), QStringLiteral("MiCol")}));
    q.setSQLText(QStringLiteral("SELECT * FROM NM_T"));
    q.open();
    // With an asterisk the statement gives no spelling to follow, so the check leaves the case of
    // the name open.
    EXPECT_EQ(q.fieldDefs()[1].name.toUpper(), QStringLiteral("VAL_TRAN"));
}

ORV_DB_TEST_SUITE(SqlColumnNames);

}  // namespace
