// Schema and demo data on SQLite and PostgreSQL: the statements of the entries module, the error
// log, the counters and the run table run as the application writes them.

#include "db_fixture.h"

#include "data/query.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"
#include "rtl/text.h"
#include "tool/demodata.h"
#include "tool/schema.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

using data::SQuery;

namespace {

// Collects the table names of a script as an upper-case set, so neither the order of the
// statements nor the case a dialect writes its names in affects a comparison. The pattern is
// case-sensitive and takes the first word after CREATE TABLE: "CREATE TABLE IF NOT EXISTS A" would
// yield IF, not A.
QSet<QString> tablesOf(const QString& script)
{
    QSet<QString> names;
    static const QRegularExpression re(QStringLiteral("CREATE TABLE (\\w+)"));
    for (auto it = re.globalMatch(script); it.hasNext();)
        names.insert(it.next().captured(1).toUpper());
    return names;
}

TEST(SqlSchemaText, EveryDialectDeclaresTheSameTables)
{
    const QSet<QString> sqlite = tablesOf(orvdb::schemaText(QStringLiteral("SQLite")));
    // Set equality fails both for a table missing from the script and for one missing here, so a
    // table added to the schema has to be added to this list as well.
    const QStringList expected{"NM_DNCMO", "NM_NCIPR", "NM_NCMCO", "GN_RGPRO", "GN_DLOGE", "GN_LOGPR",
                               "GN_PROGR", "GN_DLOGF", "GN_CORMT", "GN_PAISE", "GN_DIVIP", "GN_EMPRE",
                               "GN_USUAR", "GN_USEMP", "GN_SESIO", "NM_EJECU", "NM_PERIO"};
    EXPECT_EQ(sqlite, QSet<QString>(expected.begin(), expected.end()));
    // The SQLite set has just been checked against the literal list, so comparing each other
    // dialect with it ties all four scripts to that list. The streamed name tells which dialect
    // differs.
    for (const char* d : {"PG", "MSSQL", "ORA"})
        EXPECT_EQ(tablesOf(orvdb::schemaText(QString::fromLatin1(d))), sqlite) << d;
    EXPECT_TRUE(orvdb::schemaText(QStringLiteral("ORA")).contains(QStringLiteral("SQ_GN_DLOGE_ERRO.NEXTVAL")));
    // A try block rather than EXPECT_THROW, because the message has to be compared too; FAIL ends
    // the test if no exception comes.
    try {
        orvdb::schemaText(QStringLiteral("DB2"));
        FAIL();
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown database driver: DB2"));
    }
}

TEST(SqlSchemaText, SplitterSkipsCommentsAndQuotedSemicolons)
{
    // Three semicolons must not split anything: one in each comment and one inside the quoted
    // default. Only the one closing CREATE TABLE separates, which leaves two statements without
    // comments or terminators; the INSERT counts although nothing ends it.
    const QStringList s =
        orvdb::splitStatements(QStringLiteral("-- a; comment\nCREATE TABLE A (X CHAR(1) DEFAULT ';');\n\n-- end;\n"
                                              "INSERT INTO A VALUES ('b')"));
    ASSERT_EQ(s.size(), 2);
    EXPECT_EQ(s[0], QStringLiteral("CREATE TABLE A (X CHAR(1) DEFAULT ';')"));
    EXPECT_EQ(s[1], QStringLiteral("INSERT INTO A VALUES ('b')"));
}

TEST(SqlDemoOptions, BadCountsAndDatesAreRefused)
{
    // The counts 1 and 1000001 lie just outside the accepted range 2 to 1000000, and -5 shows that
    // 0 is the only exception below it. The date cases use a valid count of 10 so that the date is
    // what gets refused: 2026-02-30 has the right shape but names no real day, 30/11/2026 has the
    // wrong shape.
    const struct {
        int entries;
        const char* date;
        const char* message;
    } cases[] = {
        {1, "2026-11-30", "El número de movimientos debe ser 0 o estar entre 2 y 1000000: 1"},
        {1000001, "2026-11-30", "El número de movimientos debe ser 0 o estar entre 2 y 1000000: 1000001"},
        {-5, "2026-11-30", "El número de movimientos debe ser 0 o estar entre 2 y 1000000: -5"},
        {10, "2026-02-30", "Fecha inválida (se espera aaaa-mm-dd): 2026-02-30"},
        {10, "30/11/2026", "Fecha inválida (se espera aaaa-mm-dd): 30/11/2026"},
    };
    for (const auto& c : cases) {
        orvdb::DemoOptions o;
        o.entries = c.entries;
        o.date = QString::fromLatin1(c.date);
        try {
            orvdb::checkDemoOptions(o);
            // Non-fatal, so one accepted bad value does not keep the remaining cases from running.
            ADD_FAILURE() << c.message;
        } catch (const rtl::EDatabaseError& e) {
            // The expected texts hold accented letters in UTF-8; reading them as Latin-1 would
            // turn each such letter into two characters and no message would match.
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        }
    }
}

class SqlSchema : public orvtest::SchemaTest {
protected:
    void SetUpWithSchema() override { q.setConnection(&db()); }
    // Runs on a query object of its own, so it can be called while q holds a statement or a
    // result. It reads the first field without checking for a row, so it suits aggregates such as
    // COUNT, which return one row even over an empty table.
    qint64 scalar(const QString& sql)
    {
        SQuery s;
        s.setConnection(&db());
        s.setSQLText(sql);
        s.open();
        return s.field(0).toI8();
    }
    SQuery q;
};

TEST_P(SqlSchema, DemoDataBalancesAndIsDeterministic)
{
    orvdb::DemoOptions o;
    o.entries = 301;  // odd: the last group takes the line that would be left alone
    o.seed = 7;
    const orvdb::DemoSummary s = orvdb::fillDemoData(db(), o);
    EXPECT_EQ(s.entriesFirst, 301);
    // Whole cents are compared exactly here; the database sums further down arrive as doubles and
    // need a tolerance.
    EXPECT_EQ(s.debitCents, s.creditCents);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM NM_DNCMO WHERE COD_EMPR = 1")), 301);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM GN_EMPRE")), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM GN_PROGR WHERE COD_PROG = 'ONmIxtal'")), 1);
    // Balanced per company and date, to the cent, in the database's own arithmetic.
    q.setSQLText(
        QStringLiteral("SELECT COD_EMPR, SUM(CASE WHEN NAT_TRAN = 'D' THEN VAL_TRAN ELSE 0 END) AS D, "
                       "SUM(CASE WHEN NAT_TRAN = 'C' THEN VAL_TRAN ELSE 0 END) AS C FROM NM_DNCMO GROUP BY COD_EMPR"));
    q.open();
    ASSERT_EQ(q.recordCount(), 3);
    for (; !q.eof(); q.next())
        EXPECT_NEAR(q.fieldByName(QStringLiteral("D")).toDouble(), q.fieldByName(QStringLiteral("C")).toDouble(),
                    0.001);
    // Every entry joins its account and process identifier.
    EXPECT_EQ(scalar(QStringLiteral(
                  "SELECT COUNT(*) FROM NM_DNCMO A WHERE NOT EXISTS (SELECT 1 FROM NM_NCMCO C WHERE "
                  "C.COD_EMPR = A.COD_EMPR AND C.COD_CUEN = A.COD_CUEN AND C.SUB_CUE1 = A.SUB_CUE1 AND "
                  "C.SUB_CUE2 = A.SUB_CUE2) OR NOT EXISTS (SELECT 1 FROM NM_NCIPR B WHERE B.COD_EMPR = A.COD_EMPR "
                  "AND B.COD_IPRO = A.COD_IPRO)")),
              0);
    // Serves as a fingerprint of the generated rows and must be read before the second fill, which
    // replaces them.
    const qint64 firstSum = scalar(QStringLiteral("SELECT SUM(COD_IPRO) FROM NM_DNCMO"));
    orvdb::DemoOptions again = o;
    EXPECT_THROW(orvdb::fillDemoData(db(), again), rtl::EDatabaseError);  // refuses to mix with existing data
    // With the same seed and count, a replacing fill must give the same debits and the same
    // fingerprint. If the old rows stayed in place, the sum would come out doubled.
    again.replace = true;
    EXPECT_EQ(orvdb::fillDemoData(db(), again).debitCents, s.debitCents);
    EXPECT_EQ(scalar(QStringLiteral("SELECT SUM(COD_IPRO) FROM NM_DNCMO")), firstSum);
}

TEST_P(SqlSchema, EntriesStatementGroupsTheEntriesOfTheDate)
{
    orvdb::DemoOptions o;
    // The date option is left at its default, which has to be the 2026-11-30 that the query below
    // asks for; a different default would leave the result empty.
    o.entries = 200;
    orvdb::fillDemoData(db(), o);
    // The aliases appear in both cases (C and c), which works because SQLite and PostgreSQL ignore
    // the case of unquoted names. PostgreSQL also wants the selected columns outside SUM in the
    // GROUP BY. The join uses all five SUB_CUE levels: an entry matching two accounts would be
    // summed twice.
    q.setSQL({"SELECT A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,SUM(A.VAL_TRAN) VAL_TRAN,A.CCO_RELA,",
              "A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,B.NOM_IPRO,c.NOM_CUEN",
              "FROM NM_DNCMO A, NM_NCIPR B, NM_NCMCO C", "WHERE A.COD_EMPR = B.COD_EMPR", "AND A.COD_IPRO = B.COD_IPRO",
              "and a.COD_EMPR = c.COD_EMPR", "and a.COD_CUEN = c.COD_CUEN", "and a.SUB_CUE1 = c.SUB_CUE1",
              "and a.SUB_CUE2 = c.SUB_CUE2", "and a.SUB_CUE3 = c.SUB_CUE3", "and a.SUB_CUE4 = c.SUB_CUE4",
              "and a.SUB_CUE5 = c.SUB_CUE5", "AND A.COD_EMPR = :PSMCOD_EMPR", "AND A.FEC_PROC=:PDTFEC_PROC", "",
              "GROUP BY A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,A.CCO_RELA,",
              "A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,", "B.NOM_IPRO,c.NOM_CUEN"});
    q.params().add(QStringLiteral("PSMCOD_EMPR"), data::FieldType::SmallInt).value = 1;
    q.params().add(QStringLiteral("PDTFEC_PROC"), data::FieldType::DateTime).value =
        rtl::Variant::fromDate(rtl::encodeDate(2026, 11, 30));
    q.open();
    // Must be fatal: with no rows the total below would stay 0 and the balance check would pass
    // without having tested anything.
    ASSERT_GT(q.recordCount(), 0);
    double total = 0;
    for (; !q.eof(); q.next()) {
        const double v = q.fieldByName(QStringLiteral("VAL_TRAN")).toDouble();
        // Debits add and credits subtract, so a debit of 100 against credits of 60 and 40 ends at
        // 0.
        total += q.fieldByName(QStringLiteral("NAT_TRAN")).toText() == QLatin1String("D") ? v : -v;
    }
    EXPECT_NEAR(total, 0.0, 0.01);
    // The indexes count the select list from 0, so reordering its columns means changing them: 3
    // is the SUM, 5 COD_TERC, 9 COD_IPRO and 11 NOM_CUEN.
    const data::FieldDefs f = q.fieldDefs();
    EXPECT_EQ(f[0].type, data::FieldType::DateTime);
    EXPECT_EQ(f[3].type, data::FieldType::Float);     // the sum
    EXPECT_EQ(f[5].type, data::FieldType::Float);     // COD_TERC
    EXPECT_EQ(f[9].type, data::FieldType::SmallInt);  // COD_IPRO
    EXPECT_EQ(f[11].type, data::FieldType::FixedString);
    // Only the date changes before the query is opened again; the company keeps its value. An
    // empty result for the next day shows that the new date reaches the filter.
    q.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(rtl::encodeDate(2026, 12, 1));
    q.open();
    EXPECT_EQ(q.recordCount(), 0);
}

TEST_P(SqlSchema, ErrorLogStatementsInsertCountAndAppend)
{
    // arg replaces both places of %1, so line(1) gives "<b>1:</b>  mensaje 1".
    const auto line = [](int i) { return QStringLiteral("<b>%1:</b>  mensaje %1").arg(i); };
    SQuery ins, count, upd;
    for (SQuery* s : {&ins, &count, &upd})
        s->setConnection(&db());
    // RMT_ERRO is not among the columns, so the database has to supply it; the end of the test
    // checks that it did.
    ins.setSQL({" INSERT INTO GN_DLOGE (ACT_USUA, ACT_HORA, ACT_ESTA, ",
                "                       COD_EMPR, RMT_LOGP, COD_USUA, ", "                       COD_PROG, FEC_PROC, ",
                "                       RMT_THRD, TXT_ERRO  ", ") ",
                " VALUES (:PST_ACT_USUA, :PDT_ACT_HORA, :PST_ACT_ESTA, ",
                "         :PSM_COD_EMPR, :PIN_RMT_LOGP, :PST_COD_USUA, ", "         :PST_COD_PROG, :PDT_FEC_PROC, ",
                "         :PIN_RMT_THRD, :PST_TXT_ERRO  ", ") "});
    // Only the column is trimmed, not the parameter: a stored "admin " matches "ADMIN", but a
    // parameter with a trailing blank would match nothing.
    count.setSQL({"SELECT COUNT(COD_EMPR) AS CONTEO", "FROM GN_DLOGE", "WHERE COD_EMPR = :PSM_COD_EMPR",
                  "  AND RMT_LOGP = :PIN_RMT_LOGP", "  AND UPPER(RTRIM(COD_USUA)) = UPPER(:PST_COD_USUA)",
                  "  AND UPPER(RTRIM(COD_PROG)) = UPPER(:PST_COD_PROG)", "  AND RMT_THRD = :PIN_RMT_THRD"});
    // Appends to the stored text after a line break. Concatenating to NULL gives NULL, so the row
    // needs a text already, which the insert above provides.
    upd.setSQL({" UPDATE GN_DLOGE SET ", " TXT_ERRO = TXT_ERRO || CHR(13)||CHR(10) || :PST_TXT_ERRO ",
                " WHERE COD_EMPR = :PSM_COD_EMPR ", "   AND RMT_LOGP = :PIN_RMT_LOGP ",
                "   AND UPPER(RTRIM(COD_USUA)) = UPPER(:PST_COD_USUA) ",
                "   AND UPPER(RTRIM(COD_PROG)) = UPPER(:PST_COD_PROG) ", "   AND RMT_THRD = :PIN_RMT_THRD "});
    // Sets the five parameters that the three statements share; those that belong to one statement
    // are set by its caller.
    auto keys = [](SQuery& s, const QString& user, const QString& prog, int thread) {
        s.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(1);
        s.paramByName(QStringLiteral("PIN_RMT_LOGP")).value = rtl::Variant::fromI4(77);
        s.paramByName(QStringLiteral("PST_COD_USUA")).value = user;
        s.paramByName(QStringLiteral("PST_COD_PROG")).value = prog;
        s.paramByName(QStringLiteral("PIN_RMT_THRD")).value = rtl::Variant::fromI4(thread);
    };
    // The two rows have the same company, log number, user and program and differ in the thread,
    // so the count and the update below must tell them apart by RMT_THRD. Their texts are line(0)
    // and line(10).
    for (int thread : {0, 1}) {
        keys(ins, QStringLiteral("admin "), QStringLiteral("ONmIxtal"), thread);
        ins.paramByName(QStringLiteral("PST_ACT_USUA")).value = QStringLiteral("admin ");
        ins.paramByName(QStringLiteral("PDT_ACT_HORA")).value = rtl::Variant::fromDate(rtl::now());
        ins.paramByName(QStringLiteral("PST_ACT_ESTA")).value = QStringLiteral("A");
        ins.paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(rtl::encodeDate(2026, 11, 30));
        ins.paramByName(QStringLiteral("PST_TXT_ERRO")).value = line(thread * 10);
        ins.execSQL();
    }
    keys(count, QStringLiteral("ADMIN"), QStringLiteral("ONMIXTAL"), 0);  // trimmed, upper-cased keys
    count.open();
    EXPECT_EQ(count.fieldByName(QStringLiteral("CONTEO")).toI4(), 1);
    keys(upd, QStringLiteral("ADMIN"), QStringLiteral("ONMIXTAL"), 0);
    upd.paramByName(QStringLiteral("PST_TXT_ERRO")).value = line(1);
    upd.execSQL();
    // One row, not two: thread 1 has the same other keys and must stay out of the update.
    EXPECT_EQ(upd.rowsAffected(), 1);
    // Sorting by thread puts the appended row first and the untouched one second, the order the
    // checks below rely on.
    q.setSQLText(QStringLiteral("SELECT RMT_ERRO, TXT_ERRO FROM GN_DLOGE ORDER BY RMT_THRD"));
    q.open();
    ASSERT_EQ(q.recordCount(), 2);
    EXPECT_EQ(q.fieldByName(QStringLiteral("TXT_ERRO")).toText(), line(0) + QStringLiteral("\r\n") + line(1));
    const int first = q.fieldByName(QStringLiteral("RMT_ERRO")).toI4();
    q.next();
    EXPECT_EQ(q.fieldByName(QStringLiteral("TXT_ERRO")).toText(), line(10));
    EXPECT_NE(q.fieldByName(QStringLiteral("RMT_ERRO")).toI4(), first);  // numbered by the database
    EXPECT_GT(first, 0);
}

TEST_P(SqlSchema, CounterTableTakesAnInsertWithoutColumnNames)
{
    // Without column names the values go in by position, so the columns of GN_CORMT must stay
    // company, table name, number; adding or reordering one breaks this statement.
    q.setSQLText(QStringLiteral(" INSERT INTO GN_CORMT  VALUES (:P_COD_EMPR, UPPER (:P_NOM_TABL), :P_RMT_MAXI) "));
    q.paramByName(QStringLiteral("P_COD_EMPR")).value = 1;
    // Given in lower case and stored through UPPER as GN_DLOGF, the form the lookup below uses.
    q.paramByName(QStringLiteral("P_NOM_TABL")).value = QStringLiteral("gn_dlogf");
    q.paramByName(QStringLiteral("P_RMT_MAXI")).value = 13;
    q.execSQL();
    q.setSQLText(QStringLiteral(" SELECT RMT_MAXI  FROM GN_CORMT  WHERE (COD_EMPR = :P_COD_EMPR) AND  (UPPER "
                                "(NOM_TABL) = UPPER (:P_NOM_TABL)) "));
    q.paramByName(QStringLiteral("P_COD_EMPR")).value = 1;
    q.paramByName(QStringLiteral("P_NOM_TABL")).value = QStringLiteral("GN_DLOGF");
    q.open();
    ASSERT_EQ(q.recordCount(), 1);
    EXPECT_EQ(q.field(0).toI4(), 13);
}

TEST_P(SqlSchema, RunIdsComeBackFromTheInsert)
{
    // RETURNING makes the insert produce a row with its new number, which is why the loop runs it
    // with open and reads a field instead of calling execSQL.
    q.setSQLText(QStringLiteral("INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, CLA_IDEM, EST_EJEC) "
                                "VALUES (1, :F, 'C', 'ADMIN', :K, 'iniciado') RETURNING RMT_EJEC"));
    q.paramByName(QStringLiteral("F")).value = rtl::Variant::fromDate(rtl::encodeDate(2026, 11, 30));
    int ids[3] = {};
    const char* keys[3] = {"", "abc", "abc"};  // runs of the same data share their key
    for (int i = 0; i < 3; ++i) {
        q.paramByName(QStringLiteral("K")).value = QString::fromLatin1(keys[i]);
        q.open();
        ids[i] = q.field(0).toI4();
    }
    // The numbers must rise strictly in the order of the inserts, also between the last two runs,
    // which have equal data.
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);
    EXPECT_GT(ids[0], 0);
}

// The TEST_P bodies above do not run until their suite is instantiated for its parameters, so this
// line has to stay.
ORV_DB_TEST_SUITE(SqlSchema);

}  // namespace
