// The ledger's journal of the books: opening it in step with the ledger, writing it again whole,
// and appending a posting's transaction before the ledger commits it.
#include "accounting/ledger_journal.h"

#include "accounting/reader.h"
#include "accounting/receiver.h"
#include "rtl/spool.h"
#include "accounting/statements.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace accounting {

// Postings and account names are gathered apart because an account's declaration has to come
// before the transaction that uses it. `declared` is only read here, so a name that appears on two
// lines of the same document is caught by the search in `newlyDeclared`: two lines on an
// undeclared "1105:05" give two postings and one new name.
void journalPostings(QByteArray& out, const Line* lines, size_t count, const std::unordered_set<std::string>& declared,
                     std::vector<std::string>& newlyDeclared)
{
    for (size_t i = 0; i < count; ++i) {
        const Line& l = lines[i];
        std::string name = journal::accountName(l.account, l.subAccount);
        if (declared.count(name) == 0
            && std::find(newlyDeclared.begin(), newlyDeclared.end(), name) == newlyDeclared.end())
            newlyDeclared.push_back(name);
        journal::appendPosting(out, name, l.nature == "D", l.amount.cents(), l.thirdParty, l.costCentre);
    }
}

namespace {

// Syncing the folder makes a rename inside it last through a power loss, which syncing the file
// alone does not ensure. It is best effort: a folder that cannot be opened is skipped without an
// error.
void fsyncFolder(const QString& file)
{
    const QByteArray folder = QFileInfo(file).absolutePath().toLocal8Bit();
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// An empty ledger gives 0, the same value openJournal and writeJournalLocked use for "nothing
// journaled yet".
qint64 lastDocument(QSqlDatabase& database)
{
    QSqlQuery q(database);
    check(q, q.exec(QStringLiteral("SELECT COALESCE(MAX(rowid), 0) FROM documento")));
    return q.next() ? q.value(0).toLongLong() : 0;
}

// Stores totals, not increments: `bytes` is the full size of the journal and `last` the highest
// rowid it holds. Accounts are only added, so a caller that replaces the file must delete the old
// ones first. It runs on the caller's connection and so belongs to whatever transaction is open
// there.
void recordJournal(QSqlDatabase& database, const QString& path, qint64 bytes, qint64 last,
                   const std::vector<std::string>& declared)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("INSERT INTO diario (ruta, bytes, ultimo) VALUES (?, ?, ?) "
                             "ON CONFLICT(ruta) DO UPDATE SET bytes = excluded.bytes, ultimo = excluded.ultimo"));
    q.addBindValue(path);
    q.addBindValue(bytes);
    q.addBindValue(last);
    check(q, q.exec());
    q.prepare(QStringLiteral("INSERT OR IGNORE INTO diario_cuenta (ruta, cuenta) VALUES (?, ?)"));
    for (const std::string& a : declared) {
        q.addBindValue(path);
        q.addBindValue(QString::fromStdString(a));
        check(q, q.exec());
    }
}

}  // namespace

// The documents are journaled in the order of their rowids, the order they were posted in (the
// ledger is never vacuumed: that could number them again).
qint64 Ledger::journalDocuments(QSqlDatabase& database, JournalFile& out, qint64 afterRowid,
                                std::unordered_set<std::string>& declared, std::vector<std::string>& newlyDeclared,
                                int& count) const
{
    QSqlQuery docs(database);
    docs.setForwardOnly(true);
    // Only the first 64 KB of each document are loaded, since the note is an attribute of the root
    // element and documents can be very large.
    docs.prepare(
        QStringLiteral("SELECT rowid, numero, tipo, empresa, fecha, clave, reversa, substr(documento, 1, 65536)"
                       " FROM documento WHERE rowid > ? ORDER BY rowid"));
    docs.addBindValue(afterRowid);
    check(docs, docs.exec());
    QSqlQuery lines(database);
    lines.setForwardOnly(true);
    lines.prepare(QStringLiteral(
        "SELECT cuenta, subcuenta, naturaleza, valor, tercero, centro FROM linea WHERE numero = ? ORDER BY n"));
    QSqlQuery whole(database);
    whole.prepare(QStringLiteral("SELECT documento FROM documento WHERE rowid = ?"));
    // With no later documents the loop does not run and the caller gets its own starting rowid
    // back.
    qint64 last = afterRowid;
    while (docs.next()) {
        last = docs.value(0).toLongLong();
        const QString number = docs.value(1).toString();
        const QString kind = docs.value(2).toString();
        const QString reverses = docs.value(6).toString();
        const QString noteName = kind == QLatin1String("R") ? QStringLiteral("motivo") : QStringLiteral("nota");
        bool complete = false;
        QString note = rootAttribute(docs.value(7).toByteArray(), noteName, complete);
        // The root element did not end within the first piece, so the whole document is read for
        // this row alone.
        if (!complete) {
            whole.addBindValue(last);
            check(whole, whole.exec());
            if (whole.next())
                note = rootAttribute(whole.value(0).toByteArray(), noteName, complete);
            // Ends the result before the next turn binds and runs the same statement again.
            whole.finish();
        }
        if (kind == QLatin1String("R"))
            note = note.trimmed();
        // The postings wait in their own buffer because the accounts to declare are known only
        // after all lines are read, yet their declarations go first in the text.
        QByteArray postings;
        std::vector<std::string> fresh;
        lines.addBindValue(number);
        check(lines, lines.exec());
        while (lines.next()) {
            const std::string name =
                journal::accountName(lines.value(0).toString().toStdString(), lines.value(1).toString().toStdString());
            // Unlike journalPostings, this updates `declared` at once, so a later document in the
            // same run does not declare the account again.
            if (declared.insert(name).second)
                fresh.push_back(name);
            journal::appendPosting(postings, name, lines.value(2).toString() == QLatin1String("D"),
                                   lines.value(3).toLongLong(), lines.value(4).toString().toStdString(),
                                   lines.value(5).toString().toStdString());
        }
        QByteArray text;
        for (const std::string& a : fresh)
            journal::appendDeclaration(text, a);
        journal::appendHead(text, {number, docs.value(4).toString(), journal::description(kind, number, note, reverses),
                                   docs.value(5).toString(), docs.value(3).toString(), reverses});
        text += postings;
        // Not synced for each document; the callers sync once after the last one.
        out.append(text, false);
        newlyDeclared.insert(newlyDeclared.end(), fresh.begin(), fresh.end());
        ++count;
    }
    return last;
}

// Must run inside the ledger transaction that stores the document. The new size is recorded first,
// and if the append then throws, the caller's rollback has to undo that record. With 1000 bytes in
// the journal, a text of 200 and a rest of 50, it records 1250 and returns 1000, the size
// commitWithJournal cuts back to if the commit fails.
qint64 Ledger::appendToJournal(QSqlDatabase& database, qint64 rowid, const QByteArray& text, const Spool* rest,
                               const std::vector<std::string>& newlyDeclared)
{
    const qint64 before = m_journal->size();
    recordJournal(database, m_journalPath, before + text.size() + (rest ? rest->size() : 0), rowid, newlyDeclared);
    // Synced before the ledger commits, so a stop in between leaves the journal too long, which
    // openJournal can mend by cutting, and not too short, which it refuses.
    m_journal->append(text, rest);
    return before;
}

QString Ledger::openJournal(const QString& path)
{
    std::lock_guard lock(m_mutex);
    // The absolute path is the key in diario and diario_cuenta, so a relative and an absolute
    // spelling find the same record.
    const QString file = QFileInfo(path).absoluteFilePath();
    QSqlDatabase database = db();
    QStringList done;
    // Leaves both values untouched when the ledger has no record of this file.
    const auto recorded = [&](qint64& bytes, qint64& last) {
        QSqlQuery q(database);
        q.prepare(QStringLiteral("SELECT bytes, ultimo FROM diario WHERE ruta = ?"));
        q.addBindValue(file);
        check(q, q.exec());
        if (!q.next())
            return false;
        bytes = q.value(0).toLongLong();
        last = q.value(1).toLongLong();
        return true;
    };
    qint64 bytes = 0, last = 0;
    // A missing file is written whole even if an earlier record of it exists; the record is then
    // read back for the size check below.
    if (!QFileInfo::exists(file)) {
        done << QStringLiteral("escrito desde el libro con %1 transacción(es)").arg(writeJournalLocked(database, file));
        recorded(bytes, last);
    } else if (!recorded(bytes, last)) {
        throw JournalError(QStringLiteral("El diario %1 ya existe y no se escribió desde este libro: regenérelo "
                                          "con --write-journal %1 (lo reemplaza) o indique otro archivo")
                               .arg(file));
    }
    auto journalFile = std::make_unique<JournalFile>(file, false);
    // With 1250 bytes recorded and 1400 in the file, the last 150 are cut off.
    if (journalFile->size() > bytes) {
        // The journal took a transaction and the ledger did not commit it (a stop between the two).
        done << QStringLiteral("se quitaron %1 bytes del final, de una transacción que el libro no guardó")
                    .arg(journalFile->size() - bytes);
        journalFile->truncate(bytes);
    } else if (journalFile->size() < bytes) {
        throw JournalError(QStringLiteral("El diario %1 tiene %2 bytes y el libro registró %3: no corresponde al "
                                          "libro; regenérelo con --write-journal %1")
                               .arg(file)
                               .arg(journalFile->size())
                               .arg(bytes));
    }
    // The declared accounts come from the ledger's record; the journal's text is not parsed.
    std::unordered_set<std::string> declared;
    {
        QSqlQuery q(database);
        q.prepare(QStringLiteral("SELECT cuenta FROM diario_cuenta WHERE ruta = ?"));
        q.addBindValue(file);
        check(q, q.exec());
        while (q.next())
            declared.insert(q.value(0).toString().toStdString());
    }
    // Documents posted while this journal was not kept go in now, in their order.
    if (lastDocument(database) > last) {
        int count = 0;
        inTransaction(database, [&] {
            const qint64 before = journalFile->size();
            std::vector<std::string> fresh;
            qint64 now = last;
            // On failure the file returns to the size the ledger still has on record. Should only
            // the commit fail, the excess stays and the next opening cuts it.
            try {
                now = journalDocuments(database, *journalFile, last, declared, fresh, count);
                journalFile->sync();
            } catch (...) {
                journalFile->truncate(before);
                throw;
            }
            recordJournal(database, file, journalFile->size(), now, fresh);
        });
        done << QStringLiteral("se añadieron %1 documento(s) asentado(s) sin él").arg(count);
    }
    // The members change only after every step has succeeded, so an exception leaves the ledger
    // with the journal it had before.
    m_journal = std::move(journalFile);
    m_journalPath = file;
    m_declared = std::move(declared);
    return done.isEmpty() ? QStringLiteral("Diario %1 al día con el libro").arg(file)
                          : QStringLiteral("Diario %1: %2").arg(file, done.join(QStringLiteral("; ")));
}

// Takes the mutex for writeJournalLocked, which openJournal calls directly because it already
// holds it.
int Ledger::writeJournal(const QString& path)
{
    std::lock_guard lock(m_mutex);
    QSqlDatabase database = db();
    return writeJournalLocked(database, QFileInfo(path).absoluteFilePath());
}

// Builds the new journal under a temporary name and renames it over the old one inside the ledger
// transaction, so a failure before the rename leaves the old file and its record as they were.
int Ledger::writeJournalLocked(QSqlDatabase& database, const QString& file)
{
    // Replacing the open journal would leave m_journal appending to a file that no longer has this
    // name.
    if (m_journal && m_journal->path() == file)
        throw JournalError(QStringLiteral("El diario %1 está en uso por este receptor").arg(file));
    // A receiver that keeps the journal holds its lock: it is not replaced under it.
    std::optional<JournalFile> current;
    if (QFileInfo::exists(file))
        current.emplace(file, false);
    // Being in the same folder keeps the rename within one file system, where it replaces the
    // target in a single step. The process id keeps two processes from sharing a temporary file.
    const QString temporary = QStringLiteral("%1.nuevo-%2").arg(file).arg(::getpid());
    int count = 0;
    try {
        JournalFile out(temporary, true);
        inTransaction(database, [&] {
            std::vector<std::string> names;
            // The whole chart is declared in the header, so `fresh` receives only accounts used by
            // documents but absent from the chart.
            for (const auto& [account, subAccount] : m_chart.entries())
                names.push_back(journal::accountName(account, subAccount));
            std::unordered_set<std::string> declared(names.begin(), names.end());
            out.append(journal::header(names), false);
            std::vector<std::string> fresh;
            const qint64 last = journalDocuments(database, out, 0, declared, fresh, count);
            // The contents must be on the disk before the rename gives them the journal's name.
            out.sync();
            QSqlQuery q(database);
            // These accounts were declared in the file being replaced. Any left over would count
            // as declared after the next opening, and their postings would go in without a
            // declaration.
            q.prepare(QStringLiteral("DELETE FROM diario_cuenta WHERE ruta = ?"));
            q.addBindValue(file);
            check(q, q.exec());
            names.insert(names.end(), fresh.begin(), fresh.end());
            recordJournal(database, file, out.size(), last, names);
            if (::rename(temporary.toLocal8Bit().constData(), file.toLocal8Bit().constData()) != 0)
                throw JournalError(QStringLiteral("No fue posible poner el diario nuevo en %1: %2")
                                       .arg(file, QString::fromLocal8Bit(std::strerror(errno))));
            // Comes before the commit, so that the ledger does not record the new size while the
            // rename could still be lost.
            fsyncFolder(file);
        });
    } catch (...) {
        // Once the rename has happened this name no longer exists, and the removal does nothing.
        QFile::remove(temporary);
        throw;
    }
    return count;
}

}  // namespace accounting
