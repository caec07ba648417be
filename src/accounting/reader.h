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

// The lines of a document on their way from the thread that reads it to the one that checks
// and posts them, a batch at a time, with the body's bytes as they were read (the poster stores
// them), so that the ledger is written while the rest is still read. Spent batches go back to the
// reader to be filled again. Bounded: once the root element has been handed over, the reader
// waits while the poster has kMaxBatches batches or kMaxBytes bytes still to take (it then takes
// no more of the body, and the sender waits), so a document never piles up here.
class LineFeed {
public:
    static constexpr size_t kBatch = 4096;  // a multiple of the lines one ledger statement takes
    static constexpr size_t kMaxBatches = 3;
    static constexpr qsizetype kMaxBytes = 2 << 20;

    // Reader side: an empty batch to fill.
    std::vector<Line> spare();
    // Reader side: a filled batch (or the last, partly filled one); waits for room.
    void put(std::vector<Line> batch);
    // Reader side: the next bytes of the body; waits for room.
    void putBytes(QByteArray bytes);
    // Reader side: the root element is read; `head` holds its name and attributes.
    void headRead(const Document& head);
    // Reader side: nothing more comes.
    void end();
    // Reader side: whether the poster gave up (the reading may stop).
    bool abandoned() const { return m_abandoned.load(std::memory_order_relaxed); }

    // Poster side: waits for the root element; null when the reading ended without one.
    std::unique_ptr<Document> head();
    // Poster side: waits for the next batch (into `batch`; the one it held goes back as a spare)
    // or bytes of the body (into `bytes`, `batch` then empty); false once the reading ended and
    // everything was taken.
    bool next(std::vector<Line>& batch, QByteArray& bytes);
    // Poster side: it takes nothing more (the reader stops waiting and reading).
    void abandon();

private:
    struct Item {
        std::vector<Line> lines;
        QByteArray bytes;
        bool isBytes = false;
    };
    std::mutex m_mutex;
    std::condition_variable m_wake;  // the poster: something came
    std::condition_variable m_room;  // the reader: something was taken
    std::deque<Item> m_items;
    size_t m_batches = 0;
    qsizetype m_bytes = 0;
    std::vector<std::vector<Line>> m_spare;
    std::unique_ptr<Document> m_head;
    bool m_headGiven = false, m_ended = false;
    std::atomic<bool> m_abandoned{false};

    void waitForRoom(std::unique_lock<std::mutex>& lock);
};

// The refusal of a document that declares a document type.
const QString& doctypeRefusal();
// Whether a body declares a document type (entities could be declared in it); the refusal goes
// to `refusal` then.
bool declaresDocumentType(const QByteArray& body, QString& refusal);
// Whether `root` names a document the service takes ("Comprobante" or "Factura").
bool isDocumentRoot(const QString& root);

// A document that is already whole, handed over in pieces of 1 MB (views of its bytes).
class WholeDocument : public DocumentSource {
public:
    explicit WholeDocument(const QByteArray& body) : m_body(body) {}
    bool next(QByteArray& piece) override;
    bool whole() const override { return true; }
    qint64 announced() const override { return m_body.size(); }

private:
    const QByteArray& m_body;
    qsizetype m_at = 0;
};

// Reads the pieces of `source` through the parser as they come, handing each on to `feed`
// (after the parser had it) and adding it to the body's digest (`d.digest` once whole): each
// piece is scanned for a document type declaration before expat gets any of it (the last bytes
// are held back until the next piece shows how a declaration they begin would go on). Stops
// when the poster abandons the feed; `feed` is ended whatever happens.
void readDocument(DocumentSource& source, Document& d, LineFeed& feed, bool& declares, bool& whole);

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
