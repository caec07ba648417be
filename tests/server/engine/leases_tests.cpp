// Leases of runs on SQLite and PostgreSQL: which runs count as dead, the process record of a
// dead run, and the renewal of the runs this process leads.
#include "server/engine/leases.h"
#include "server/engine/records.h"

#include "data/query.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

namespace {

// Leases are held as day numbers, so seconds are scaled by this before they are added: 30 s is
// 30/86400 of a day.
constexpr double kSecond = 1.0 / 86400.0;

// Rows are written with plain SQL and read back the same way, so the checks see what the engine
// committed to the tables and not what it reports about itself.
class LeaseTest : public orvtest::SchemaTest {
protected:
    // A run row of session `session` led by `instance` whose lease ends `leaseIn` seconds from
    // now (no lease when `noLease`); answers its RMT_EJEC.
    int addRun(const QString& state, const QString& instance, double leaseIn, int session, bool noLease = false)
    {
        data::SQuery q;
        q.setConnection(&db());
        // The key is generated by the database and comes back as a result row, which is why the
        // insert is run with open() and read from field(0).
        q.setSQLText(db().dialect().insertReturning(
            "INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, RMT_SESI, CLA_IDEM, EST_EJEC, INS_SERV,"
            " FEC_LEAS) VALUES (1, :PDT_FEC_PROC, 'C', 'ADMIN', :PIN_SESI, '', :PST_ESTA, :PST_INST, :PDT_LEAS)",
            "RMT_EJEC"));
        q.paramByName("PDT_FEC_PROC").value = rtl::Variant::fromDate(46000);
        q.paramByName("PIN_SESI").value = rtl::Variant::fromI4(session);
        q.paramByName("PST_ESTA").value = state;
        q.paramByName("PST_INST").value = instance;
        data::Param& lease = q.paramByName("PDT_LEAS");
        // The type is stated outright because a run without a lease binds a null, which says
        // nothing of its own type.
        lease.dataType = data::FieldType::DateTime;
        // A negative leaseIn gives a lease already over: -1 ends one second ago, while 20 leaves a
        // live run ample time for the checks.
        lease.value = noLease ? rtl::Variant::null() : rtl::Variant::fromDate(engine::utcNow() + leaseIn * kSecond);
        q.open();
        const int id = q.field(0).toI4();
        q.close();
        return id;
    }
    // The record is keyed by session, not by run, so two runs of one session share it.
    void addRecord(int session, const char* result)
    {
        db().execSQL(QStringLiteral("INSERT INTO GN_RGPRO (RMT_IPRO, COD_EMPR, NRO_REGI, RES_RGPR, DES_RGPR) VALUES "
                                    "(%1, 1, 0, '%2', 'Enviando al servicio contable')")
                         .arg(session)
                         .arg(QLatin1String(result)));
    }
    // Answers the first column of the first row. A missing row and a null value get different
    // marks, so a failed check tells them apart; trimming keeps padded columns comparable.
    QString text(const QString& sql)
    {
        data::SQuery q;
        q.setConnection(&db());
        q.setSQLText(sql);
        q.open();
        return q.eof()               ? QStringLiteral("<none>")
               : q.field(0).isNull() ? QStringLiteral("<null>")
                                     : q.field(0).toText().trimmed();
    }
    QString state(int run)
    {
        return text(QStringLiteral("SELECT EST_EJEC FROM NM_EJECU WHERE RMT_EJEC = %1").arg(run));
    }
    // Only a null end date counts as not ended. A missing row would read as ended too, so pass an
    // id that addRun returned.
    bool ended(int run)
    {
        return text(QStringLiteral("SELECT FEC_FINA FROM NM_EJECU WHERE RMT_EJEC = %1").arg(run)) != "<null>";
    }
    QString record(int session)
    {
        return text(QStringLiteral("SELECT RES_RGPR FROM GN_RGPRO WHERE RMT_IPRO = %1").arg(session));
    }
};

TEST_P(LeaseTest, OnlyRunsWhoseLeasePassedOrWhoseInstanceRestartedAreMarked)
{
    // Lease and restarted instance are varied separately. With 20 s left, a run of B survives the
    // start of C, but a run of C does not: a process just starting cannot still be leading it.
    const struct {
        const char* name;
        const char* state;
        const char* instance;
        double leaseIn;
        bool noLease;
        const char* restarted;  // the instance starting up ("" = a periodic check)
        const char* expected;
    } cases[] = {
        {"another instance renews it", "enviando", "B", 20, false, "", "enviando"},
        {"another instance starts", "iniciado", "B", 20, false, "C", "iniciado"},
        {"lease passed", "enviando", "B", -1, false, "", "interrumpido"},
        {"lease passed, seen at a start", "iniciado", "B", -1, false, "C", "interrumpido"},
        {"no lease (an earlier version's row)", "iniciado", "", 0, true, "", "interrumpido"},
        {"its own instance restarted", "enviando", "C", 20, false, "C", "interrumpido"},
        {"ended runs stay as they are", "aceptado", "B", -1, false, "C", "aceptado"},
    };
    int session = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session of its own for each case, from 11 on, keeps its process record apart from
        // those of earlier cases.
        ++session;
        const int run = addRun(c.state, c.instance, c.leaseIn, session, c.noLease);
        addRecord(session, "P");
        const bool marks = QLatin1String(c.expected) == QLatin1String("interrumpido");
        EXPECT_EQ(engine::markInterruptedRuns(db(), QString::fromLatin1(c.restarted)), marks ? 1 : 0);
        EXPECT_EQ(state(run), c.expected);
        EXPECT_EQ(ended(run), marks) << "a marked run's row is ended";
        EXPECT_EQ(record(session), marks ? "E" : "P") << "the process record does not stay 'P'";
        // Once marked, it is not counted again (another instance marking at the same time).
        EXPECT_EQ(engine::markInterruptedRuns(db(), QString::fromLatin1(c.restarted)), 0);
        // Takes the row out of play. A run left alive here has a lease that keeps running down,
        // and once over it would upset the exact counts of later cases.
        db().execSQL(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'terminado' WHERE RMT_EJEC = %1").arg(run));
    }
}

TEST_P(LeaseTest, TheRecordOfASessionWhoseNewerRunGoesOnElsewhereIsLeftAlone)
{
    // The client of a dead instance's run started another run of its session on a survivor.
    const int dead = addRun("enviando", "A", -1, 7);
    const int live = addRun("iniciado", "B", 20, 7);
    addRecord(7, "P");
    // One run is marked, yet the shared record stays 'P', because it now tells the progress of the
    // live run.
    EXPECT_EQ(engine::markInterruptedRuns(db()), 1);
    EXPECT_EQ(state(dead), "interrumpido");
    EXPECT_EQ(state(live), "iniciado");
    EXPECT_EQ(record(7), "P");
}

TEST_P(LeaseTest, TheRunsThisProcessLeadsAreRenewedAndOthersAreNot)
{
    // This object is shared by the whole process and outlives the test, so the runs added and the
    // name set are taken back below.
    engine::Leases& leases = engine::Leases::process();
    leases.configure("A", 30);
    // All three runs carry the same instance name and a lease one second over, so only the list of
    // added runs and the run's state can decide which is renewed.
    const int mine = addRun("enviando", "A", -1, 1);
    const int notMine = addRun("enviando", "A", -1, 2);
    const int finished = addRun("aceptado", "A", -1, 3);
    leases.add(mine);
    leases.add(finished);
    EXPECT_EQ(engine::renewLeases(db()), 1) << "only a run that still goes is renewed";
    leases.remove(mine);
    leases.remove(finished);
    // Just the run that was never added is marked: the renewed one now has about 30 s left, and
    // the accepted one has already ended. Taking a run off the list does not shorten the lease in
    // its row.
    EXPECT_EQ(engine::markInterruptedRuns(db()), 1);
    EXPECT_EQ(state(mine), "enviando");
    EXPECT_EQ(state(notMine), "interrumpido");
    leases.configure(QString(), 30);
}

TEST_P(LeaseTest, ARunRowNamesItsInstanceAndHoldsALeaseWhileItLives)
{
    engine::Leases& leases = engine::Leases::process();
    leases.configure("srv-nomina:8420", 30);
    const double before = engine::utcNow();
    int id = 0;
    {
        // The enclosing block bounds the life of this object: insert() puts the run on the
        // process's list, and leaving the block takes it off, which the check after it relies on.
        engine::RunRow row(db());
        engine::Caller caller;
        caller.company = 1;
        caller.sessionId = 9;
        caller.user = "ADMIN";
        row.insert(caller, engine::Kind::Contable, 46000);
        id = row.id();
        ASSERT_GT(id, 0);
        EXPECT_EQ(leases.runs(), std::vector<int>{id});
        EXPECT_EQ(text(QStringLiteral("SELECT INS_SERV FROM NM_EJECU WHERE RMT_EJEC = %1").arg(id)), "srv-nomina:8420");
        data::SQuery q;
        q.setConnection(&db());
        q.setSQLText(QStringLiteral("SELECT FEC_LEAS FROM NM_EJECU WHERE RMT_EJEC = %1").arg(id));
        q.open();
        ASSERT_FALSE(q.field(0).isNull());
        const double lease = q.field(0).toDate();
        // The start time was read before the insert, so the lease may end slightly later than 30 s
        // after it; 2 s of tolerance cover that, while a lease written in a local time hours from
        // UTC would fail.
        EXPECT_NEAR(lease, before + 30 * kSecond, 2 * kSecond) << "30 s from now, in UTC";
    }
    EXPECT_TRUE(leases.runs().empty()) << "a run no longer renewed once its row is left";
    leases.configure(QString(), 30);
}

ORV_DB_TEST_SUITE(LeaseTest);

}  // namespace
