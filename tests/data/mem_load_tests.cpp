// Loading datasets from QtSql queries, from SQuery rows and from provider answers.

#include "data/database.h"
#include "data/dataset.h"
#include "data/query.h"
#include "data/remote.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using data::ClientDataSet;
using data::FieldDef;
using data::FieldType;
using rtl::Variant;

namespace {

// Fills ClientDataSet from a QtSql query, from an opened SQuery and from provider answers, and
// checks the types and values of the resulting cells. The SqliteRows tests share one table T whose
// rows spell dates and numbers in different ways, and read it with declared fields or with none.
// The other tests build their provider answers by hand or open a database of their own in a
// temporary directory. Datasets are reused on purpose: a successful load replaces the earlier
// rows, while a load that throws must leave them in place.
FieldDef def(const QString& name, FieldType t, int size = 0)
{
    FieldDef d;
    d.name = name;
    d.type = t;
    d.size = size;
    return d;
}

// A SQLite file with dates written the ways the drivers write them.
class SqliteRows : public ::testing::Test {
protected:
    // Declared before db and so destroyed after it: the directory with t.db goes only once the
    // handle is gone.
    QTemporaryDir dir;
    QSqlDatabase db;
    void SetUp() override
    {
        // Connection names are registered for the whole process, so TearDown has to remove this
        // one before the next test adds it again.
        db = QSqlDatabase::addDatabase("QSQLITE", "mem_load");
        db.setDatabaseName(dir.filePath("t.db"));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // SQLite columns have an affinity, not a strict type: the date texts in D stay text while
        // 45000.5 stays a number, and '12.3456' in the NUMERIC column is stored as a number.
        ASSERT_TRUE(q.exec("CREATE TABLE T (D TIMESTAMP, N SMALLINT, V REAL, S VARCHAR(10), C NUMERIC)"));
        ASSERT_TRUE(q.exec("INSERT INTO T VALUES ('2024-03-05T10:20:30.250', 1, 1.5, 'uno', '12.3456')"));
        ASSERT_TRUE(q.exec("INSERT INTO T VALUES ('2024-03-05 10:20', 2, NULL, NULL, 7)"));
        ASSERT_TRUE(q.exec("INSERT INTO T VALUES ('2024-03-05', 3, -2, 'tres', NULL)"));
        ASSERT_TRUE(q.exec("INSERT INTO T VALUES (45000.5, 4, 0, '', 0)"));
    }
    void TearDown() override
    {
        db.close();
        // The handle has to let go of the connection first; removeDatabase warns about a
        // connection that is still referenced.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("mem_load");
    }
    // The lower-case "d" is to match the query's column D, so names are compared without regard to
    // case.
    const data::FieldDefs declared = {def("d", FieldType::DateTime), def("N", FieldType::SmallInt),
                                      def("V", FieldType::Float), def("S", FieldType::String, 10),
                                      def("C", FieldType::Currency)};
};

}  // namespace

TEST_F(SqliteRows, DeclaredFieldsTypeTheColumns)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The columns come in the reverse of the declared order, so the cells are right only if the
    // load matches them by name and not by position. ORDER BY N ties row r to N = r + 1.
    ASSERT_TRUE(q.exec("SELECT C, S, V, N, D FROM T ORDER BY N"));
    ClientDataSet ds;
    ds.loadFrom(q, declared);
    ASSERT_EQ(ds.recordCount(), 4);
    const rtl::TDateTime day = rtl::encodeDate(2024, 3, 5);
    struct Expect {
        rtl::TDateTime date;
        Variant v, s, c;
    };
    // Currency is scaled by 10000: 12.3456 is 123456 and the integer 7 is 70000. A numeric date is
    // taken as the day number itself, and an empty text stays distinct from a null.
    const Expect rows[] = {
        {day + rtl::encodeTime(10, 20, 30, 250), Variant::fromDouble(1.5), "uno",
         Variant::fromCurrency(rtl::Currency::fromScaled(123456))},
        {day + rtl::encodeTime(10, 20, 0, 0), Variant::null(), Variant::null(),
         Variant::fromCurrency(rtl::Currency::fromScaled(70000))},
        {day, Variant::fromDouble(-2), "tres", Variant::null()},
        {45000.5, Variant::fromDouble(0), "", Variant::fromCurrency(rtl::Currency::fromScaled(0))},
    };
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(ds.cell(r, 0).identical(Variant::fromDate(rows[r].date))) << ds.cell(r, 0).toText().toStdString();
        EXPECT_TRUE(ds.cell(r, 1).identical(Variant::fromI2(static_cast<int16_t>(r + 1))));
        EXPECT_TRUE(ds.cell(r, 2).identical(rows[r].v));
        EXPECT_TRUE(ds.cell(r, 3).identical(rows[r].s));
        EXPECT_TRUE(ds.cell(r, 4).identical(rows[r].c));
    }
}

TEST_F(SqliteRows, FailingLoadsLeaveTheDatasetAsItWas)
{
    ClientDataSet ds;
    // One posted row with the value 5 is the state that each failed load below has to leave
    // untouched.
    ds.addFieldDef("X", FieldType::Integer);
    ds.createDataSet();
    ds.append();
    ds.fieldByName("X").setValue(5);
    ds.post();
    struct Case {
        const char* sql;
        data::FieldDefs defs;
        QString message;
    };
    // Four ways to fail: a declared field that the query lacks, text for an integer, text for a
    // date, and 70000, which is above the 32767 a SmallInt can hold.
    const Case cases[] = {
        {"SELECT N FROM T", {def("Z", FieldType::Integer)}, "Field 'Z' not found"},
        {"SELECT S FROM T WHERE N = 1", {def("S", FieldType::Integer)}, "Invalid value 'uno' for field 'S'"},
        {"SELECT S AS D FROM T WHERE N = 1", {def("D", FieldType::DateTime)}, "Invalid value 'uno' for field 'D'"},
        {"SELECT 70000 AS N", {def("N", FieldType::SmallInt)}, "Invalid value '70000' for field 'N'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(c.sql));
        try {
            ds.loadFrom(q, c.defs);
            ADD_FAILURE() << "loaded";
        } catch (const rtl::EDatabaseError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // Checked after every case on the same dataset, so a load that cleared the fields or rows
        // before it failed would show at once.
        ASSERT_EQ(ds.recordCount(), 1);
        EXPECT_EQ(ds.fieldDefs()[0].name, "X");
        EXPECT_EQ(ds.cell(0, 0).toI4(), 5);
    }
    // A query that was never executed has no result to read; it must raise an error and not pass
    // as an empty one.
    QSqlQuery idle(db);
    EXPECT_THROW(ds.loadFrom(idle), rtl::EDatabaseError);
}

TEST_F(SqliteRows, FieldsFromTheQueryWhenNoneAreDeclared)
{
    QSqlQuery q(db);
    // With no declared fields, the names, order and number of fields come from the result itself.
    ASSERT_TRUE(q.exec("SELECT N, S FROM T ORDER BY N"));
    ClientDataSet ds;
    ds.loadFrom(q);
    ASSERT_EQ(ds.fieldCount(), 2);
    EXPECT_EQ(ds.recordCount(), 4);
    EXPECT_EQ(ds.cell(0, 0).toI4(), 1);
    EXPECT_EQ(ds.cell(2, 1).toText(), "tres");
    EXPECT_TRUE(ds.cell(1, 1).isNull());
}

// One dataset takes three loads in a row: the query's single row, an answer that replaces it with
// two rows, and a bad answer that must leave those two.
TEST(DataSetLoad, FromAnSQueryAndFromProviderAnswers)
{
    QTemporaryDir dir;
    data::SDatabase db;
    db.setDriverName("SQLite");
    db.setParam("DATABASE", dir.filePath("q.db"));
    db.execSQL("CREATE TABLE GN_PAISE (COD_PAIS SMALLINT, NOM_PAIS VARCHAR(40))");
    db.execSQL("INSERT INTO GN_PAISE VALUES (57, 'Colombia')");
    data::SQuery q;
    q.setConnection(&db);
    q.setSQL({"SELECT COD_PAIS, NOM_PAIS FROM GN_PAISE"});
    q.open();
    ClientDataSet ds;
    ds.loadFrom(q);
    ASSERT_EQ(ds.recordCount(), 1);
    // The declared column type SMALLINT has to survive the way through SQuery; SQLite itself would
    // only report an integer value.
    EXPECT_EQ(ds.fieldDefs()[0].type, FieldType::SmallInt);
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").asString(), "Colombia");

    data::ProviderAnswer a;
    a.fields = {def("A", FieldType::Integer), def("B", FieldType::String, 3)};
    // The text is longer than the field's size of 3, and the second row holds an explicit null
    // beside a default Variant; both must read back as null.
    a.rows = {{Variant::fromI4(1), "abcdef"}, {Variant::null(), Variant()}};
    ds.loadFrom(std::move(a));
    ASSERT_EQ(ds.recordCount(), 2);
    EXPECT_EQ(ds.cell(0, 1).toText(), "abcdef");  // loaded data is kept whole
    EXPECT_TRUE(ds.cell(1, 0).isNull());
    EXPECT_TRUE(ds.cell(1, 1).isNull());

    data::ProviderAnswer bad;
    bad.fields = {def("A", FieldType::Integer)};
    // The text x cannot become an integer. Only the start of the message is compared, since the
    // reason follows the colon; rows are counted from 1 there.
    bad.rows = {{Variant("x")}};
    try {
        ds.loadFrom(bad);
        FAIL();
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_TRUE(e.message().startsWith("Invalid value for field 'A' in row 1: ")) << e.what();
    }
    EXPECT_EQ(ds.recordCount(), 2);
    db.close();
}

namespace {

// A fixed-width text padded to its width is held without the blanks and read back with them;
// other texts of the column stay exactly as they were.
TEST(DataSetLoad, PaddedFixedWidthTextsReadBackUnchanged)
{
    // Against the width of 6 the values are padded, too short, exactly full, all blanks, and blank
    // at both ends. The short "AB" must not come back padded, nor the padded one trimmed.
    data::ProviderAnswer a;
    a.fields = {def(QStringLiteral("F"), FieldType::FixedString, 6)};
    const QString values[] = {QStringLiteral("AB    "), QStringLiteral("AB"), QStringLiteral("ABCDEF"),
                              QStringLiteral("      "), QStringLiteral(" A  B ")};
    for (const QString& v : values)
        a.rows.push_back({Variant(v)});
    ClientDataSet ds;
    ds.loadFrom(a);
    ASSERT_EQ(ds.recordCount(), 5);
    for (int r = 0; r < 5; ++r)
        EXPECT_EQ(ds.cell(r, 0).toText(), values[r]) << r;
    // Search sees the full texts: "AB" finds row 2 and the padded form finds row 1, although the
    // two differ only in their trailing blanks.
    EXPECT_TRUE(ds.locate(QStringLiteral("F"), Variant(QStringLiteral("AB"))));
    EXPECT_EQ(ds.recNo(), 2);
    EXPECT_TRUE(ds.locate(QStringLiteral("F"), Variant(QStringLiteral("AB    "))));
    EXPECT_EQ(ds.recNo(), 1);
    ds.setFilter(QStringLiteral("F = ' A  B '"));
    ds.setFiltered(true);
    EXPECT_EQ(ds.recordCount(), 1);
    ds.setFiltered(false);
    ds.first();
    ds.edit();
    // A padded value written through a field has to read back like a loaded one.
    ds.fieldByName(QStringLiteral("F")).setValue(Variant(QStringLiteral("XY    ")));
    ds.post();
    EXPECT_EQ(ds.cell(0, 0).toText(), QStringLiteral("XY    "));
}

// The text a cell holds, read in place: without a fixed-width value's padding, in whichever
// width the column holds its characters, empty for nulls, other kinds and missing cells.
TEST(DataSetLoad, CellTextHeldIsTheTextWithoutItsPadding)
{
    data::ProviderAnswer a;
    a.fields = {def(QStringLiteral("F"), FieldType::FixedString, 6), def(QStringLiteral("N"), FieldType::Integer)};
    a.rows = {{Variant(QStringLiteral("AB    ")), Variant::fromI4(1)},
              {Variant(QStringLiteral(" A  B ")), Variant::fromI4(2)},
              {Variant::null(), Variant::fromI4(3)}};
    // These texts fit in one byte per character. The euro sign added below is U+20AC and does not,
    // so the second dataset covers the wider form with the same first three rows.
    ClientDataSet narrow;
    narrow.loadFrom(a);
    a.rows.push_back({Variant(QStringLiteral("€uro  ")), Variant::null()});
    ClientDataSet wide;
    wide.loadFrom(a);
    for (ClientDataSet* ds : {&narrow, &wide}) {
        EXPECT_EQ(ds->cellTextHeld(0, 0).toString(), QStringLiteral("AB"));
        // Only blanks at the end count as padding: of " A  B " the leading and inner ones stay.
        EXPECT_EQ(ds->cellTextHeld(1, 0).toString(), QStringLiteral(" A  B"));
        EXPECT_TRUE(ds->cellTextHeld(2, 0).isEmpty());  // null
        EXPECT_TRUE(ds->cellTextHeld(0, 1).isEmpty());  // not a text
        EXPECT_TRUE(ds->cellTextHeld(9, 0).isEmpty());  // no such row
        EXPECT_TRUE(ds->cellTextHeld(0, 5).isEmpty());  // no such field
    }
    // Row 3 exists only in the wide dataset, so it is checked outside the loop.
    EXPECT_EQ(wide.cellTextHeld(3, 0).toString(), QStringLiteral("€uro"));
}

}  // namespace
