#pragma once
// The engine's accounting-service client: sends a document over HTTP(S) and reads the receipt.

#include "server/engine/document.h"
#include "server/engine/engine.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <thread>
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
    bool nothingSent = false;  // the connection was never made: nothing reached the service
    // The receipt in `body`: for a 200 answer, read on a helper thread while the answer arrived
    // (this waits for that reading to end); for any other, read now.
    Receipt receipt() const;
    std::shared_ptr<ReceiptStream> reading;
};

// Sends the document, unpacked piece by piece as it goes out; retries only when the service could
// not be reached at all. A document with its key in the root goes with its length; one with the
// key in its totals (written while its lines were read) in chunks, as it went the first time.
SendResult send(const Settings& s, const PackedDocument& document);
// The same to a path below the documents address ("C-000001/reversal").
SendResult post(const Settings& s, const QString& below, const PackedDocument& document);

// A document sent while it is written: one chunked request on a thread of its own, started at
// once, that sends each piece given as it comes. Only finish() sends the terminating chunk; abort()
// (or the end of the object without finish()) closes the connection without it, so that the
// service, which posts only a body that arrived whole, posts nothing. The connection is tried
// once: when it could not be made, finish() says so (`nothingSent`) and the caller sends the
// whole document then.
class StreamedSend {
public:
    explicit StreamedSend(const Settings& s);
    ~StreamedSend();
    StreamedSend(const StreamedSend&) = delete;
    StreamedSend& operator=(const StreamedSend&) = delete;
    // The next bytes of the document; waits while much is queued. Dropped once the transfer
    // has ended (the service could not be reached, or closed the connection).
    void write(QByteArray piece);
    // Cuts the transfer short; waits for its end.
    void abort();
    // The terminating chunk after every piece given, then the answer (as send() gives it).
    SendResult finish();

private:
    static constexpr qint64 kQueued = 8 << 20;  // bytes given and not yet sent, at most
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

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
