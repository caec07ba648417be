// The run's input array: what the form writes is what the engine reads, for both kinds, and a
// malformed array is refused with the message the server answers.
#include "rpc/requests.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

using rpc::RunKind;
using rpc::RunRequest;
using rtl::Variant;

namespace {

const QString kStatement = QStringLiteral("SELECT 1");

bool allowed(const QString& s)
{
    return s == kStatement;
}

RunRequest sample()
{
    RunRequest r;
    r.session = 77;
    r.statement = kStatement;
    r.date = 46356.5;
    r.note = QStringLiteral("Nota ñ");
    r.clientCount = 1234;
    r.xmlCopy = true;
    return r;
}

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
        EXPECT_EQ(back.date, r.date);
        EXPECT_EQ(back.note, kind == RunKind::Voucher ? r.note : QString());
        EXPECT_EQ(back.clientCount, r.clientCount);
        EXPECT_EQ(back.xmlCopy, r.xmlCopy);
    }
}

TEST(RunRequest, RefusesMalformedArraysWithTheServersMessages)
{
    const Variant voucher = sample().toVariant(RunKind::Voucher);
    auto with = [&](size_t at, const Variant& v) {
        Variant a = voucher;
        a[at] = v;
        return a;
    };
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
    for (const auto& c : cases) {
        try {
            RunRequest::fromVariant(c.in, c.kind, allowed);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const rtl::Exception& e) {
            if (c.message.endsWith(QStringLiteral(": ")))
                EXPECT_TRUE(e.message().startsWith(c.message) && e.message().size() > c.message.size())
                    << c.name << ": " << e.message().toStdString();
            else
                EXPECT_EQ(e.message().toStdString(), c.message.toStdString()) << c.name;
        }
    }
}

}  // namespace
