// In-memory dataset: states and their errors, editing, cursor, locate, filters, raw cell access.

#include "data/dataset.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

#include <functional>

using data::ClientDataSet;
using data::DataSetState;
using data::FieldType;
using rtl::Variant;

namespace {

// A small country table: code, name, and a fixed-width abbreviation.
void defineCountries(ClientDataSet& ds)
{
    ds.addFieldDef("COD_PAIS", FieldType::SmallInt, 0, true);
    ds.addFieldDef("NOM_PAIS", FieldType::String, 10);
    ds.addFieldDef("ABR_PAIS", FieldType::FixedString, 3);
    ds.addFieldDef("VAL", FieldType::Float);
}

void addCountry(ClientDataSet& ds, int code, const QString& name, const QString& abbr, double val = 0)
{
    ds.append();
    ds.fieldByName("COD_PAIS").setValue(code);
    ds.fieldByName("NOM_PAIS").setValue(name);
    ds.fieldByName("ABR_PAIS").setValue(abbr);
    ds.fieldByName("VAL").setValue(val);
    ds.post();
}

struct Countries : ::testing::Test {
    ClientDataSet ds;
    void SetUp() override
    {
        defineCountries(ds);
        ds.createDataSet();
        addCountry(ds, 0, "Ninguno", "NN", 0);
        addCountry(ds, 57, "Colombia", "COL", 1.5);
        addCountry(ds, 58, "Venezuela", "VEN", -2);
        addCountry(ds, 51, "Peru", "PER", 10);
        addCountry(ds, 593, "Ecuador", "ECU", 3);
    }
    QStringList names()
    {
        QStringList out;
        for (int r = 0; r < ds.recordCount(); ++r)
            out << ds.cell(r, 1).toText();
        return out;
    }
};

template <class F>
void expectDbError(F&& f, const QString& message)
{
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << message.toStdString();
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), message);
    }
}

}  // namespace

TEST(DataSetStates, ClosedDatasetRefusesEveryOperation)
{
    ClientDataSet ds;
    defineCountries(ds);
    const QString closed = "Cannot perform this operation on a closed dataset";
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"append", [&] { ds.append(); }},
        {"insert", [&] { ds.insert(); }},
        {"edit", [&] { ds.edit(); }},
        {"post", [&] { ds.post(); }},
        {"delete", [&] { ds.deleteRecord(); }},
        {"empty", [&] { ds.emptyDataSet(); }},
        {"first", [&] { ds.first(); }},
        {"next", [&] { ds.next(); }},
        {"locate", [&] { ds.locate("COD_PAIS", 1); }},
        {"value", [&] { ds.fieldByName("COD_PAIS").value(); }},
        {"saveToXml", [&] { ds.saveToXml(); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        expectDbError(op, closed);
    }
    EXPECT_EQ(ds.recordCount(), 0);
    EXPECT_FALSE(ds.active());
}

TEST(DataSetStates, CreateNeedsFieldsAndUniqueNames)
{
    ClientDataSet empty;
    expectDbError([&] { empty.createDataSet(); }, "No fields defined. Cannot create dataset");
    ClientDataSet dup;
    dup.addFieldDef("A", FieldType::Integer);
    dup.addFieldDef("a", FieldType::String, 5);
    expectDbError([&] { dup.createDataSet(); }, "Duplicate field name 'a'");
    EXPECT_FALSE(dup.active());
    ClientDataSet plain;
    expectDbError([&] { plain.open(); }, "Missing data provider or data packet");
}

TEST_F(Countries, StateTransitionsAndEditErrors)
{
    EXPECT_EQ(ds.state(), DataSetState::Browse);
    expectDbError([&] { ds.post(); }, "Dataset not in edit or insert mode");
    expectDbError([&] { ds.fieldByName("NOM_PAIS").setValue("x"); }, "Dataset not in edit or insert mode");
    ds.first();
    ds.edit();
    EXPECT_EQ(ds.state(), DataSetState::Edit);
    ds.fieldByName("NOM_PAIS").setValue("Nada");
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").asString(), "Nada");
    ds.cancel();
    EXPECT_EQ(ds.state(), DataSetState::Browse);
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").asString(), "Ninguno");
    ds.close();
    EXPECT_EQ(ds.state(), DataSetState::Inactive);
}

TEST_F(Countries, RequiredFieldKeepsTheRecordInInsert)
{
    ds.append();
    ds.fieldByName("NOM_PAIS").setValue("Chile");
    expectDbError([&] { ds.post(); }, "Field 'COD_PAIS' must have a value");
    EXPECT_EQ(ds.state(), DataSetState::Insert);
    EXPECT_EQ(ds.recordCount(), 5);
    ds.fieldByName("COD_PAIS").setValue(56);
    ds.post();
    EXPECT_EQ(ds.recordCount(), 6);
    EXPECT_EQ(ds.recNo(), 6);
}

TEST_F(Countries, ValuesAreConvertedAndTextIsCutToTheFieldSize)
{
    ds.append();
    ds.fieldByName("COD_PAIS").setValue("12");                    // text to small integer
    ds.fieldByName("NOM_PAIS").setValue("Republica Dominicana");  // 20 chars into 10
    ds.fieldByName("ABR_PAIS").setValue("DOMI");
    ds.post();
    EXPECT_EQ(ds.fieldByName("COD_PAIS").value().type(), rtl::VarType::I2);
    EXPECT_EQ(ds.fieldByName("COD_PAIS").asInteger(), 12);
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").asString(), "Republica ");
    EXPECT_EQ(ds.fieldByName("ABR_PAIS").asString(), "DOM");
    EXPECT_TRUE(ds.fieldByName("VAL").isNull());
    EXPECT_EQ(ds.fieldByName("VAL").asFloat(), 0.0);
    ds.edit();
    EXPECT_THROW(ds.fieldByName("COD_PAIS").setValue("doce"), rtl::Exception);
    EXPECT_THROW(ds.fieldByName("COD_PAIS").setValue(70000), rtl::Exception);
    EXPECT_EQ(ds.fieldByName("COD_PAIS").asInteger(), 12);  // the buffer kept its value
    ds.cancel();
}

TEST_F(Countries, ReadOnlyFieldAndUnknownField)
{
    expectDbError([&] { ds.fieldByName("NOPE"); }, "Field 'NOPE' not found");
    ds.fieldDef("VAL").readOnly = true;
    ds.edit();
    expectDbError([&] { ds.fieldByName("VAL").setValue(1.0); }, "Field 'VAL' cannot be modified");
    ds.cancel();
    EXPECT_EQ(ds.fieldByName("cod_pais").name(), "COD_PAIS");  // names without regard to case
}

TEST_F(Countries, DisplayLabelFallsBackToName)
{
    ds.fieldDef("NOM_PAIS").displayLabel = "Nombre Pais";
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").displayLabel(), "Nombre Pais");
    EXPECT_EQ(ds.fieldByName("COD_PAIS").displayLabel(), "COD_PAIS");
}

TEST_F(Countries, CursorWalkAndBounds)
{
    QStringList seen;
    for (ds.first(); !ds.eof(); ds.next())
        seen << ds.fieldByName("NOM_PAIS").asString();
    EXPECT_EQ(seen, names());
    EXPECT_EQ(ds.recNo(), 5);
    ds.last();
    EXPECT_TRUE(ds.eof());
    ds.prior();
    EXPECT_EQ(ds.recNo(), 4);
    ds.first();
    EXPECT_TRUE(ds.bof());
    ds.prior();
    EXPECT_TRUE(ds.bof());
    EXPECT_EQ(ds.recNo(), 1);
    ds.setRecNo(99);
    EXPECT_EQ(ds.recNo(), 5);
}

TEST_F(Countries, InsertPutsTheRowBeforeTheCurrentOne)
{
    ds.setRecNo(2);
    ds.insert();
    ds.fieldByName("COD_PAIS").setValue(1);
    ds.fieldByName("NOM_PAIS").setValue("Uno");
    ds.post();
    EXPECT_EQ(ds.recNo(), 2);
    EXPECT_EQ(names(), QStringList({"Ninguno", "Uno", "Colombia", "Venezuela", "Peru", "Ecuador"}));
}

TEST_F(Countries, MovingPostsAPendingEdit)
{
    ds.first();
    ds.edit();
    ds.fieldByName("NOM_PAIS").setValue("Cero");
    ds.next();
    EXPECT_EQ(ds.state(), DataSetState::Browse);
    EXPECT_EQ(ds.cell(0, 1).toText(), "Cero");
}

TEST_F(Countries, DeleteAndEmpty)
{
    ds.setRecNo(5);
    ds.deleteRecord();
    EXPECT_EQ(ds.recordCount(), 4);
    EXPECT_EQ(ds.recNo(), 4);  // the cursor stays on the new last row
    ds.emptyDataSet();
    EXPECT_EQ(ds.recordCount(), 0);
    EXPECT_TRUE(ds.eof());
    expectDbError([&] { ds.deleteRecord(); }, "Cannot perform this operation on an empty dataset");
    ds.edit();  // an empty dataset appends instead
    EXPECT_EQ(ds.state(), DataSetState::Insert);
}

TEST_F(Countries, HooksAndSignalsFire)
{
    int posts = 0, scrolls = 0, closes = 0, inserted = -1, changed = -1, removed = -1;
    ds.afterPost = [&](ClientDataSet&) { ++posts; };
    ds.afterScroll = [&](ClientDataSet&) { ++scrolls; };
    ds.afterClose = [&](ClientDataSet& d) { closes += d.active() ? 100 : 1; };
    QObject::connect(&ds, &ClientDataSet::rowInserted, [&](int r) { inserted = r; });
    QObject::connect(&ds, &ClientDataSet::rowChanged, [&](int r) { changed = r; });
    QObject::connect(&ds, &ClientDataSet::rowRemoved, [&](int r) { removed = r; });
    addCountry(ds, 1, "x", "x");
    EXPECT_EQ(inserted, 5);
    ds.setRecNo(3);
    ds.edit();
    ds.fieldByName("VAL").setValue(7.0);
    ds.post();
    EXPECT_EQ(changed, 2);
    ds.deleteRecord();
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(posts, 2);
    EXPECT_GE(scrolls, 2);
    ds.close();
    EXPECT_EQ(closes, 1);
}

// ---- locate -----------------------------------------------------------------------------

TEST_F(Countries, LocateCases)
{
    struct Case {
        const char* name;
        QString keys;
        Variant values;
        bool ci;
        bool found;
        int recNo;  // expected position when found
    };
    const Case cases[] = {
        {"integer key", "COD_PAIS", 58, false, true, 3},
        {"key given as text", "cod_pais", "51", false, true, 4},
        {"key given as double", "COD_PAIS", 593.0, false, true, 5},
        {"missing value", "COD_PAIS", 99, false, false, 0},
        {"text exact", "NOM_PAIS", "Peru", false, true, 4},
        {"text other case, sensitive", "NOM_PAIS", "PERU", false, false, 0},
        {"text other case, insensitive", "NOM_PAIS", "PERU", true, true, 4},
        {"fixed text insensitive", "ABR_PAIS", "ecu", true, true, 5},
        {"two fields", "COD_PAIS;ABR_PAIS", Variant::array({57, "COL"}), false, true, 2},
        {"two fields, one wrong", "COD_PAIS;ABR_PAIS", Variant::array({57, "VEN"}), false, false, 0},
        {"unconvertible value", "COD_PAIS", "abc", false, false, 0},
        {"float key", "VAL", -2, false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ds.setRecNo(1);
        data::LocateOptions o;
        o.caseInsensitive = c.ci;
        EXPECT_EQ(ds.locate(c.keys, c.values, o), c.found);
        EXPECT_EQ(ds.recNo(), c.found ? c.recNo : 1);  // a failed locate leaves the cursor
    }
    expectDbError([&] { ds.locate("COD_PAIS;NOPE", Variant::array({1, 2})); }, "Field 'NOPE' not found");
    expectDbError([&] { ds.locate("COD_PAIS;NOM_PAIS", 1); }, "Locate on 2 fields needs an array of 2 values");
}

TEST_F(Countries, LocateFindsTheFirstOfDuplicatesAndFollowsChanges)
{
    addCountry(ds, 57, "Colombia2", "COL");
    EXPECT_TRUE(ds.locate("COD_PAIS", 57));
    EXPECT_EQ(ds.recNo(), 2);
    // The index built above must see rows appended, edited and deleted afterwards.
    addCountry(ds, 700, "Nuevo", "NUE");
    EXPECT_TRUE(ds.locate("COD_PAIS", 700));
    EXPECT_EQ(ds.recNo(), 7);
    ds.edit();
    ds.fieldByName("COD_PAIS").setValue(701);
    ds.post();
    EXPECT_FALSE(ds.locate("COD_PAIS", 700));
    EXPECT_TRUE(ds.locate("COD_PAIS", 701));
    ds.setRecNo(2);
    ds.deleteRecord();
    EXPECT_TRUE(ds.locate("COD_PAIS", 57));
    EXPECT_EQ(ds.fieldByName("NOM_PAIS").asString(), "Colombia2");
    EXPECT_TRUE(ds.locate("COD_PAIS", 701));
    EXPECT_EQ(ds.recNo(), 6);
}

TEST(DataSetLocate, CaseInsensitiveBeyondAscii)
{
    ClientDataSet ds;
    ds.addFieldDef("NOM", FieldType::String, 20);
    ds.createDataSet();
    for (const char* n : {"Bogota", "Ñuñoa", "Medellín"}) {
        ds.append();
        ds.fieldByName("NOM").setValue(QString::fromUtf8(n));
        ds.post();
    }
    data::LocateOptions ci;
    ci.caseInsensitive = true;
    EXPECT_TRUE(ds.locate("NOM", QString::fromUtf8("ÑUÑOA"), ci));
    EXPECT_EQ(ds.recNo(), 2);
    EXPECT_TRUE(ds.locate("NOM", QString::fromUtf8("MEDELLÍN"), ci));
    EXPECT_EQ(ds.recNo(), 3);
    EXPECT_FALSE(ds.locate("NOM", QString::fromUtf8("MEDELLIN"), ci));  // accents are not folded
}

TEST_F(Countries, LocateNullMatchesNull)
{
    ds.append();
    ds.fieldByName("COD_PAIS").setValue(9);
    ds.post();
    ds.first();
    EXPECT_TRUE(ds.locate("NOM_PAIS", Variant::null()));
    EXPECT_EQ(ds.fieldByName("COD_PAIS").asInteger(), 9);
}

TEST(DataSetLocate, ManyRowsThroughTheIndex)
{
    ClientDataSet ds;
    ds.addFieldDef("K", FieldType::Integer);
    ds.addFieldDef("T", FieldType::String, 20);
    ds.createDataSet();
    for (int i = 0; i < 5000; ++i) {
        ds.append();
        ds.fieldByName("K").setValue(i % 1000);
        ds.fieldByName("T").setValue(QString("n%1").arg(i));
        ds.post();
    }
    for (int i : {0, 1, 499, 999}) {
        ASSERT_TRUE(ds.locate("K;T", Variant::array({i, QString("n%1").arg(i + 3000)})));
        EXPECT_EQ(ds.recNo(), i + 3001);
        ASSERT_TRUE(ds.locate("K", i));
        EXPECT_EQ(ds.recNo(), i + 1);
    }
    EXPECT_FALSE(ds.locate("K;T", Variant::array({1, "n2"})));
}

// ---- filter -----------------------------------------------------------------------------

TEST_F(Countries, FilterExpressions)
{
    struct Case {
        const char* expr;
        QStringList names;
    };
    const Case cases[] = {
        {"cod_pais > 0", {"Colombia", "Venezuela", "Peru", "Ecuador"}},
        {"COD_PAIS = 57", {"Colombia"}},
        {"cod_pais <> 57 and cod_pais >= 58", {"Venezuela", "Ecuador"}},
        {"cod_pais < 52 or nom_pais = 'Ecuador'", {"Ninguno", "Peru", "Ecuador"}},
        {"not (cod_pais <= 57)", {"Venezuela", "Ecuador"}},
        {"(cod_pais > 0) and (val > 2 or val < 0)", {"Venezuela", "Peru", "Ecuador"}},
        {"abr_pais = 'COL'", {"Colombia"}},
        {"nom_pais > 'P'", {"Venezuela", "Peru"}},
        {"val = -2", {"Venezuela"}},
        {"val >= 1.5", {"Colombia", "Peru", "Ecuador"}},
        {"cod_pais > val", {"Colombia", "Venezuela", "Peru", "Ecuador"}},
        {"[NOM_PAIS] = 'Peru'", {"Peru"}},
    };
    ds.setFiltered(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        ds.setFilter(c.expr);
        EXPECT_EQ(names(), c.names);
    }
    ds.setFiltered(false);
    EXPECT_EQ(ds.recordCount(), 5);
}

TEST_F(Countries, MalformedFiltersAreClearErrors)
{
    struct Case {
        const char* expr;
        const char* message;
    };
    const Case cases[] = {
        {"cod_pais >", "Invalid filter expression: operand expected at the end"},
        {"cod_pais 5", "Invalid filter expression: comparison expected at position 10"},
        {"(cod_pais > 0", "Invalid filter expression: missing ')' at position 14"},
        {"nom_pais = 'abc", "Invalid filter expression: unterminated text starting at position 12"},
        {"cod_pais > 0 and", "Invalid filter expression: operand expected at the end"},
        {"cod_pais ! 3", "Invalid filter expression: unknown operator '!' at position 10"},
        {"cod_pais > 0 )", "Invalid filter expression: unexpected ')' at position 14"},
        {"cod_pais > 12abc", "Invalid filter expression: malformed number at position 12"},
        {"(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
         "(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((cod_"
         "pais",
         "Invalid filter expression: nested too deeply"},
    };
    ds.setFilter("cod_pais > 0");
    ds.setFiltered(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        expectDbError([&] { ds.setFilter(c.expr); }, c.message);
        EXPECT_EQ(ds.filter(), "cod_pais > 0");  // the previous filter stays
        EXPECT_EQ(ds.recordCount(), 4);
    }
    expectDbError([&] { ds.setFilter("nope = 1"); }, "Field 'nope' not found");
    expectDbError([&] { ds.setFilter("cod_pais = 'abc'"); },
                  "Invalid filter expression: 'abc' cannot be compared with field 'cod_pais'");
    EXPECT_EQ(ds.recordCount(), 4);
}

TEST_F(Countries, FilterHidesNewRowsThatDoNotMatchAndLocateSeesOnlyVisibleRows)
{
    ds.setFilter("cod_pais > 0");
    ds.setFiltered(true);
    addCountry(ds, 0, "Otro cero", "OC");
    EXPECT_EQ(ds.recordCount(), 4);
    addCountry(ds, 1, "Uno", "UNO");
    EXPECT_EQ(ds.recordCount(), 5);
    EXPECT_EQ(ds.recNo(), 5);
    EXPECT_FALSE(ds.locate("COD_PAIS", 0));
    EXPECT_TRUE(ds.locate("COD_PAIS", 1));
    EXPECT_EQ(ds.recNo(), 5);
    EXPECT_EQ(ds.cell(0, 1).toText(), "Colombia");  // cells address visible rows
    ds.setFiltered(false);
    EXPECT_EQ(ds.recordCount(), 7);
}

TEST_F(Countries, FilterSetBeforeOpenAppliesWhenRowsArrive)
{
    ClientDataSet other;
    defineCountries(other);
    other.setFilter("cod_pais > 0");
    other.setFiltered(true);
    other.createDataSet();
    addCountry(other, 0, "a", "a");
    addCountry(other, 5, "b", "b");
    EXPECT_EQ(other.recordCount(), 1);
    EXPECT_EQ(other.cell(0, 1).toText(), "b");
}

TEST_F(Countries, CellsAndNulls)
{
    EXPECT_EQ(ds.cell(1, 0).type(), rtl::VarType::I2);
    EXPECT_EQ(ds.cell(1, 3).toDouble(), 1.5);
    EXPECT_TRUE(ds.cell(99, 0).isEmpty());
    EXPECT_TRUE(ds.cell(0, 99).isEmpty());
    EXPECT_EQ(ds.fieldIndex("abr_pais"), 2);
    EXPECT_EQ(ds.fieldIndex("x"), -1);
    ds.first();
    ds.edit();
    ds.fieldByName("NOM_PAIS").clear();
    ds.post();
    EXPECT_TRUE(ds.cell(0, 1).isNull());
    EXPECT_TRUE(ds.cellIsNull(0, 1));
    EXPECT_FALSE(ds.cellIsNull(0, 0));
}

TEST(DataSetKinds, EveryKindKeepsItsValue)
{
    ClientDataSet ds;
    ds.addFieldDef("S", FieldType::String, 5);
    ds.addFieldDef("F", FieldType::FixedString, 3);
    ds.addFieldDef("I2", FieldType::SmallInt);
    ds.addFieldDef("I4", FieldType::Integer);
    ds.addFieldDef("I8", FieldType::LargeInt);
    ds.addFieldDef("R8", FieldType::Float);
    ds.addFieldDef("CY", FieldType::Currency);
    ds.addFieldDef("DT", FieldType::DateTime);
    ds.addFieldDef("B", FieldType::Boolean);
    ds.addFieldDef("M", FieldType::Memo);
    ds.addFieldDef("BL", FieldType::Blob);
    ds.addFieldDef("AI", FieldType::AutoInc);
    ds.createDataSet();
    const QString memo(3000, QChar('m'));
    const std::vector<Variant> in = {"abc",
                                     "X",
                                     Variant::fromI2(-32768),
                                     Variant::fromI4(2147483647),
                                     Variant::fromI8(-9007199254740993LL),
                                     Variant::fromDouble(0.1),
                                     Variant::fromCurrency(rtl::Currency::fromScaled(-123456789)),
                                     Variant::fromDate(45000.75),
                                     Variant(true),
                                     Variant(memo),
                                     Variant(QString::fromLatin1("\x01\xff\x00z", 4)),
                                     Variant::fromI4(7)};
    ds.append();
    for (size_t i = 0; i < in.size(); ++i)
        ds.field(static_cast<int>(i)).setValue(in[i]);
    ds.post();
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ds.cell(0, static_cast<int>(i)).identical(in[i]));
    }
    EXPECT_GT(ds.storageBytes(), static_cast<size_t>(6000));
}

TEST(DataSetEdits, ManyEditsKeepTextIntact)
{
    // Rewriting text cells leaves dead space in the column's pool; the pool is compacted
    // from time to time and every value must survive that.
    ClientDataSet ds;
    ds.addFieldDef("T", FieldType::Memo);
    ds.createDataSet();
    for (int i = 0; i < 200; ++i) {
        ds.append();
        ds.fieldByName("T").setValue(QString("row %1").arg(i));
        ds.post();
    }
    for (int round = 0; round < 20; ++round)
        for (int i = 0; i < 200; ++i) {
            ds.setRecNo(i + 1);
            ds.edit();
            ds.fieldByName("T").setValue(QString("row %1 round %2 %3").arg(i).arg(round).arg(QString(round * 3, 'x')));
            ds.post();
        }
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(ds.cell(i, 0).toText(), QString("row %1 round 19 %2").arg(i).arg(QString(57, 'x')));
    EXPECT_LT(ds.storageBytes(), static_cast<size_t>(200 * 80 * 2 * 5));
}

TEST(DataSetEdits, TextsKeepTheirValuesWhenTheColumnTurnsToWideCharacters)
{
    // Texts are held one byte a character until one has a character above U+00FF; from then on
    // the column holds UTF-16. Every value reads back the same before and after the change,
    // through edits, compaction, padding of fixed-width texts and locate.
    ClientDataSet ds;
    ds.addFieldDef("T", FieldType::String, 40);
    ds.addFieldDef("F", FieldType::FixedString, 8);
    ds.createDataSet();
    std::vector<QString> texts, fixed;
    auto add = [&](const QString& t, const QString& f) {
        ds.append();
        ds.fieldByName("T").setValue(t);
        ds.fieldByName("F").setValue(f);
        ds.post();
        texts.push_back(t);
        fixed.push_back(f);
    };
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(ds.recordCount(), static_cast<int>(texts.size()));
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(ds.cell(static_cast<int>(i), 0).toText(), texts[i]) << i;
            EXPECT_EQ(ds.cell(static_cast<int>(i), 1).toText(), fixed[i]) << i;
        }
    };
    for (int i = 0; i < 300; ++i)
        add(QStringLiteral("Año %1 ÿ ñandú").arg(i), QStringLiteral("C%1    ").arg(i % 10));
    add(QString::fromLatin1("\x01\xff\x00z", 4), QStringLiteral("ÑANDÚ   "));
    check("one byte a character");
    // 300 texts of about 15 characters: held in one byte each, not two.
    const size_t narrowBytes = ds.storageBytes();
    EXPECT_TRUE(ds.locate("T", QStringLiteral("AÑO 7 Ÿ ÑANDÚ"), data::LocateOptions{true}));
    EXPECT_EQ(ds.recNo(), 8);
    add(QStringLiteral("Ā first wide"), QStringLiteral("Ā"));
    add(QStringLiteral("😀 astral"), QStringLiteral("😀      "));
    check("after the first wide character");
    EXPECT_GT(ds.storageBytes(), narrowBytes);
    for (int round = 0; round < 30; ++round)
        for (size_t i = 0; i < texts.size(); i += 7) {
            ds.setRecNo(static_cast<int>(i) + 1);
            ds.edit();
            texts[i] = QStringLiteral("edit %1 ŉ %2").arg(round).arg(QString(round, u'é'));
            ds.fieldByName("T").setValue(texts[i]);
            ds.post();
        }
    check("after edits and compaction");
    EXPECT_TRUE(ds.locate("F", QStringLiteral("ñandú   "), data::LocateOptions{true}));
    EXPECT_EQ(ds.recNo(), 301);
    EXPECT_TRUE(ds.locate("T", QStringLiteral("😀 astral")));
    EXPECT_EQ(ds.recNo(), 303);
    ds.emptyDataSet();
    texts.clear();
    fixed.clear();
    add(QStringLiteral("otra vez ñ"), QStringLiteral("x"));
    check("emptied and filled again");
}

TEST_F(Countries, ChangingAFieldKindWhileOpenKeepsTheRowsReadable)
{
    // A definition changed to a kind held differently (text over a small integer) must not
    // reinterpret the stored values; a change within the same storage takes effect at once.
    ds.fieldDef("COD_PAIS").type = FieldType::String;
    ds.fieldDef("VAL").type = FieldType::DateTime;
    EXPECT_EQ(ds.cell(1, 0).type(), rtl::VarType::I2);
    EXPECT_EQ(ds.cell(1, 0).toI4(), 57);
    EXPECT_EQ(ds.cell(1, 3).type(), rtl::VarType::Date);
    EXPECT_TRUE(ds.locate("COD_PAIS", "58"));
    ds.edit();
    ds.fieldByName("COD_PAIS").setValue("59");
    ds.post();
    EXPECT_EQ(ds.cell(2, 0).toI4(), 59);
    ClientDataSet back;
    back.loadFromXml(ds.saveToXml());
    EXPECT_EQ(back.fieldDefs()[0].type, FieldType::SmallInt);
    EXPECT_EQ(back.fieldDefs()[3].type, FieldType::DateTime);
}
