#pragma once
// Online backup of an SQLite database (the run database, the receiver's ledger) while it is in use.

#include <QString>

namespace orvdb {

struct BackupResult {
    qint64 pages = 0;  // pages copied
    qint64 bytes = 0;  // size of the copy
};

// Copies the SQLite database `source` into the new file `target` with SQLite's online backup
// API, in one step inside one read transaction: the copy is the state of one committed moment,
// and writers in WAL mode (the server's and the receiver's) go on meanwhile. The copy is written
// beside `target` under a temporary name, checked (PRAGMA integrity_check), made 0600 and then
// renamed into place, so a failed backup leaves no partial file. `target` must not exist unless
// `replace`. Throws rtl::Exception with a Spanish message on any failure.
BackupResult backupSqlite(const QString& source, const QString& target, bool replace);

}  // namespace orvdb
