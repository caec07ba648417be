// Fuzz target of the accounting receiver's documents and reversal requests: any body gets an
// answer (never a crash or an exception), every answer carries a well-formed `<Recibo>`, and an
// accepted document has a number. An input starting with "R" is a reversal: the rest of its first
// line names the document (when it has the form the service's address allows, "C-000001"
// otherwise), the rest is the request body.

#include "accounting/receiver.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<QCoreApplication> g_app;
std::unique_ptr<QTemporaryDir> g_dir;
std::unique_ptr<accounting::Ledger> g_ledger;

void endAll()
{
    g_ledger.reset();
    g_dir.reset();
    g_app.reset();
}

bool isReceipt(const QByteArray& xml)
{
    QXmlStreamReader r(xml);
    int depth = 0;
    bool root = false;
    while (!r.atEnd()) {
        const auto t = r.readNext();
        if (t == QXmlStreamReader::StartElement) {
            if (depth == 0)
                root = r.name() == QLatin1String("Recibo");
            ++depth;
        } else if (t == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return !r.hasError() && root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g_app = std::make_unique<QCoreApplication>(*argc, *argv);
    g_dir = std::make_unique<QTemporaryDir>();
    g_ledger = std::make_unique<accounting::Ledger>(g_dir->filePath(QStringLiteral("ledger.db")));
    g_ledger->addAccounts({QStringLiteral("110505"), QStringLiteral("220505"), QStringLiteral("5105")});
    std::atexit(endAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    accounting::Outcome out;
    if (input.startsWith('R')) {
        const qsizetype nl = input.indexOf('\n');
        QString number = QString::fromLatin1(input.mid(1, nl < 0 ? -1 : nl - 1));
        static const QRegularExpression kNumber(QStringLiteral("^[A-Z]-[0-9]+$"));
        if (!kNumber.match(number).hasMatch())
            number = QStringLiteral("C-000001");
        out = g_ledger->reverse(number, nl < 0 ? QByteArray() : input.mid(nl + 1));
    } else {
        out = g_ledger->submit(input);
    }
    // 400 not a document, 404 an unknown document to reverse, 409 a key used for another document.
    if (out.httpStatus != 200 && out.httpStatus != 400 && out.httpStatus != 404 && out.httpStatus != 409)
        std::abort();
    if (!isReceipt(out.receipt))
        std::abort();  // every answer must be a receipt the engine can read
    if (out.accepted && (out.httpStatus != 200 || out.number.isEmpty()))
        std::abort();
    return 0;
}
