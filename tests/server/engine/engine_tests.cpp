// The run engine against the real accounting receiver, on SQLite and PostgreSQL.
#include "server/engine/engine.h"
#include "server/engine/leases.h"
#include "server/engine/records.h"
#include "rtl/errors.h"

#include "data/query.h"
#include "tool/demodata.h"
#include "server/allowlist.h"
#include "db_fixture.h"
#include "receiver_process.h"
#include "relay.h"

#include "rpc/httpservice.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <functional>
#include <latch>
#include <thread>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The demo chart of accounts, which the receiver is told to know.
QString g_accounts;

// The receiver knowing the demo accounts.
struct Receiver : enginetest::ReceiverProcess {
    // The account list is read at construction, so a receiver has to be created after
    // SetUpWithSchema has filled g_accounts; an earlier one would know no accounts.
    explicit Receiver(const QStringList& extra = {}) : enginetest::ReceiverProcess(g_accounts, extra) {}
};

// Gives each test a schema with demo payroll entries and the pieces of a run: input() builds what
// a client sends, settings() points the engine at a service with short waits, and scalar() and
// logText() read what the run left in the database. The caller, the date and the count from
// groups() have to agree with each other, because the engine checks the input against all three.
class EngineTest : public orvtest::SchemaTest {
protected:
    void SetUpWithSchema() override
    {
        orvdb::DemoOptions o;
        // entries() is virtual and is called from the set-up, when the object is complete, so the
        // larger figure of EngineRunTest takes effect; a call from a constructor of this class
        // would miss it.
        o.entries = entries();
        // The date comes from the checked options and is used again by groups() and input(), which
        // keeps the queries on the day the demo entries were made for.
        date = orvdb::checkDemoOptions(o);
        orvdb::fillDemoData(db(), o);
        QStringList codes;
        data::SQuery q;
        q.setConnection(&db());
        q.setSQLText("SELECT DISTINCT COD_CUEN FROM NM_NCMCO");
        for (q.open(); !q.eof(); q.next())
            codes << q.field(0).toText().trimmed();
        // One code per line, trimmed, because the receiver compares them with the accounts in the
        // documents it gets.
        g_accounts = codes.join('\n');
    }
    virtual int entries() const { return 2000; }

    // Runs the same statement that the input names, for the same company and date, so its row
    // count is both the number of lines a voucher should have and the count a client would
    // honestly report.
    int groups()
    {
        data::SQuery q;
        q.setConnection(&db());
        q.setSQLText(server::entriesStatement());
        q.paramByName("PSMCOD_EMPR").value = rtl::Variant::fromI2(1);
        q.paramByName("PDTFEC_PROC").value = rtl::Variant::fromDate(date);
        q.open();
        return q.recordCount();
    }
    rtl::Variant input(engine::Kind kind, const QString& note, int count)
    {
        // A voucher takes seven elements and an invoice six: the note at index 4 exists only for
        // the voucher, which moves the count and the closing flag along by one. The flag asks for
        // the XML copy in output[1], true here for vouchers and false for invoices. Tests that
        // spoil an input rely on the session being at index 0 and the statement at index 2.
        if (kind == engine::Kind::Contable)
            return rtl::Variant::array({rtl::Variant::fromI4(caller.sessionId), QString(), server::entriesStatement(),
                                        rtl::Variant::fromDate(date), note, rtl::Variant::fromI4(count), true});
        return rtl::Variant::array({rtl::Variant::fromI4(caller.sessionId), QString(), server::entriesStatement(),
                                    rtl::Variant::fromDate(date), rtl::Variant::fromI4(count), false});
    }
    engine::Settings settings(const QString& url)
    {
        engine::Settings s;
        s.serviceUrl = url;
        s.connectTimeoutMs = 1000;
        s.timeoutMs = 5000;
        s.retries = 1;
        s.retryDelayMs = 50;
        // Progress every 50 rows makes onProgress fire even with the smaller data set; the tests
        // that cancel or watch a run from that callback depend on it.
        s.progressEveryRows = 50;
        return s;
    }
    rtl::Variant scalar(const QString& sql)
    {
        data::SQuery q;
        q.setConnection(&db());
        q.setSQLText(sql);
        q.open();
        // The first field of the first row, or a null Variant when there is none. Tests that want
        // the latest run therefore sort by RMT_EJEC descending and take what comes first.
        return q.eof() ? rtl::Variant() : q.field(0);
    }
    QString logText()
    {
        data::SQuery q;
        q.setConnection(&db());
        // No order is asked for, so the rows may come in any sequence; tests search the joined
        // text for a message and do not rely on its position.
        q.setSQLText("SELECT TXT_ERRO FROM GN_DLOGE WHERE COD_EMPR = 1 AND RMT_LOGP = 77");
        QString all;
        for (q.open(); !q.eof(); q.next())
            all += q.field(0).toText() + "\n";
        return all;
    }

    rtl::TDateTime date = 0;
    // Company 1 and session 77 recur as literals in the queries on GN_DLOGE and GN_RGPRO and in
    // the expected messages, so a change here has to be made there too.
    engine::Caller caller{1, 77, "ADMIN", "ONmIxtal"};
};

// Ten times the entries, so that a run lasts long enough for its progress to be read at least
// three times.
class EngineRunTest : public EngineTest {
    int entries() const override { return 20000; }
};

}  // namespace

// Follows one voucher through its whole life: progress seen from outside while it runs, the
// receipt handed back, the texts kept in the run table, then the same data sent again and an
// invoice for the same date. The three runs share one engine and one receiver, so the receipt
// numbers expected later depend on the earlier runs.
TEST_P(EngineRunTest, PostsTheVoucherKeepsTheExchangeAndMovesTheProcessRecord)
{
    Receiver receiver;
    const int total = groups();
    ASSERT_GT(total, 100);
    engine::RunEngine run(db(), settings(receiver.url()));
    std::vector<int> seen;
    // A second connection sees only what has been committed, so the readings prove that progress
    // is published during the run and not held in the run's own transaction until its end.
    auto other = testDb().newConnection();
    other->open();
    run.onProgress = [&](int, int) {
        // What another session's tracker reads while the run works.
        data::SQuery q;
        q.setConnection(other.get());
        q.setSQLText("SELECT NRO_REGI FROM GN_RGPRO WHERE COD_EMPR = 1 AND RMT_IPRO = 77");
        q.open();
        if (!q.eof())
            seen.push_back(q.field(0).toI4());
    };
    const auto out = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nómina noviembre", total));
    ASSERT_EQ(out.result, 0) << out.errorText.toStdString();
    EXPECT_TRUE(out.errorText.isEmpty());
    const QString receipt = out.output[0].toText();
    EXPECT_TRUE(receipt.contains("estado=\"aceptado\"")) << receipt.left(300).toStdString();
    EXPECT_TRUE(receipt.contains("numero=\"C-000001\""));
    EXPECT_TRUE(out.output[1].toText().startsWith("<?xml")) << "the XML copy was asked for";
    // The receiver's own copy equals the text handed to the client, so nothing was altered on the
    // way back.
    EXPECT_EQ(receiver.stored("C-000001"), receipt.toStdString());

    // At least three readings, none lower than the one before, the first still short of the total
    // and the last equal to it: a counter written just once at the end would fail on the first of
    // these.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LT(seen.front(), total);
    EXPECT_EQ(seen.back(), total);
    EXPECT_EQ(scalar("SELECT NUM_RGPR FROM GN_RGPRO WHERE RMT_IPRO = 77").toI4(), total);
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "aceptado");
    // Document and answer are kept compressed, and come back whole.
    const QString storedDocument = scalar("SELECT DOC_ENVI FROM NM_EJECU").toText();
    EXPECT_TRUE(storedDocument.startsWith("zlib:"));
    // What is unpacked from the row has to match the XML copy given to the client, since both
    // stand for the same document as it was sent.
    EXPECT_EQ(QString::fromUtf8(engine::unpackStored(storedDocument)), out.output[1].toText());
    const QString storedAnswer = scalar("SELECT RES_SERV FROM NM_EJECU").toText();
    EXPECT_LT(storedAnswer.size(), receipt.size());
    EXPECT_EQ(QString::fromUtf8(engine::unpackStored(storedAnswer)), receipt);

    // The same data again: one posting, the second answer marked as a duplicate.
    const auto again =
        run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nómina noviembre", total));
    ASSERT_EQ(again.result, 0) << again.errorText.toStdString();
    EXPECT_TRUE(again.output[0].toText().contains("duplicado=\"true\""));
    // A second number would mean a second posting. The run table still gains a row, because each
    // run is recorded even when the ledger answers with the earlier receipt.
    EXPECT_TRUE(receiver.stored("C-000002").empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM NM_EJECU").toI4(), 2);

    // Invoices have a number series of their own, starting at F-000001 although a voucher has been
    // posted, and the posted voucher does not block an invoice for its date.
    const auto invoice = run.run(engine::Kind::Factura, caller, input(engine::Kind::Factura, QString(), total));
    ASSERT_EQ(invoice.result, 0) << invoice.errorText.toStdString();
    EXPECT_TRUE(invoice.output[0].toText().contains("numero=\"F-000001\""));
    EXPECT_TRUE(invoice.output[1].toText().isEmpty()) << "no XML copy asked for";
}

// Takes one period through posting, refusal, reversal and a new posting. Each step rests on the
// state the one before left: the reversal needs C-000001 accepted, the new posting needs it
// reversed, and the table of faulty reversals at the end needs C-000001 reversed while C-000002 is
// still accepted.
TEST_P(EngineTest, PostsAPeriodOnceAndAgainOnlyAfterAReversal)
{
    Receiver receiver;
    engine::RunEngine run(db(), settings(receiver.url()));
    const auto first =
        run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nómina noviembre", groups()));
    ASSERT_EQ(first.result, 0) << first.errorText.toStdString();
    EXPECT_EQ(scalar("SELECT NUM_RECI FROM NM_EJECU").toText().trimmed(), "C-000001");

    // Another note is not another payroll: refused before anything is sent, naming the receipt.
    const auto second = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Otra nota", groups()));
    // Result 1 means that nothing was posted, as against 2, where the service may have posted. A
    // changed note alone would reach the ledger as a new document, so the refusal has to come from
    // the engine's own look at the period.
    EXPECT_EQ(second.result, 1);
    EXPECT_TRUE(second.errorText.startsWith("Ya existe el comprobante C-000001 del 30/11/2026, enviado el "))
        << second.errorText.toStdString();
    EXPECT_TRUE(second.errorText.contains(" por ADMIN")) << second.errorText.toStdString();
    EXPECT_TRUE(logText().contains("<b>113:</b>  Ya existe el comprobante C-000001")) << logText().toStdString();
    EXPECT_TRUE(receiver.stored("C-000002").empty());
    // A refused run keeps its row too, in a state of its own, and is the newest by RMT_EJEC.
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU ORDER BY RMT_EJEC DESC").toText(), "repetido");
    // The other kind of the same date is a posting of its own.
    const auto invoice = run.run(engine::Kind::Factura, caller, input(engine::Kind::Factura, QString(), groups()));
    EXPECT_EQ(invoice.result, 0) << invoice.errorText.toStdString();

    // The number is given in lower case and the reason with blanks around it: the engine has to
    // find C-000001 all the same and to store the reason trimmed, as the checks on MOT_REVE and on
    // the receipt show.
    const auto reversal =
        run.reverse(caller, rtl::Variant::array({rtl::Variant::fromI4(77), "c-000001", "  Nota equivocada "}));
    ASSERT_EQ(reversal.result, 0) << reversal.errorText.toStdString();
    EXPECT_TRUE(reversal.output[0].toText().contains("reversaDe=\"C-000001\""))
        << reversal.output[0].toText().toStdString();
    EXPECT_FALSE(receiver.stored("R-000001").empty()) << "the ledger holds the reversal";
    EXPECT_FALSE(receiver.stored("C-000001").empty()) << "and keeps the original";
    // The original row changes state and is not deleted; once it no longer counts as accepted, the
    // period can be posted again.
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU WHERE NUM_RECI = 'C-000001'").toText(), "reversado");
    EXPECT_EQ(scalar("SELECT MOT_REVE FROM NM_EJECU WHERE TIP_EJEC = 'R'").toText(), "Nota equivocada");
    // The join proves the link between the two rows: the reversal's REF_EJEC has to hold the
    // RMT_EJEC of the very voucher it undoes, and exactly one such pair may exist.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM NM_EJECU R JOIN NM_EJECU O ON R.REF_EJEC = O.RMT_EJEC"
                     " WHERE R.NUM_RECI = 'R-000001' AND O.NUM_RECI = 'C-000001'")
                  .toI4(),
              1);

    // The same data and note as the reversed posting make a new posting, not a duplicate.
    const auto again =
        run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nómina noviembre", groups()));
    ASSERT_EQ(again.result, 0) << again.errorText.toStdString();
    EXPECT_TRUE(again.output[0].toText().contains("numero=\"C-000002\""))
        << again.output[0].toText().left(300).toStdString();
    // The ledger still holds the first posting under its old key, so if this run had used that key
    // again, the answer would be C-000001 marked as a duplicate and the period would stay without
    // a valid voucher.
    EXPECT_TRUE(again.output[0].toText().contains("duplicado=\"false\""));

    // Requests that have to be refused with exactly this text. C-000002 is the live voucher, used
    // where only the reason or the session is wrong; C-000099 has the right form but does not
    // exist, which keeps the check of the form apart from the search for the row.
    struct Case {
        const char* name;
        rtl::Variant in;
        const char* message;
    } cases[] = {
        {"reversed before", rtl::Variant::array({rtl::Variant::fromI4(77), "C-000001", "Otra vez"}),
         "El comprobante C-000001 ya fue reversado (R-000001)"},
        {"no reason", rtl::Variant::array({rtl::Variant::fromI4(77), "C-000002", "  "}),
         "Indique el motivo de la reversión"},
        {"not a receipt number", rtl::Variant::array({rtl::Variant::fromI4(77), "C-1; DROP", "x"}),
         "Número de comprobante inválido: 'C-1; DROP' (por ejemplo C-000001)"},
        {"a reversal's number", rtl::Variant::array({rtl::Variant::fromI4(77), "R-000001", "x"}),
         "Número de comprobante inválido: 'R-000001' (por ejemplo C-000001)"},
        {"not this company's", rtl::Variant::array({rtl::Variant::fromI4(77), "C-000099", "x"}),
         "La empresa 1 no tiene un comprobante aceptado con el número C-000099"},
        {"another session", rtl::Variant::array({rtl::Variant::fromI4(78), "C-000002", "x"}),
         "El identificador de sesión 78 no corresponde a la sesión 77"},
        {"not an array", rtl::Variant(5), "Datos de entrada inválidos: se esperaban [sesión, comprobante, motivo]"},
    };
    for (const auto& c : cases) {
        const auto out = run.reverse(caller, c.in);
        EXPECT_EQ(out.result, 1) << c.name;
        EXPECT_EQ(out.errorText.toStdString(), c.message) << c.name;
    }
    // The only reversal so far is R-000001, so a missing R-000002 shows that none of the refused
    // requests reached the ledger.
    EXPECT_TRUE(receiver.stored("R-000002").empty());
}

// Two runs of one period started at the same moment, each on its own connection as two server
// threads have them, with other notes (other keys): the service answers slowly, so that the
// second run looks at the period while the first is still sending. Exactly one posts. A run or
// a reversal of a period that another run still holds waits for it.
TEST_P(EngineTest, TwoRunsOfAPeriodStartedTogetherPostOnce)
{
    // One second of delay keeps the first run in its sending state long enough for the other to
    // come upon it there.
    Receiver receiver({"--delay-ms", "1000"});
    const int count = groups();
    // Both threads open their connection and build their input first and then meet at the latch,
    // so the slow preparation does not spread the two starts apart.
    std::latch start(2);
    // Each thread writes only the element with its own index, and the elements are read after both
    // joins, so no lock is needed.
    engine::Outcome outcomes[2];
    auto runAs = [&](int i) {
        auto connection = testDb().newConnection();
        connection->open();
        engine::Caller who = caller;
        // The sessions are 77 and 78, and the session inside the input is taken from the same
        // value; otherwise the second run would be refused for a wrong session and not for the
        // period.
        who.sessionId = 77 + i;
        who.user = i == 0 ? "ADMIN" : "CONTA";
        engine::RunEngine engine(*connection, settings(receiver.url()));
        const rtl::Variant in = rtl::Variant::array(
            {rtl::Variant::fromI4(who.sessionId), QString(), server::entriesStatement(), rtl::Variant::fromDate(date),
             QStringLiteral("Nota %1").arg(i), rtl::Variant::fromI4(count), false});
        start.arrive_and_wait();
        outcomes[i] = engine.run(engine::Kind::Contable, who, in);
    };
    std::thread a(runAs, 0), b(runAs, 1);
    a.join();
    b.join();
    // The results have to be one 0 and one 1, in either order: a sum of 0 would mean that both
    // posted, and 2 that both were refused or that one outcome is unknown.
    ASSERT_EQ(outcomes[0].result + outcomes[1].result, 1)
        << outcomes[0].errorText.toStdString() << " | " << outcomes[1].errorText.toStdString();
    const engine::Outcome& refused = outcomes[0].result == 1 ? outcomes[0] : outcomes[1];
    // Two answers are right, depending on timing: the loser meets the winner either still at work
    // or already posted. Who wins is open as well, hence both user names in the pattern.
    const QRegularExpression why(QStringLiteral("^(Ya está en curso un comprobante del 30/11/2026, iniciado el "
                                                "[0-9/]+ [0-9:]+ por (ADMIN|CONTA): espere su resultado"
                                                "|Ya existe el comprobante C-000001 del 30/11/2026, enviado el .*)$"));
    EXPECT_TRUE(why.match(refused.errorText).hasMatch()) << refused.errorText.toStdString();
    EXPECT_FALSE(receiver.stored("C-000001").empty());
    EXPECT_TRUE(receiver.stored("C-000002").empty()) << "one posting reached the ledger";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM NM_EJECU WHERE EST_EJEC = 'aceptado'").toI4(), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM NM_EJECU WHERE EST_EJEC = 'repetido'").toI4(), 1);

    // A run the server left working when it stopped holds its period until it is marked
    // interrupted at the next start; then the period is free.
    data::SQuery q;
    q.setConnection(&db());
    // A run stuck in sending is made by hand, begun at midnight of the payroll date; that is where
    // the 30/11/2026 00:00 in the expected message comes from.
    q.setSQLText("INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, CLA_IDEM, EST_EJEC, FEC_INIC)"
                 " VALUES (1, :F, 'F', 'OTRO', '', 'enviando', :F)");
    q.paramByName("F").value = rtl::Variant::fromDate(date);
    q.execSQL();
    // The hold on the period is a row in NM_PERIO that points to the run. It can be inserted here
    // because no invoice has been run in this test, so there is no row yet for kind F.
    q.setSQLText("INSERT INTO NM_PERIO (COD_EMPR, FEC_PROC, TIP_EJEC, RMT_EJEC) SELECT 1, :F, 'F', MAX(RMT_EJEC)"
                 " FROM NM_EJECU WHERE TIP_EJEC = 'F'");
    q.paramByName("F").value = rtl::Variant::fromDate(date);
    q.execSQL();
    engine::RunEngine run(db(), settings(receiver.url()));
    const auto held = run.run(engine::Kind::Factura, caller, input(engine::Kind::Factura, QString(), count));
    EXPECT_EQ(held.result, 1);
    EXPECT_EQ(held.errorText, "Ya está en curso una factura del 30/11/2026, iniciado el 30/11/2026 00:00 por OTRO: "
                              "espere su resultado");
    EXPECT_TRUE(logText().contains("<b>116:</b>  Ya está en curso una factura")) << logText().toStdString();
    // Exactly one run is marked: the two earlier ones have ended as accepted and refused and have
    // to be left alone.
    EXPECT_EQ(engine::markInterruptedRuns(db()), 1);
    const auto freed = run.run(engine::Kind::Factura, caller, input(engine::Kind::Factura, QString(), count));
    EXPECT_EQ(freed.result, 0) << freed.errorText.toStdString();

    // A reversal holds its period too: it waits for a run of the period that is still working,
    // whose posting could otherwise be recorded after the reversal.
    q.setSQLText("INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, CLA_IDEM, EST_EJEC, FEC_INIC)"
                 " VALUES (1, :F, 'C', 'OTRO', '', 'enviando', :F)");
    q.paramByName("F").value = rtl::Variant::fromDate(date);
    q.execSQL();
    // An UPDATE this time, since the two vouchers above have already left a row for kind C; it is
    // turned to the stuck run, which is the newest voucher row.
    q.setSQLText("UPDATE NM_PERIO SET RMT_EJEC = (SELECT MAX(RMT_EJEC) FROM NM_EJECU WHERE TIP_EJEC = 'C')"
                 " WHERE TIP_EJEC = 'C'");
    q.execSQL();
    const rtl::Variant reversal = rtl::Variant::array({rtl::Variant::fromI4(77), "C-000001", "Nota equivocada"});
    const auto waiting = run.reverse(caller, reversal);
    EXPECT_EQ(waiting.result, 1);
    EXPECT_EQ(waiting.errorText, "Ya está en curso un comprobante del 30/11/2026, iniciado el 30/11/2026 00:00 por "
                                 "OTRO: espere su resultado");
    // The wait is a refusal before the send and not a blocking call: the caller gets result 1 at
    // once and has to try again, as the second reverse() does after the stuck run is marked.
    EXPECT_TRUE(receiver.stored("R-000001").empty()) << "nothing sent";
    EXPECT_EQ(engine::markInterruptedRuns(db()), 1);
    const auto reversed = run.reverse(caller, reversal);
    EXPECT_EQ(reversed.result, 0) << reversed.errorText.toStdString();
    EXPECT_FALSE(receiver.stored("R-000001").empty());
}

TEST_P(EngineTest, ASendLeftWithoutAnswerIsRepeatedUnderItsKeyWhateverTheNote)
{
    // The service takes the voucher, but its answer is held until the engine has given up.
    Receiver receiver;
    enginetest::Relay relay(receiver.port());
    // Held before the run starts, so that even a quick answer cannot get through before the 300 ms
    // run out.
    relay.holdAnswers();
    auto s = settings(relay.url());
    s.streamedSend = true;  // the document goes as its lines are read, its key at its end
    s.timeoutMs = 300;
    engine::RunEngine run(db(), s);
    const auto lost = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nota", groups()));
    relay.releaseAnswers();
    // Result 2 and not 1: the document went out whole, so the engine cannot tell whether it was
    // posted. The row's state has to say so, since the next run of the period depends on it.
    ASSERT_EQ(lost.result, 2) << "the service may have posted";
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "sin respuesta");
    s.timeoutMs = 5000;
    // A second engine is built from the changed settings, with five seconds to wait now that the
    // relay lets answers pass.
    engine::RunEngine retry(db(), s);
    const auto again =
        retry.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nota corregida", groups()));
    ASSERT_EQ(again.result, 0) << again.errorText.toStdString();
    EXPECT_TRUE(again.output[0].toText().contains("numero=\"C-000001\""))
        << again.output[0].toText().left(300).toStdString();
    // The corrected note would normally give another key and so a second voucher. Getting C-000001
    // back as a duplicate proves that the retry went out under the key of the unanswered send,
    // which lets the ledger recognise it.
    EXPECT_TRUE(again.output[0].toText().contains("duplicado=\"true\""));
    EXPECT_TRUE(receiver.stored("C-000002").empty()) << "posted once";
}

// Sends the same payroll three times: streamed to one ledger, whole to another, and streamed again
// to the first. The key must not depend on how the document travels, so the second ledger posts it
// under the same key and the first recognises its own document on the third run.
TEST_P(EngineTest, AStreamedRunPostsOnceUnderTheKeyOfTheDocumentWrittenAfterTheLines)
{
    // Two separate ledgers, so that the whole document meets one that has not seen the key and is
    // posted there, not answered as a duplicate.
    Receiver streamedTo, wholeTo;
    const int total = groups();
    auto s = settings(streamedTo.url());
    s.streamedSend = true;
    const auto first = engine::RunEngine(db(), s).run(engine::Kind::Contable, caller,
                                                      input(engine::Kind::Contable, "Nómina noviembre", total));
    ASSERT_EQ(first.result, 0) << first.errorText.toStdString();
    const QString key = scalar("SELECT CLA_IDEM FROM NM_EJECU").toText().trimmed();
    ASSERT_EQ(key.size(), 64);
    // The key went at the end, in the totals; the root carries none.
    const QString streamed = first.output[1].toText();
    EXPECT_TRUE(streamed.contains(QStringLiteral(" lineas=\"%1\" clave=\"%2\"/></Comprobante>").arg(total).arg(key)))
        << streamed.right(200).toStdString();
    // Cuts out the text up to the end of the opening Comprobante tag and makes sure that it has no
    // key: when that tag is sent the lines are still unread, so the key cannot be known yet.
    EXPECT_FALSE(streamed.left(streamed.indexOf('>', streamed.indexOf("<Comprobante"))).contains("clave="));
    EXPECT_TRUE(first.output[0].toText().contains(QStringLiteral("clave=\"%1\"").arg(key)));
    EXPECT_EQ(QString::fromUtf8(engine::unpackStored(scalar("SELECT DOC_ENVI FROM NM_EJECU").toText())), streamed)
        << "the run row keeps the bytes sent";

    // The same lines written after the reading give the same key (another key would be refused
    // here, 113) and the same document but for the key's place; a ledger that never saw them
    // posts them.
    s.serviceUrl = wholeTo.url();
    s.streamedSend = false;
    const auto whole = engine::RunEngine(db(), s).run(engine::Kind::Contable, caller,
                                                      input(engine::Kind::Contable, "Nómina noviembre", total));
    ASSERT_EQ(whole.result, 0) << whole.errorText.toStdString();
    // Two runs but one distinct key: the rows were written by different ways of sending and still
    // agree.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT CLA_IDEM) FROM NM_EJECU").toI4(), 1);
    const QString keyPart = QStringLiteral(" clave=\"%1\"").arg(key);
    // With the key attribute taken out of both texts, nothing else may differ. Since remove()
    // changes the string it is called on, it works on copies and leaves the outputs as they are.
    EXPECT_EQ(QString(whole.output[1].toText()).remove(keyPart), QString(streamed).remove(keyPart));

    // Streamed again to the first ledger: the very same bytes, answered as a duplicate.
    s.serviceUrl = streamedTo.url();
    s.streamedSend = true;
    const auto again = engine::RunEngine(db(), s).run(engine::Kind::Contable, caller,
                                                      input(engine::Kind::Contable, "Nómina noviembre", total));
    ASSERT_EQ(again.result, 0) << again.errorText.toStdString();
    EXPECT_TRUE(again.output[0].toText().contains("numero=\"C-000001\""));
    EXPECT_TRUE(again.output[0].toText().contains("duplicado=\"true\""));
    EXPECT_TRUE(streamedTo.stored("C-000002").empty()) << "posted once";
}

// Covers the faults that show only after the lines have been read, when a streamed document is
// already partly on its way. The run then has to break off the transfer before its last chunk, so
// that the service is left with an incomplete request and cannot post it. The cases share one
// database and one receiver, but each has its own relay.
TEST_P(EngineTest, AStreamedRunThatFailsACheckAfterTheSendBeganPostsNothing)
{
    Receiver receiver;
    const int total = groups();
    auto other = testDb().newConnection();
    other->open();
    // The order matters: the unbalancing statement is not undone, so that case comes last, while
    // the wrong count and the cancel run on good data and fail for their own reason alone.
    struct Case {
        const char* name;
        const char* change;  // statement that spoils the data, or nullptr
        int count;           // the client's count of lines
        bool cancel;         // the user cancels once the lines are read
        QString message;     // the run's message, or its beginning
    } cases[] = {
        {"the client's count differs", nullptr, total + 1, false,
         QStringLiteral("El comprobante tiene 1 error(es) y no se envió: El cliente consultó %1 registros y el "
                        "servidor leyó %2")
             .arg(total + 1)
             .arg(total)},
        {"cancelled", nullptr, total, true, "Proceso cancelado por el usuario: no se envió nada al servicio contable"},
        {"unbalanced beyond the tolerance",
         "UPDATE NM_DNCMO SET VAL_TRAN = VAL_TRAN + 250 WHERE COD_EMPR = 1 AND NAT_TRAN = 'D'"
         " AND COD_CUEN = (SELECT MIN(COD_CUEN) FROM NM_DNCMO WHERE COD_EMPR = 1 AND NAT_TRAN = 'D')",
         total, false, "El comprobante tiene 1 error(es) y no se envió: El comprobante del "},
    };
    for (const auto& c : cases) {
        if (c.change)
            db().execSQL(c.change);
        // A new relay for each case keeps the byte count and the closing of the connection to this
        // one run.
        enginetest::Relay relay(receiver.port());
        auto s = settings(relay.url());
        s.streamedSend = true;
        engine::RunEngine run(db(), s);
        if (c.cancel)
            run.onProgress = [&](int, int) {
                data::SQuery q;
                q.setConnection(other.get());
                q.setSQLText(
                    "UPDATE GN_RGPRO SET RES_RGPR = 'C' WHERE COD_EMPR = 1 AND RMT_IPRO = 77 AND RES_RGPR = 'P'");
                q.execSQL();
            };
        const auto out = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nota", c.count));
        EXPECT_EQ(out.result, 1) << c.name;
        EXPECT_TRUE(out.errorText.startsWith(c.message)) << c.name << ": " << out.errorText.toStdString();
        // Waits for the connection to close before looking at the bytes; until then more of the
        // document could still arrive.
        ASSERT_TRUE(relay.waitForClose(10000)) << c.name << ": the transfer ends with the run";
        EXPECT_GT(relay.requestBytes(), 0) << c.name << ": the document was on its way";
        // Some bytes came through but no whole request: together the two checks tell a transfer
        // broken off from one that did not start and from one that finished.
        EXPECT_FALSE(relay.waitForRequest(0)) << c.name << ": without its terminating chunk";
        // A cancel is recorded apart from an error, although both return 1 to the caller.
        EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU ORDER BY RMT_EJEC DESC").toText(),
                  c.cancel ? "cancelado" : "error")
            << c.name;
        EXPECT_TRUE(receiver.stored("C-000001").empty()) << c.name << ": nothing posted";
    }
    EXPECT_TRUE(logText().contains("<b>105:</b>  El cliente consultó")) << logText().toStdString();
    EXPECT_TRUE(logText().contains("<b>115:</b>  Proceso cancelado por el usuario")) << logText().toStdString();
    EXPECT_TRUE(logText().contains("no está balanceado")) << logText().toStdString();
}

TEST_P(EngineTest, ARefusalOfEveryLineIsOneGroupedErrorAndCountsNothingPosted)
{
    // The list holds no account code, so the receiver rejects each line for the same reason, which
    // is the case that the grouping of errors is meant for.
    enginetest::ReceiverProcess receiver(QStringLiteral("# no account known"));
    engine::RunEngine run(db(), settings(receiver.url()));
    // What a tracker reads while the run works: stage, third party and item text.
    struct Seen {
        QString stage, item;
        double employee;
        int reached;
    };
    std::vector<Seen> seen;
    auto other = testDb().newConnection();
    other->open();
    run.onProgress = [&](int, int) {
        data::SQuery q;
        q.setConnection(other.get());
        q.setSQLText(
            "SELECT DES_RGPR, NOM_EMPL, COD_EMPL, NRO_REGI FROM GN_RGPRO WHERE COD_EMPR = 1 AND RMT_IPRO = 77");
        q.open();
        // A null column becomes an empty text, and padding is trimmed, so the stage names can be
        // compared as they are.
        auto text = [&](int i) { return q.field(i).isNull() ? QString() : q.field(i).toText().trimmed(); };
        if (!q.eof())
            seen.push_back({text(0), text(1), q.field(2).toDouble(), q.field(3).toI4()});
    };
    const int total = groups();
    const auto out = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nota", total));
    ASSERT_EQ(out.result, 1);
    EXPECT_TRUE(out.errorText.startsWith("El servicio contable rechazó el documento")) << out.errorText.toStdString();
    const QString log = logText();
    // The pattern puts a space after each digit that is followed by groups of three up to the end,
    // so 1234567 becomes 1 234 567 and 950 stays as it is. This builds the count as the log is
    // expected to write it.
    const QString head = QStringLiteral("%1 líneas rechazadas: Cuenta desconocida: ")
                             .arg(QString::number(total).replace(QRegularExpression("(\\d)(?=(\\d{3})+$)"), "\\1 "));
    EXPECT_TRUE(log.contains(head)) << log.left(600).toStdString();
    // Ten lines are listed one by one and the rest are only counted, so the closing text speaks of
    // total - 10 more.
    EXPECT_EQ(log.count(QRegularExpression("Línea \\d+ rechazada: ")), 10) << "the first lines only";
    EXPECT_TRUE(
        log.contains(QStringLiteral("... y %1 más")
                         .arg(QString::number(total - 10).replace(QRegularExpression("(\\d)(?=(\\d{3})+$)"), "\\1 "))));
    // The count of processed rows had risen during the check and has to fall back to 0 after the
    // refusal, while the number of rows to process keeps its value.
    EXPECT_EQ(scalar("SELECT NRO_REGI FROM GN_RGPRO WHERE RMT_IPRO = 77").toI4(), 0) << "nothing was posted";
    EXPECT_EQ(scalar("SELECT NUM_RGPR FROM GN_RGPRO WHERE RMT_IPRO = 77").toI4(), total);

    // The stages in their order, the check naming a real third party and account before the send.
    std::vector<QString> stages;
    // Only changes of stage are kept: several readings of Revisando followed by one of sending
    // become two entries, so the result does not depend on how often progress was reported.
    for (const Seen& s : seen)
        if (stages.empty() || stages.back() != s.stage)
            stages.push_back(s.stage);
    const std::vector<QString> expected{"Revisando", "Enviando al servicio contable", "Guardando respuesta",
                                        "Terminado con errores"};
    EXPECT_EQ(stages, expected);
    // The first reading of the check that has reached at least one row; before that there need be
    // no third party to show.
    const auto checking =
        std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.stage == "Revisando" && s.reached > 0; });
    ASSERT_NE(checking, seen.end());
    EXPECT_GT(checking->employee, 0);
    EXPECT_TRUE(checking->item.startsWith("- cuenta ")) << checking->item.toStdString();
    // Written with the f format and no decimals, because the default would turn a large code such
    // as 1234567890 into exponent form, and the query would then look for another number.
    EXPECT_GT(
        scalar(QStringLiteral("SELECT COUNT(*) FROM NM_DNCMO WHERE COD_TERC = %1").arg(checking->employee, 0, 'f', 0))
            .toI4(),
        0)
        << "a third party of the entries";
}

// Cancels from a second connection while the lines are checked, as another session would, and
// expects the run to notice the mark in its progress record and stop before the send. The period
// has to stay free, which the second run shows by posting.
TEST_P(EngineTest, ACancelBeforeSendingStopsTheRunAndPostsNothing)
{
    Receiver receiver;
    engine::RunEngine run(db(), settings(receiver.url()));
    auto other = testDb().newConnection();
    other->open();
    // The user's cancel arrives while the lines are checked, as CancelarProceso writes it.
    run.onProgress = [&](int, int) {
        data::SQuery q;
        q.setConnection(other.get());
        // The condition on 'P' limits the cancel to a record still in process. onProgress fires
        // many times, and a late call must not turn a record that has already ended back into a
        // cancelled one.
        q.setSQLText("UPDATE GN_RGPRO SET RES_RGPR = 'C' WHERE COD_EMPR = 1 AND RMT_IPRO = 77 AND RES_RGPR = 'P'");
        q.execSQL();
    };
    const auto out = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nota", groups()));
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.errorText, "Proceso cancelado por el usuario: no se envió nada al servicio contable");
    EXPECT_TRUE(receiver.stored("C-000001").empty()) << "nothing reached the service";
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "cancelado");
    // The cancel wrote C here, but the run closes the record with E, so that a tracker waiting for
    // the end sees it; the description tells that it was a cancel.
    EXPECT_EQ(scalar("SELECT RES_RGPR FROM GN_RGPRO WHERE RMT_IPRO = 77").toText().trimmed(), "E")
        << "the record is ended";
    EXPECT_EQ(scalar("SELECT DES_RGPR FROM GN_RGPRO WHERE RMT_IPRO = 77").toText().trimmed(), "Cancelado");
    EXPECT_TRUE(logText().contains("<b>115:</b>  Proceso cancelado por el usuario")) << logText().toStdString();

    // The next run of the period is not refused: nothing was posted.
    run.onProgress = nullptr;
    // The same engine goes on, so this also shows that a cancel leaves nothing behind in it that
    // would stop the next run.
    const auto next = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nota", groups()));
    EXPECT_EQ(next.result, 0) << next.errorText.toStdString();
}

// Spoils the note or the entries in one way after another and expects the engine to find the fault
// by its own checks, before the service sees anything. The changes pile up, since no case restores
// the data, so a voucher may have several faults and each case looks for its own text in the log.
TEST_P(EngineTest, RefusesAFaultyVoucherBeforeSendingAndLogsWhy)
{
    Receiver receiver;
    const int total = groups();
    // A null change leaves the entries as they are. The smallest account code is chosen by query,
    // so the statements work without knowing the demo chart of accounts.
    struct Case {
        const char* name;
        const char* change;  // statement that spoils the data, or nullptr
        QString note;
        const char* logged;
    } cases[] = {
        {"empty note", nullptr, "   ", "El comprobante no tiene nota"},
        {"unbalanced",
         "UPDATE NM_DNCMO SET VAL_TRAN = VAL_TRAN + 250 WHERE COD_EMPR = 1 AND NAT_TRAN = 'D'"
         " AND COD_CUEN = (SELECT MIN(COD_CUEN) FROM NM_DNCMO WHERE COD_EMPR = 1 AND NAT_TRAN = 'D')",
         "Nota", "no está balanceado"},
        {"unknown account",
         "UPDATE NM_DNCMO SET COD_CUEN = '999999' WHERE COD_EMPR = 1 AND NAT_TRAN = 'C'"
         " AND COD_CUEN = (SELECT MIN(COD_CUEN) FROM NM_DNCMO WHERE COD_EMPR = 1 AND NAT_TRAN = 'C')",
         "Nota", "Cuenta desconocida: 999999"},
        // One entry only: the run's own count of the entries finds it missing from the lines.
        {"unknown process",
         "UPDATE NM_DNCMO SET COD_IPRO = 999 WHERE RMT_DNCM = (SELECT MIN(RMT_DNCM) FROM NM_DNCMO WHERE COD_EMPR = 1)",
         "Nota", "Identificador de proceso desconocido: 999"},
        // Amounts whose sum leaves 64-bit cents wrapped around silently before.
        {"sums beyond the range of amounts", "UPDATE NM_DNCMO SET VAL_TRAN = 9999999999999999.99 WHERE COD_EMPR = 1",
         "Nota", "rango de importes"},
    };
    for (const auto& c : cases) {
        if (c.change)
            db().execSQL(c.change);
        engine::RunEngine run(db(), settings(receiver.url()));
        // The rows are counted again for each case, because a changed account or process can
        // change how the entries group; a stale count would add an error that the case is not
        // about.
        const auto out = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, c.note, groups()));
        EXPECT_EQ(out.result, 1) << c.name;
        EXPECT_TRUE(out.errorText.contains("no se envió")) << c.name << ": " << out.errorText.toStdString();
        EXPECT_TRUE(logText().contains(QString::fromUtf8(c.logged))) << c.name << ": " << logText().toStdString();
        EXPECT_TRUE(receiver.stored("C-000001").empty()) << c.name << ": nothing may reach the service";
    }
    (void)total;
    EXPECT_GE(scalar("SELECT COUNT(*) FROM GN_LOGPR WHERE RMT_LOGP = 77").toI4(), 4);
}

// Runs a good voucher against services that fail in different ways and checks what the caller is
// told. The failures fall into two groups: result 1 where the document was surely not posted, and
// 2 where it may have been, which decides how the period is treated afterwards.
TEST_P(EngineTest, AFailingServiceFailsTheRunWithAClearErrorRow)
{
    const int total = groups();
    // Declared outside the loop because the key file has to exist for as long as a receiver may
    // read it; the directory is deleted along with this object.
    QTemporaryDir keys;
    const QString keyFile = keys.filePath("key");
    {
        // The inner block closes the file and so writes its content to disk before a receiver is
        // started with its path.
        QFile f(keyFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("clave-del-servicio\n");
    }
    struct Case {
        const char* name;
        QStringList receiverArgs;
        bool down;
        const char* message;
        int result;               // 2 when the service may have posted
        // A default here lets the other rows leave the key out; only the last case sends one, and
        // it differs from the key in the file.
        QString key = QString();  // the key the engine sends
    } cases[] = {
        {"receiver down", {}, true, "No fue posible conectar con el servicio contable", 1},
        {"slow past the timeout", {"--delay-ms", "3000"}, false, "no respondió", 2},
        {"malformed answer", {"--answer", "malformed"}, false, "Respuesta inválida del servicio contable", 2},
        // The service's own words follow the status (a busy book says why, and that nothing was posted).
        {"HTTP error", {"--answer", "status:503"}, false, "HTTP 503: fallo simulado", 1},
        // Refused from the request's head, while the document is still on its way.
        {"a key the service does not know", {"--key-file", keyFile}, false, "HTTP 401", 1, "otra-clave"},
    };
    for (const auto& c : cases) {
        // Port 1 on the loopback address, where no service is expected to listen, stands for a
        // receiver that is down.
        QString url = "http://127.0.0.1:1/documents";
        // Created only when the case needs it and ended with each pass of the loop, so the
        // services do not overlap.
        std::unique_ptr<Receiver> receiver;
        if (!c.down) {
            receiver = std::make_unique<Receiver>(c.receiverArgs);
            url = receiver->url();
        }
        auto s = settings(url);
        // One second to wait against three of delay in the slow case, so the run gives up well
        // before the answer comes.
        s.timeoutMs = 1000;
        s.serviceKey = c.key;
        engine::RunEngine run(db(), s);
        const auto out = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nota", total));
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_TRUE(out.errorText.contains(QString::fromUtf8(c.message)))
            << c.name << ": " << out.errorText.toStdString();
        EXPECT_TRUE(logText().contains(QString::fromUtf8(c.message))) << c.name;
        // Read from the newest row, because the cases share the run table. Not one of these
        // failures may leave a row that counts as posted.
        EXPECT_NE(scalar("SELECT EST_EJEC FROM NM_EJECU ORDER BY RMT_EJEC DESC").toText(), "aceptado") << c.name;
    }
}

namespace {

// A stand-in accounting service answering a receipt made from the document it gets, changed by
// `forge` (attributes of the receipt, then the whole text), on a free loopback port.
class ForgingService {
public:
    explicit ForgingService(
        std::function<QByteArray(const QString& key, const QString& company, const QString& date, int lines)> forge)
        : m_http(rpc::HttpServiceOptions{})
    {
        // Returns a number and no reply of its own, so that each request goes on to the handler,
        // whatever its path or key.
        m_http.route = [](const rpc::HttpExchange&) -> std::variant<int, rpc::HttpReply> { return 0; };
        // The function is copied into the handler, because the handler is called on the service's
        // side long after the constructor's parameter is gone.
        m_http.handle = [forge](rpc::HttpExchange& x) {
            const QString doc = QString::fromStdString(x.body);
            // Takes the first place in the document where the name stands before a quoted value,
            // so clave="abc" gives abc, and a missing attribute gives an empty text. This suits
            // documents sent whole, whose root comes first and carries the key.
            auto attr = [&](const char* name) {
                const QRegularExpression re(QStringLiteral("%1=\"([^\"]*)\"").arg(QString::fromLatin1(name)));
                return re.match(doc).captured(1);
            };
            rpc::HttpReply r;
            r.contentType = "application/xml";
            const QByteArray body =
                forge(attr("clave"), attr("empresa"), attr("fecha"), int(doc.count(QStringLiteral("<Linea "))));
            r.body.assign(body.constData(), size_t(body.size()));
            return r;
        };
        // Bound before the thread starts, so the port is known by the time a test asks for url().
        m_port = m_http.bind();
        m_thread = std::thread([this] { m_http.run(); });
    }
    ~ForgingService()
    {
        // The order is needed: stop() makes run() return, and only then can the join end.
        // Destroying a thread that is still joinable would terminate the program.
        m_http.stop();
        m_thread.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/documents").arg(m_port); }

private:
    rpc::HttpService m_http;
    std::thread m_thread;
    int m_port = 0;
};

// A receipt with nothing wrong in it, as long as the caller passes back the values of the document
// received; the cases spoil it by passing another value or by editing the text.
QByteArray receiptText(const QString& key, const QString& company, const QString& date, int lines)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Recibo numero=\"C-000009\" estado=\"aceptado\" "
                          "duplicado=\"false\" empresa=\"%1\" fecha=\"%2\" clave=\"%3\"><Totales lineas=\"%4\"/>"
                          "<Mensaje>Comprobante contabilizado</Mensaje></Recibo>")
        .arg(company, date, key)
        .arg(lines)
        .toUtf8();
}

// The same receipt with `count` lines before its message (about 60 bytes each: 20 000 lines fill
// several of the pieces the reader is given as the answer arrives), `rejected` of them rejected.
QByteArray longReceipt(const QString& key, const QString& company, const QString& date, int lines, int count,
                       const QList<int>& rejected)
{
    // The lines go in before the message, so a reader has to get through all of them to reach it.
    // The total in Totales stays at the number of lines sent, not at count, because that is what
    // the engine compares.
    QByteArray b = receiptText(key, company, date, lines);
    QByteArray many = "<Lineas>";
    for (int i = 1; i <= count; ++i)
        many +=
            rejected.contains(i)
                ? QStringLiteral("<Linea n=\"%1\" estado=\"rechazada\" mensaje=\"Cuenta %1 cerrada\"/>").arg(i).toUtf8()
                : QStringLiteral("<Linea n=\"%1\" cuenta=\"510506\" estado=\"aceptada\"/>").arg(i).toUtf8();
    many += "</Lineas>";
    b.insert(b.indexOf("<Mensaje>"), many);
    return b;
}

}  // namespace

// Sends one good voucher to services that answer with forged receipts, each wrong in a single
// respect, next to a sound one that has to be accepted. A receipt that cannot be trusted leaves
// the result at 2, since the ledger may have posted all the same; only a clear rejection gives 1.
// In the cases that are not accepted, the run must not be recorded as such.
TEST_P(EngineTest, AReceiptCountsOnlyWhenItIsSoundAndAnswersTheDocumentSent)
{
    const int total = groups();
    using Forge = std::function<QByteArray(const QString&, const QString&, const QString&, int)>;
    struct Case {
        const char* name;
        Forge forge;
        const char* message;      // "" = accepted
        const char* logged = "";  // a text of the run's error log
        int result = 2;           // an unsound receipt leaves the outcome unknown; a refusal is 1
    } cases[] = {
        {"sound", [](const QString& k, const QString& c, const QString& d, int n) { return receiptText(k, c, d, n); },
         ""},
        {"utf16_with_an_entity",
         [](const QString& k, const QString& c, const QString& d, int n) {
             // The receipt is rewritten as UTF-16 with its state hidden in an entity: a reader
             // that expanded it would see an accepted receipt, and a search of the raw bytes for a
             // document type would miss the declaration, as each character takes two bytes.
             QString t = QString::fromUtf8(receiptText(k, c, d, n));
             t.replace(QStringLiteral("encoding=\"UTF-8\"?>"),
                       QStringLiteral("encoding=\"UTF-16\"?><!DOCTYPE Recibo [<!ENTITY e \"aceptado\">]>"));
             t.replace(QStringLiteral("estado=\"aceptado\""), QStringLiteral("estado=\"&e;\""));
             // The mark FF FE announces little-endian text, followed by the string's 16-bit units,
             // two bytes for each; this matches the memory of a little-endian machine.
             QByteArray utf16("\xFF\xFE", 2);
             utf16.append(reinterpret_cast<const char*>(t.utf16()), t.size() * 2);
             return utf16;
         },
         "la respuesta declara un tipo de documento"},
        {"another_key",
         [](const QString&, const QString& c, const QString& d, int n) { return receiptText("otra", c, d, n); },
         "el recibo es de otra clave"},
        {"another_company",
         [](const QString& k, const QString&, const QString& d, int n) { return receiptText(k, "2", d, n); },
         "el recibo es de otra empresa (2, se envió 1)"},
        {"another_date",
         [](const QString& k, const QString& c, const QString&, int n) { return receiptText(k, c, "2026-10-31", n); },
         "el recibo es de otra fecha"},
        {"another_line_count",
         [](const QString& k, const QString& c, const QString& d, int n) { return receiptText(k, c, d, n + 1); },
         "líneas y se enviaron"},
        // A long receipt is read as it arrives: its state, lines and message are read whole.
        {"long_and_rejected",
         [](const QString& k, const QString& c, const QString& d, int n) {
             // Rejected lines near both ends, 3 and 19999 of 20000, show that none is lost between
             // the pieces in which the answer is read.
             QByteArray b = longReceipt(k, c, d, n, 20000, {3, 19999});
             // Touches only the state of the receipt: the lines carry aceptada or rechazada, with
             // another ending, so the replacement passes them by.
             b.replace("estado=\"aceptado\"", "estado=\"rechazado\"");
             return b.replace("Comprobante contabilizado", "Cuentas cerradas en el periodo");
         },
         "El servicio contable rechazó el documento: Cuentas cerradas en el periodo",
         "Línea 19999 rechazada: Cuenta 19999 cerrada", 1},
        {"long_and_broken_at_the_end",
         [](const QString& k, const QString& c, const QString& d, int n) {
             // The fault sits in the very last tag, after all the lines have been read without
             // trouble, so a receipt must not be accepted before its end has been seen.
             return longReceipt(k, c, d, n, 20000, {}).replace("</Recibo>", "</Recib>");
         },
         "Respuesta inválida del servicio contable: XML mal formado en la línea 1: la etiqueta de cierre no "
         "corresponde a la de apertura"},
        {"another_xml_version",
         [](const QString& k, const QString& c, const QString& d, int n) {
             return receiptText(k, c, d, n).replace("version=\"1.0\"", "version=\"2.0\"");
         },
         "XML mal formado en la línea 1: versión de XML no admitida"},
        {"undeclared_entity",
         [](const QString& k, const QString& c, const QString& d, int n) {
             return receiptText(k, c, d, n).replace("contabilizado", "&x;");
         },
         "la respuesta usa una entidad no declarada"},
        {"over_the_limit",
         [](const QString& k, const QString& c, const QString& d, int n) {
             QByteArray b = receiptText(k, c, d, n);
             // 3 << 20 is 3,145,728 blanks against the limit of 2 << 20, or 2,097,152 bytes.
             // Blanks between elements are valid XML, so only the size is at fault.
             b.insert(b.indexOf("<Mensaje>"), QByteArray(3 << 20, ' '));
             return b;
         },
         "excede el límite de 2 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases would otherwise leave an accepted or unanswered run of the same period,
        // which could decide this one; it also leaves a single row for the queries below.
        db().execSQL("DELETE FROM NM_EJECU");
        ForgingService service(c.forge);
        auto s = settings(service.url());
        s.maxReceiptBytes = 2 << 20;
        engine::RunEngine run(db(), s);
        const auto out = run.run(engine::Kind::Contable, caller, input(engine::Kind::Contable, "Nota", total));
        // The sound receipt is the only case without a message, and it skips the checks for
        // refusals.
        if (!*c.message) {
            EXPECT_EQ(out.result, 0) << out.errorText.toStdString();
            EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "aceptado");
            continue;
        }
        EXPECT_EQ(out.result, c.result);
        EXPECT_TRUE(out.errorText.contains(QString::fromUtf8(c.message))) << out.errorText.toStdString();
        EXPECT_NE(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "aceptado");
        EXPECT_TRUE(logText().contains(QString::fromUtf8(c.logged))) << logText().left(500).toStdString();
    }
}

// Gives the engine inputs with a wrong shape, a foreign statement or a foreign session and expects
// each to be refused with its exact message. The statement comes from the client, so it is
// compared with the allowed one before use; the last check confirms that the DELETE was not
// carried out.
TEST_P(EngineTest, RefusesInputThatIsNotTheSessionsOwnRun)
{
    // Nothing is expected to listen at this address, so an input let through by mistake would end
    // in a connection error and not in the expected text.
    engine::RunEngine run(db(), settings("http://127.0.0.1:1/documents"));
    const int total = groups();
    auto wrongStatement = input(engine::Kind::Contable, "Nota", total);
    wrongStatement[2] = QString("DELETE FROM NM_DNCMO");
    auto wrongSession = input(engine::Kind::Contable, "Nota", total);
    wrongSession[0] = rtl::Variant::fromI4(78);
    struct Case {
        const char* name;
        rtl::Variant in;
        engine::Kind kind;
        const char* message;
    } cases[] = {
        {"not an array", rtl::Variant(5), engine::Kind::Contable,
         "Datos de entrada inválidos: se esperaban 7 elementos"},
        {"six elements for a voucher", input(engine::Kind::Factura, "", total), engine::Kind::Contable,
         "Datos de entrada inválidos: se esperaban 7 elementos"},
        {"statement not allowed", wrongStatement, engine::Kind::Contable,
         "La sentencia de movimientos enviada no es la autorizada"},
        {"another session", wrongSession, engine::Kind::Contable,
         "El identificador de sesión 78 no corresponde a la sesión 77"},
    };
    for (const auto& c : cases) {
        const auto out = run.run(c.kind, caller, c.in);
        EXPECT_EQ(out.result, 1) << c.name;
        EXPECT_EQ(out.errorText.toStdString(), c.message) << c.name;
    }
    // The DELETE in the third case would have emptied this table, so rows still being there shows
    // that it was not executed.
    EXPECT_GT(scalar("SELECT COUNT(*) FROM NM_DNCMO").toI4(), 0) << "nothing was run";
}

TEST_P(EngineTest, MarksRunsThatWereWorkingAtAStopAsInterrupted)
{
    // A row left in its sending state, as after a stop in the middle of a run. It holds no period
    // in NM_PERIO, so the marking has to go by the state of the run itself.
    db().execSQL("INSERT INTO NM_EJECU (COD_EMPR, FEC_PROC, TIP_EJEC, COD_USUA, RMT_SESI, CLA_IDEM, EST_EJEC)"
                 " VALUES (1, '2026-11-30', 'C', 'ADMIN', 5, '', 'enviando')");
    EXPECT_EQ(engine::markInterruptedRuns(db()), 1);
    EXPECT_EQ(scalar("SELECT EST_EJEC FROM NM_EJECU").toText(), "interrumpido");
}

// A parameterised test runs only for the suites that are instantiated, and a derived fixture does
// not inherit this from its base, so each of the two classes needs its own line.
ORV_DB_TEST_SUITE(EngineTest);
ORV_DB_TEST_SUITE(EngineRunTest);

namespace {

// Checks that packing and unpacking give back the same bytes for a small, an empty and a very
// large text, and that the unpacking also takes a text without the packed prefix as it stands.
// Damaged packed text has to raise an exception and not return a partial document.
TEST(StoredDocuments, PackedTextsUnpackAndEarlierRowsReadAsTheyAre)
{
    const QByteArray doc = QByteArray("<?xml version=\"1.0\"?><Comprobante clave=\"ñ\"/>").repeated(50);
    EXPECT_EQ(engine::unpackStored(engine::packStored(doc)), doc);
    EXPECT_EQ(engine::unpackStored(engine::packStored(QByteArray())), QByteArray());
    // An answer of megabytes, packed in pieces side by side: the lines differ, so that a piece
    // out of its place would not unpack to the same bytes.
    QByteArray large;
    for (int n = 1; large.size() < 3 * 1024 * 1024 + 17; ++n)
        large += "<Linea n=\"" + QByteArray::number(n) + "\" valor=\"" + QByteArray::number(n * 7919 % 100003) + "\"/>";
    const QString packed = engine::packStored(large);
    EXPECT_TRUE(packed.startsWith(QLatin1String("zlib:")));
    EXPECT_LT(packed.size(), large.size() / 2);
    EXPECT_EQ(engine::unpackStored(packed), large);
    EXPECT_EQ(engine::unpackStored(QStringLiteral("<R a=\"ñ\"/>")), QByteArray("<R a=\"ñ\"/>"));
    // The prefix promises packed data but no usable stream follows, so it must not be taken for a
    // plain text.
    EXPECT_THROW(engine::unpackStored(QStringLiteral("zlib:AAAAAQ==")), rtl::Exception);
}

}  // namespace
