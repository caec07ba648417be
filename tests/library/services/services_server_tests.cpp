// Geographic look-ups of the library against the real application server: LocalQuerys loading
// its four datasets through "DtsPTemporal" once (the requests counted), its edge cases, and
// DiviPol through the server's method.

#include "library/gnlibre.h"

#include "rtl/errors.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <ostream>

// Runs the geographic look-ups of TDtmGnLibre against the server held by the test environment. A
// counting relay sits between the module and the connection, so a test can tell an answer taken
// from datasets already open from one that cost a request. One extra row goes into gn_divip before
// the suite's first test, and each test then opens its own admin connection or is skipped when
// there is no server. LocalQuerys is driven through the relay, while DiviPol goes straight to the
// connection's application server and writes into a local dataset.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using rtl::Variant;

// Passes provider openings on to the connection and counts them.
class Contador : public data::IRemoteServer {
public:
    explicit Contador(data::IRemoteServer& real) : m_real(real) {}
    // The request is noted before it is forwarded, so an opening that the server refuses is
    // counted too. The total of 2 + 3 in the failing-load test depends on this order.
    data::ProviderAnswer openProvider(const data::ProviderRequest& r) override
    {
        proveedores << r.provider;
        textos << r.commandText;
        return m_real.openProvider(r);
    }
    QStringList proveedores, textos;

private:
    // Held by reference and not owned: the connection has to outlive the counter.
    data::IRemoteServer& m_real;
};

struct Nombres {
    QString pais, dpto, mpio, loca;
};

// Starts from a fresh set of empty names on each call, so a name left by an earlier look-up cannot
// pass for the answer of this one.
Nombres buscar(lib::TDtmGnLibre& m, data::IRemoteServer* c, const Variant& p, const Variant& d, const Variant& mu,
               const Variant& l)
{
    Nombres n;
    m.LocalQuerys(c, p, d, mu, l, n.pais, n.dpto, n.mpio, n.loca);
    return n;
}

class GeografiaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The skip in SetUp comes too late for this step, which runs once before the first test,
        // so it needs its own check for the server.
        if (!servertest::env().server)
            return;
        // A department of another country, whose country is not in gn_paise.
        servertest::execDirect(QStringLiteral("INSERT INTO gn_divip (cod_pais, cod_dpto, cod_mpio, cod_loca, nom_mpio) "
                                              "VALUES (171, 7, 0, 0, 'OTRO DEPARTAMENTO')"));
    }
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so no test dereferences the
        // connection while it is still null.
        if (!servertest::env().server)
            GTEST_SKIP() << "no server";
        conexion = servertest::adminConnection();
    }
    std::unique_ptr<rpc::SDCOMConnection> conexion;
};

TEST_F(GeografiaTest, TheFirstCallLoadsTheFourDatasetsAndLaterCallsMakeNoRequest)
{
    lib::TDtmGnLibre m;
    Contador contador(*conexion);
    Nombres n = buscar(m, &contador, Variant(170), Variant(5), Variant(1), Variant(3));
    EXPECT_EQ(n.pais, QStringLiteral("COLOMBIA"));
    EXPECT_EQ(n.dpto, QStringLiteral("ANTIOQUIA"));
    EXPECT_EQ(n.mpio, QStringLiteral("MEDELLIN"));
    EXPECT_EQ(n.loca, QStringLiteral("EL POBLADO"));
    EXPECT_EQ(contador.proveedores, QStringList(4, QStringLiteral("DtsPTemporal")));
    // The texts are compared in order and to the blank. They split gn_divip by level: cod_mpio = 0
    // marks a department, cod_loca = 0 with a municipality above 0 marks a municipality, and
    // cod_loca > 0 a locality.
    EXPECT_EQ(
        contador.textos,
        (QStringList{
            QStringLiteral("select * from gn_paise"),
            QStringLiteral("select  cod_pais,cod_dpto,nom_mpio from gn_divip where  cod_mpio =  0"),
            QStringLiteral(
                "select   cod_pais,cod_dpto,cod_mpio,nom_mpio from gn_divip where   cod_mpio  >  0 and cod_loca = 0"),
            QStringLiteral("select cod_pais,cod_dpto,cod_mpio,cod_loca,nom_mpio from gn_divip where cod_loca > 0")}));

    // Rows added afterwards are not seen: the datasets keep the rows of the first load.
    servertest::execDirect(QStringLiteral("INSERT INTO gn_paise (cod_pais, nom_pais) VALUES (218, 'ECUADOR')"));

    // A null or 0 locality leaves its name empty, while an unknown one such as 99 gives "NO
    // EXISTE". Each level is searched on its own: 171-7-0 finds no country, yet finds the
    // department row inserted for the suite, and then no municipality, because that dataset holds
    // only codes above 0. With 170-7 the same row does not match, since the country is part of the
    // department's key.
    struct Caso {
        const char* nombre;
        Variant p, d, mu, l;
        const char *pais, *dpto, *mpio, *loca;
    } casos[] = {
        {"otros códigos", Variant(170), Variant(11), Variant(1), Variant::null(), "COLOMBIA", "BOGOTA D.C.", "BOGOTA",
         ""},
        {"localidad 0", Variant(170), Variant(5), Variant(1), Variant(0), "COLOMBIA", "ANTIOQUIA", "MEDELLIN", ""},
        {"localidad 99", Variant(170), Variant(5), Variant(1), Variant(99), "COLOMBIA", "ANTIOQUIA", "MEDELLIN",
         "NO EXISTE"},
        {"país 0, oculto por el filtro", Variant(0), Variant(5), Variant(1), Variant::null(), "NO EXISTE", "NO EXISTE",
         "NO EXISTE", ""},
        {"departamento de otro país", Variant(170), Variant(7), Variant(1), Variant::null(), "COLOMBIA", "NO EXISTE",
         "NO EXISTE", ""},
        {"búsquedas independientes", Variant(171), Variant(7), Variant(0), Variant::null(), "NO EXISTE",
         "OTRO DEPARTAMENTO", "NO EXISTE", ""},
        {"país agregado después", Variant(218), Variant(1), Variant(1), Variant::null(), "NO EXISTE", "NO EXISTE",
         "NO EXISTE", ""},
        {"país nulo", Variant::null(), Variant(5), Variant(1), Variant::null(), "NO EXISTE", "NO EXISTE", "NO EXISTE",
         ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        n = buscar(m, &contador, c.p, c.d, c.mu, c.l);
        EXPECT_EQ(n.pais, QString::fromUtf8(c.pais));
        EXPECT_EQ(n.dpto, QString::fromUtf8(c.dpto));
        EXPECT_EQ(n.mpio, QString::fromUtf8(c.mpio));
        EXPECT_EQ(n.loca, QString::fromUtf8(c.loca));
    }
    EXPECT_EQ(contador.proveedores.size(), 4);  // no request after the first call

    // Another connection while the datasets are open: neither used nor kept.
    auto otra = servertest::adminConnection();
    Contador otroContador(*otra);
    n = buscar(m, &otroContador, Variant(170), Variant(5), Variant(1), Variant::null());
    EXPECT_EQ(n.mpio, QStringLiteral("MEDELLIN"));
    EXPECT_TRUE(otroContador.proveedores.isEmpty());
    // The datasets stay bound to the server of the first call.
    EXPECT_EQ(m.QryPais->remoteServer(), &contador);
}

TEST_F(GeografiaTest, AFailingLoadReachesTheCallerAndALaterCallLoadsOnlyWhatIsMissing)
{
    lib::TDtmGnLibre m;
    Contador contador(*conexion);
    // Breaks the second of the four loads, so the call fails midway: the countries are already
    // open and the departments are not.
    m.QryDpto->setCommandText(QStringLiteral("select * from gn_divip"));  // not a statement the server allows
    QString a, b, c, d;
    EXPECT_THROW(m.LocalQuerys(&contador, Variant(170), Variant(5), Variant(1), Variant::null(), a, b, c, d),
                 rtl::Exception);
    EXPECT_TRUE(m.QryPais->active());
    EXPECT_FALSE(m.QryDpto->active());
    m.QryDpto->setCommandText(QStringLiteral("select  cod_pais,cod_dpto,nom_mpio from gn_divip where  cod_mpio =  0"));
    const Nombres n = buscar(m, &contador, Variant(170), Variant(5), Variant(1), Variant::null());
    EXPECT_EQ(n.dpto, QStringLiteral("ANTIOQUIA"));
    // The first call asks for countries and the refused departments, which makes 2. The second
    // asks for departments, municipalities and localities, which makes 3, as the countries are
    // still open.
    EXPECT_EQ(contador.proveedores.size(), 2 + 3);  // country once, the department twice, then the other two
}

TEST_F(GeografiaTest, DiviPolWritesTheServersNamesOrRaisesItsMessage)
{
    lib::TDtmGnLibre m;
    data::ClientDataSet ds;
    for (const char* f : {"NOM_PAIS", "NOM_DPTO", "NOM_MPIO"})
        ds.addFieldDef(QString::fromLatin1(f), data::FieldType::String, 40);
    ds.createDataSet();
    ds.append();
    // Codes go out as country, department, municipality, and the names come back into the listed
    // fields by position. The append above matters, because the fields can be written only while
    // the record is being edited.
    m.DiviPol(conexion->appServer(), ds, {Variant(170), Variant(5), Variant(1)},
              {QStringLiteral("NOM_PAIS"), QStringLiteral("NOM_DPTO"), QStringLiteral("NOM_MPIO")});
    EXPECT_EQ(ds.fieldByName(QStringLiteral("NOM_PAIS")).asString(), QStringLiteral("COLOMBIA"));
    EXPECT_EQ(ds.fieldByName(QStringLiteral("NOM_DPTO")).asString(), QStringLiteral("ANTIOQUIA"));
    EXPECT_EQ(ds.fieldByName(QStringLiteral("NOM_MPIO")).asString(), QStringLiteral("MEDELLIN"));
    try {
        m.DiviPol(conexion->appServer(), ds, {Variant(170), Variant(5), Variant(99)}, {QStringLiteral("NOM_MPIO")});
        ADD_FAILURE() << "no error";
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Municipio no existe: 170-5-99"));
    }
    // The refused call left the field with the name written by the earlier one.
    EXPECT_EQ(ds.fieldByName(QStringLiteral("NOM_MPIO")).asString(), QStringLiteral("MEDELLIN"));
}

}  // namespace
