#pragma once
// The ledger's statements inside a posting: transactions, numbering, the earlier posting of a key,
// the document's row and its lines (through SQLite's own interface).

#include "accounting/document.h"
#include "accounting/receiver.h"
#include "rtl/errors.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <optional>

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;

namespace accounting {

// Throws rtl::EDatabaseError with the query's error when `ok` is false.
void check(QSqlQuery& q, bool ok);

// The answer to a document posted before, from a row of its number and receipt: the receipt it
// got then, marked as a duplicate.
Outcome postedBefore(const QSqlQuery& q);
// The outcome of a document whose key was posted before: the earlier number and receipt, marked
// as a duplicate; nothing when the key is new.
std::optional<Outcome> earlierPosting(QSqlDatabase& database, const QString& key);

// The SQLite connection under a QtSql connection of the ledger; throws when it is no SQLite one.
sqlite3* handleOf(QSqlDatabase& database);

// A posting of a key: its number, its row and the SHA-256 of its document's bytes (hexadecimal).
struct KeyPosting {
    QString number;
    qint64 rowid = 0;
    QByteArray digest;
};
// The posting of `key`, when there is one. A row posted before the digests were kept gets its
// digest from the stored document, read in pieces.
std::optional<KeyPosting> postingOfKey(QSqlDatabase& database, const QString& key);
// The stored receipt of the posting `rowid` (`marked` as a duplicate: the answer to the very
// same document sent again), read from the ledger in pieces; one of more than 1 MB comes spooled
// (its file in `folder`).
Outcome storedReceipt(QSqlDatabase& database, qint64 rowid, const QString& folder, bool marked);

// The next number of a kind ("C-000001"), inside the caller's transaction.
QString nextNumber(QSqlDatabase& database, const QString& kind);

// The lines of a posted document into the ledger, inside the caller's transaction: statements of
// SQLite's own interface, prepared once and stepped with many lines each (through QtSql every
// line cost a statement whose bindings were copied into variants, most of the write).
class LineWriter {
public:
    LineWriter(QSqlDatabase& database, const QString& number);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Writes `count` lines from `from`: as many as fit in statements of kRowsAStatement, the
    // rest one a statement.
    void write(const Line* from, size_t count);

private:
    static constexpr size_t kRowsAStatement = 64;
    static constexpr int kColumns = 7;  // a line's, besides the document's number
    sqlite3* m_db = nullptr;
    QByteArray m_number;
    sqlite3_stmt* m_many = nullptr;
    sqlite3_stmt* m_one = nullptr;

    [[noreturn]] void fail() const;
    sqlite3_stmt* prepare(size_t rows) const;
    void run(sqlite3_stmt* st, const Line* from, size_t rows) const;
};

// Stores a posted document's row (its lines go through a LineWriter), inside the caller's
// transaction; `reverses` is the number of the document a reversal undoes (empty for any other).
// `digest` is the SHA-256 of `body` in hexadecimal. Answers the row's rowid, the order of the postings.
qint64 storeDocument(QSqlDatabase& database, const Outcome& out, const QString& kind, const Document& d,
                     rtl::Money debits, rtl::Money credits, qsizetype lines, const QByteArray& body,
                     const QByteArray& digest, const QString& reverses);

// The row of a document that passed, inside the caller's transaction, with room (zeroes) for a
// body of `bodyBytes` and a receipt of `receiptBytes` that BlobWriters fill (the digest is
// written in too). A row is written once, whole: changing any column of it later would make
// SQLite read the whole row, blobs and all, into memory. Answers the row's rowid, the order of
// the postings.
qint64 insertDocument(QSqlDatabase& database, const QString& number, const QString& kind, const Document& d,
                      rtl::Money debits, rtl::Money credits, qsizetype lines, qint64 bodyBytes, qint64 receiptBytes);

// One blob of a row of `documento` written in order, piece by piece, through SQLite's
// incremental blob I/O (inside the caller's transaction; the row must not change while it is
// open). Throws rtl::EDatabaseError with SQLite's text.
class BlobWriter {
public:
    BlobWriter(QSqlDatabase& database, const char* column, qint64 rowid);
    ~BlobWriter();
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;
    void write(const char* data, qsizetype n);

private:
    sqlite3* m_db = nullptr;
    sqlite3_blob* m_blob = nullptr;
    qint64 m_at = 0;
};

// Runs `work` in one transaction of `database`: committed when it returns, rolled back when it throws.
template <class Work>
void inTransaction(QSqlDatabase& database, Work work)
{
    if (!database.transaction())
        throw rtl::EDatabaseError(database.lastError().text());
    try {
        work();
        if (!database.commit())
            throw rtl::EDatabaseError(database.lastError().text());
    } catch (...) {
        database.rollback();
        throw;
    }
}

// A transaction of `database`: committed by commit(), rolled back when it ends without one.
class Transaction {
public:
    explicit Transaction(QSqlDatabase& database) : m_database(database)
    {
        if (!m_database.transaction())
            throw rtl::EDatabaseError(m_database.lastError().text());
    }
    ~Transaction()
    {
        if (m_open)
            m_database.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit()
    {
        if (!m_database.commit())
            throw rtl::EDatabaseError(m_database.lastError().text());
        m_open = false;
    }

private:
    QSqlDatabase& m_database;
    bool m_open = true;
};

}  // namespace accounting
