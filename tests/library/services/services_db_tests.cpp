// Library services on a real database, the same cases on SQLite and PostgreSQL: RMT numbers
// (GenerarRMT), the flags log, query re-execution and the ORDER BY of an SQuery.

#include "services_db_fixture.h"

#include "data/query.h"
#include "rtl/errors.h"
#include "rtl/formatsettings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QSet>
#include <algorithm>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <optional>

using rtl::Variant;
using servtest::ejecutar;
using servtest::errorDe;
using servtest::filas;
using servtest::valor;

namespace {

// Exercises TDtmGnLibre against a live database: number allocation, the flags log, ReConsultar and
// VerOrden. Two connections are in play: the fixture's db() seeds and checks the tables, while the
// module allocates through its own DBGnLibre, so a check through db() sees what the module has
// committed. ServiciosDbTest builds a new module for each test; BanderasDbTest adds a temporary
// log file and the codes that a flag row carries. Flag tests keep to the order InicBanderas,
// GenerarBandera, CerrarBanderas.
constexpr int16_t kEmpresa = 5;

class ServiciosDbTest : public orvtest::SchemaTest {
protected:
    void SetUpWithSchema() override { m = servtest::moduloSobre(testDb()); }
    void TearDown() override
    {
        // The module goes first, so that it is destroyed before the base class begins its own
        // teardown.
        m.reset();
        orvtest::DbTest::TearDown();
    }
    // Builds the request GenerarRMT takes: company, table and column, in that order. The defaults
    // ask for the next RMT_FLAG of GN_DLOGF for company 5.
    Variant solicitud(const QString& tabla = QStringLiteral("GN_DLOGF"),
                      const QString& columna = QStringLiteral("RMT_FLAG"), int empresa = kEmpresa)
    {
        return Variant::array({Variant::fromI2(static_cast<int16_t>(empresa)), Variant(tabla), Variant(columna)});
    }
    // Seeds one GN_CORMT row. The maximum comes as a Variant so that a test can store NULL as well
    // as a number.
    void contador(int empresa, const QString& tabla, const Variant& maximo)
    {
        ejecutar(db(), QStringLiteral("INSERT INTO GN_CORMT (COD_EMPR, NOM_TABL, RMT_MAXI) VALUES (:E, :T, :M)"),
                 {{QStringLiteral("E"), Variant::fromI2(static_cast<int16_t>(empresa))},
                  {QStringLiteral("T"), Variant(tabla)},
                  {QStringLiteral("M"), maximo}});
    }
    // The counter rows of the company: (NOM_TABL, RMT_MAXI).
    std::vector<std::pair<QString, Variant>> contadores(int empresa = kEmpresa)
    {
        std::vector<std::pair<QString, Variant>> out;
        for (const auto& r : filas(
                 db(), QStringLiteral("SELECT NOM_TABL, RMT_MAXI FROM GN_CORMT WHERE COD_EMPR = :E ORDER BY NOM_TABL"),
                 {{QStringLiteral("E"), Variant::fromI2(static_cast<int16_t>(empresa))}}))
            out.emplace_back(r[0].toText().trimmed(), r[1]);
        return out;
    }
    std::unique_ptr<lib::TDtmGnLibre> m;
};

// ---- GenerarRMT -------------------------------------------------------------------------------

struct CasoContador {
    const char* nombre;
    std::optional<int> contador;    // counter row before (nullopt: none; -1: a row with NULL)
    std::vector<int> filasPropias;  // RMT_FLAG numbers of the company in GN_DLOGF
    std::vector<int> filasAjenas;   // of company 8
    // Spelled as the caller passes it, possibly in lower case; the counter row is expected in
    // upper case either way.
    const char* tablaPedida;
    int esperado;
};

// The expected number is the larger of the counter and the company's highest RMT_FLAG, plus one:
// counter 40 and table 57 give 58, counter 60 and table 57 give 61. With neither, the first number
// is 1. A counter row holding NULL counts as no number, so a table up to 3 gives 4.
TEST_P(ServiciosDbTest, GenerarRmtTakesOneAboveTheCounterOrTheTablesHighestNumberOfTheCompany)
{
    const CasoContador casos[] = {
        {"primera, sin filas", std::nullopt, {}, {}, "GN_DLOGF", 1},
        {"primera, tabla hasta 57", std::nullopt, {3, 57}, {}, "GN_DLOGF", 58},
        {"contador 40, tabla 57", 40, {57}, {}, "GN_DLOGF", 58},
        {"contador 60, tabla 57", 60, {57}, {}, "GN_DLOGF", 61},
        {"otras empresas no cuentan", std::nullopt, {4}, {99}, "GN_DLOGF", 5},
        {"nombre en minúsculas, la misma fila", 10, {}, {}, "gn_dlogf", 11},
        {"fila de contador sin número", -1, {3}, {}, "GN_DLOGF", 4},
    };
    for (const CasoContador& c : casos) {
        SCOPED_TRACE(c.nombre);
        // The cases share one database, so both tables are emptied each time. Otherwise the 61
        // stored by the fourth case would still be the counter when the fifth expects 5.
        ejecutar(db(), QStringLiteral("DELETE FROM GN_CORMT"));
        ejecutar(db(), QStringLiteral("DELETE FROM GN_DLOGF"));
        if (c.contador)
            contador(kEmpresa, QStringLiteral("GN_DLOGF"),
                     *c.contador < 0 ? Variant::null() : Variant::fromI4(*c.contador));
        for (int n : c.filasPropias)
            servtest::filaBandera(db(), kEmpresa, n);
        // Company 8's rows must not count: its 99 would turn the expected 5 into 100.
        for (int n : c.filasAjenas)
            servtest::filaBandera(db(), 8, n);

        EXPECT_EQ(m->GenerarRMT(solicitud(QString::fromUtf8(c.tablaPedida))), c.esperado);
        const auto filasContador = contadores();
        ASSERT_EQ(filasContador.size(), 1u);  // one row per company and table, in upper case
        EXPECT_EQ(filasContador[0].first, QStringLiteral("GN_DLOGF"));
        EXPECT_EQ(filasContador[0].second.toI4(), c.esperado);
        // With no transaction open beforehand, GenerarRMT has to end the one it uses itself.
        EXPECT_FALSE(m->DBGnLibre->inTransaction());
    }
}

// Table and column names become part of the SQL text, where values cannot be bound, so each must
// be a plain identifier. The cases cover trailing SQL, an empty name, a leading digit, a schema
// prefix and 31 letters, which is too long. The last two are malformed requests: a bare text and
// an array without the column. The counter is seeded with 7 to show whether a refused request uses
// up a number.
TEST_P(ServiciosDbTest, GenerarRmtRefusesNamesThatAreNoIdentifiersAndLeavesTheCounterAsItWas)
{
    contador(kEmpresa, QStringLiteral("GN_DLOGF"), Variant::fromI4(7));
    struct Caso {
        Variant pedido;
        const char* mensaje;
    } casos[] = {
        {solicitud(QStringLiteral("GN_DLOGF WHERE 1=1; DROP TABLE GN_CORMT --")),
         "GenerarRMT: el nombre de tabla \"GN_DLOGF WHERE 1=1; DROP TABLE GN_CORMT --\" no es un identificador válido"},
        {solicitud(QStringLiteral("GN_DLOGF"), QStringLiteral("RMT_FLAG) FROM GN_CORMT --")),
         "GenerarRMT: el nombre de columna \"RMT_FLAG) FROM GN_CORMT --\" no es un identificador válido"},
        {solicitud(QString()), "GenerarRMT: el nombre de tabla \"\" no es un identificador válido"},
        {solicitud(QStringLiteral("1GN")), "GenerarRMT: el nombre de tabla \"1GN\" no es un identificador válido"},
        {solicitud(QStringLiteral("public.GN_DLOGF")),
         "GenerarRMT: el nombre de tabla \"public.GN_DLOGF\" no es un identificador válido"},
        {solicitud(QString(31, QLatin1Char('T'))),
         "GenerarRMT: el nombre de tabla \"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\" no es un identificador válido"},
        {Variant(QStringLiteral("GN_DLOGF")),
         "GenerarRMT: la solicitud debe ser un arreglo con la empresa, la tabla y la columna"},
        {Variant::array({Variant::fromI2(kEmpresa), Variant(QStringLiteral("GN_DLOGF"))}),
         "GenerarRMT: la solicitud debe ser un arreglo con la empresa, la tabla y la columna"},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(errorDe([&] { m->GenerarRMT(c.pedido); }), QString::fromUtf8(c.mensaje));
    }
    // A well-formed name the database does not know fails in the database, inside the
    // allocation's transaction: the counter keeps its value and no transaction stays open.
    EXPECT_THROW(m->GenerarRMT(solicitud(QStringLiteral("GN_DLOGF"), QStringLiteral("RMT_NADA"))), rtl::EDatabaseError);
    EXPECT_FALSE(m->DBGnLibre->inTransaction());
    const auto c = contadores();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].second.toI4(), 7);
    // The next number is 8, so neither the refused requests nor the failed allocation consumed
    // one.
    EXPECT_EQ(m->GenerarRMT(solicitud()), 8);

    // A counter at the top of the 32-bit numbers stops instead of wrapping to negative numbers.
    contador(6, QStringLiteral("GN_DLOGF"), Variant::fromI4(2147483647));
    // Company 6 has its own counter row, so this case does not disturb company 5. The failed call
    // must leave the stored maximum in place.
    EXPECT_EQ(errorDe([&] { m->GenerarRMT(solicitud(QStringLiteral("GN_DLOGF"), QStringLiteral("RMT_FLAG"), 6)); }),
              QStringLiteral("GenerarRMT: la numeración de GN_DLOGF para la empresa 6 llegó a su máximo (2147483647)"));
    EXPECT_EQ(contadores(6).at(0).second.toI4(), 2147483647);
}

// When the caller already has a transaction, GenerarRMT joins it and neither commits nor rolls
// back. The second call reads the still uncommitted counter and returns 2. The rollback then
// discards the counter row along with both numbers, so the last call starts again at 1.
TEST_P(ServiciosDbTest, GenerarRmtRunsInsideATransactionTheCallerHasOpenOnDBGnLibre)
{
    m->DBGnLibre->startTransaction();
    EXPECT_EQ(m->GenerarRMT(solicitud()), 1);
    EXPECT_EQ(m->GenerarRMT(solicitud()), 2);
    EXPECT_TRUE(m->DBGnLibre->inTransaction());
    m->DBGnLibre->rollback();
    EXPECT_TRUE(contadores().empty());
    EXPECT_EQ(m->GenerarRMT(solicitud()), 1);
}

// Eight workers take 500 numbers each, 4000 in all. The checks work together: 4000 distinct
// numbers with minimum 1 and maximum 4000 leave room for neither a repeat nor a gap, and the
// counter must have stopped at that same 4000.
TEST_P(ServiciosDbTest, EightProcessesAllocatingAtOnceGetDistinctNumbersAndTheCounterEndsAtTheirCount)
{
    constexpr int kProcesos = 8;
    constexpr int kCada = 500;
    // The order is the worker's command line: driver, count, company, then the connection
    // parameters as KEY=VALUE.
    QStringList args = {testDb().driverName(), QString::number(kCada), QString::number(kEmpresa)};
    const QMap<QString, QString> p = testDb().params();
    for (auto it = p.cbegin(); it != p.cend(); ++it)
        args << it.key() + QLatin1Char('=') + it.value();
    std::vector<std::unique_ptr<QProcess>> procesos;
    for (int i = 0; i < kProcesos; ++i) {
        auto proc = std::make_unique<QProcess>();
        // Error text stays out of standard output, which is parsed below as one number per line.
        proc->setProcessChannelMode(QProcess::SeparateChannels);
        proc->start(QStringLiteral(ORV_RMT_WORKER), args);
        ASSERT_TRUE(proc->waitForStarted(10000));
        procesos.push_back(std::move(proc));
    }
    // Every worker is connected before any of them allocates.
    for (auto& proc : procesos) {
        // The loop also ends when the worker exits, so one that fails to connect reaches the
        // assertion with its error text instead of being waited for. Reading the "listo" line here
        // leaves only numbers in the output.
        while (!proc->canReadLine() && proc->state() == QProcess::Running)
            proc->waitForReadyRead(30000);
        ASSERT_EQ(proc->readLine().trimmed(), QByteArray("listo")) << proc->readAllStandardError().toStdString();
    }
    // QProcess hands written bytes to the pipe only inside its own waits: each go-ahead is
    // pushed out at once, or the workers would start one after the other.
    for (auto& proc : procesos) {
        proc->write("\n");
        ASSERT_TRUE(proc->waitForBytesWritten(10000));
    }
    QSet<int> numeros;
    int total = 0;
    for (auto& proc : procesos) {
        // The limit is generous because the workers compete for the same counter row.
        ASSERT_TRUE(proc->waitForFinished(300000));
        ASSERT_EQ(proc->exitCode(), 0) << proc->readAllStandardError().toStdString();
        for (const QByteArray& linea : proc->readAllStandardOutput().split('\n')) {
            // The output ends in a line break, so split leaves an empty last piece that is not a
            // number.
            if (linea.trimmed().isEmpty())
                continue;
            numeros.insert(linea.trimmed().toInt());
            // Counted apart from the set: a repeated number would shrink numeros but not total,
            // which tells a duplicate from a missing line.
            ++total;
        }
    }
    EXPECT_EQ(total, kProcesos * kCada);
    EXPECT_EQ(numeros.size(), kProcesos * kCada);  // no number handed out twice
    EXPECT_EQ(*std::min_element(numeros.cbegin(), numeros.cend()), 1);
    EXPECT_EQ(*std::max_element(numeros.cbegin(), numeros.cend()), kProcesos * kCada);
    const auto c = contadores();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].second.toI4(), kProcesos * kCada);
}

// ---- flags ------------------------------------------------------------------------------------

class BanderasDbTest : public ServiciosDbTest {
protected:
    void SetUp() override
    {
        ServiciosDbTest::SetUp();
        // A skip in the base SetUp only returns from that function, and m may then still be null,
        // so nothing below may run.
        if (IsSkipped())
            return;
        ASSERT_TRUE(m_dir.isValid());
        m->gSmCodigoEmpresa = kEmpresa;
        m->gInRmtLogP = 4711;
        m->gStCodProg = QStringLiteral("ONMIXTAL");
        // A fixed path replaces the real executable, so the program code derived from it is known:
        // PAYROLL, without folder or extension.
        m->rutaEjecutable = [] { return QStringLiteral("/opt/nomina/PAYROLL.EXE"); };
        // The folders a/b do not exist yet; the log can be written only if InicBanderas creates
        // them.
        archivo = m_dir.filePath(QStringLiteral("a/b/banderas.txt"));
    }
    // Starts the log with db() as the caller's connection, user ana and process date 45200.0.
    // Tests pair it with CerrarBanderas.
    void iniciar(const QString& ruta) { m->InicBanderas(ruta, &db(), QStringLiteral("ana"), 45200.0); }
    QStringList lineas()
    {
        QFile f(archivo);
        // A missing file gives a marker line, so a comparison fails with a readable reason rather
        // than with an empty list.
        if (!f.open(QIODevice::ReadOnly))
            return {QStringLiteral("<sin archivo>")};
        // Splitting at CR LF gives an empty last element when the file ends in a line break, which
        // the expected lists include.
        return QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
    }
    // GN_DLOGF rows of the company written by the flags: (RMT_FLAG, RMT_LOGP, TXT_FLAG).
    std::vector<std::vector<Variant>> banderas()
    {
        // Rows seeded by filaBandera carry 'previa' and are filtered out. The result has seven
        // columns: after the first three come COD_USUA, COD_PROG, ACT_USUA and ACT_ESTA, at
        // indexes 3 to 6.
        return filas(
            db(),
            QStringLiteral("SELECT RMT_FLAG, RMT_LOGP, TXT_FLAG, COD_USUA, COD_PROG, ACT_USUA, ACT_ESTA FROM GN_DLOGF "
                           "WHERE COD_EMPR = :E AND TXT_FLAG <> 'previa' ORDER BY RMT_FLAG"),
            {{QStringLiteral("E"), Variant::fromI2(kEmpresa)}});
    }
    QTemporaryDir m_dir;
    QString archivo;
};

// Follows two flags through both destinations. The seeded row 12 makes them 13 and 14, and the
// counter row created on the way ends at 14. InicBanderas leaves the allocation request ready in
// gDataIB, with the company as a 16-bit value, in the order GenerarRMT expects.
TEST_P(BanderasDbTest, FlagsGoToTheFileAndToNumberedRowsAboveTheTablesHighestNumber)
{
    // The table holds flags up to 12 and the counter row is missing.
    servtest::filaBandera(db(), kEmpresa, 12);
    iniciar(archivo);
    EXPECT_TRUE(m->gBoBanderasAbierto);
    ASSERT_EQ(m->gDataIB.size(), 3u);
    EXPECT_EQ(m->gDataIB[0].type(), rtl::VarType::I2);
    EXPECT_EQ(m->gDataIB[0].toI4(), kEmpresa);
    EXPECT_EQ(m->gDataIB[1].toText(), QStringLiteral("GN_DLOGF"));
    EXPECT_EQ(m->gDataIB[2].toText(), QStringLiteral("RMT_FLAG"));
    m->GenerarBandera(QStringLiteral("primera"));
    m->GenerarBandera(QStringLiteral("uno\r\ndos"));
    m->CerrarBanderas(0, 0);
    EXPECT_FALSE(m->gBoBanderasAbierto);
    EXPECT_EQ(m->gQrTemporalB, nullptr);

    // An embedded line break makes two lines of the file but one row.
    EXPECT_EQ(lineas(),
              (QStringList{QStringLiteral("primera"), QStringLiteral("uno"), QStringLiteral("dos"), QString()}));
    const auto r = banderas();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0][0].toI4(), 13);
    EXPECT_EQ(r[1][0].toI4(), 14);
    for (const auto& f : r) {
        EXPECT_EQ(f[1].toI4(), 4711);  // the same RMT_LOGP
        EXPECT_EQ(f[3].toText().trimmed(), QStringLiteral("ana"));
        EXPECT_EQ(f[4].toText().trimmed(), QStringLiteral("ONMIXTAL"));
        EXPECT_EQ(f[5].toText(), QStringLiteral("ana"));
        EXPECT_EQ(f[6].toText(), QStringLiteral("A"));
    }
    EXPECT_EQ(r[1][2].toText(), QStringLiteral("uno\r\ndos"));
    EXPECT_EQ(valor(db(), QStringLiteral("SELECT RMT_MAXI FROM GN_CORMT WHERE NOM_TABL = 'GN_DLOGF'")).toI4(), 14);

    // A second run appends to the same file.
    iniciar(archivo);
    m->GenerarBandera(QStringLiteral("otra vez"));
    m->CerrarBanderas(0, 0);
    // Index 3 was the empty piece after the last line break of the first run; the appended line
    // now takes its place.
    EXPECT_EQ(lineas().value(3), QStringLiteral("otra vez"));
}

// Codes set beforehand survive the start: NOMINA and luis stay, while empty ones become PAYROLL,
// from the executable's path, and ana, from the argument. The process date is taken from the call
// in both cases.
TEST_P(BanderasDbTest, StartFillsOnlyEmptyCodesAndTheProgramComesFromTheExecutable)
{
    struct Caso {
        const char* programa;
        const char* usuario;
        const char* programaEsperado;
        const char* usuarioEsperado;
    } casos[] = {
        {"", "", "PAYROLL", "ana"},
        {"NOMINA", "luis", "NOMINA", "luis"},
    };
    for (const Caso& c : casos) {
        m->gStCodProg = QString::fromUtf8(c.programa);
        m->gStCodUsua = QString::fromUtf8(c.usuario);
        iniciar(archivo);
        EXPECT_EQ(m->gStCodProg, QString::fromUtf8(c.programaEsperado));
        EXPECT_EQ(m->gStCodUsua, QString::fromUtf8(c.usuarioEsperado));
        EXPECT_EQ(m->gDtFecProc, 45200.0);
        m->CerrarBanderas(0, 0);
    }
    // The module's SQuery components follow the caller's connection; the flags query is on
    // DBGnLibre.
    iniciar(archivo);
    EXPECT_EQ(m->QryGnProgr->connection(), &db());
    EXPECT_EQ(m->QryTemporal->connection(), &db());
    ASSERT_NE(m->gQrTemporalB, nullptr);
    EXPECT_EQ(m->gQrTemporalB->connection(), m->DBGnLibre);
    // A closed flag leaves the file alone and still releases the query.
    m->gBoBanderasAbierto = false;
    m->CerrarBanderas(0, 0);
    EXPECT_TRUE(m->gTxArcBand.isOpen());
    EXPECT_EQ(m->gQrTemporalB, nullptr);
    // Closed by hand, because CerrarBanderas left the file open once the flag was false.
    m->gTxArcBand.close();
}

// Pins the order inside GenerarBandera: the text goes to the file before a number is allocated and
// the row inserted. A failed write must therefore leave both GN_CORMT and GN_DLOGF without a
// trace. The first check calls it before any InicBanderas, which is an error of its own.
TEST_P(BanderasDbTest, ALineThatCannotBeWrittenTakesNoNumberAndWritesNoRow)
{
    EXPECT_EQ(errorDe([&] { m->GenerarBandera(QStringLiteral("antes")); }),
              QStringLiteral("GenerarBandera: no se ha iniciado el registro de banderas (InicBanderas)"));
    // /dev/full accepts the open and refuses every write.
    iniciar(QStringLiteral("/dev/full"));
    EXPECT_THROW(m->GenerarBandera(QStringLiteral("perdida")), rtl::EInOutError);
    EXPECT_TRUE(contadores().empty());
    EXPECT_TRUE(banderas().empty());
    // With the flag cleared, CerrarBanderas does not touch the file that refuses writes and only
    // releases the query.
    m->gBoBanderasAbierto = false;
    m->CerrarBanderas(0, 0);
}

// ---- ReConsultar on an SQuery and VerOrden ------------------------------------------------------

TEST_P(ServiciosDbTest, ReConsultarOnAnSQueryRunsAgainOnlyWhenTheValuesChangeOrWhenForced)
{
    for (int n : {1, 2, 3})
        servtest::filaBandera(db(), kEmpresa, n);
    data::SQuery q;
    q.setObjectName(QStringLiteral("QryBanderas"));
    q.setConnection(&db());
    q.setSQL({QStringLiteral("SELECT RMT_FLAG FROM GN_DLOGF WHERE COD_EMPR = :PSM_COD_EMPR AND RMT_FLAG >= :PIN_DESDE "
                             "ORDER BY RMT_FLAG")});
    // The declared types matter: the text "2" passed further down must end up as a 32-bit integer
    // in PIN_DESDE.
    q.paramByName(QStringLiteral("PSM_COD_EMPR")).setDataType(data::FieldType::SmallInt);
    q.paramByName(QStringLiteral("PIN_DESDE")).setDataType(data::FieldType::Integer);

    // One value for two parameters is refused before the query opens, and the message uses the
    // object name set above.
    EXPECT_EQ(errorDe([&] { m->ReConsultar(q, {Variant(kEmpresa)}); }),
              QStringLiteral("No se ha asignado el parámetro 2 de la consulta QryBanderas"));
    EXPECT_FALSE(q.active());

    m->ReConsultar(q, {Variant(kEmpresa), Variant(QStringLiteral("2"))});
    ASSERT_TRUE(q.active());
    EXPECT_EQ(q.recordCount(), 2);
    EXPECT_EQ(q.params().byName(QStringLiteral("PIN_DESDE")).value.type(), rtl::VarType::I4);

    // A row added meanwhile shows only when the query runs again.
    servtest::filaBandera(db(), kEmpresa, 4);
    q.next();
    // The number 2 equals the text "2" given before, so the values count as unchanged and the
    // query does not run again.
    m->ReConsultar(q, {Variant::fromI2(kEmpresa), Variant(2)});
    EXPECT_EQ(q.recordCount(), 2);
    EXPECT_EQ(q.field(0).toI4(), 2);  // back on the first row
    m->ReConsultar(q, {Variant::fromI2(kEmpresa), Variant(2)}, true);
    EXPECT_EQ(q.recordCount(), 3);
    // A changed value is enough without forcing: from 4 upwards there is only the new row.
    m->ReConsultar(q, {Variant::fromI2(kEmpresa), Variant(4)});
    EXPECT_EQ(q.recordCount(), 1);
}

TEST_P(ServiciosDbTest, VerOrdenReplacesTheOrderingAndReopens)
{
    // The mixed case tells the orderings apart: in byte order, descending would put "a" before
    // "B", whereas LOWER compares b with a and puts "B" first.
    contador(kEmpresa, QStringLiteral("B"), Variant::fromI4(1));
    contador(kEmpresa, QStringLiteral("a"), Variant::fromI4(2));
    data::SQuery q;
    q.setConnection(&db());
    q.setSQL({QStringLiteral("SELECT COD_EMPR, NOM_TABL FROM GN_CORMT")});
    auto nombres = [&] {
        QStringList l;
        for (const auto& r : q.rows())
            l << r[1].toText().trimmed();
        return l;
    };
    const QString base = QStringLiteral("SELECT COD_EMPR, NOM_TABL FROM GN_CORMT");
    // The lines joined by CR LF and cut just before the first ORDER BY, the blank before it kept.
    const QString corte = base + QStringLiteral("\r\n ");
    lib::TDtmGnLibre::VerOrden(q, QStringLiteral("COD_EMPR, NOM_TABL"));
    // The statement had no ORDER BY, so its text stays whole and the ordering is added as a line
    // of its own.
    EXPECT_EQ(q.sql(), (QStringList{base, QStringLiteral(" ORDER BY COD_EMPR, NOM_TABL")}));
    EXPECT_TRUE(q.active());
    // The ordering is the caller's own text, functions included, placed untrimmed.
    lib::TDtmGnLibre::VerOrden(q, QStringLiteral("LOWER(NOM_TABL) DESC "));
    EXPECT_EQ(q.sql(), (QStringList{corte, QStringLiteral(" ORDER BY LOWER(NOM_TABL) DESC ")}));
    EXPECT_EQ(nombres(), (QStringList{QStringLiteral("B"), QStringLiteral("a")}));
    lib::TDtmGnLibre::VerOrden(q, QStringLiteral("   "));
    // A blank ordering removes the old one and adds nothing. The lines are joined again before the
    // cut, so the tail grows by another CR LF and blank.
    EXPECT_EQ(q.sql(), QStringList{corte + QStringLiteral("\r\n ")});
    EXPECT_TRUE(q.active());

    // A statement the database refuses reaches the caller; the query stays closed with its new text.
    q.setSQL({QStringLiteral("SELECT COD_EMPR FROM GN_CORMT ORDER BY COD_EMPR")});
    EXPECT_THROW(lib::TDtmGnLibre::VerOrden(q, QStringLiteral("NO_HAY_COLUMNA")), rtl::Exception);
    EXPECT_FALSE(q.active());
    EXPECT_EQ(q.sql(), (QStringList{QStringLiteral("SELECT COD_EMPR FROM GN_CORMT "),
                                    QStringLiteral(" ORDER BY NO_HAY_COLUMNA")}));
    // The connection still answers after the refused statement, and both counter rows are there.
    EXPECT_EQ(contadores().size(), 2u);
}

// Each parameterized suite needs its own instantiation: GoogleTest does not run the tests of
// ServiciosDbTest again for the derived BanderasDbTest.
ORV_DB_TEST_SUITE(ServiciosDbTest);
ORV_DB_TEST_SUITE(BanderasDbTest);

}  // namespace
