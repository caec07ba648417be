#pragma once
// The engine's accounting-service client: sends a document over HTTP(S) and reads the receipt.

#include "server/engine/document.h"
#include "server/engine/engine.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

namespace engine {

struct Receipt;
class ReceiptStream;

// What came back from one send (after the retries).
struct SendResult {
    bool ok = false;  // an HTTP answer arrived (of any status)
    int status = 0;
    QByteArray body;
    QString error;          // why no answer arrived, when !ok
    bool answered = false;  // the service answered but the answer was refused (too long)
    // The document may have reached the service, so that it may have posted it: every failure
    // but a connection that was never made (then nothing was sent).
    bool mayHavePosted = false;
    // The receipt in `body`: for a 200 answer, read on a helper thread while the answer arrived
    // (this waits for that reading to end); for any other, read now.
    Receipt receipt() const;
    std::shared_ptr<ReceiptStream> reading;
};

// Sends the document, unpacked piece by piece as it goes out (its length is known, so the
// request says it); retries only when the service could not be reached at all.
SendResult send(const Settings& s, const PackedDocument& document);
// The same to a path below the documents address ("C-000001/reversal").
SendResult post(const Settings& s, const QString& below, const PackedDocument& document);

// The service's receipt (`<Recibo>`), as far as the engine needs it.
struct Receipt {
    bool wellFormed = false;
    bool accepted = false;
    bool duplicate = false;
    QString number, message, parseError;
    QString receivedAt;                                  // `recibido`: when the service took the document
    QString company, date, key;                          // `empresa`, `fecha`, `clave` of the document it answers
    QString reverses;                                    // `reversaDe`: the receipt a reversal undoes
    int lines = -1;                                      // `Totales/@lineas`; -1 when absent
    std::vector<std::pair<int, QString>> rejectedLines;  // line number, reason
};

// Reads a receipt; refuses a document type declaration (in whatever encoding the answer is
// written), an entity reference and anything that is not a `<Recibo>`.
Receipt readReceipt(const QByteArray& body);

// What a receipt must repeat of the document it answers.
struct SentDocument {
    QString key, company, date;
    int lines = 0;
};
// Why the receipt does not answer this document ("" when it does).
QString receiptMismatch(const Receipt& r, const SentDocument& sent);

}  // namespace engine
