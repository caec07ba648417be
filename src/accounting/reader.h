#pragma once
// The document reader: one expat pass over a document as it arrives, refusing document types,
// entity declarations and other roots, with its lines handed over in batches (LineFeed).

#include "accounting/document.h"
#include "accounting/source.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace accounting {

// The lines of a document on their way from the thread that parses it to the one that checks
// and posts them, a batch at a time, so that the ledger is written while the rest is still read.
// Spent batches go back to the parser to be filled again. The parser never waits.
class LineFeed {
public:
    static constexpr size_t kBatch = 4096;  // a multiple of the lines one ledger statement takes

    // Parser side: an empty batch to fill.
    std::vector<Line> spare()
    {
        std::lock_guard lock(m_mutex);
        if (m_spare.empty()) {
            std::vector<Line> batch;
            batch.reserve(kBatch);
            return batch;
        }
        std::vector<Line> batch = std::move(m_spare.back());
        m_spare.pop_back();
        batch.clear();
        return batch;
    }
    // Parser side: a filled batch (or the last, partly filled one).
    void put(std::vector<Line> batch)
    {
        {
            std::lock_guard lock(m_mutex);
            m_full.push_back(std::move(batch));
        }
        m_wake.notify_one();
    }
    // Parser side: the root element is read; `head` holds its name and attributes.
    void headRead(const Document& head)
    {
        {
            std::lock_guard lock(m_mutex);
            m_head = std::make_unique<Document>();
            m_head->root = head.root;
            m_head->company = head.company;
            m_head->date = head.date;
            m_head->key = head.key;
            m_head->note = head.note;
            m_head->taxNumber = head.taxNumber;
        }
        m_wake.notify_one();
    }
    // Parser side: nothing more comes.
    void end()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_wake.notify_one();
    }
    // Parser side: whether the poster gave up (the parse may stop).
    bool abandoned() const { return m_abandoned.load(std::memory_order_relaxed); }

    // Poster side: waits for the root element; null when the parse ended without one.
    std::unique_ptr<Document> head()
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_head || m_ended; });
        return std::move(m_head);
    }
    // Poster side: waits for the next batch into `batch` (the one it held goes back as a spare);
    // false once the parse ended and every batch was taken.
    bool next(std::vector<Line>& batch)
    {
        std::unique_lock lock(m_mutex);
        if (batch.capacity() > 0)
            m_spare.push_back(std::move(batch));
        batch = {};
        m_wake.wait(lock, [this] { return !m_full.empty() || m_ended; });
        if (m_full.empty())
            return false;
        batch = std::move(m_full.front());
        m_full.pop_front();
        return true;
    }
    void abandon() { m_abandoned.store(true, std::memory_order_relaxed); }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::vector<Line>> m_full;
    std::vector<std::vector<Line>> m_spare;
    std::unique_ptr<Document> m_head;
    bool m_ended = false;
    std::atomic<bool> m_abandoned{false};
};

// The refusal of a document that declares a document type.
const QString& doctypeRefusal();
// Whether a body declares a document type (entities could be declared in it); the refusal goes
// to `refusal` then.
bool declaresDocumentType(const QByteArray& body, QString& refusal);
// Whether `root` names a document the service takes ("Comprobante" or "Factura").
bool isDocumentRoot(const QString& root);

// A document that is already whole, as one piece.
class WholeDocument : public DocumentSource {
public:
    explicit WholeDocument(const QByteArray& body) : m_body(body) {}
    bool next(QByteArray& body) override;
    bool whole() const override { return true; }
    bool awaitWhole() override { return true; }

private:
    const QByteArray& m_body;
    bool m_given = false;
};

// Reads the pieces of `source` into `body` and, as they come, through the parser: each piece is
// scanned for a document type declaration before expat gets any of it (the last bytes are held
// back until the next piece shows how a declaration they begin would go on). `feed` is ended
// whatever happens.
void readDocument(DocumentSource& source, QByteArray& body, Document& d, LineFeed& feed, bool& declares, bool& whole);

// The reason and user of a reversal request.
struct ReversalRequest {
    QString reason, user, company, parseError;
};
// Reads a reversal request (`<Reversion motivo="…" usuario="…" empresa="…"/>`), trimmed.
ReversalRequest parseReversal(const QByteArray& body);

// An attribute of the root element of a stored document (a reversal's request for a reversal),
// read from the document's first bytes; `complete` is false when they end before the root's tag.
QString rootAttribute(const QByteArray& prefix, const QString& name, bool& complete);

}  // namespace accounting
