// The ledger's statements inside a posting: numbering, the earlier posting of a key, the
// document's row and its lines.
#include "accounting/statements.h"

#include "rtl/spool.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlDriver>
#include <QVariant>
#include <algorithm>
#include <cstring>
#include <memory>
#include <sqlite3.h>
#include <string>

namespace accounting {

// Runs the SQL that a posting needs on the connection the caller passes in. Queries with small
// values go through QtSql, while blobs and bulk lines use the SQLite handle beneath that same
// connection, so both kinds of statement share the caller's transaction. Failures surface as
// rtl::EDatabaseError, which leaves it to the caller to roll back. A posting takes its number
// first, because the document's row and its lines both carry it. A row with reserved room must
// exist before a BlobWriter can open its columns by rowid.
void check(QSqlQuery& q, bool ok)
{
    if (!ok)
        throw rtl::EDatabaseError(q.lastError().text());
}

// The query must stand on a row that has the number in column 0 and the receipt in column 1. The
// mark is changed in the returned copy only; the stored receipt keeps its "false".
Outcome postedBefore(const QSqlQuery& q)
{
    Outcome out;
    out.accepted = true;
    out.duplicate = true;
    out.number = q.value(0).toString();
    out.receipt = q.value(1).toByteArray();
    out.receipt.replace(QByteArrayLiteral(" duplicado=\"false\""), QByteArrayLiteral(" duplicado=\"true\""));
    return out;
}

// Loads the complete receipt into memory, unlike storedReceipt(), which reads it in pieces.
std::optional<Outcome> earlierPosting(QSqlDatabase& database, const QString& key)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT numero, recibo FROM documento WHERE clave = ?"));
    q.addBindValue(key);
    check(q, q.exec());
    if (!q.next())
        return std::nullopt;
    return postedBefore(q);
}

// The handle still belongs to QtSql, so callers must not close it.
sqlite3* handleOf(QSqlDatabase& database)
{
    const QVariant handle = database.driver()->handle();
    // Validity is tested first because an invalid variant has no type name to compare.
    if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3*") != 0)
        throw rtl::EDatabaseError(QStringLiteral("the ledger is not an SQLite database"));
    // The variant stores the pointer itself, so constData() gives the address of an sqlite3*,
    // which is dereferenced once.
    return *static_cast<sqlite3* const*>(handle.constData());
}

std::optional<KeyPosting> postingOfKey(QSqlDatabase& database, const QString& key)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT numero, rowid, huella FROM documento WHERE clave = ?"));
    q.addBindValue(key);
    check(q, q.exec());
    if (!q.next())
        return std::nullopt;
    KeyPosting p{q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toByteArray()};
    // An empty digest, whether NULL or zero length, means it has to be computed from the stored
    // bytes below. The result is returned but not saved in the row.
    if (!p.digest.isEmpty())
        return p;
    sqlite3* db = handleOf(database);
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db, "main", "documento", "documento", p.rowid, 0, &blob) != SQLITE_OK) {
        // The message is copied before the blob is closed, since later calls on the connection can
        // replace it.
        const QString error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_blob_close(blob);
        throw rtl::EDatabaseError(error);
    }
    QCryptographicHash digest(QCryptographicHash::Sha256);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    const int size = sqlite3_blob_bytes(blob);
    // Reads at most 1 MiB at a time: a document of 2,500,000 bytes takes two pieces of 1,048,576
    // and one of 402,848. An empty document skips the loop and gets the digest of no bytes.
    for (int at = 0; at < size;) {
        const int n = std::min(int(piece.size()), size - at);
        if (sqlite3_blob_read(blob, piece.data(), n, at) != SQLITE_OK) {
            const QString error = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_blob_close(blob);
            throw rtl::EDatabaseError(error);
        }
        digest.addData(QByteArrayView(piece.constData(), n));
        at += n;
    }
    sqlite3_blob_close(blob);
    p.digest = digest.result().toHex();
    return p;
}

// The caller already holds a rowid, so a missing row is an error here and not an empty answer.
Outcome storedReceipt(QSqlDatabase& database, qint64 rowid, const QString& folder, bool marked)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT numero FROM documento WHERE rowid = ?"));
    q.addBindValue(rowid);
    check(q, q.exec());
    if (!q.next())
        throw rtl::EDatabaseError(QStringLiteral("the posting %1 went from the ledger").arg(rowid));
    Outcome out;
    out.accepted = true;
    out.duplicate = marked;
    out.number = q.value(0).toString();
    sqlite3* db = handleOf(database);
    sqlite3_blob* opened = nullptr;
    const int rc = sqlite3_blob_open(db, "main", "documento", "recibo", rowid, 0, &opened);
    // Owns the blob from here on, so it is closed on each return and throw below, including a
    // failed open, where closing a null pointer does nothing.
    const std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(opened, &sqlite3_blob_close);
    const auto fail = [db] { throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db))); };
    if (rc != SQLITE_OK)
        fail();
    const int size = sqlite3_blob_bytes(blob.get());
    // The mark is in the receipt's head, its first bytes.
    QByteArray head(std::min(size, 64 << 10), Qt::Uninitialized);
    if (sqlite3_blob_read(blob.get(), head.data(), int(head.size()), 0) != SQLITE_OK)
        fail();
    if (marked)
        head.replace(QByteArrayLiteral(" duplicado=\"false\""), QByteArrayLiteral(" duplicado=\"true\""));
    auto rest = std::make_shared<Spool>(folder);
    QByteArray piece;
    // Starts from the stored size and not from head.size(), because marking makes the head a byte
    // shorter. A receipt of 1,200,000 bytes gives a head of 65,536, then pieces of 1,048,576 and
    // 85,888.
    for (int at = std::min(size, 64 << 10); at < size; at += int(piece.size())) {
        piece.resize(std::min(size - at, 1 << 20));
        if (sqlite3_blob_read(blob.get(), piece.data(), int(piece.size()), at) != SQLITE_OK)
            fail();
        rest->append(piece.constData(), piece.size());
    }
    if (!rest->spilled()) {
        out.receipt = head + rest->text();
        return out;
    }
    // The spool already runs to the receipt's end, so the tail stays empty.
    auto spooled = std::make_shared<SpooledReceipt>();
    spooled->head = std::move(head);
    spooled->lines = std::move(rest);
    out.spooled = std::move(spooled);
    return out;
}

// The first use of a kind inserts 1 and later ones add 1, so the counter moves in the caller's
// transaction and a rollback gives the number back. Kind "C" at 42 gives "C-000042"; a counter
// above 999999 simply gets wider.
QString nextNumber(QSqlDatabase& database, const QString& kind)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("INSERT INTO secuencia (tipo, ultimo) VALUES (?, 1) "
                             "ON CONFLICT(tipo) DO UPDATE SET ultimo = ultimo + 1"));
    q.addBindValue(kind);
    check(q, q.exec());
    q.prepare(QStringLiteral("SELECT ultimo FROM secuencia WHERE tipo = ?"));
    q.addBindValue(kind);
    check(q, q.exec());
    const int seq = q.next() ? q.value(0).toInt() : 1;
    return QStringLiteral("%1-%2").arg(kind).arg(seq, 6, 10, QLatin1Char('0'));
}

LineWriter::LineWriter(QSqlDatabase& database, const QString& number)
    : m_db(handleOf(database)), m_number(number.toUtf8())
{}

// Either statement may still be null if no write needed it; finalizing null does nothing.
LineWriter::~LineWriter()
{
    sqlite3_finalize(m_many);
    sqlite3_finalize(m_one);
}

// With 150 lines, two statements take 64 each and the last 22 go one by one. Each statement is
// prepared on first need and kept for later calls.
void LineWriter::write(const Line* from, size_t count)
{
    size_t at = 0;
    if (count >= kRowsAStatement) {
        if (!m_many)
            m_many = prepare(kRowsAStatement);
        for (; at + kRowsAStatement <= count; at += kRowsAStatement)
            run(m_many, from + at, kRowsAStatement);
    }
    if (at < count && !m_one)
        m_one = prepare(1);
    for (; at < count; ++at)
        run(m_one, from + at, 1);
}

void LineWriter::fail() const
{
    throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(m_db)));
}

// ?1 is the document's number, shared by all the rows. Each plain ? takes the next free index, so
// the first row uses 2 to 8, the second 9 to 15, and 64 rows need 449 parameters.
sqlite3_stmt* LineWriter::prepare(size_t rows) const
{
    std::string sql = "INSERT INTO linea (numero, n, cuenta, subcuenta, naturaleza, valor, tercero, centro)"
                      " VALUES (?1,?,?,?,?,?,?,?)";
    for (size_t i = 1; i < rows; ++i)
        sql += ",(?1,?,?,?,?,?,?,?)";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK)
        fail();
    return st;
}

// SQLITE_STATIC makes SQLite use the caller's bytes without copying, so the lines must stay
// unchanged until the step is done. Each run binds all the parameters again, so no pointer from an
// earlier batch is used.
void LineWriter::run(sqlite3_stmt* st, const Line* from, size_t rows) const
{
    if (sqlite3_bind_text(st, 1, m_number.constData(), int(m_number.size()), SQLITE_STATIC) != SQLITE_OK)
        fail();
    for (size_t i = 0; i < rows; ++i) {
        const Line& l = from[i];
        // Must agree with the numbering in prepare(): row 0 starts at 2, row 1 at 9.
        const int at = 2 + int(i) * kColumns;
        const auto text = [st](int column, const std::string& value) {
            return sqlite3_bind_text(st, column, value.data(), int(value.size()), SQLITE_STATIC) == SQLITE_OK;
        };
        if (sqlite3_bind_int(st, at, l.n) != SQLITE_OK || !text(at + 1, l.account) || !text(at + 2, l.subAccount)
            || !text(at + 3, l.nature) || sqlite3_bind_int64(st, at + 4, l.amount.cents()) != SQLITE_OK
            || !text(at + 5, l.thirdParty) || !text(at + 6, l.costCentre))
            fail();
    }
    if (sqlite3_step(st) != SQLITE_DONE)
        fail();
    // Readies the statement for the next batch without preparing it again.
    sqlite3_reset(st);
}

// Both sizes must be final here, because incremental blob writes cannot make a blob longer.
qint64 insertDocument(QSqlDatabase& database, const QString& number, const QString& kind, const Document& d,
                      rtl::Money debits, rtl::Money credits, qsizetype lines, qint64 bodyBytes, qint64 receiptBytes)
{
    QSqlQuery q(database);
    // SQLite keeps a zeroblob unwritten only when nothing but other zeroblobs and NULLs follow
    // it in the row; `huella`, the last column, is therefore room too, filled like the others.
    q.prepare(QStringLiteral("INSERT INTO documento (numero, tipo, empresa, fecha, clave, debitos, creditos, lineas,"
                             " recibido, documento, recibo, huella)"
                             " VALUES (?,?,?,?,?,?,?,?,?,zeroblob(?),zeroblob(?),zeroblob(?))"));
    for (const QVariant& v :
         {QVariant(number), QVariant(kind), QVariant(d.company), QVariant(d.date), QVariant(d.key),
          QVariant(qlonglong(debits.cents())), QVariant(qlonglong(credits.cents())), QVariant(int(lines)),
          QVariant(QDateTime::currentDateTime().toString(Qt::ISODate)), QVariant(qlonglong(bodyBytes)),
          QVariant(qlonglong(receiptBytes)), QVariant(qlonglong(d.digest.size()))})
        q.addBindValue(v);
    check(q, q.exec());
    const qint64 rowid = q.lastInsertId().toLongLong();
    // The temporary writer closes its blob at the end of this statement, before the caller opens
    // the other columns.
    BlobWriter(database, "huella", rowid).write(d.digest.constData(), d.digest.size());
    return rowid;
}

BlobWriter::BlobWriter(QSqlDatabase& database, const char* column, qint64 rowid) : m_db(handleOf(database))
{
    // The destructor does not run when a constructor throws, so the failure path closes the blob
    // itself.
    if (sqlite3_blob_open(m_db, "main", "documento", column, rowid, 1, &m_blob) != SQLITE_OK) {
        const QString error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_blob_close(m_blob);
        throw rtl::EDatabaseError(error);
    }
}

BlobWriter::~BlobWriter()
{
    sqlite3_blob_close(m_blob);
}

// Successive calls continue where the last one ended. Writing past the room reserved by
// insertDocument() fails and throws.
void BlobWriter::write(const char* data, qsizetype n)
{
    if (n == 0)
        return;
    if (sqlite3_blob_write(m_blob, data, int(n), int(m_at)) != SQLITE_OK)
        throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(m_db)));
    m_at += n;
}

// Binds body and receipt as whole values, so both must be in memory, and no BlobWriter is needed
// afterwards.
qint64 storeDocument(QSqlDatabase& database, const Outcome& out, const QString& kind, const Document& d,
                     rtl::Money debits, rtl::Money credits, qsizetype lines, const QByteArray& body,
                     const QByteArray& digest, const QString& reverses)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("INSERT INTO documento (numero, tipo, empresa, fecha, clave, debitos, creditos,"
                             " lineas, recibido, documento, recibo, reversa, huella)"
                             " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    // The values follow the column list's order. An empty `reverses` is stored as NULL, not as an
    // empty string.
    for (const QVariant& v :
         {QVariant(out.number), QVariant(kind), QVariant(d.company), QVariant(d.date), QVariant(d.key),
          QVariant(qlonglong(debits.cents())), QVariant(qlonglong(credits.cents())), QVariant(int(lines)),
          QVariant(QDateTime::currentDateTime().toString(Qt::ISODate)), QVariant(body), QVariant(out.receipt),
          reverses.isEmpty() ? QVariant() : QVariant(reverses), QVariant(QString::fromLatin1(digest))})
        q.addBindValue(v);
    check(q, q.exec());
    return q.lastInsertId().toLongLong();
}

}  // namespace accounting
