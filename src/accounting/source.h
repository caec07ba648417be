#pragma once
// The pieces of a document as they arrive, whole or streamed by the HTTP layer (see Ledger::submit).

#include <QByteArray>
#include <QtGlobal>

namespace accounting {

// The pieces of a document as they arrive (see Ledger::submit).
class DocumentSource {
public:
    virtual ~DocumentSource() = default;
    // The next piece into `piece` (replacing what it held); false once the document ended.
    virtual bool next(QByteArray& piece) = 0;
    // After next() answered false: whether the whole document arrived.
    virtual bool whole() const = 0;
    // The size its sender announced (0 when unknown, as for a chunked body): the ledger makes
    // room for that many bytes and writes the pieces into it as they come.
    virtual qint64 announced() const { return 0; }
};

}  // namespace accounting
