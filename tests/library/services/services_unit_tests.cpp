// Library services without a database: the statement texts of every dialect, query re-execution
// of a provider-fed dataset, the query-text helpers, BuscarDataset, NumeroColumna on the host
// grid, and DiviPol's request and answer.

#include "library/gnlibre.h"
#include "services_db_fixture.h"

#include "host/components.h"
#include "host/grid.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <functional>
#include <memory>

using lib::TDtmGnLibre;
using rtl::Variant;
using servtest::errorDe;

namespace {

int g_argc = 1;
// Writable and static on purpose: QApplication keeps referring to argc and argv for as long as it
// lives, so neither may be a local of SetUp.
char g_arg0[] = "library_services_unit_tests";
char* g_argv[] = {g_arg0, nullptr};

// NumeroColumna needs a widget, so the binary has a QApplication from the start.
class AppEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Qt allows one application object per process, hence the test for an existing one. The
        // new object is not deleted here; the BuscarDataset test later uses it as a parent through
        // qApp.
        if (!QCoreApplication::instance())
            new QApplication(g_argc, g_argv);
    }
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the pointer, which must therefore not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

// ---- statement texts --------------------------------------------------------------------------

TEST(SentenciasServicios, FlagsInsertAndRmtStatementsPerDialect)
{
    // The runs of blanks belong to the expected text. Reflowing these literals changes what is
    // compared.
    EXPECT_EQ(
        TDtmGnLibre::SentenciaBandera(),
        QStringLiteral(
            "INSERT INTO GN_DLOGF(ACT_USUA, ACT_HORA, ACT_ESTA,                      COD_EMPR, RMT_LOGP, COD_USUA, "
            "COD_PROG,                      FEC_PROC, RMT_FLAG, TXT_FLAG )               VALUES(:PSTACT_USUA, "
            ":PDTACT_HORA,                      :PSTACT_ESTA, :PSMCOD_EMPR,                      :PINRMT_LOGP,"
            "                                    :PSTCOD_USUA, :PSTCOD_PROG,                      :PDTFEC_PROC, "
            ":PINRMT_FLAG,                      :PSTTXT_FLAG ) "));
    const QString consulta = QStringLiteral(" SELECT RMT_MAXI  FROM GN_CORMT  WHERE (COD_EMPR = :P_COD_EMPR) AND  "
                                            "(UPPER (NOM_TABL) = UPPER (:P_NOM_TABL)) ");
    // GN_DLOGF and RMT_FLAG come from the arguments passed in the loop below, while the company
    // code stays a bound parameter.
    const QString maximo =
        QStringLiteral(" SELECT MAX (RMT_FLAG) AS SECUENCIAL  FROM GN_DLOGF WHERE (COD_EMPR = :P_COD_EMPR) ");
    const QString actualizacion = QStringLiteral(" UPDATE GN_CORMT SET RMT_MAXI = :P_RMT_MAXI  WHERE (COD_EMPR = "
                                                 ":P_COD_EMPR) AND  (UPPER (NOM_TABL) = UPPER (:P_NOM_TABL)) ");
    const QString insercion =
        QStringLiteral(" INSERT INTO GN_CORMT  VALUES (:P_COD_EMPR, UPPER (:P_NOM_TABL), :P_RMT_MAXI) ");
    // Of the five texts, the lock alone depends on the driver. SQLite expects an empty one.
    // PostgreSQL inserts the row, or on conflict writes RMT_MAXI back unchanged, which locks the
    // row without altering the number. SQL Server reads with UPDLOCK and HOLDLOCK, keeping the
    // range locked until the transaction ends. Oracle locks the whole table.
    const struct {
        const char* driver;
        const char* bloqueo;
    } casos[] = {
        {"SQLite", ""},
        {"PG", " INSERT INTO GN_CORMT (COD_EMPR, NOM_TABL, RMT_MAXI) VALUES (:P_COD_EMPR, UPPER (:P_NOM_TABL), NULL) "
               " ON CONFLICT (COD_EMPR, NOM_TABL) DO UPDATE SET RMT_MAXI = GN_CORMT.RMT_MAXI "},
        {"MSSQL", " SELECT RMT_MAXI FROM GN_CORMT WITH (UPDLOCK, HOLDLOCK)  WHERE (COD_EMPR = :P_COD_EMPR) AND  "
                  "(UPPER (NOM_TABL) = UPPER (:P_NOM_TABL)) "},
        {"ORA", " LOCK TABLE GN_CORMT IN EXCLUSIVE MODE "},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.driver);
        // The other four texts are compared inside the loop as well, so a dialect that starts to
        // vary one of them is reported under its driver name.
        const lib::SentenciasRMT s = TDtmGnLibre::SentenciasGenerarRMT(
            QString::fromLatin1(c.driver), QStringLiteral("GN_DLOGF"), QStringLiteral("RMT_FLAG"));
        EXPECT_EQ(s.bloqueo, QString::fromLatin1(c.bloqueo));
        EXPECT_EQ(s.consulta, consulta);
        EXPECT_EQ(s.maximo, maximo);
        EXPECT_EQ(s.actualizacion, actualizacion);
        EXPECT_EQ(s.insercion, insercion);
    }
}

// ---- ReConsultar on a provider-fed dataset ----------------------------------------------------

// A provider that answers `rows` rows of one integer column N and counts its openings.
class Proveedor : public data::IRemoteServer {
public:
    // Each call counts as one run of the query, which is how the tests tell a real reopening from
    // a ReConsultar that left the data alone.
    data::ProviderAnswer openProvider(const data::ProviderRequest& r) override
    {
        ++aperturas;
        ultima = r;
        data::ProviderAnswer a;
        data::FieldDef n;
        n.name = QStringLiteral("N");
        n.type = data::FieldType::Integer;
        a.fields.push_back(n);
        // With rows at 3 the column holds 1, 2, 3. With rows at 0 the answer still carries its
        // field N, so the dataset can open empty.
        for (int i = 1; i <= rows; ++i)
            a.rows.push_back({Variant::fromI4(i)});
        return a;
    }
    int aperturas = 0;
    int rows = 3;
    data::ProviderRequest ultima;
};

// Members are destroyed in reverse order, so the dataset goes before the provider it points to.
// Keep proveedor declared ahead of ds.
class ReConsultarTest : public ::testing::Test {
protected:
    // The order of the parameters matters because ReConsultar matches values to them by position.
    // The fourth is an output parameter, the one kind allowed to stay without a value.
    void SetUp() override
    {
        ds.setObjectName(QStringLiteral("QryGnDloge"));
        ds.setRemoteServer(&proveedor);
        ds.setProviderName(QStringLiteral("DtsPGnDloge"));
        ds.params().add(QStringLiteral("PSM_COD_EMPR"), data::FieldType::SmallInt);
        ds.params().add(QStringLiteral("PIN_RMT_LOGP"), data::FieldType::Integer);
        ds.params().add(QStringLiteral("PST_COD_PROG"), data::FieldType::String);
        ds.params().add(QStringLiteral("PBO_ACTIVO"), data::FieldType::Boolean, data::ParamDirection::Output);
    }
    Variant param(const char* n) { return ds.params().byName(QString::fromLatin1(n)).value; }
    Proveedor proveedor;
    data::SClientDataSet ds;
    TDtmGnLibre m;
};

// The first call finds the dataset closed and opens it. The cases then run against whatever the
// previous one left, and corridas says how many openings each adds: in all 1 + 0 + 0 + 1 + 1 + 0 +
// 1 + 1 = 6 minus the case that adds none, that is 5 with the opening call.
TEST_F(ReConsultarTest, RunsAgainOnlyWhenClosedChangedIncompleteOrForcedAndEndsOnTheFirstRow)
{
    const rtl::VariantArray valores = {Variant(1), Variant(4711), Variant(QStringLiteral("ONMIXTAL"))};
    m.ReConsultar(ds, valores);
    ASSERT_EQ(proveedor.aperturas, 1);
    ASSERT_TRUE(ds.active());

    // Values are compared by what they are worth, so the 16-bit 1 and the double 4711.0 match the
    // stored 1 and 4711. A null or an empty list forces a run. A shorter list is compared just
    // over its own length: {1} matches, {2} does not, and the forced {2} runs although nothing
    // changed.
    struct Caso {
        const char* nombre;
        rtl::VariantArray valores;
        bool forzar;
        int corridas;  // openings this call adds
    } casos[] = {
        {"mismos valores", valores, false, 0},
        {"mismos valores, con otra forma del número",
         {Variant::fromI2(1), Variant(4711.0), Variant(QStringLiteral("ONMIXTAL"))},
         false,
         0},
        {"uno nulo", {Variant(1), Variant::null(), Variant(QStringLiteral("ONMIXTAL"))}, false, 1},
        {"lista vacía", {}, false, 1},
        {"lista más corta, los demás iguales", {Variant(1)}, false, 0},
        {"otro valor", {Variant(2)}, false, 1},
        {"forzado", {Variant(2)}, true, 1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Leaves the cursor on row 3, so that recNo() being 1 afterwards proves ReConsultar moved
        // it back, even in the cases that do not reopen.
        ds.last();
        const int antes = proveedor.aperturas;
        m.ReConsultar(ds, c.valores, c.forzar);
        EXPECT_EQ(proveedor.aperturas - antes, c.corridas);
        EXPECT_EQ(ds.recNo(), 1);
    }
    // The null and the empty list left the parameters as they were.
    EXPECT_EQ(param("PIN_RMT_LOGP"), Variant(4711));
    // The later one-value lists changed the first parameter and left this one alone too.
    EXPECT_EQ(param("PST_COD_PROG"), Variant(QStringLiteral("ONMIXTAL")));

    // No rows: open, nothing to move to.
    proveedor.rows = 0;
    // The first parameter holds 2 from the last case, so 3 counts as a change and the provider is
    // asked again, this time answering no rows.
    m.ReConsultar(ds, {Variant(3)});
    EXPECT_TRUE(ds.active());
    EXPECT_TRUE(ds.eof());
}

// Conversion follows the type of the parameter and not that of the value, as the mixed types in
// the list below show.
TEST_F(ReConsultarTest, ValuesAreConvertedByTheParametersKind)
{
    ds.params().add(QStringLiteral("PDT_FEC_PROC"), data::FieldType::DateTime);
    ds.params().add(QStringLiteral("PBO_FLAG"), data::FieldType::Boolean);
    // By position, 70000 goes to a SmallInt, the text 42 to an Integer, the number 17 to a String,
    // true to the output Boolean, 45000.5 to a DateTime and the last true to PBO_FLAG. The half
    // day in 45000.5 has to survive as time of day.
    m.ReConsultar(ds, {Variant(70000), Variant(QStringLiteral("42")), Variant(17), Variant(true), Variant(45000.5),
                       Variant(true)});
    EXPECT_EQ(param("PSM_COD_EMPR").type(), rtl::VarType::I2);
    EXPECT_EQ(param("PSM_COD_EMPR").toI4(), 4464);  // the low 16 bits of 70000
    EXPECT_EQ(param("PIN_RMT_LOGP").type(), rtl::VarType::I4);
    EXPECT_EQ(param("PIN_RMT_LOGP").toI4(), 42);
    EXPECT_EQ(param("PST_COD_PROG").type(), rtl::VarType::Text);
    EXPECT_EQ(param("PST_COD_PROG").toText(), QStringLiteral("17"));
    EXPECT_EQ(param("PDT_FEC_PROC").type(), rtl::VarType::Date);
    EXPECT_EQ(param("PDT_FEC_PROC").toDouble(), 45000.5);
    EXPECT_EQ(param("PBO_FLAG").type(), rtl::VarType::Boolean);  // the variant itself
    EXPECT_EQ(param("PBO_ACTIVO").type(), rtl::VarType::Boolean);

    // Parameters of no declared kind take the kind of the value.
    data::SClientDataSet libre;
    libre.setRemoteServer(&proveedor);
    libre.setProviderName(QStringLiteral("DtsPTemporal"));
    libre.setCommandText(QStringLiteral("SELECT :A, :B, :C"));
    // The String type given here must not be applied: with declared off, 7 stays a 16-bit integer,
    // 2.5 a double and the date a date.
    for (const char* n : {"A", "B", "C"})
        libre.params().add(QString::fromLatin1(n), data::FieldType::String).declared = false;
    m.ReConsultar(libre, {Variant::fromI2(7), Variant(2.5), Variant::fromDate(45000.0)});
    EXPECT_EQ(libre.params().byName(QStringLiteral("A")).value.type(), rtl::VarType::I2);
    EXPECT_EQ(libre.params().byName(QStringLiteral("B")).value.type(), rtl::VarType::Double);
    EXPECT_EQ(libre.params().byName(QStringLiteral("C")).value.type(), rtl::VarType::Date);
}

TEST_F(ReConsultarTest, AnInputParameterWithoutValueOrAListTooLongStopsWithAClearMessage)
{
    // Only the output parameter may stay without a value.
    EXPECT_EQ(errorDe([&] {
                  // Two values for four parameters leave the third, PST_COD_PROG, empty. The
                  // message counts parameters from 1.
                  m.ReConsultar(ds, {Variant(1), Variant(4711)});
              }),
              QStringLiteral("No se ha asignado el parámetro 3 de la consulta QryGnDloge"));
    EXPECT_FALSE(ds.active());
    // The missing value is noticed before the provider is asked, so a refused call costs no query.
    EXPECT_EQ(proveedor.aperturas, 0);
    EXPECT_EQ(param("PIN_RMT_LOGP"), Variant(4711));  // the values set so far stay

    // Completes the parameters, so the next failure starts from a dataset that has already been
    // run once.
    m.ReConsultar(ds, {Variant(1), Variant(4711), Variant(QStringLiteral("X"))});
    ASSERT_EQ(proveedor.aperturas, 1);
    // A list longer than the parameters stops at its first value without a parameter, the
    // values before it set and the dataset closed.
    EXPECT_EQ(errorDe([&] {
                  // Five values meet four parameters. The first four are stored, including false
                  // in the output parameter, and the fifth raises the error.
                  m.ReConsultar(ds, {Variant(2), Variant(3), Variant(4), Variant(false), Variant(5)});
              }),
              QStringLiteral("ReConsultar: el valor 5 no tiene parámetro en la consulta QryGnDloge, que tiene 4"));
    EXPECT_FALSE(ds.active());
    // Still the one opening from the valid call: the failed call did not query with the values it
    // had already stored.
    EXPECT_EQ(proveedor.aperturas, 1);
    EXPECT_EQ(param("PSM_COD_EMPR").toI4(), 2);
    EXPECT_EQ(param("PBO_ACTIVO"), Variant(false));
    // The first parameter is a SmallInt and the word cannot be turned into a number, so the
    // conversion error itself reaches the caller.
    EXPECT_THROW(m.ReConsultar(ds, {Variant(QStringLiteral("uno"))}), rtl::EVariantError);
}

// ---- query text helpers -----------------------------------------------------------------------

TEST(TextoConsultas, SentenciaWhereCutsTheClauseAsTheCountersDo)
{
    // The clause starts at the first WHERE in any letter case, even inside ELSEWHERE, and keeps
    // the case of the source. It ends one character before ORDER BY, or before GROUP BY when there
    // is no ORDER BY. Without either, the last character of the text is the one left out: "A = 1"
    // gives "A = ", and a trailing line break loses just its line feed. An ORDER BY ahead of WHERE
    // gives an empty result.
    const struct {
        const char* texto;
        const char* esperado;
    } casos[] = {
        {"SELECT * FROM T WHERE A = 1 ORDER BY B", "WHERE A = 1"},
        {"SELECT * FROM T WHERE A = 1", "WHERE A = "},
        {"SELECT * FROM T WHERE A = 1\r\n", "WHERE A = 1\r"},
        {"SELECT A FROM T WHERE A = 1 GROUP BY A ORDER BY A", "WHERE A = 1 GROUP BY A"},
        {"select a from t where a = 1 group by a", "where a = 1"},
        {"SELECT * FROM T", ""},
        {"SELECT ELSEWHERE FROM T WHERE A = 1", "WHERE FROM T WHERE A = "},
        {"SELECT * FROM T ORDER BY B WHERE", ""},
    };
    for (const auto& c : casos) {
        data::SClientDataSet q;
        q.setCommandText(QString::fromLatin1(c.texto));
        EXPECT_EQ(TDtmGnLibre::SentenciaWhere(q), QString::fromLatin1(c.esperado)) << c.texto;
    }
    // 32 767 characters fit the 16-bit positions; one more is refused instead of wrapping.
    data::SClientDataSet q;
    q.setObjectName(QStringLiteral("QryLarga"));
    const QString cabeza = QStringLiteral("SELECT * FROM T WHERE A IN (");
    // The head has 28 characters, so 32738 ones and the closing parenthesis bring the text to
    // exactly 32767.
    q.setCommandText(cabeza + QString(32767 - cabeza.size() - 1, QLatin1Char('1')) + QLatin1Char(')'));
    // Sixteen characters stand before WHERE, and the last one is left out as there is no ORDER BY:
    // 32767 - 16 - 1 = 32750.
    EXPECT_EQ(TDtmGnLibre::SentenciaWhere(q).size(), 32767 - 16 - 1);
    q.setCommandText(q.commandText() + QLatin1Char(' '));
    EXPECT_EQ(errorDe([&] { TDtmGnLibre::SentenciaWhere(q); }),
              QStringLiteral(
                  "SentenciaWhere: el texto de la consulta QryLarga tiene 32768 caracteres; se admiten hasta 32767"));
}

TEST(TextoConsultas, SepararPalabrasSplitsAtBlanksOnly)
{
    // The blank is the one separator, so a tab inside a piece stays, as in "a\tb", and so does the
    // line feed of "fin\n". Pieces made of nothing but white space are dropped: the tab and the
    // line break between x and y yield no word. An empty phrase gives an empty list.
    const struct {
        QString frase;
        QStringList palabras;
    } casos[] = {
        {QStringLiteral("  uno   dos "), {QStringLiteral("uno"), QStringLiteral("dos")}},
        {QString(), {}},
        {QStringLiteral("a\tb c"), {QStringLiteral("a\tb"), QStringLiteral("c")}},
        {QStringLiteral("x \t \r\n y"), {QStringLiteral("x"), QStringLiteral("y")}},
        {QStringLiteral("fin\n"), {QStringLiteral("fin\n")}},
    };
    for (const auto& c : casos)
        EXPECT_EQ(TDtmGnLibre::SepararPalabras(c.frase), c.palabras) << qPrintable(c.frase);
    // The longest accepted phrase, here a single word. One character more raises the error checked
    // next.
    EXPECT_EQ(TDtmGnLibre::SepararPalabras(QString(32767, QLatin1Char('a'))).size(), 1);
    EXPECT_EQ(errorDe([&] { TDtmGnLibre::SepararPalabras(QString(32768, QLatin1Char('a'))); }),
              QStringLiteral("SepararPalabras: la frase tiene 32768 caracteres; se admiten hasta 32767"));
}

// The owner is the QObject parent. The lookup goes by two names, first the owner's among the
// application's children, then the dataset's inside the child found.
TEST(TextoConsultas, BuscarDatasetFindsTheDatasetThroughTheApplicationsChildNamedLikeItsOwner)
{
    QObject sinGuion;
    sinGuion.setObjectName(QStringLiteral("DtmNomina"));
    auto* propio = new data::ClientDataSet(&sinGuion);
    propio->setObjectName(QStringLiteral("CdsDatos"));
    // The application has no child called DtmNomina, yet the dataset itself comes back. Further
    // down, the equally absent DtmNm_9 gives null, so the form of the owner's name decides.
    EXPECT_EQ(TDtmGnLibre::BuscarDataset(propio), propio);

    // The application owns "DtmNm_2", which holds CdsDatos and a QryOtro that is no dataset.
    auto* contenedor = new QObject(qApp);
    // Carries the same name as copia below, which is what ties the two together.
    contenedor->setObjectName(QStringLiteral("DtmNm_2"));
    auto* delApp = new data::ClientDataSet(contenedor);
    delApp->setObjectName(QStringLiteral("CdsDatos"));
    (new QObject(contenedor))->setObjectName(QStringLiteral("QryOtro"));
    // A second dataset class, to show that the lookup is not tied to ClientDataSet.
    auto* consulta = new data::SQuery(contenedor);
    consulta->setObjectName(QStringLiteral("QryNm"));

    // A copy of that module not owned by the application finds the application's dataset.
    QObject copia;
    copia.setObjectName(QStringLiteral("DtmNm_2"));
    auto* enCopia = new data::ClientDataSet(&copia);
    enCopia->setObjectName(QStringLiteral("CdsDatos"));
    EXPECT_EQ(TDtmGnLibre::BuscarDataset(enCopia), delApp);
    auto* qCopia = new data::SQuery(&copia);
    qCopia->setObjectName(QStringLiteral("QryNm"));
    EXPECT_EQ(TDtmGnLibre::BuscarDataset(qCopia), consulta);
    // The module exists but holds no CdsFalta, which gives null and no error.
    auto* falta = new data::ClientDataSet(&copia);
    falta->setObjectName(QStringLiteral("CdsFalta"));
    EXPECT_EQ(TDtmGnLibre::BuscarDataset(falta), nullptr);
    // Here the name does exist in the application's module, on a plain QObject. That raises an
    // error, unlike a name that is not found.
    auto* otro = new data::ClientDataSet(&copia);
    otro->setObjectName(QStringLiteral("QryOtro"));
    EXPECT_EQ(errorDe([&] { TDtmGnLibre::BuscarDataset(otro); }),
              QStringLiteral("BuscarDataset: el componente QryOtro de DtmNm_2 no es un conjunto de datos"));

    // No such child of the application, no owner at all.
    copia.setObjectName(QStringLiteral("DtmNm_9"));
    // Renaming the owner is enough to lose the match, though enCopia itself is unchanged.
    EXPECT_EQ(TDtmGnLibre::BuscarDataset(enCopia), nullptr);
    data::ClientDataSet suelto;
    EXPECT_EQ(TDtmGnLibre::BuscarDataset(&suelto), &suelto);
    // Its parent is the application, which outlives this test, so it is deleted by hand together
    // with its children. Left alive, DtmNm_2 would still be found by later lookups.
    delete contenedor;
}

// No column is added by hand: the grid takes its columns from the dataset's fields, in the order
// they were defined, and positions count from 0.
TEST(TextoConsultas, NumeroColumnaGivesThePositionOfTheFieldsColumn)
{
    data::ClientDataSet ds;
    ds.addFieldDef(QStringLiteral("COD_EMPR"), data::FieldType::SmallInt);
    ds.addFieldDef(QStringLiteral("NOM_TABL"), data::FieldType::String, 30);
    ds.addFieldDef(QStringLiteral("RMT_MAXI"), data::FieldType::Integer);
    ds.createDataSet();
    host::SDataSource fuente;
    fuente.setDataSet(&ds);
    host::TOrvaloDBgrid grilla;
    grilla.setObjectName(QStringLiteral("DBGCormt"));
    grilla.setDataSource(&fuente);
    EXPECT_EQ(TDtmGnLibre::NumeroColumna(grilla, QStringLiteral("COD_EMPR")), 0);
    EXPECT_EQ(TDtmGnLibre::NumeroColumna(grilla, QStringLiteral("NOM_TABL")), 1);
    EXPECT_EQ(TDtmGnLibre::NumeroColumna(grilla, QStringLiteral("RMT_MAXI")), 2);
    // Field names are matched with their letter case, so nom_tabl does not find NOM_TABL. The
    // error names the grid and the field instead of returning a position.
    EXPECT_EQ(errorDe([&] { TDtmGnLibre::NumeroColumna(grilla, QStringLiteral("nom_tabl")); }),
              QStringLiteral("NumeroColumna: la grilla DBGCormt no tiene una columna del campo nom_tabl"));
}

// ---- DiviPol ------------------------------------------------------------------------------------

class ServidorDiviPol : public data::IAppServer {
public:
    // Argument 0 is the request, argument 1 the answer array, passed in and overwritten, and
    // argument 2 the error text. The return value is the status, where 0 means success.
    Variant call(const QString& method, const std::vector<Variant*>& args) override
    {
        metodo = method;
        solicitud = *args.at(0);
        // Copied before the next line replaces it, since the test also checks what the caller sent
        // in this slot.
        respuestaEnviada = *args.at(1);
        *args.at(1) = respuesta;
        *args.at(2) = error;
        return resultado;
    }
    QString metodo;
    Variant solicitud, respuestaEnviada;
    // One element more than the two fields the first call names. The surplus must be ignored and
    // not raise an error.
    Variant respuesta = Variant::array(
        {Variant(QStringLiteral("Norte")), Variant(QStringLiteral("Capital")), Variant(QStringLiteral("extra"))});
    Variant error = Variant(QString());
    Variant resultado = Variant(0);
};

TEST(DiviPol, SendsTheCodesWithNullsAsZeroAndWritesTheAnswerIntoTheFieldsInOrder)
{
    TDtmGnLibre m;
    data::ClientDataSet ds;
    ds.addFieldDef(QStringLiteral("NOM_DPTO"), data::FieldType::String, 30);
    ds.addFieldDef(QStringLiteral("NOM_MPIO"), data::FieldType::String, 30);
    ds.createDataSet();
    // Fields can be written while the dataset is inserting or editing. This record stays pending
    // through all the calls up to post().
    ds.append();
    ServidorDiviPol s;
    m.DiviPol(s, ds, {Variant(170), Variant::null(), Variant(1)},
              {QStringLiteral("NOM_DPTO"), QStringLiteral("NOM_MPIO")});
    EXPECT_EQ(s.metodo, QStringLiteral("DiviPol"));
    ASSERT_EQ(s.solicitud.size(), 3u);
    EXPECT_EQ(s.solicitud[0], Variant(170));
    EXPECT_EQ(s.solicitud[1].type(), rtl::VarType::I4);  // the null went out as the integer 0
    EXPECT_EQ(s.solicitud[1], Variant(0));
    EXPECT_EQ(s.solicitud[2], Variant(1));
    EXPECT_TRUE(s.respuestaEnviada.isArray());
    // The answer slot goes out as an empty array, not as a null.
    EXPECT_EQ(s.respuestaEnviada.size(), 0u);
    EXPECT_EQ(ds.fieldByName(QStringLiteral("NOM_DPTO")).asString(), QStringLiteral("Norte"));
    EXPECT_EQ(ds.fieldByName(QStringLiteral("NOM_MPIO")).asString(), QStringLiteral("Capital"));

    // A failure carries the server's text and touches no field.
    s.resultado = Variant(1);
    s.error = Variant(QStringLiteral("Municipio no existe"));
    s.respuesta = Variant::array({Variant(QStringLiteral("nada"))});
    EXPECT_EQ(errorDe([&] { m.DiviPol(s, ds, {Variant(170)}, {QStringLiteral("NOM_DPTO")}); }),
              QStringLiteral("Municipio no existe"));
    EXPECT_EQ(ds.fieldByName(QStringLiteral("NOM_DPTO")).asString(), QStringLiteral("Norte"));

    // A short answer: the first field is set, then the index error.
    s.resultado = Variant(0);
    // One element for two fields: NOM_DPTO takes "Sur", then position 1 does not exist. What was
    // already written is not undone.
    s.respuesta = Variant::array({Variant(QStringLiteral("Sur"))});
    EXPECT_THROW(m.DiviPol(s, ds, {Variant(170)}, {QStringLiteral("NOM_DPTO"), QStringLiteral("NOM_MPIO")}),
                 rtl::EVariantError);
    EXPECT_EQ(ds.fieldByName(QStringLiteral("NOM_DPTO")).asString(), QStringLiteral("Sur"));
    // A dataset in browse state refuses the names.
    ds.post();
    // The answer still holds "Sur" for the single field asked for, so nothing but the browse state
    // left by post() can make this call fail.
    EXPECT_THROW(m.DiviPol(s, ds, {Variant(170)}, {QStringLiteral("NOM_DPTO")}), rtl::EDatabaseError);
}

}  // namespace
