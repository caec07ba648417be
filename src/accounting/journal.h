#pragma once
// The journal of the books: the ledger's postings as a plain-text journal that hledger and ledger
// read (its text), and the file it goes to, appended one whole, synced transaction at a time.

#include "rtl/errors.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {
class Spool;
}

namespace accounting {

using rtl::Spool;

// A journal that could not be written (or opened): the file is as it was before.
class JournalError : public rtl::Exception {
public:
    explicit JournalError(const QString& message);
    JournalError(const JournalError& other);
    ~JournalError() override;
    std::unique_ptr<rtl::Exception> clone() const override;
    [[noreturn]] void raise() const override;
};

// The text of the journal. Accounts are "cuenta:subcuenta" ("cuenta" for a line without one),
// amounts COP with two decimals (debits positive, credits negative), each transaction dated by
// its document with the ledger's number as its code; the key, company and reversed number are
// tags of the transaction, the third party and cost centre tags of each posting.
namespace journal {

// What a transaction carries besides its postings.
struct Head {
    QString number, date, description, key, company, reverses;
};

// The name of an account: "cuenta:subcuenta", or "cuenta" alone.
std::string accountName(std::string_view account, std::string_view subAccount);
// The start of a journal: what it is, the commodity, the tags and `accounts` declared.
QByteArray header(const std::vector<std::string>& accounts);
void appendDeclaration(QByteArray& out, std::string_view accountName);
void appendHead(QByteArray& out, const Head& head);
void appendPosting(QByteArray& out, std::string_view accountName, bool debit, std::int64_t cents,
                   std::string_view thirdParty, std::string_view costCentre);
// A transaction's description: a voucher's or invoice's note, or a reversal's reason.
QString description(const QString& kind, const QString& number, const QString& note, const QString& reverses);

}  // namespace journal

// A journal file: one writer at a time (an exclusive lock on the file), appends that go in whole
// or not at all.
class JournalFile {
public:
    // Opens `path` for appending (creating it, empty, with `create`); throws JournalError when it
    // cannot be opened or another process holds it.
    JournalFile(const QString& path, bool create);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    qint64 size() const { return m_size; }
    const QString& path() const { return m_path; }
    // Appends `text` (and then `rest`, when given, read from its spool in pieces) and, with
    // `sync`, waits until it is on the disk. On any failure (a full disk, an input/output error)
    // the file is cut back to its size before the call and JournalError says why.
    void append(const QByteArray& text, bool sync = true) { append(text, nullptr, sync); }
    void append(const QByteArray& text, const Spool* rest, bool sync = true);
    // Cuts the file back to `size` (a transaction the ledger did not keep) and syncs it.
    void truncate(qint64 size);
    void sync();

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_size = 0;
};

}  // namespace accounting
