// The reference accounting service's submit of a large voucher (parse, checks, ledger write,
// receipt), against the floor measured in the same run: one pass of QXmlStreamReader over the
// document's bytes reading every attribute, which any reading of the document has to do. And the
// same submit to a receiver that keeps the journal of the books (the transaction's text appended
// and synced before the commit) against the receiver without it, in the same run.
#include "accounting/receiver.h"
#include "benchmain.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cstdio>

namespace {

// A voucher shaped like the run engine's: `lines` balanced lines over a few accounts.
QByteArray voucher(int lines, const QString& key, const QStringList& accounts)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("Comprobante"));
    w.writeAttribute(QStringLiteral("empresa"), QStringLiteral("1"));
    w.writeAttribute(QStringLiteral("fecha"), QStringLiteral("2026-11-30"));
    w.writeAttribute(QStringLiteral("programa"), QStringLiteral("NmIxtal"));
    w.writeAttribute(QStringLiteral("usuario"), QStringLiteral("ADMIN"));
    w.writeAttribute(QStringLiteral("clave"), key);
    w.writeAttribute(QStringLiteral("nota"), QStringLiteral("Nómina de noviembre"));
    for (int i = 1; i <= lines / 2 * 2; ++i) {
        const bool debit = i % 2 == 1;
        const int pair = (i - 1) / 2;
        w.writeStartElement(QStringLiteral("Linea"));
        w.writeAttribute(QStringLiteral("n"), QString::number(i));
        w.writeAttribute(QStringLiteral("cuenta"), accounts[pair % (accounts.size() / 2) * 2 + (debit ? 0 : 1)]);
        w.writeAttribute(QStringLiteral("subcuenta"), QStringLiteral("0001"));
        w.writeAttribute(QStringLiteral("centroCosto"), QStringLiteral("CC%1").arg(i % 40));
        w.writeAttribute(QStringLiteral("tercero"), QString::number(80000000 + pair));
        w.writeAttribute(QStringLiteral("terceroRelacionado"), QString());
        w.writeAttribute(QStringLiteral("naturaleza"), debit ? QStringLiteral("D") : QStringLiteral("C"));
        w.writeAttribute(QStringLiteral("valor"),
                         QStringLiteral("%1.%2").arg(100000 + pair).arg(pair % 100, 2, 10, QLatin1Char('0')));
        w.writeAttribute(QStringLiteral("proceso"), QStringLiteral("17"));
        w.writeAttribute(QStringLiteral("descripcion"), QStringLiteral("Sueldos y salarios del periodo"));
        w.writeEndElement();
    }
    qint64 cents = 0;
    for (int pair = 0; pair < lines / 2; ++pair)
        cents += qint64(100000 + pair) * 100 + pair % 100;
    const QString total = QStringLiteral("%1.%2").arg(cents / 100).arg(cents % 100, 2, 10, QLatin1Char('0'));
    w.writeStartElement(QStringLiteral("Totales"));
    w.writeAttribute(QStringLiteral("debitos"), total);
    w.writeAttribute(QStringLiteral("creditos"), total);
    w.writeAttribute(QStringLiteral("lineas"), QString::number(lines));
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

double floorSeconds(const QByteArray& body)
{
    QElapsedTimer t;
    t.start();
    QXmlStreamReader xml(body);
    qsizetype chars = 0;
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement)
            for (const QXmlStreamAttribute& a : xml.attributes())
                chars += a.value().size();
    if (xml.hasError() || chars == 0)
        throw rtl::Exception(QStringLiteral("the floor document is not well formed"));
    return t.nsecsElapsed() / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    return orvbench::runMain(argc, argv, "bench_receiver", [](const QTemporaryDir& dir) {
        const int lines = qEnvironmentVariableIntValue("ORV_BENCH_MILLION") == 1 ? 1000000 : 100000;
        const QStringList accounts{"510506", "250505", "510527", "237005", "510530", "238030"};
        double best = 1e9, floor = 1e9, journaled = 1e9;
        qsizetype bytes = 0, receipt = 0, journalBytes = 0;
        for (int round = 0; round < 3; ++round) {
            const QByteArray body = voucher(lines, QStringLiteral("clave-%1").arg(round), accounts);
            bytes = body.size();
            floor = std::min(floor, floorSeconds(body));
            accounting::Ledger ledger(dir.filePath(QStringLiteral("ledger%1.db").arg(round)));
            ledger.addAccounts(accounts);
            QElapsedTimer t;
            t.start();
            const accounting::Outcome out = ledger.submit(body);
            best = std::min(best, t.nsecsElapsed() / 1e9);
            if (!out.accepted)
                throw rtl::Exception(
                    QStringLiteral("the voucher was not accepted: %1").arg(QString::fromUtf8(out.receipt.right(300))));
            receipt = out.receipt.size();

            accounting::Ledger withJournal(dir.filePath(QStringLiteral("journaled%1.db").arg(round)));
            withJournal.addAccounts(accounts);
            const QString journal = dir.filePath(QStringLiteral("books%1.journal").arg(round));
            withJournal.openJournal(journal);
            t.restart();
            const accounting::Outcome posted = withJournal.submit(body);
            journaled = std::min(journaled, t.nsecsElapsed() / 1e9);
            if (!posted.accepted)
                throw rtl::Exception(QStringLiteral("the voucher was not accepted with a journal: %1")
                                         .arg(QString::fromUtf8(posted.receipt.right(300))));
            journalBytes = QFileInfo(journal).size();
        }
        std::printf("# %d lines, document %.1f MB, receipt %.1f MB, floor (one reader pass) %.3f s\n", lines,
                    bytes / 1e6, receipt / 1e6, floor);
        std::printf("receiver_submit_%dk_s=%.3f ratio=%.2f target=<=3\n", lines / 1000, best, best / floor);
        std::printf("# journal of the books %.1f MB\n", journalBytes / 1e6);
        std::printf("receiver_journal_%dk_s=%.3f ratio=%.2f target=<=1.3\n", lines / 1000, journaled, journaled / best);
    });
}
