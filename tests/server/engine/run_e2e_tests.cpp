// A run through the real application server and the real accounting receiver: the protocol,
// the error rows the log provider returns, and a server killed in the middle of a run.
#include "receiver_process.h"
#include "relay.h"
#include "server_fixture.h"

#include "data/dataset.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <iterator>
#include <map>
#include <latch>
#include <thread>

using namespace servertest;
using rtl::Variant;

namespace {

// The receiver knowing the two accounts of the server suite's data.
struct Receiver : enginetest::ReceiverProcess {
    explicit Receiver(const QStringList& extra = {}) : enginetest::ReceiverProcess("510506\n250505\n", extra) {}
};

Variant loginData(int company)
{
    return Variant::array({Variant(QStringLiteral("alias")), Variant(QStringLiteral("ADMIN")),
                           Variant(env().demoPassword), Variant(QStringLiteral("U")), Variant::fromI4(company),
                           Variant(QStringLiteral("ONmIxtal")), Variant(QStringLiteral("127.0.0.1")),
                           Variant(QStringLiteral("HTTP")), Variant(QStringLiteral("N"))});
}

// A period to post: the seeded entries of company 1 (4 groups) unless told otherwise.
struct Payroll {
    int company = kCompany;
    rtl::TDateTime date = entriesDate();
    int groups = 4;
};

// What the worker thread does: its own connection, ProgramLogin, then procesar.
std::vector<Variant> runContable(rpc::SDCOMConnection& c, const QString& note, int& result, const Payroll& p = {})
{
    std::vector<Variant> login{loginData(p.company), Variant::array({}), Variant(QString())};
    EXPECT_EQ(call(c, QStringLiteral("ProgramLogin"), login).toI4(), 0) << login[2].toText().toStdString();
    std::vector<Variant> args{
        Variant::array({Variant::fromI4(c.sessionId()), Variant(QString()), Variant(entriesCommandText()),
                        Variant::fromDate(p.date), Variant(note), Variant::fromI4(p.groups), Variant(false)}),
        Variant::array({}), Variant(QString())};
    result = call(c, QStringLiteral("procesar"), args).toI4();
    return args;
}

// Gives company 2 a payroll of `entries` balanced entries (each its own group: a third party and
// nature of its own) on `date`, replacing what that date had.
void seedPayroll(rtl::TDateTime date, int entries)
{
    const Variant day = Variant::fromDate(date);
    execDirect(QStringLiteral("DELETE FROM NM_DNCMO WHERE COD_EMPR = 2 AND FEC_PROC = :F"), {{"F", day}});
    execDirect(QStringLiteral("INSERT INTO NM_DNCMO (COD_EMPR, FEC_PROC, OBS_ERVA, COD_CUEN, SUB_CUE1, SUB_CUE2,"
                              " SUB_CUE3, SUB_CUE4, SUB_CUE5, VAL_TRAN, CCO_RELA, COD_TERC, COD_TREL, NAT_TRAN,"
                              " COD_IPRO) WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < %1)"
                              " SELECT 2, :F, 'Nomina', CASE WHEN I % 2 = 0 THEN '510506' ELSE '250505' END,"
                              " '01', '', '', '', '', 100, 'ADM', 1000 + (I + 1) / 2, '',"
                              " CASE WHEN I % 2 = 0 THEN 'D' ELSE 'C' END, 1 FROM N")
                   .arg(entries),
               {{"F", day}});
}

// The error lines of the session's log as the error report fetches them (provider DtsPGnDloge).
QStringList errorRows(rpc::SDCOMConnection& c, int company)
{
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPGnDloge");
    data::Param p1, p2, p3;
    p1.name = QStringLiteral("PSM_COD_EMPR");
    p1.dataType = data::FieldType::SmallInt;
    p1.value = Variant::fromI2(static_cast<int16_t>(company));
    p2.name = QStringLiteral("PIN_RMT_LOGP");
    p2.dataType = data::FieldType::Integer;
    p2.value = Variant::fromI4(c.sessionId());
    p3.name = QStringLiteral("PST_COD_PROG");
    r.params = {p1, p2, p3};
    const data::ProviderAnswer a = c.openProvider(r);
    QStringList rows;
    for (size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].name.compare(QLatin1String("TXT_ERRO"), Qt::CaseInsensitive) == 0)
            for (const auto& row : a.rows)
                for (const QString& line : row[i].toText().split(u'\n', Qt::SkipEmptyParts))
                    rows << line.trimmed();
    return rows;
}

std::unique_ptr<rpc::SDCOMConnection> connect(const ServerProcess& server, int company = kCompany)
{
    auto c = connection(server.port(), QStringLiteral("ADMIN"), env().demoPassword, company);
    c->connect();
    return c;
}

// Waits until `sql` (one count) answers more than 0, at most `ms`; false when it never did.
bool awaitRows(const QString& sql, int ms = 20000, const std::vector<DirectBind>& binds = {})
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        const auto rows = queryDirect(sql, binds);
        if (!rows.empty() && rows[0][0].toI4() > 0)
            return true;
        QThread::msleep(10);
    }
    return false;
}

// CancelarProceso as the form calls it for the session `c` signed in with.
QString cancelRun(rpc::SDCOMConnection& c, int company)
{
    std::vector<Variant> args{Variant::array({Variant::fromI4(company), Variant::fromI4(c.sessionId()),
                                              Variant(QStringLiteral("ONmIxtal")), Variant(QStringLiteral("ADMIN"))}),
                              Variant(), Variant(QString())};
    call(c, QStringLiteral("CancelarProceso"), args);
    return args[1].toText();
}

}  // namespace

TEST(RunThroughTheServer, PostsTheVoucherAndReportsTheCounts)
{
    Receiver receiver;
    ServerProcess server({"--accounting-url", receiver.url()});
    auto c = connect(server);
    int result = -1;
    auto args = runContable(*c, QStringLiteral("Nómina noviembre"), result);
    ASSERT_EQ(result, 0) << args[2].toText().toStdString();
    EXPECT_TRUE(args[2].toText().isEmpty());
    EXPECT_TRUE(args[1][0].toText().contains("estado=\"aceptado\"")) << args[1][0].toText().toStdString();

    // The counts the form shows at the end of the run.
    std::vector<Variant> progress{
        Variant::array({Variant::fromI4(kCompany), Variant::fromI4(c->sessionId()), Variant(QStringLiteral("ONmIxtal")),
                        Variant(QStringLiteral("ADMIN"))}),
        Variant(), Variant(QString())};
    call(*c, QStringLiteral("Progreso"), progress);
    ASSERT_TRUE(progress[1].isArray());
    EXPECT_EQ(progress[1][2].toI4(), 4);
    EXPECT_EQ(progress[1][3].toI4(), 4);
}

TEST(RunThroughTheServer, APeriodIsPostedOnceUntilItsPostingIsReversed)
{
    Receiver receiver;
    ServerProcess server({"--accounting-url", receiver.url()});
    execDirect(
        QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado', 'duplicado')"));
    auto c = connect(server);
    int result = -1;
    auto first = runContable(*c, QStringLiteral("Nómina noviembre"), result);
    ASSERT_EQ(result, 0) << first[2].toText().toStdString();
    auto second = runContable(*c, QStringLiteral("Nómina noviembre, corregida"), result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(
        second[2].toText().startsWith(QStringLiteral("Ya existe el comprobante C-000001 del 30/11/2026, enviado el ")))
        << second[2].toText().toStdString();
    EXPECT_TRUE(receiver.stored("C-000002").empty()) << "nothing sent for the refused run";

    std::vector<Variant> reverse{Variant::array({Variant::fromI4(c->sessionId()), Variant(QStringLiteral("C-000001")),
                                                 Variant(QStringLiteral("Nota equivocada"))}),
                                 Variant(), Variant(QString())};
    ASSERT_EQ(call(*c, QStringLiteral("Reversar"), reverse).toI4(), 0) << reverse[2].toText().toStdString();
    EXPECT_TRUE(reverse[1][0].toText().contains(QStringLiteral("reversaDe=\"C-000001\"")))
        << reverse[1][0].toText().toStdString();
    EXPECT_FALSE(receiver.stored("R-000001").empty());

    auto third = runContable(*c, QStringLiteral("Nómina noviembre, corregida"), result);
    ASSERT_EQ(result, 0) << third[2].toText().toStdString();
    EXPECT_TRUE(third[1][0].toText().contains(QStringLiteral("numero=\"C-000002\"")))
        << third[1][0].toText().toStdString();
}

TEST(RunThroughTheServer, ACancelOnceSendingBeganLetsTheRunFinishAndPost)
{
    // The service's answer is held until the cancel has been answered: the run is sending then.
    Receiver receiver;
    enginetest::Relay relay(receiver.port());
    ServerProcess server({"--accounting-url", relay.url()});
    execDirect(
        QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado', 'duplicado')"));
    auto c = connect(server);
    auto cancel = [&] {
        std::vector<Variant> args{
            Variant::array({Variant::fromI4(kCompany), Variant::fromI4(c->sessionId()),
                            Variant(QStringLiteral("ONmIxtal")), Variant(QStringLiteral("ADMIN"))}),
            Variant(), Variant(QString())};
        call(*c, QStringLiteral("CancelarProceso"), args);
        return args[1].toText();
    };
    // With no run there is nothing to stop (the record of an earlier run was cleaned up).
    execDirect(QStringLiteral("DELETE FROM GN_RGPRO"));
    EXPECT_EQ(cancel(), "sin proceso");

    int result = -1;
    std::vector<Variant> args;
    // The worker thread's own connection on the same host session, as the plug-in's thread has.
    const QString token = c->sessionToken();
    const int sessionId = c->sessionId();
    relay.holdAnswers();
    std::thread worker([&] {
        auto w = connection(server.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
        w->setSessionToken(token, sessionId);
        w->connect();
        args = runContable(*w, QStringLiteral("Nota"), result);
    });
    // The run's own record says it is sending (the relay holds the answer back meanwhile).
    const bool sending = awaitRows(QStringLiteral("SELECT COUNT(*) FROM GN_RGPRO WHERE RMT_IPRO = :S"
                                                  " AND DES_RGPR = 'Enviando al servicio contable'"),
                                   20000, {{"S", Variant::fromI4(sessionId)}});
    const QString answer = sending ? cancel() : QString();
    relay.releaseAnswers();
    worker.join();
    ASSERT_TRUE(sending);
    EXPECT_EQ(answer, "enviando") << "too late to stop: the service may take the document";
    EXPECT_EQ(result, 0) << (args.size() > 2 ? args[2].toText().toStdString() : std::string());
    EXPECT_TRUE(args[1][0].toText().contains(QStringLiteral("estado=\"aceptado\""))) << "posted and reported";
    EXPECT_EQ(cancel(), "terminado");
}

// The user cancels while the run reads and checks a large payroll: the run stops before sending,
// nothing reaches the ledger, the run table says "cancelado" and the process record is ended.
TEST(RunThroughTheServer, ACancelBeforeSendingStopsTheRunAndNothingIsPosted)
{
    // Company 2 gets a payroll of 40 000 balanced entries on a date of its own: reading and
    // checking it takes far longer than a cancel takes to arrive.
    const Variant october = Variant::fromDate(rtl::encodeDate(2026, 10, 31));
    const int entries = 40000;
    seedPayroll(october.toDate(), entries);
    Receiver receiver;
    ServerProcess server({"--accounting-url", receiver.url()});
    auto c = connect(server, kOtherCompany);
    const QString token = c->sessionToken();
    const int sessionId = c->sessionId();
    // On a machine busy enough the cancel may still come after the send began; that outcome is
    // sound too (the run posts and says so), and the scenario is tried again, a few times at most.
    int posted = 0;
    QString answer;
    for (int attempt = 0; attempt < 3 && answer != QLatin1String("cancelando"); ++attempt) {
        SCOPED_TRACE(attempt);
        int result = -1;
        std::vector<Variant> args;
        std::thread worker([&] {
            // The worker thread's own connection on the same host session, as the plug-in's thread has.
            auto w = connection(server.port(), QStringLiteral("ADMIN"), env().demoPassword, kOtherCompany);
            w->setSessionToken(token, sessionId);
            w->connect();
            std::vector<Variant> login{loginData(kOtherCompany), Variant::array({}), Variant(QString())};
            if (call(*w, QStringLiteral("ProgramLogin"), login).toI4() != 0)
                return;
            args = {Variant::array({Variant::fromI4(w->sessionId()), Variant(QString()), Variant(entriesCommandText()),
                                    october, Variant(QStringLiteral("Nómina octubre")), Variant::fromI4(entries),
                                    Variant(false)}),
                    Variant::array({}), Variant(QString())};
            result = call(*w, QStringLiteral("procesar"), args).toI4();
        });
        // The run has started when its process record is there and still working.
        const bool started =
            awaitRows(QStringLiteral("SELECT COUNT(*) FROM GN_RGPRO WHERE RMT_IPRO = :S AND RES_RGPR = 'P'"
                                     " AND DES_RGPR IN ('Leyendo', 'Revisando')"),
                      20000, {{"S", Variant::fromI4(sessionId)}});
        answer = started ? cancelRun(*c, kOtherCompany) : QString();
        worker.join();
        ASSERT_TRUE(started) << "the run never started";
        ASSERT_EQ(args.size(), 3u);
        if (answer == QLatin1String("enviando")) {
            EXPECT_EQ(result, 0) << "too late to stop: posted and reported";
            EXPECT_FALSE(
                receiver.stored(QStringLiteral("C-%1").arg(++posted, 6, 10, QChar(u'0')).toStdString()).empty());
            execDirect(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC = 'aceptado'"));
            continue;
        }
        EXPECT_EQ(answer, "cancelando");
        EXPECT_EQ(result, 1);
        EXPECT_EQ(args[2].toText(), "Proceso cancelado por el usuario: no se envió nada al servicio contable");
    }
    ASSERT_EQ(answer, "cancelando") << "no cancel of three came before the send";
    EXPECT_TRUE(receiver.stored(QStringLiteral("C-%1").arg(posted + 1, 6, 10, QChar(u'0')).toStdString()).empty())
        << "nothing reached the ledger";
    const auto run = queryDirect(
        QStringLiteral("SELECT EST_EJEC, FEC_FINA FROM NM_EJECU WHERE RMT_SESI = :S ORDER BY RMT_EJEC DESC"),
        {{"S", Variant::fromI4(c->sessionId())}});
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run[0][0].toText(), "cancelado");
    EXPECT_FALSE(run[0][1].isNull()) << "the run's row is ended";
    const auto record =
        queryDirect(QStringLiteral("SELECT RES_RGPR, DES_RGPR, NRO_REGI FROM GN_RGPRO WHERE RMT_IPRO = :S"),
                    {{"S", Variant::fromI4(c->sessionId())}});
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0][0].toText().trimmed(), "E") << "the process record is ended";
    EXPECT_EQ(record[0][1].toText().trimmed(), "Cancelado");
    EXPECT_EQ(record[0][2].toI4(), 0) << "nothing was posted";
    EXPECT_EQ(cancelRun(*c, kOtherCompany), "terminado");
    execDirect(QStringLiteral("DELETE FROM NM_DNCMO WHERE COD_EMPR = 2 AND FEC_PROC = :F"), {{"F", october}});
}

// The process record as the status tracker reads it (provider DtsPGnRgpro): column -> value.
std::map<QString, Variant> trackerRecord(rpc::SDCOMConnection& c, int company)
{
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPGnRgpro");
    data::Param p1, p2, p3, p4;
    p1.name = QStringLiteral("PSM_COD_EMPR");
    p1.dataType = data::FieldType::SmallInt;
    p1.value = Variant::fromI2(static_cast<int16_t>(company));
    p2.name = QStringLiteral("PIN_RMT_IPRO");
    p2.dataType = data::FieldType::Integer;
    p2.value = Variant::fromI4(c.sessionId());
    p3.name = QStringLiteral("PST_COD_PROG");
    p4.name = QStringLiteral("PST_COD_USUA");
    r.params = {p1, p2, p3, p4};
    const data::ProviderAnswer a = c.openProvider(r);
    std::map<QString, Variant> record;
    if (!a.rows.empty())
        for (size_t i = 0; i < a.fields.size(); ++i)
            record[a.fields[i].name.toUpper()] = a.rows[0][i];
    return record;
}

namespace {

// Every write of the tracker's rows while it lives, in order (triggers copy each one): the
// states a run passes through between two of the tracker's reads are seen too.
class TrackerWrites {
public:
    TrackerWrites()
    {
        ddl(QStringLiteral("CREATE TABLE TRK_ESCR (ORD INTEGER, RMT_IPRO INTEGER, DES_RGPR VARCHAR(255),"
                           " NRO_REGI INTEGER, NUM_RGPR NUMERIC(15,0), COD_EMPL NUMERIC(15,0),"
                           " NOM_EMPL VARCHAR(128))"));
        const QString copy = QStringLiteral(
            "INSERT INTO TRK_ESCR SELECT (SELECT COUNT(*) FROM TRK_ESCR) + 1, NEW.RMT_IPRO, NEW.DES_RGPR,"
            " NEW.NRO_REGI, NEW.NUM_RGPR, NEW.COD_EMPL, NEW.NOM_EMPL;");
        if (pg()) {
            ddl(QStringLiteral("CREATE FUNCTION TRK_ESCR_COPIA() RETURNS trigger LANGUAGE plpgsql AS"
                               " $body$ BEGIN %1 RETURN NEW; END $body$")
                    .arg(copy));
            ddl(QStringLiteral("CREATE TRIGGER TRK_ESCR_GN_RGPRO AFTER INSERT OR UPDATE ON GN_RGPRO"
                               " FOR EACH ROW EXECUTE FUNCTION TRK_ESCR_COPIA()"));
        } else {
            for (const char* event : {"INSERT", "UPDATE"})
                ddl(QStringLiteral("CREATE TRIGGER TRK_ESCR_%1 AFTER %1 ON GN_RGPRO FOR EACH ROW BEGIN %2 END")
                        .arg(QLatin1String(event), copy));
        }
    }
    ~TrackerWrites()
    {
        // A failed drop fails the test (the suite's later tests would write copies too); it must
        // not leave the destructor.
        try {
            if (pg()) {
                ddl(QStringLiteral("DROP TRIGGER TRK_ESCR_GN_RGPRO ON GN_RGPRO"));
                ddl(QStringLiteral("DROP FUNCTION TRK_ESCR_COPIA()"));
            } else {
                ddl(QStringLiteral("DROP TRIGGER TRK_ESCR_INSERT"));
                ddl(QStringLiteral("DROP TRIGGER TRK_ESCR_UPDATE"));
            }
            ddl(QStringLiteral("DROP TABLE TRK_ESCR"));
        } catch (const rtl::Exception& e) {
            ADD_FAILURE() << "the tracker's copies were not dropped: " << e.message().toStdString();
        }
    }
    TrackerWrites(const TrackerWrites&) = delete;
    TrackerWrites& operator=(const TrackerWrites&) = delete;

    // The rows the session's tracker row held, one a write, in the order written.
    std::vector<std::map<QString, Variant>> of(int sessionId) const
    {
        std::vector<std::map<QString, Variant>> states;
        const char* names[] = {"DES_RGPR", "NRO_REGI", "NUM_RGPR", "COD_EMPL", "NOM_EMPL"};
        for (const auto& row : queryDirect(QStringLiteral("SELECT DES_RGPR, NRO_REGI, NUM_RGPR, COD_EMPL, NOM_EMPL"
                                                          " FROM TRK_ESCR WHERE RMT_IPRO = :S ORDER BY ORD"),
                                           {{"S", Variant::fromI4(sessionId)}})) {
            std::map<QString, Variant> state;
            for (size_t i = 0; i < std::size(names); ++i)
                state[QLatin1String(names[i])] = row[i];
            states.push_back(std::move(state));
        }
        return states;
    }

private:
    static bool pg() { return env().database->driverName() == QLatin1String("PG"); }
    // A statement without bound values, run as it is (PostgreSQL prepares none of these).
    static void ddl(const QString& sql) { env().database->db().execSQL(sql); }
};

}  // namespace

// What the tracker shows of a large run before its send: the count moves once the lines are
// checked, the stage says what the run does and the item names a third party of the payroll and
// the account being checked. The service's answer is held until the tracker has read the sending
// stage, and every write of the tracker's row is kept, so that no state depends on when the
// tracker happened to read.
TEST(RunThroughTheServer, TheTrackersCountsMoveBeforeTheSendStarts)
{
    const rtl::TDateTime august = rtl::encodeDate(2026, 8, 31);
    const int entries = 40000;
    seedPayroll(august, entries);
    Receiver receiver;
    enginetest::Relay relay(receiver.port());
    ServerProcess server({"--accounting-url", relay.url()});
    auto c = connect(server, kOtherCompany);
    const QString token = c->sessionToken();
    const int sessionId = c->sessionId();
    const TrackerWrites writes;
    relay.holdAnswers();
    int result = -1;
    std::thread worker([&] {
        auto w = connection(server.port(), QStringLiteral("ADMIN"), env().demoPassword, kOtherCompany);
        w->setSessionToken(token, sessionId);
        w->connect();
        runContable(*w, QStringLiteral("Nómina agosto"), result, {kOtherCompany, august, entries});
    });
    // The tracker's reads until the run is sending (it stays there while its answer is held) or
    // has ended.
    std::map<QString, Variant> last;
    for (QDeadlineTimer deadline(120000); !deadline.hasExpired();) {
        auto record = trackerRecord(*c, kOtherCompany);
        if (record.empty())
            continue;
        last = std::move(record);
        if (last["DES_RGPR"].toText().trimmed() == QLatin1String("Enviando al servicio contable")
            || last["RES_RGPR"].toText().trimmed() != QLatin1String("P"))
            break;
    }
    relay.releaseAnswers();
    worker.join();
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(last.empty()) << "the tracker never found the run";
    auto checkItem = [&](std::map<QString, Variant>& r) {
        EXPECT_EQ(r["NUM_RGPR"].toI4(), entries);
        const double third = r["COD_EMPL"].toDouble();
        EXPECT_TRUE(third >= 1001 && third <= 1000 + entries / 2) << "a third party of the payroll: " << third;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^- cuenta (510506 SUELDOS|250505 SALARIOS POR PAGAR)$"))
                        .match(r["NOM_EMPL"].toText().trimmed())
                        .hasMatch())
            << r["NOM_EMPL"].toText().toStdString();
    };
    EXPECT_EQ(last["DES_RGPR"].toText().trimmed(), "Enviando al servicio contable");
    EXPECT_EQ(last["NRO_REGI"].toI4(), entries) << "every line checked before the send";
    checkItem(last);

    // The row's writes: reading with nothing counted first; then, still before the send, the
    // lines checked.
    auto states = writes.of(sessionId);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front()["DES_RGPR"].toText().trimmed(), "Leyendo");
    EXPECT_EQ(states.front()["NRO_REGI"].toI4(), 0);
    bool moved = false;
    for (auto& r : states) {
        const QString stage = r["DES_RGPR"].toText().trimmed();
        if (stage == QLatin1String("Enviando al servicio contable"))
            break;
        if (stage != QLatin1String("Revisando") || r["NRO_REGI"].toI4() <= 0)
            continue;
        moved = true;
        checkItem(r);
    }
    EXPECT_TRUE(moved) << "the count moved while the lines were checked (" << states.size() << " writes)";
    execDirect(QStringLiteral("DELETE FROM NM_DNCMO WHERE COD_EMPR = 2 AND FEC_PROC = :F"),
               {{"F", Variant::fromDate(august)}});
}

// Two users' runs of the same company, date and kind, with other notes, started at the same
// moment on two connections (two server threads); the service answers slowly, so that the second
// run looks at the period while the first is sending. Exactly one posting reaches the ledger.
TEST(RunThroughTheServer, TwoRunsOfAPeriodStartedTogetherPostOnce)
{
    Receiver slow({"--delay-ms", "1000"});
    ServerProcess server({"--accounting-url", slow.url()});
    execDirect(
        QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado', 'duplicado')"));
    std::latch start(2);
    int results[2] = {-1, -1};
    std::vector<Variant> args[2];
    auto runAs = [&](int i) {
        auto c = connect(server);
        start.arrive_and_wait();
        args[i] = runContable(*c, QStringLiteral("Nómina noviembre %1").arg(i), results[i]);
    };
    std::thread a(runAs, 0), b(runAs, 1);
    a.join();
    b.join();
    ASSERT_EQ(results[0] + results[1], 1)
        << args[0][2].toText().toStdString() << " | " << args[1][2].toText().toStdString();
    const QString refused = (results[0] == 1 ? args[0] : args[1])[2].toText();
    const QRegularExpression why(QStringLiteral("^(Ya está en curso un comprobante del 30/11/2026, iniciado el "
                                                "[0-9/]+ [0-9:]+ por ADMIN: espere su resultado"
                                                "|Ya existe el comprobante C-000001 del 30/11/2026, enviado el .*)$"));
    EXPECT_TRUE(why.match(refused).hasMatch()) << refused.toStdString();
    EXPECT_TRUE((results[0] == 0 ? args[0] : args[1])[1][0].toText().contains("numero=\"C-000001\""));
    EXPECT_FALSE(slow.stored("C-000001").empty());
    EXPECT_TRUE(slow.stored("C-000002").empty()) << "one posting reached the ledger";
}

TEST(RunThroughTheServer, ARefusedVoucherLeavesErrorRowsTheLogProviderReturns)
{
    Receiver receiver;
    ServerProcess server({"--accounting-url", receiver.url()});
    auto c = connect(server);
    int result = -1;
    auto args = runContable(*c, QStringLiteral("  "), result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(args[2].toText().contains("no se envió")) << args[2].toText().toStdString();

    const QString all = errorRows(*c, kCompany).join(QStringLiteral(" | "));
    EXPECT_TRUE(all.contains("El comprobante no tiene nota")) << all.toStdString();
}

// A service that knows none of the accounts rejects every line: the error report gets one row
// counting the rejections by reason and the first ten lines, not one row per line.
TEST(RunThroughTheServer, AServiceRefusingEveryLineIsOneGroupedError)
{
    enginetest::ReceiverProcess strict("999999\n");
    ServerProcess server({"--accounting-url", strict.url()});
    const rtl::TDateTime september = rtl::encodeDate(2026, 9, 30);
    seedPayroll(september, 30);
    auto c = connect(server, kOtherCompany);
    int result = -1;
    const auto args = runContable(*c, QStringLiteral("Nómina septiembre"), result, {kOtherCompany, september, 30});
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(args[2].toText().startsWith(QStringLiteral("El servicio contable rechazó el documento")))
        << args[2].toText().toStdString();
    const QStringList rows = errorRows(*c, kOtherCompany);
    const QString all = rows.join(QStringLiteral(" | "));
    const QRegularExpression head(QStringLiteral("^<b>112:</b>  30 líneas rechazadas: Cuenta desconocida: "
                                                 "(250505|510506) \\(15\\); Cuenta desconocida: (250505|510506) "
                                                 "\\(15\\)$"));
    EXPECT_EQ(rows.filter(head).size(), 1) << all.toStdString();
    EXPECT_EQ(rows.filter(QRegularExpression(QStringLiteral("Línea \\d+ rechazada: "))).size(), 10)
        << "the first lines only: " << all.toStdString();
    EXPECT_EQ(rows.filter(QStringLiteral("... y 20 más")).size(), 1) << all.toStdString();
    EXPECT_LT(rows.size(), 16) << all.toStdString();
    const auto record = queryDirect(QStringLiteral("SELECT NRO_REGI, NUM_RGPR FROM GN_RGPRO WHERE RMT_IPRO = :S"),
                                    {{"S", Variant::fromI4(c->sessionId())}});
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0][0].toI4(), 0) << "nothing was posted: the form reports 0 of 30";
    EXPECT_EQ(record[0][1].toI4(), 30);
    execDirect(QStringLiteral("DELETE FROM NM_DNCMO WHERE COD_EMPR = 2 AND FEC_PROC = :F"),
               {{"F", Variant::fromDate(september)}});
}

namespace {

// A loopback proxy before the receiver: documents go through whole, and the receipts of the next
// `spoiled` answers come back changed by `spoil` (in a whole HTTP answer of their new length).
class ReceiptProxy {
public:
    explicit ReceiptProxy(int receiverPort) : m_receiverPort(receiverPort)
    {
        m_http.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            httplib::Client receiver("127.0.0.1", m_receiverPort);
            receiver.set_read_timeout(60, 0);
            httplib::Headers headers;
            if (req.has_header("X-Api-Key"))
                headers.emplace("X-Api-Key", req.get_header_value("X-Api-Key"));
            auto answer = receiver.Post(req.path, headers, req.body, req.get_header_value("Content-Type"));
            if (!answer) {
                res.status = 502;
                return;
            }
            std::string body = answer->body;
            if (m_spoiled > 0 && m_spoil) {
                --m_spoiled;
                body = m_spoil(body);
            }
            res.status = answer->status;
            res.set_content(body, "application/xml");
        });
        m_port = m_http.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_http.listen_after_bind(); });
    }
    ~ReceiptProxy()
    {
        m_http.stop();
        m_thread.join();
    }
    ReceiptProxy(const ReceiptProxy&) = delete;
    ReceiptProxy& operator=(const ReceiptProxy&) = delete;
    // The next `count` receipts are changed by `spoil`.
    void spoilNext(int count, std::function<std::string(std::string)> spoil)
    {
        m_spoil = std::move(spoil);
        m_spoiled = count;
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/documents").arg(m_port); }

private:
    httplib::Server m_http;
    std::thread m_thread;
    int m_receiverPort = 0;
    int m_port = 0;
    std::function<std::string(std::string)> m_spoil;  // set while no call goes through
    std::atomic<int> m_spoiled{0};
};

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

// The service posts the document but its receipt fails the server's check: the outcome is
// unknown, as with no answer. The next run, with another note, sends the stored document again
// under its key and the service answers the posting it made; the ledger holds one document.
TEST(RunThroughTheServer, AReceiptThatFailsTheCheckLeavesTheDocumentForTheNextRunAndPostsOnce)
{
    Receiver receiver;
    ReceiptProxy proxy(receiver.port());
    ServerProcess server({"--accounting-url", proxy.url()});
    struct Case {
        const char* name;
        std::function<std::string(std::string)> spoil;
        const char* why;  // in the first run's error text
    } cases[] = {
        {"cut short", [](std::string r) { return r.substr(0, r.size() / 2); }, "XML mal formado"},
        {"another key", [](std::string r) { return replaced(r, "clave=\"", "clave=\"0"); },
         "el recibo es de otra clave"},
        {"a document type declaration",
         [](std::string r) { return replaced(r, "?><Recibo", "?><!DOCTYPE Recibo [<!ENTITY e \"x\">]><Recibo"); },
         "la respuesta declara un tipo de documento"},
    };
    auto c = connect(server);
    int posted = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The period is free, as after a reversal of what the earlier cases posted.
        execDirect(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado',"
                                  " 'duplicado', 'respuesta inválida', 'sin respuesta', 'interrumpido')"));
        const std::string number = QStringLiteral("C-%1").arg(++posted, 6, 10, QChar(u'0')).toStdString();
        const std::string next = QStringLiteral("C-%1").arg(posted + 1, 6, 10, QChar(u'0')).toStdString();
        proxy.spoilNext(1, k.spoil);
        int result = -1;
        const auto first = runContable(*c, QStringLiteral("Nómina %1").arg(QString::fromUtf8(k.name)), result);
        const QString error = first[2].toText();
        EXPECT_EQ(result, 2) << "the outcome is unknown: " << error.toStdString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(k.why))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("pudo haber contabilizado el documento"))) << error.toStdString();
        ASSERT_FALSE(receiver.stored(number).empty()) << "the service posted the document";
        const auto row =
            queryDirect(QStringLiteral("SELECT EST_EJEC, CLA_IDEM, DOC_ENVI FROM NM_EJECU ORDER BY RMT_EJEC DESC"));
        ASSERT_FALSE(row.empty());
        EXPECT_EQ(row[0][0].toText(), QStringLiteral("respuesta inválida"));
        EXPECT_FALSE(row[0][1].toText().trimmed().isEmpty()) << "the row keeps the key";
        EXPECT_FALSE(row[0][2].isNull()) << "the row keeps the document";

        const auto second = runContable(*c, QStringLiteral("Otra nota"), result);
        ASSERT_EQ(result, 0) << second[2].toText().toStdString();
        const QString receipt = second[1][0].toText();
        EXPECT_TRUE(receipt.contains(QStringLiteral("numero=\"%1\"").arg(QString::fromStdString(number))))
            << "the second run's result names the posting: " << receipt.left(300).toStdString();
        EXPECT_TRUE(receipt.contains(QStringLiteral("duplicado=\"true\""))) << receipt.left(300).toStdString();
        EXPECT_TRUE(receiver.stored(next).empty()) << "the ledger holds one document";
    }
}

// The same for a reversal: its receipt cut short leaves it unknown, and asked again the service
// answers the reversal it made.
TEST(RunThroughTheServer, AReversalWhoseReceiptFailsTheCheckIsAskedAgainAndReversesOnce)
{
    Receiver receiver;
    ReceiptProxy proxy(receiver.port());
    ServerProcess server({"--accounting-url", proxy.url()});
    execDirect(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado',"
                              " 'duplicado', 'respuesta inválida', 'sin respuesta', 'interrumpido')"));
    auto c = connect(server);
    int result = -1;
    const auto run = runContable(*c, QStringLiteral("Nómina a reversar"), result);
    ASSERT_EQ(result, 0) << run[2].toText().toStdString();
    auto reverse = [&] {
        std::vector<Variant> args{Variant::array({Variant::fromI4(c->sessionId()), Variant(QStringLiteral("C-000001")),
                                                  Variant(QStringLiteral("Nota equivocada"))}),
                                  Variant(), Variant(QString())};
        result = call(*c, QStringLiteral("Reversar"), args).toI4();
        return args;
    };
    proxy.spoilNext(1, [](std::string r) { return r.substr(0, r.size() / 2); });
    const auto first = reverse();
    EXPECT_EQ(result, 2) << first[2].toText().toStdString();
    EXPECT_TRUE(first[2].toText().contains(QStringLiteral("pudo haber registrado la reversión")))
        << first[2].toText().toStdString();
    ASSERT_FALSE(receiver.stored("R-000001").empty()) << "the service reversed the posting";
    EXPECT_EQ(queryDirect(QStringLiteral("SELECT EST_EJEC FROM NM_EJECU WHERE TIP_EJEC = 'R'"
                                         " ORDER BY RMT_EJEC DESC"))[0][0]
                  .toText(),
              QStringLiteral("respuesta inválida"));
    const auto second = reverse();
    ASSERT_EQ(result, 0) << second[2].toText().toStdString();
    EXPECT_TRUE(second[1][0].toText().contains(QStringLiteral("numero=\"R-000001\"")))
        << second[1][0].toText().toStdString();
    EXPECT_TRUE(receiver.stored("R-000002").empty()) << "reversed once";
}

TEST(RunThroughTheServer, AServerKilledInARunFailsTheCallAndTheRunShowsInterruptedAfterARestart)
{
    // The service's answer is held (the relay gives it to nobody): the run is sending when its
    // server is killed.
    Receiver receiver;
    enginetest::Relay relay(receiver.port());
    relay.holdAnswers();
    // The period is free again, as after a reversal of the earlier tests' postings.
    execDirect(
        QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado', 'duplicado')"));
    // The restarted server has the killed one's instance name: its runs and sessions are dead.
    const QStringList args{"--accounting-url", relay.url(), "--instance", "e2e-restart"};
    auto server = std::make_unique<ServerProcess>(args);
    QString message;
    int result = -1;
    std::thread worker([&] {
        // The worker thread's own connection, as the plug-in's thread has.
        auto c = connect(*server);
        c->setCallTimeoutMs(20000);
        try {
            runContable(*c, QStringLiteral("Nota"), result);
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        }
    });
    // Wait until the run is sending, then kill the server outright.
    bool sending = false;
    for (int i = 0; i < 200 && !sending; ++i) {
        QThread::msleep(50);
        const auto rows = queryDirect(QStringLiteral("SELECT COUNT(*) FROM NM_EJECU WHERE EST_EJEC = 'enviando'"));
        sending = !rows.empty() && rows[0][0].toI4() > 0;
    }
    if (!sending) {
        worker.join();
        FAIL() << "the run never reached the sending step: " << message.toStdString();
    }
    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(server->process().processId()), SIGKILL);
    worker.join();
    EXPECT_LT(clock.elapsed(), 10000) << "the call must fail well within its timeout";
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(message.isEmpty());

    const auto killedSessions =
        queryDirect(QStringLiteral("SELECT RMT_SESI FROM GN_SESIO WHERE EST_SESI = 'A' AND INS_SERV = 'e2e-restart'"));
    EXPECT_FALSE(killedSessions.empty()) << "the killed server's sessions name it";

    server = std::make_unique<ServerProcess>(args);
    auto c = connect(*server);
    std::vector<Variant> none;
    EXPECT_TRUE(call(*c, QStringLiteral("buscarfechaservidor"), none).toDouble() > 0) << "the restarted server serves";
    const auto rows = queryDirect(QStringLiteral("SELECT EST_EJEC, FEC_FINA FROM NM_EJECU ORDER BY RMT_EJEC DESC"));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][0].toText(), "interrumpido");
    EXPECT_FALSE(rows[0][1].isNull()) << "the interrupted run's row is ended";
    EXPECT_EQ(queryDirect(QStringLiteral("SELECT COUNT(*) FROM GN_RGPRO WHERE RES_RGPR = 'P'"))[0][0].toI4(), 0);
    for (const auto& s : killedSessions)
        EXPECT_EQ(queryDirect(QStringLiteral("SELECT EST_SESI FROM GN_SESIO WHERE RMT_SESI = :S"), {{"S", s[0]}})[0][0]
                      .toText()
                      .trimmed(),
                  "C")
            << "session " << s[0].toI4() << " of the killed server is not active";
}
