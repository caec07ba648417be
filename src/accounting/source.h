#pragma once
// The pieces of a document as they arrive, whole or streamed by the HTTP layer (see Ledger::submit).

#include <QByteArray>
#include <QtGlobal>

namespace accounting {

// The pieces of a document as they arrive (see Ledger::submit).
class DocumentSource {
public:
    virtual ~DocumentSource() = default;
    // Appends the next piece to `body`; false once the document ended.
    virtual bool next(QByteArray& body) = 0;
    // After next() answered false: whether the whole document arrived.
    virtual bool whole() const = 0;
    // Waits until the document has arrived (all of its pieces, taken or not): whether whole.
    virtual bool awaitWhole() = 0;
    // The size its sender announced (0 when unknown): room for it is taken once.
    virtual qint64 announced() const { return 0; }
};

}  // namespace accounting
