#pragma once
// The reference accounting service: the ledger that checks a voucher or invoice, posts it once
// per idempotency key, answers its XML receipt and keeps the journal of the books.

#include "accounting/chart.h"
#include "accounting/source.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace rtl {
class Spool;
}

namespace accounting {

class JournalFile;
using rtl::Spool;

// A receipt whose lines did not stay in memory: its head, its lines (in a spool's file) and its
// tail, read in pieces to be sent.
struct SpooledReceipt {
    QByteArray head;
    std::shared_ptr<const Spool> lines;
    QByteArray tail;
    qint64 size() const;
    // Up to `n` bytes from `at` into `out` (throws rtl::Exception when the spool cannot be read).
    void read(qint64 at, qsizetype n, QByteArray& out) const;
    QByteArray whole() const;
};

struct Outcome {
    int httpStatus = 200;  // 200 for a checked document (accepted or rejected), 400 not a document, 409 a reused key
    QByteArray receipt;    // the XML receipt (empty when `spooled` holds it)
    std::shared_ptr<const SpooledReceipt> spooled;  // a large receipt, from submit(DocumentSource&)
    bool accepted = false;
    bool duplicate = false;
    bool conflict = false;  // the key was used for another document (HTTP 409)
    QString number;         // voucher number of an accepted document
    QString journalError;   // why the journal of the books could not take it (HTTP 503), for the log
};

// Its work is in ledger.cpp (opening, connections, accounts), receiver.cpp (submitting and
// reversing) and ledger_journal.cpp (the journal of the books).
class Ledger {
public:
    // Opens (and creates) the ledger file; throws rtl::EDatabaseError with the driver's text.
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
    // The same with a document read while it arrives: the ledger is taken once its root element
    // is read, and its lines and bytes are checked and posted as they come, in one transaction
    // committed only once the body is whole and every check passed. A document cut short is
    // answered HTTP 400 and never posted (its number goes to the next). A large receipt comes
    // back spooled (Outcome::spooled).
    Outcome submit(DocumentSource& source);
    // Reverses the accepted document `number`: posts a reversal (its lines with debit and credit
    // swapped, numbered "R-nnnnnn") that names the original, keeping both in the ledger. `body`
    // is `<Reversion motivo="…" usuario="…"/>`. A second reversal of the same document answers
    // the first one's receipt marked as a duplicate; an unknown number answers HTTP 404.
    Outcome reverse(const QString& number, const QByteArray& body);
    // The stored receipt of an accepted document, or an empty array.
    QByteArray receiptOf(const QString& number) const;
    // The same read in pieces (a large one comes spooled, Outcome::spooled); nothing when unknown.
    std::optional<Outcome> storedReceiptOf(const QString& number) const;
    int postedDocuments() const;

    // Keeps the journal of the books at `path` from now on (see docs/accounting.md): every posting
    // and reversal is appended to it, whole and synced, before the ledger commits it, and one that
    // cannot be written is refused (HTTP 503) and not posted. Opening brings the journal in step
    // with the ledger: a missing file is written whole, documents posted while it was not kept are
    // appended, and the tail of a posting the ledger did not keep (a stop between the two writes)
    // is cut off. Answers what it did, for the log. Throws JournalError when the file cannot be
    // brought in step (it was not written from this ledger, or it is shorter than the ledger
    // recorded: --write-journal writes it again) or is in use by another process, and
    // rtl::EDatabaseError when the ledger cannot be read.
    QString openJournal(const QString& path);
    // Writes the whole journal at `path` again from the ledger (a new file synced and put in
    // place of the old one) and answers the number of transactions it holds. Throws
    // JournalError when a running receiver keeps that journal or it cannot be written (and
    // rtl::EDatabaseError when the ledger cannot be read).
    int writeJournal(const QString& path);

private:
    mutable std::mutex m_mutex;
    QString m_connection;
    QString m_path;
    Chart m_chart;  // codes in UTF-8, as documents carry them
    QSqlDatabase db() const;

    // The journal, when one is kept: its file, its absolute path and the accounts it declares.
    std::unique_ptr<JournalFile> m_journal;
    QString m_journalPath;
    std::unordered_set<std::string> m_declared;
    // Appends to `out` the transactions of the documents after `afterRowid` (in the order they
    // were posted), declaring each account in `declared` before its first use; answers the last
    // document's rowid (`afterRowid` when there is none) and counts them into `count`.
    qint64 journalDocuments(QSqlDatabase& database, JournalFile& out, qint64 afterRowid,
                            std::unordered_set<std::string>& declared, std::vector<std::string>& newlyDeclared,
                            int& count) const;
    int writeJournalLocked(QSqlDatabase& database, const QString& file);
    // Records in the ledger (in the caller's transaction) that the journal holds `text` and
    // then `rest` (when given) after the document `rowid`, then appends them to it; answers the
    // journal's size before.
    qint64 appendToJournal(QSqlDatabase& database, qint64 rowid, const QByteArray& text, const Spool* rest,
                           const std::vector<std::string>& newlyDeclared);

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
