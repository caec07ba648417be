// What a run does once its document has left, on SQLite and PostgreSQL: a database locked when
// the service's answer comes keeps the receipt (the write is tried again) and the run reports the
// posting; a service that dies while it holds the document is reported as what happened, not as
// a timeout that never ran out.
#include "server/engine/engine.h"
#include "server/engine/leases.h"
#include "server/engine/records.h"

#include "data/query.h"
#include "db_fixture.h"
#include "receiver_process.h"
#include "relay.h"
#include "server/allowlist.h"
#include "tool/demodata.h"

#include <QDeadlineTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace {

// While it lives, notes the engine's log line of an answer's write that failed and is tried again.
class WrittenAgain {
public:
    WrittenAgain() { s_previous = qInstallMessageHandler(&WrittenAgain::handle); }
    ~WrittenAgain()
    {
        qInstallMessageHandler(s_previous);
        s_seen = false;
    }
    WrittenAgain(const WrittenAgain&) = delete;
    WrittenAgain& operator=(const WrittenAgain&) = delete;
    explicit operator bool() const { return s_seen; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (qstrcmp(context.category, "orv.server.engine") == 0
            && text.contains(QStringLiteral("la respuesta del servicio aún no se pudo escribir")))
            s_seen = true;
        if (s_previous)
            s_previous(type, context, text);
    }
    static inline std::atomic<bool> s_seen{false};
    static inline QtMessageHandler s_previous = nullptr;
};

class AfterSend : public orvtest::SchemaTest {
protected:
    void SetUpWithSchema() override
    {
        orvdb::DemoOptions o;
        o.entries = 2000;
        date = orvdb::checkDemoOptions(o);
        orvdb::fillDemoData(db(), o);
        data::SQuery q;
        q.setConnection(&db());
        q.setSQLText("SELECT DISTINCT COD_CUEN FROM NM_NCMCO");
        for (q.open(); !q.eof(); q.next())
            accounts << q.field(0).toText().trimmed();
        q.setSQLText(server::entriesStatement());
        q.paramByName("PSMCOD_EMPR").value = rtl::Variant::fromI2(1);
        q.paramByName("PDTFEC_PROC").value = rtl::Variant::fromDate(date);
        q.open();
        total = q.recordCount();
    }
    engine::Settings settings(const QString& url) const
    {
        engine::Settings s;
        s.serviceUrl = url;
        s.connectTimeoutMs = 1000;
        s.retryDelayMs = 50;
        return s;  // the service's own timeout stays the shipped 120 s
    }
    rtl::Variant input() const
    {
        return rtl::Variant::array({rtl::Variant::fromI4(caller.sessionId), QString(), server::entriesStatement(),
                                    rtl::Variant::fromDate(date), QStringLiteral("Nómina noviembre"),
                                    rtl::Variant::fromI4(total), false});
    }
    rtl::Variant scalar(const QString& sql)
    {
        data::SQuery q;
        q.setConnection(&db());
        q.setSQLText(sql);
        q.open();
        return q.eof() ? rtl::Variant() : q.field(0);
    }
    // On a thread of its own with its own connection: once the whole document has reached the
    // service through `relay` (which holds the service's answer meanwhile: the run is waiting
    // for it), does `act` (with that connection), then lets the answer go.
    std::thread whenSent(enginetest::Relay& relay, std::function<void(data::SDatabase&)> act)
    {
        relay.holdAnswers();
        return std::thread([this, &relay, act] {
            auto other = testDb().newConnection();
            other->open();
            if (relay.waitForRequest(60000)) {
                act(*other);  // calls relay.releaseAnswers() itself
            } else {
                ADD_FAILURE() << "the document never reached the service whole";
            }
            relay.releaseAnswers();
        });
    }

    QStringList accounts;
    rtl::TDateTime date = 0;
    int total = 0;
    engine::Caller caller{1, 77, "ADMIN", "ONmIxtal"};
};

}  // namespace

TEST_P(AfterSend, ADatabaseLockedWhenTheAnswerComesKeepsTheReceiptAndReportsThePosting)
{
    enginetest::ReceiverProcess receiver(accounts.join('\n'));
    enginetest::Relay relay(receiver.port());
    // The engine's connection gives up on a lock after 200 ms (instead of the shipped 10 s), so
    // that every write while the lock is held fails and only a write tried again can succeed.
    db().execSQL(isPostgres() ? QStringLiteral("SET lock_timeout = '200ms'")
                              : QStringLiteral("PRAGMA busy_timeout = 200"));
    std::atomic<bool> held{false}, posted{false};
    const WrittenAgain retried;
    std::thread locker = whenSent(relay, [&](data::SDatabase& other) {
        // Another writer holds the run table from before the answer until well after it.
        other.execSQL(isPostgres() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
        if (isPostgres())
            other.execSQL(QStringLiteral("LOCK TABLE NM_EJECU IN SHARE MODE"));
        held = true;
        relay.releaseAnswers();
        QDeadlineTimer deadline(30000);
        while (receiver.stored("C-000001").empty() && !deadline.hasExpired())
            QThread::msleep(20);
        posted = !receiver.stored("C-000001").empty();
        // Held until the engine's write of the answer has met the lock and is to be tried again.
        while (!retried && !deadline.hasExpired())
            QThread::msleep(20);
        other.execSQL(QStringLiteral("COMMIT"));
    });
    engine::RunEngine run(db(), settings(relay.url()));
    const auto out = run.run(engine::Kind::Contable, caller, input());
    locker.join();
    ASSERT_TRUE(held) << "the lock was never taken";
    ASSERT_TRUE(posted) << "the service never posted the document";
    ASSERT_TRUE(retried) << "no write of the answer met the lock";
    EXPECT_EQ(out.result, 0) << out.errorText.toStdString();
    EXPECT_TRUE(out.errorText.isEmpty()) << out.errorText.toStdString();
    EXPECT_TRUE(out.output[0].toText().contains("numero=\"C-000001\"")) << "the client is told of the posting";
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "aceptado");
    EXPECT_EQ(scalar("SELECT NUM_RECI FROM NM_EJECU").toText().trimmed(), "C-000001");
    const rtl::Variant answer = scalar("SELECT RES_SERV FROM NM_EJECU");
    ASSERT_FALSE(answer.isNull()) << "the receipt is kept";
    EXPECT_EQ(QString::fromUtf8(engine::unpackStored(answer.toText())), out.output[0].toText());
}

// The database refuses the answer for longer than the run waits (here 1 s, shipped 60 s): the
// caller hears of the posting at once, the write is held with the run's lease, and the lease
// keeper's write of held answers puts it into the row once the lock is gone, without a rerun.
TEST_P(AfterSend, AnAnswerRefusedPastTheWaitIsHeldAndWrittenOnceTheDatabaseTakesIt)
{
    // The lock is taken while the service's answer is held (the run waits for it), then the
    // answer goes.
    enginetest::ReceiverProcess receiver(accounts.join('\n'));
    enginetest::Relay relay(receiver.port());
    db().execSQL(isPostgres() ? QStringLiteral("SET lock_timeout = '200ms'")
                              : QStringLiteral("PRAGMA busy_timeout = 200"));
    std::atomic<bool> held{false}, release{false};
    std::thread locker = whenSent(relay, [&](data::SDatabase& other) {
        other.execSQL(isPostgres() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
        if (isPostgres())
            other.execSQL(QStringLiteral("LOCK TABLE NM_EJECU IN SHARE MODE"));
        held = true;
        relay.releaseAnswers();
        // Held until the run has answered its caller and the test has looked at the row.
        QDeadlineTimer deadline(120000);
        while (!release && !deadline.hasExpired())
            QThread::msleep(20);
        other.execSQL(QStringLiteral("COMMIT"));
    });
    auto s = settings(relay.url());
    s.answerWriteMs = 1000;
    engine::RunEngine run(db(), s);
    const auto out = run.run(engine::Kind::Contable, caller, input());
    const int id = scalar("SELECT MAX(RMT_EJEC) FROM NM_EJECU").toI4();
    const QString whileLocked = scalar("SELECT EST_EJEC FROM NM_EJECU").toText();
    const int heldWhileLocked = engine::heldRows();
    const auto leases = engine::Leases::process().runs();
    release = true;
    locker.join();
    ASSERT_TRUE(held) << "the lock was never taken";
    EXPECT_EQ(out.result, 0) << out.errorText.toStdString();
    EXPECT_TRUE(out.output[0].toText().contains("numero=\"C-000001\"")) << "the client is told of the posting";
    EXPECT_EQ(whileLocked, "enviando") << "the lock kept the answer out of the row";
    EXPECT_EQ(heldWhileLocked, 1);
    EXPECT_NE(std::find(leases.begin(), leases.end(), id), leases.end()) << "the run's lease is still renewed";

    EXPECT_EQ(engine::writeHeldRows(db()), 1);
    EXPECT_EQ(engine::heldRows(), 0);
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "aceptado");
    EXPECT_EQ(scalar("SELECT NUM_RECI FROM NM_EJECU").toText().trimmed(), "C-000001");
    EXPECT_FALSE(scalar("SELECT FEC_FINA FROM NM_EJECU").isNull()) << "the row is ended";
    const rtl::Variant answer = scalar("SELECT RES_SERV FROM NM_EJECU");
    ASSERT_FALSE(answer.isNull()) << "the receipt is kept";
    EXPECT_EQ(QString::fromUtf8(engine::unpackStored(answer.toText())), out.output[0].toText());
    const auto after = engine::Leases::process().runs();
    EXPECT_EQ(std::find(after.begin(), after.end(), id), after.end()) << "the lease ends with the write";
}

TEST_P(AfterSend, AServiceKilledWhileItHoldsTheDocumentIsReportedAsAClosedConnection)
{
    enginetest::ReceiverProcess receiver(accounts.join('\n'), {"--delay-ms", "60000"});
    enginetest::Relay relay(receiver.port());
    std::atomic<bool> held{false};
    std::thread killer([&] {
        held = relay.waitForRequest(30000);  // the service holds the whole document
        receiver.kill();
    });
    engine::RunEngine run(db(), settings(relay.url()));
    const auto out = run.run(engine::Kind::Contable, caller, input());
    killer.join();
    ASSERT_TRUE(held) << "the document never reached the service whole";
    EXPECT_EQ(out.result, 2) << "the service may have posted";
    EXPECT_TRUE(out.errorText.startsWith(QStringLiteral("El servicio contable cerró la conexión sin responder, ")))
        << out.errorText.toStdString();
    EXPECT_TRUE(out.errorText.contains(QStringLiteral(" s después del envío"))) << out.errorText.toStdString();
    EXPECT_FALSE(out.errorText.contains(QStringLiteral("no respondió en"))) << out.errorText.toStdString();
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "sin respuesta");
}

ORV_DB_TEST_SUITE(AfterSend);
