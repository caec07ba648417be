#pragma once
// The reference accounting service's logic: checks a voucher or invoice document, posts it to
// the SQLite ledger once per idempotency key, and writes the XML receipt.

#include "accounting/chart.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace accounting {

struct Outcome {
    int httpStatus = 200;  // 200 for a checked document (accepted or rejected), 400 not a document, 409 a reused key
    QByteArray receipt;    // the XML receipt
    bool accepted = false;
    bool duplicate = false;
    bool conflict = false;  // the key was used for another document (HTTP 409)
    QString number;         // voucher number of an accepted document
};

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

class Ledger {
public:
    // Opens (and creates) the ledger file; throws std::runtime_error with the driver's text.
    explicit Ledger(const QString& path);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Adds known accounts, the lines of an accounts file: "cuenta" (the account under any
    // sub-account) or "cuenta-subcuenta"; blank lines and lines starting with '#' are skipped.
    // Throws std::invalid_argument naming the first line that is not a code (nothing is added then).
    void addAccounts(const QStringList& lines);
    int accountCount() const;

    // Checks the document and posts it when it passes; thread-safe.
    Outcome submit(const QByteArray& body);
    // The same with a document read while it arrives (and parsed meanwhile); the posting begins
    // once it has arrived whole, so a slow sender never holds the ledger. A document cut short
    // is answered HTTP 400 and never posted.
    Outcome submit(DocumentSource& source);
    // Reverses the accepted document `number`: posts a reversal (its lines with debit and credit
    // swapped, numbered "R-nnnnnn") that names the original, keeping both in the ledger. `body`
    // is `<Reversion motivo="…" usuario="…"/>`. A second reversal of the same document answers
    // the first one's receipt marked as a duplicate; an unknown number answers HTTP 404.
    Outcome reverse(const QString& number, const QByteArray& body);
    // The stored receipt of an accepted document, or an empty array.
    QByteArray receiptOf(const QString& number) const;
    int postedDocuments() const;

private:
    mutable std::mutex m_mutex;
    QString m_connection;
    QString m_path;
    Chart m_chart;  // codes in UTF-8, as documents carry them
    QSqlDatabase db() const;

    // The ledger's checkpoints, off the answering threads.
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWake;
    bool m_checkpointDue = false;
    bool m_stopping = false;
    std::thread m_checkpointer;
    void checkpointLoop(sqlite3* connection);
    void checkpointSoon();
};

}  // namespace accounting
