#pragma once
// The ledger's link to the journal of the books inside a posting: a document's postings and the
// commit that cuts the journal back when the ledger cannot keep what it took.

#include "accounting/document.h"
#include "accounting/journal.h"

#include <QByteArray>
#include <QtGlobal>
#include <string>
#include <unordered_set>
#include <vector>

namespace accounting {

// The postings of `count` checked lines into `out`; the accounts not in `declared` (nor in
// `newlyDeclared` yet) go to `newlyDeclared`.
void journalPostings(QByteArray& out, const Line* lines, size_t count, const std::unordered_set<std::string>& declared,
                     std::vector<std::string>& newlyDeclared);

// Commits `transaction`; the transaction the journal took from `before` (>= 0) is cut off
// again when the ledger cannot commit it.
template <class Tx>
void commitWithJournal(Tx& transaction, JournalFile* journalFile, qint64 before)
{
    try {
        transaction.commit();
    } catch (...) {
        if (journalFile && before >= 0)
            journalFile->truncate(before);
        throw;
    }
}

}  // namespace accounting
