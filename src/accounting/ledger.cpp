// The ledger: its tables (made or brought up to date on opening), its connections, the
// checkpoint thread and the chart of accounts it keeps.
#include "accounting/receiver.h"

#include "accounting/journal.h"
#include "accounting/statements.h"

#include <QFileInfo>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace accounting {

namespace {

// Makes the tables a new ledger lacks (and the settings of its file).
void createTables(QSqlDatabase& database)
{
    QSqlQuery q(database);
    // A new ledger gets pages of 64 KB: a posting is mostly its document and receipt, written
    // (and synced) in a sixteenth of the log frames and writes of 4 KB pages.
    for (const char* s : {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000",
                          "CREATE TABLE IF NOT EXISTS documento (numero TEXT PRIMARY KEY, tipo TEXT NOT NULL,"
                          " empresa TEXT NOT NULL, fecha TEXT NOT NULL, clave TEXT NOT NULL UNIQUE,"
                          " debitos INTEGER NOT NULL, creditos INTEGER NOT NULL, lineas INTEGER NOT NULL,"
                          " recibido TEXT NOT NULL, documento BLOB NOT NULL, recibo BLOB NOT NULL)",
                          "CREATE TABLE IF NOT EXISTS linea (numero TEXT NOT NULL, n INTEGER NOT NULL,"
                          " cuenta TEXT NOT NULL, naturaleza TEXT NOT NULL, valor INTEGER NOT NULL,"
                          " subcuenta TEXT NOT NULL DEFAULT '', tercero TEXT NOT NULL DEFAULT '',"
                          " centro TEXT NOT NULL DEFAULT '', PRIMARY KEY (numero, n))",
                          "CREATE TABLE IF NOT EXISTS cuenta (codigo TEXT NOT NULL, subcuenta TEXT NOT NULL DEFAULT '',"
                          " PRIMARY KEY (codigo, subcuenta))",
                          "CREATE TABLE IF NOT EXISTS secuencia (tipo TEXT PRIMARY KEY, ultimo INTEGER NOT NULL)",
                          // The journals kept from this ledger: their size and last document, and
                          // the accounts each declares (see openJournal).
                          "CREATE TABLE IF NOT EXISTS diario (ruta TEXT PRIMARY KEY, bytes INTEGER NOT NULL,"
                          " ultimo INTEGER NOT NULL)",
                          "CREATE TABLE IF NOT EXISTS diario_cuenta (ruta TEXT NOT NULL, cuenta TEXT NOT NULL,"
                          " PRIMARY KEY (ruta, cuenta))"}) {
        check(q, q.exec(QString::fromLatin1(s)));
    }
}

// Whether `table` of `database` has `column`.
bool hasColumn(QSqlDatabase& database, const char* table, const char* column)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?"));
    q.addBindValue(QString::fromLatin1(table));
    q.addBindValue(QString::fromLatin1(column));
    check(q, q.exec());
    return q.next() && q.value(0).toInt() > 0;
}

// Brings a ledger made by an earlier version to today's tables, in place and in one transaction:
// the link of a reversal to its original; the lines' sub-account, third party and cost centre
// (empty on the lines posted before); the chart's sub-accounts (the accounts listed before stay
// accounts taken under any sub-account); the SHA-256 of each document's bytes (empty on the
// documents posted before: it is computed from the stored document when it is needed).
void upgrade(QSqlDatabase& database)
{
    const bool reversal = hasColumn(database, "documento", "reversa");
    const bool lineParts = hasColumn(database, "linea", "subcuenta");
    const bool chartParts = hasColumn(database, "cuenta", "subcuenta");
    const bool digest = hasColumn(database, "documento", "huella");
    if (reversal && lineParts && chartParts && digest)
        return;
    inTransaction(database, [&] {
        QSqlQuery q(database);
        const auto run = [&q](const char* sql) { check(q, q.exec(QString::fromLatin1(sql))); };
        if (!reversal)
            run("ALTER TABLE documento ADD COLUMN reversa TEXT");
        if (!digest)
            run("ALTER TABLE documento ADD COLUMN huella TEXT");
        if (!lineParts)
            for (const char* sql : {"ALTER TABLE linea ADD COLUMN subcuenta TEXT NOT NULL DEFAULT ''",
                                    "ALTER TABLE linea ADD COLUMN tercero TEXT NOT NULL DEFAULT ''",
                                    "ALTER TABLE linea ADD COLUMN centro TEXT NOT NULL DEFAULT ''"})
                run(sql);
        if (!chartParts)
            for (const char* sql : {"ALTER TABLE cuenta RENAME TO cuenta_sin_subcuenta",
                                    "CREATE TABLE cuenta (codigo TEXT NOT NULL, subcuenta TEXT NOT NULL DEFAULT '',"
                                    " PRIMARY KEY (codigo, subcuenta))",
                                    "INSERT INTO cuenta (codigo) SELECT codigo FROM cuenta_sin_subcuenta",
                                    "DROP TABLE cuenta_sin_subcuenta"})
                run(sql);
    });
}

// A connection of the checkpoint thread's own to the ledger file at `path`.
sqlite3* openCheckpointConnection(const QString& path)
{
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string message = h ? sqlite3_errmsg(h) : "out of memory";
        sqlite3_close(h);
        throw rtl::EDatabaseError(QString::fromUtf8(message.c_str()));
    }
    return h;
}

}  // namespace

Ledger::Ledger(const QString& path)
    : m_connection(QStringLiteral("ledger-") + QUuid::createUuid().toString(QUuid::Id128)), m_path(path)
{
    QSqlDatabase d = db();
    createTables(d);
    upgrade(d);
    QSqlQuery q(d);
    check(q, q.exec(QStringLiteral("SELECT codigo, subcuenta FROM cuenta")));
    while (q.next())
        m_chart.add(q.value(0).toString().toStdString(), q.value(1).toString().toStdString());

    sqlite3* h = openCheckpointConnection(m_path);
    m_checkpointer = std::thread([this, h] { checkpointLoop(h); });
}

// Copies committed postings from the write-ahead log into the ledger file after each commit, on a
// thread of its own: the commit itself is durable once the log is synced, and the copy (as long
// as the log: hundreds of megabytes for a million lines) no longer delays the answer.
void Ledger::checkpointLoop(sqlite3* h)
{
    std::unique_lock lock(m_checkpointMutex);
    for (;;) {
        m_checkpointWake.wait(lock, [this] { return m_checkpointDue || m_stopping; });
        const bool last = m_stopping;
        m_checkpointDue = false;
        lock.unlock();
        // Passive: it waits for no reader or writer; what it cannot copy now the next one does.
        sqlite3_wal_checkpoint_v2(h, nullptr, last ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
        lock.lock();
        if (last)
            break;
    }
    sqlite3_close(h);
}

void Ledger::checkpointSoon()
{
    {
        std::lock_guard lock(m_checkpointMutex);
        m_checkpointDue = true;
    }
    m_checkpointWake.notify_one();
}

Ledger::~Ledger()
{
    {
        std::lock_guard lock(m_checkpointMutex);
        m_stopping = true;
    }
    m_checkpointWake.notify_one();
    m_checkpointer.join();
    // Connections of this thread are removed; those of server threads end with the process.
    const QString name = m_connection + QStringLiteral("-%1").arg(quintptr(QThread::currentThreadId()));
    {
        QSqlDatabase d = QSqlDatabase::database(name, false);
        d.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// QtSql connections belong to the thread that made them; the HTTP server answers on a pool of
// threads, so each thread gets its own connection to the same file (the mutex serialises use).
QSqlDatabase Ledger::db() const
{
    const QString name = m_connection + QStringLiteral("-%1").arg(quintptr(QThread::currentThreadId()));
    if (QSqlDatabase::contains(name))
        return QSqlDatabase::database(name, false);
    QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    d.setDatabaseName(m_path);
    if (!d.open())
        throw rtl::EDatabaseError(d.lastError().text());
    QSqlQuery q(d);
    // Checkpoints are the checkpointer's (see checkpointLoop); the log is cut back after one.
    for (const char* s :
         {"PRAGMA busy_timeout=5000", "PRAGMA wal_autocheckpoint=0", "PRAGMA journal_size_limit=67108864"})
        q.exec(QString::fromLatin1(s));
    return d;
}

void Ledger::addAccounts(const QStringList& lines)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString entry = lines[i].trimmed();
        if (entry.isEmpty() || entry.startsWith(QLatin1Char('#')))
            continue;
        std::string account, subAccount;
        QString error;
        if (!Chart::parseEntry(entry, account, subAccount, error))
            throw std::invalid_argument(QStringLiteral("línea %1: %2").arg(i + 1).arg(error).toStdString());
        entries.emplace_back(std::move(account), std::move(subAccount));
    }
    std::lock_guard lock(m_mutex);
    QSqlDatabase d = db();
    inTransaction(d, [&] {
        QSqlQuery q(d);
        q.prepare(QStringLiteral("INSERT OR IGNORE INTO cuenta (codigo, subcuenta) VALUES (?, ?)"));
        for (const auto& [account, subAccount] : entries) {
            q.addBindValue(QString::fromStdString(account));
            q.addBindValue(QString::fromStdString(subAccount));
            check(q, q.exec());
        }
    });
    for (const auto& [account, subAccount] : entries)
        m_chart.add(account, subAccount);
}

int Ledger::accountCount() const
{
    std::lock_guard lock(m_mutex);
    return m_chart.size();
}

int Ledger::postedDocuments() const
{
    std::lock_guard lock(m_mutex);
    QSqlQuery q(db());
    check(q, q.exec(QStringLiteral("SELECT COUNT(*) FROM documento")));
    return q.next() ? q.value(0).toInt() : 0;
}

std::optional<Outcome> Ledger::storedReceiptOf(const QString& number) const
{
    std::lock_guard lock(m_mutex);
    QSqlDatabase database = db();
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT rowid FROM documento WHERE numero = ?"));
    q.addBindValue(number);
    check(q, q.exec());
    if (!q.next())
        return std::nullopt;
    return storedReceipt(database, q.value(0).toLongLong(), QFileInfo(m_path).absolutePath(), false);
}

QByteArray Ledger::receiptOf(const QString& number) const
{
    std::lock_guard lock(m_mutex);
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT recibo FROM documento WHERE numero = ?"));
    q.addBindValue(number);
    check(q, q.exec());
    return q.next() ? q.value(0).toByteArray() : QByteArray();
}

}  // namespace accounting
