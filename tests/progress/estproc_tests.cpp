// Status tracker: starting captions, colour steps, totals from the record, result-code selection,
// local records, the shared tracker's guards.

#include "data/remote.h"
#include "progress/estproc.h"
#include "progress/gauge.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"

#include <QApplication>
#include <QLabel>
#include <gtest/gtest.h>

#include "widgetapp.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in QString's own
// namespace; the macros open it when Qt was built inside one and are empty otherwise. With it a
// failed comparison shows the text in quotes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using progress::TEstTimer;
using progress::TGauge;
using rtl::Variant;

namespace {

QApplication& app()
{
    return orvtest::qtApp();
}

// The provider of process records and the server clock, answering from fixed rows.
class FakeServer : public data::IRemoteServer, public data::IAppServer {
public:
    // Answered to each request as they stand: the parameters are recorded, not used to filter.
    std::vector<std::vector<Variant>> rows;
    std::vector<data::ProviderRequest> requests;
    QStringList calls;
    rtl::TDateTime clock = 0;
    bool failOpen = false;

    // Hands out the same eleven fields with whatever rows the test added. The request is recorded
    // before the possible throw, so a failed attempt is counted too.
    data::ProviderAnswer openProvider(const data::ProviderRequest& r) override
    {
        requests.push_back(r);
        if (failOpen)
            throw rtl::ERemoteError(QStringLiteral("Servidor no disponible"));
        data::ProviderAnswer a;
        auto f = [&](const char* n, data::FieldType t, int size = 0) {
            data::FieldDef d;
            d.name = QString::fromLatin1(n);
            d.type = t;
            d.size = size;
            a.fields.push_back(d);
        };
        // addRow fills its values by position, so the order and kinds here and there have to
        // change together.
        f("RMT_IPRO", data::FieldType::Integer);
        f("COD_EMPR", data::FieldType::SmallInt);
        f("COD_EMPL", data::FieldType::Float);
        f("NOM_EMPL", data::FieldType::String, 128);
        f("NRO_REGI", data::FieldType::Integer);
        f("COD_USUA", data::FieldType::String, 8);
        f("COD_PROG", data::FieldType::String, 8);
        f("RES_RGPR", data::FieldType::String, 1);
        f("DES_RGPR", data::FieldType::String, 255);
        f("FEC_RGPR", data::FieldType::DateTime);
        f("NUM_RGPR", data::FieldType::Float);
        a.rows = rows;
        return a;
    }
    // Any method gets the clock as its answer; the names are kept so that a test can tell whether
    // the clock was read.
    Variant call(const QString& method, const std::vector<Variant*>&) override
    {
        calls << method;
        return Variant::fromDate(clock);
    }
    // One GN_RGPRO row.
    void addRow(double empl, const QString& name, int nro, const QString& res, const QString& des, double total)
    {
        rows.push_back({Variant::fromI4(7), Variant::fromI2(1), Variant::fromDouble(empl), Variant(name),
                        Variant::fromI4(nro), Variant("ADMIN"), Variant("ONMIXTAL"), Variant(res), Variant(des),
                        Variant::fromDate(0), Variant::fromDouble(total)});
    }
};

// Gives each test a tracker with a fixed clock, no pause after refreshes, its own widgets and a
// fake server. The shared tracker is global, so it is released before and after each test and none
// inherits another's.
class Tracker : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        progress::LiberarEstadoProceso();
        t.FInPausaMs = 0;
        // Used for the elapsed time in local mode; in remote mode the fake server's clock counts
        // instead.
        t.FReloj = [] { return rtl::encodeDateTime(2026, 11, 30, 8, 1, 5, 500); };
    }
    void TearDown() override { progress::LiberarEstadoProceso(); }
    progress::ServerLink link() { return {&server, &server}; }
    QColor color() const { return gauge.ForeColor(); }

    // Members are built in order of declaration, so this one must stay above the gauge and labels:
    // a QWidget built before the QApplication aborts the program.
    struct AppFirst {
        AppFirst() { app(); }
    } appFirst;  // widgets below need the application object
    TGauge gauge;
    QLabel info, time, item, desc;
    TEstTimer t;
    FakeServer server;
};

TEST_F(Tracker, InicializarShowsStartingCaptionsInPureGreen)
{
    info.setText("old");
    t.Inicializar(&gauge, 200, &info, &time, &item, &desc, false);
    EXPECT_EQ(info.text(), "");
    EXPECT_EQ(time.text(), "0D:0H:0M:0S");
    EXPECT_EQ(item.text(), "0 de 200");
    EXPECT_EQ(desc.text(), "Procesando...");
    EXPECT_EQ(gauge.MaxValue(), 200);
    EXPECT_EQ(gauge.Progress(), 0);
    EXPECT_EQ(color(), QColor(0, 255, 0));
    // 65280, that is 0x00FF00: full green in the second byte and nothing in the others.
    EXPECT_EQ(t.colorValue(), 255 * 256);
    // The way from green to red has 510 steps, 255 to raise red up to yellow and 255 to lower
    // green; 510 / 200 records = 2.55 per record.
    EXPECT_DOUBLE_EQ(t.FPasosDeColor, 2.55);
    EXPECT_FALSE(t.FTimer->isActive());
}

TEST_F(Tracker, ColoursShiftOncePerRefreshFromGreenThroughYellowToRed)
{
    t.Inicializar(&gauge, 4, &info, &time, &item, nullptr, true);
    // A known start against the fixed clock: 08:01:05.500 less 08:00:00 gives the 1M:5S checked
    // below, the half second dropped.
    t.FDtHorInic = rtl::encodeDateTime(2026, 11, 30, 8, 0, 0, 0);
    struct Step {
        int nro;
        int red;
        int green;
    };
    // 510 / 4 = 127.5 per record. Record 1 raises red to 127, record 2 to 255 (yellow), record 3
    // takes green down to 127, record 4 to 0, fractions cut off.
    const Step steps[] = {{1, 127, 255}, {2, 255, 255}, {3, 255, 127}, {4, 255, 0}};
    for (const Step& s : steps) {
        // The blanks around the name have to be gone from the caption: 1004 Empleado.
        t.RegistrarProceso("ADMIN", "ONMIXTAL", 7, 1, 1000 + s.nro, " Empleado  ", s.nro, "A", "", 0, 4);
        SCOPED_TRACE(s.nro);
        EXPECT_EQ(color(), QColor(s.red, s.green, 0));
        EXPECT_EQ(gauge.Progress(), s.nro);
        EXPECT_EQ(item.text(), QString::number(s.nro) + " de 4");
    }
    EXPECT_EQ(info.text(), "1004 Empleado");
    EXPECT_EQ(time.text(), "0D:0H:1M:5S.");
    EXPECT_DOUBLE_EQ(t.FCodEmpl, 1004);
    EXPECT_FALSE(t.FTimer->isActive()) << "local mode never polls";
}

// The tracker starts with 200 records, but the record read from the server says 250, and from then
// on the gauge and the caption count against 250.
TEST_F(Tracker, RemoteRecordTotalReplacesTheGaugeMaximum)
{
    server.addRow(88, "Ana Gómez", 10, "A", "Paso dos", 250);
    server.clock = rtl::encodeDateTime(2026, 11, 30, 9, 30, 15, 500);
    t.Inicializar(&gauge, 200, &info, &time, &item, &desc, false);
    t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, rtl::encodeDateTime(2026, 11, 30, 8, 0, 0, 0), &desc,
                       QString());
    EXPECT_EQ(gauge.MaxValue(), 250);
    EXPECT_EQ(t.FCantRegis, 250);
    EXPECT_EQ(gauge.Progress(), 10);
    EXPECT_EQ(item.text(), "10 de 250");
    EXPECT_EQ(info.text(), "88 Ana Gómez");
    // 09:30:15.500 on the server's clock less the 08:00 start; the local clock would have given
    // 1M:5S.
    EXPECT_EQ(time.text(), "0D:1H:30M:15S.");
    EXPECT_EQ(desc.text(), "Paso dos");
    EXPECT_TRUE(t.FTimer->isActive()) << "remote mode polls after the first refresh";
    EXPECT_EQ(t.FTimer->interval(), 10000);

    ASSERT_EQ(server.requests.size(), 1u);
    const data::ProviderRequest& r = server.requests[0];
    EXPECT_EQ(r.provider, "DtsPGnRgpro");
    EXPECT_TRUE(r.commandText.isEmpty());
    // Company and process carry values; the other two go without one, yet the provider still gets
    // four parameters.
    ASSERT_EQ(r.params.size(), 4u);
    EXPECT_EQ(r.params[0].name, "PSM_COD_EMPR");
    EXPECT_EQ(r.params[0].value.toI4(), 1);
    EXPECT_EQ(r.params[1].name, "PIN_RMT_IPRO");
    EXPECT_EQ(r.params[1].value.toI4(), 7);
    EXPECT_FALSE(r.params[2].assigned());
    EXPECT_FALSE(r.params[3].assigned());
    EXPECT_EQ(server.calls, QStringList{"BuscarFechaServidor"});
}

// Two records of one process differ in their result code; the lower-case b must pick the one
// stored as B, the second.
TEST_F(Tracker, ResultCodeSelectsItsRowWithoutRegardToCase)
{
    server.addRow(1, "Primero", 3, "A", "", 10);
    server.addRow(2, "Segundo", 6, "B", "", 10);
    t.Inicializar(&gauge, 10, &info, &time, &item, nullptr, false);
    t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, 0, nullptr, "b");
    EXPECT_EQ(info.text(), "2 Segundo");
    EXPECT_EQ(item.text(), "6 de 10");

    // A code no row holds leaves the set on its first row.
    t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, 0, nullptr, "z");
    EXPECT_EQ(info.text(), "1 Primero");
}

// A record whose count is 0 is treated as not started: its total of 99 and its description are
// left aside along with the count.
TEST_F(Tracker, RecordsThatReachedNothingChangeNoCaption)
{
    t.Inicializar(&gauge, 10, &info, &time, &item, &desc, true);
    t.ActEstado();  // nothing registered yet
    EXPECT_EQ(item.text(), "0 de 10");
    EXPECT_EQ(desc.text(), "Procesando...");

    server.addRow(5, "Nadie", 0, "A", "Otro paso", 99);
    t.Inicializar(&gauge, 10, &info, &time, &item, &desc, false);
    t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, 0, &desc, QString());
    EXPECT_EQ(item.text(), "0 de 10");
    EXPECT_EQ(gauge.MaxValue(), 10);
    EXPECT_EQ(desc.text(), "Procesando...");
    EXPECT_TRUE(server.calls.isEmpty()) << "no clock read for a record without progress";
}

// The last argument is the total. Given as 0 it is replaced by the 30 from the start; given as 40
// it wins over that 30.
TEST_F(Tracker, RegistrarProcesoWithTotalZeroStoresTheTrackerTotal)
{
    t.Inicializar(&gauge, 30, &info, &time, &item, nullptr, true);
    t.RegistrarProceso("ADMIN", "ONMIXTAL", 7, 1, 5, "Luis", 2, "A", "Leyendo", 0, 0);
    ASSERT_TRUE(t.FKdsGnRgpro && t.FKdsGnRgpro->active());
    EXPECT_EQ(t.FKdsGnRgpro->recordCount(), 1);
    EXPECT_DOUBLE_EQ(t.FKdsGnRgpro->fieldByName("NUM_RGPR").asFloat(), 30);
    EXPECT_EQ(t.FKdsGnRgpro->fieldByName("COD_USUA").asString(), "ADMIN");
    EXPECT_EQ(item.text(), "2 de 30");

    // Each registration replaces the one record.
    t.RegistrarProceso("ADMIN", "ONMIXTAL", 7, 1, 6, "Eva", 3, "A", "", 0, 40);
    EXPECT_EQ(t.FKdsGnRgpro->recordCount(), 1);
    EXPECT_EQ(item.text(), "3 de 40");
}

// In remote mode the records come from the server, so a local registration must neither show nor
// send a request.
TEST_F(Tracker, RegistrarProcesoDoesNothingInRemoteMode)
{
    t.Inicializar(&gauge, 30, &info, &time, &item, nullptr, false);
    t.RegistrarProceso("ADMIN", "ONMIXTAL", 7, 1, 5, "Luis", 2, "A", "", 0, 0);
    EXPECT_EQ(item.text(), "0 de 30");
    EXPECT_TRUE(server.requests.empty());
}

// Without a total there is nothing to divide by: the colour step is 0 and the colour stays green,
// while the gauge counts 0 of 0 as complete.
TEST_F(Tracker, ZeroTotalShowsTheGaugeFullAndGreen)
{
    t.Inicializar(&gauge, 0, &info, &time, &item, nullptr, true);
    EXPECT_EQ(t.FPasosDeColor, 0.0);
    EXPECT_DOUBLE_EQ(gauge.filledFraction(), 1.0);
    EXPECT_EQ(gauge.percentText(), "100%");
    t.RegistrarProceso("ADMIN", "ONMIXTAL", 7, 1, 5, "Luis", 1, "A", "", 0, 0);
    EXPECT_EQ(color(), QColor(0, 255, 0));
    EXPECT_EQ(item.text(), "1 de 0");
}

TEST_F(Tracker, FailingFirstRefreshLeavesPollingStopped)
{
    server.failOpen = true;
    t.Inicializar(&gauge, 10, &info, &time, &item, nullptr, false);
    // Started by hand so that there is a running timer for the failing refresh to stop; polling on
    // would repeat the failing request at each tick.
    t.FTimer->start();
    try {
        t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, 0, nullptr, QString());
        FAIL() << "the refresh error must reach the caller";
    } catch (const rtl::ERemoteError& e) {
        EXPECT_EQ(e.message(), "Servidor no disponible");
    }
    EXPECT_FALSE(t.FTimer->isActive());
}

TEST_F(Tracker, ControlsThatWereDestroyedAreSkipped)
{
    // The gauge and the name label go away while the process runs: the registration is still
    // stored, and the controls that remain are still updated.
    auto* lbl = new QLabel;
    auto* g = new TGauge;
    t.Inicializar(g, 4, lbl, &time, &item, nullptr, true);
    delete lbl;
    delete g;
    t.RegistrarProceso("ADMIN", "ONMIXTAL", 7, 1, 5, "Luis", 1, "A", "", 0, 0);
    // The tracker's references turn null when a widget is destroyed, so it can tell which controls
    // to skip.
    EXPECT_TRUE(t.FBarra.isNull());
    EXPECT_TRUE(t.FLblInfo.isNull());
    ASSERT_TRUE(t.FKdsGnRgpro && t.FKdsGnRgpro->active());
    EXPECT_DOUBLE_EQ(t.FKdsGnRgpro->fieldByName("COD_EMPL").asFloat(), 5);
    EXPECT_EQ(item.text(), "1 de 4");
}

TEST_F(Tracker, SharedTrackerIsCreatedOnFirstStartAndReused)
{
    // A refresh before any start does nothing.
    progress::ActualizarEstadoProceso(link(), 1, 7, &gauge, &info, &time, &item, 0, nullptr, QString());
    EXPECT_EQ(progress::gEstTimer, nullptr);
    EXPECT_TRUE(server.requests.empty());

    progress::IniciarEstadoProceso(&gauge, 5, &info, &time, &item, nullptr, false);
    TEstTimer* first = progress::gEstTimer;
    ASSERT_NE(first, nullptr);
    // Later starts may omit the controls and keep the held ones.
    progress::IniciarEstadoProceso(nullptr, 8, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(progress::gEstTimer, first);
    // Shown in the label given at the first start.
    EXPECT_EQ(item.text(), "0 de 8");
    EXPECT_EQ(gauge.MaxValue(), 8);
}

}  // namespace

// The pause after a remote refresh leaves the event loop running (a Ctrl-C watch, a cancel
// request, a repaint are not held back), and a refresh asked for during it is skipped.
TEST_F(Tracker, ThePauseAfterARemoteRefreshKeepsEventsRunning)
{
    server.addRow(5, "Nadie", 0, "A", "Otro paso", 99);  // no progress: nothing else runs events
    t.FInPausaMs = 50;
    t.Inicializar(&gauge, 200, &info, &time, &item, &desc, false);
    bool ranDuringPause = false;
    // Due at once, yet it can run only while events are processed, which here means during the
    // pause.
    QTimer::singleShot(0, [&] {
        ranDuringPause = true;
        t.ActEstado();  // a click on "Actualizar" during the pause
    });
    t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, 0, &desc, QString());
    EXPECT_TRUE(ranDuringPause) << "the refresh blocked the event loop";
    EXPECT_EQ(server.requests.size(), 1u) << "the refresh asked for during the pause was skipped";
    server.requests.clear();
    // The link and controls of the earlier call are still held, so no arguments are needed.
    t.ActEstado();
    EXPECT_EQ(server.requests.size(), 1u) << "refreshes go on after the pause";
}

// The end of the run ends the pause under way and skips later ones, until the tracker stops; the
// pause is long enough that a run's end waiting for it would hold the test for many minutes.
TEST_F(Tracker, TheEndOfTheRunEndsThePauseAfterARefresh)
{
    server.addRow(5, "Nadie", 0, "A", "Otro paso", 99);
    t.FInPausaMs = 10 * 60 * 1000;
    t.Inicializar(&gauge, 200, &info, &time, &item, &desc, false);
    // Runs from inside the pause, the first moment at which events are processed; without it the
    // call below would last ten minutes.
    QTimer::singleShot(0, [&] { t.TerminarPausa(); });
    t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, 0, &desc, QString());
    EXPECT_FALSE(t.FBoPausa);
    t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, 0, &desc, QString());  // no pause now
    EXPECT_EQ(server.requests.size(), 2u);

    // Stopped and started again, the tracker pauses after its refreshes as before.
    t.FinalizarEstado();
    t.FInPausaMs = 50;
    t.Inicializar(&gauge, 200, &info, &time, &item, &desc, false);
    server.requests.clear();
    bool paused = false;
    // Reads the flag from inside the pause; were the refresh not to pause, nothing would run this
    // in time and paused would stay false.
    QTimer::singleShot(0, [&] { paused = t.FBoPausa; });
    t.ActualizarEstado(link(), 1, 7, &gauge, &info, &time, &item, 0, &desc, QString());
    EXPECT_TRUE(paused);
}
