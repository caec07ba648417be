// The requests' arrays: what the form writes is what the server reads (the run's input for both
// kinds, the process request and answer, the sign-in), and a malformed run input is refused with
// the message the server answers.
#include "rpc/requests.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

using rpc::RunKind;
using rpc::RunRequest;
using rtl::Variant;

namespace {

// The one statement that allowed() accepts; sample() carries it, so an array made from the sample
// passes the statement check until a test replaces that element.
const QString kStatement = QStringLiteral("SELECT 1");

// Handed to RunRequest::fromVariant, which leaves to its caller the decision on which statement
// text may run.
bool allowed(const QString& s)
{
    return s == kStatement;
}

// A request with every field set that the layouts carry, so a dropped or swapped element shows.
// The date has a fraction, which a conversion to whole days would lose, and .5 is exact in binary,
// so the tests can compare it with plain equality. The note has a non-ASCII letter.
RunRequest sample()
{
    RunRequest r;
    r.session = 77;
    r.statement = kStatement;
    r.processDate = 46356.5;
    r.note = QStringLiteral("Nota ñ");
    r.clientCount = 1234;
    r.xmlCopy = true;
    return r;
}

// Leaving the note out of an invoice moves what follows it one place down: the client count goes
// from index 5 to 4 and the XML flag from 6 to 5. The indexes are written as plain numbers here,
// so a reordering made in both the writer and the reader would still fail.
TEST(RunRequest, WritesTheLayoutOfEachKindAndReadsItBack)
{
    const RunRequest r = sample();
    // The layout the engine has always read: the note only in a voucher, the second element empty.
    const Variant voucher = r.toVariant(RunKind::Voucher);
    ASSERT_EQ(voucher.size(), 7U);
    EXPECT_EQ(voucher[0].toI4(), 77);
    EXPECT_EQ(voucher[1].toText(), QString());
    EXPECT_EQ(voucher[2].toText(), kStatement);
    EXPECT_EQ(voucher[3].toDate(), 46356.5);
    EXPECT_EQ(voucher[4].toText(), r.note);
    EXPECT_EQ(voucher[5].toI4(), 1234);
    EXPECT_TRUE(voucher[6].toBool());
    const Variant invoice = r.toVariant(RunKind::Invoice);
    ASSERT_EQ(invoice.size(), 6U);
    EXPECT_EQ(invoice[3].toDate(), 46356.5);
    EXPECT_EQ(invoice[4].toI4(), 1234);
    EXPECT_TRUE(invoice[5].toBool());

    for (RunKind kind : {RunKind::Voucher, RunKind::Invoice}) {
        const RunRequest back = RunRequest::fromVariant(r.toVariant(kind), kind, allowed);
        EXPECT_EQ(back.session, r.session);
        EXPECT_EQ(back.statement, r.statement);
        EXPECT_EQ(back.processDate, r.processDate);
        // An invoice's array has no place for the note, so it comes back empty even though the
        // request that was written had one.
        EXPECT_EQ(back.note, kind == RunKind::Voucher ? r.note : QString());
        EXPECT_EQ(back.clientCount, r.clientCount);
        EXPECT_EQ(back.xmlCopy, r.xmlCopy);
    }
}

TEST(RunRequest, RefusesMalformedArraysWithTheServersMessages)
{
    const Variant voucher = sample().toVariant(RunKind::Voucher);
    // Puts one wrong element into a copy of a valid voucher array, so a refusal can only come from
    // that element.
    auto with = [&](size_t at, const Variant& v) {
        Variant a = voucher;
        a[at] = v;
        return a;
    };
    // Two faults in one array: the expected message is the statement's, which fixes the order of
    // the checks. Reading the date first would answer with the "Datos de entrada inválidos" text
    // instead.
    Variant badStatementAndDate = with(2, Variant(QStringLiteral("DELETE FROM NM_DNCMO")));
    badStatementAndDate[3] = Variant(QStringLiteral("no es fecha"));
    const QString invalid = QStringLiteral("Datos de entrada inválidos: ");
    const QString notAllowed = QStringLiteral("La sentencia de movimientos enviada no es la autorizada");
    struct Case {
        const char* name;
        Variant in;
        RunKind kind;
        QString message;  // the whole message, or its start when it ends in ": "
    } cases[] = {
        {"not an array", Variant(5), RunKind::Voucher, invalid + "se esperaban 7 elementos"},
        {"an invoice's array for a voucher", sample().toVariant(RunKind::Invoice), RunKind::Voucher,
         invalid + "se esperaban 7 elementos"},
        {"a voucher's array for an invoice", voucher, RunKind::Invoice, invalid + "se esperaban 6 elementos"},
        {"session not a number", with(0, Variant(QStringLiteral("x"))), RunKind::Voucher, invalid},
        {"statement not text", with(2, Variant::fromI4(1)), RunKind::Voucher, notAllowed},
        {"statement not allowed", with(2, Variant(QStringLiteral("SELECT 2"))), RunKind::Voucher, notAllowed},
        {"statement checked before the date", badStatementAndDate, RunKind::Voucher, notAllowed},
        {"date not a date", with(3, Variant(QStringLiteral("no es fecha"))), RunKind::Voucher, invalid},
        {"count not a number", with(5, Variant(QStringLiteral("muchos"))), RunKind::Voucher, invalid},
    };
    // An accepted array is recorded as a failure and the loop goes on to the next case; an
    // exception other than rtl::Exception leaves the loop and fails the test at once.
    for (const auto& c : cases) {
        try {
            RunRequest::fromVariant(c.in, c.kind, allowed);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const rtl::Exception& e) {
            // For a message ending in ": " the detail after it is left open, but there must be
            // some: the bare prefix alone fails the size comparison. The other messages must match
            // in full.
            if (c.message.endsWith(QStringLiteral(": ")))
                EXPECT_TRUE(e.message().startsWith(c.message) && e.message().size() > c.message.size())
                    << c.name << ": " << e.message().toStdString();
            else
                EXPECT_EQ(e.message().toStdString(), c.message.toStdString()) << c.name;
        }
    }
}

// Each array is compared position by position with literal values, since both ends have to agree
// on the order as well as on the content.
TEST(Requests, ProcessLoginAndProgressArraysKeepTheirLayout)
{
    const Variant process = rpc::ProcessRequest{3, 77, QStringLiteral("ONMIXTAL"), QStringLiteral("ADMIN")}.toVariant();
    ASSERT_EQ(process.size(), size_t(rpc::ProcessRequest::Count));
    EXPECT_EQ(process[0].toI4(), 3);
    EXPECT_EQ(process[1].toI4(), 77);
    EXPECT_EQ(process[2].toText(), QStringLiteral("ONMIXTAL"));
    EXPECT_EQ(process[3].toText(), QStringLiteral("ADMIN"));

    rpc::LoginRequest l;
    l.alias = QStringLiteral("alias");
    l.user = QStringLiteral("ADMIN");
    l.password = QStringLiteral("clave");
    l.userType = QStringLiteral("A");
    l.company = 3;
    l.program = QStringLiteral("ONMIXTAL");
    l.clientAddress = QStringLiteral("127.0.0.1");
    l.protocol = QStringLiteral("HTTP");
    const Variant login = l.toVariant();
    // The nullptr at index 4 stands for the company, which is a number and is checked by type and
    // value after the loop. The last text, "N", is not set by this test: it is what a request
    // carries when nobody assigns that element.
    const char* texts[] = {"alias", "ADMIN", "clave", "A", nullptr, "ONMIXTAL", "127.0.0.1", "HTTP", "N"};
    ASSERT_EQ(login.size(), 9U);
    for (size_t i = 0; i < 9; ++i) {
        if (texts[i]) {
            EXPECT_EQ(login[i].toText(), QString::fromUtf8(texts[i])) << i;
        }
    }
    EXPECT_EQ(login[rpc::LoginRequest::Company].type(), rtl::VarType::I4);
    EXPECT_EQ(login[rpc::LoginRequest::Company].toI4(), 3);

    const Variant answer = rpc::ProgressAnswer{3, 77, 40, 50}.toVariant();
    ASSERT_EQ(answer.size(), 4U);
    EXPECT_EQ(answer[0].toI4(), 3);
    EXPECT_EQ(answer[1].toI4(), 77);
    const auto counts = rpc::ProgressAnswer::countsOf(answer);
    // Stops the test when there are no counts, because the next lines dereference the result.
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->processed, 40);
    EXPECT_EQ(counts->total, 50);
    // No counts from an answer the server did not give.
    EXPECT_FALSE(rpc::ProgressAnswer::countsOf(Variant()));
    // An array with only the first two elements, 3 and 77, lacks the places of processed and
    // total, so it must give no counts rather than zeros or a read past its end.
    EXPECT_FALSE(rpc::ProgressAnswer::countsOf(Variant::array({Variant::fromI4(3), Variant::fromI4(77)})));
}

}  // namespace
