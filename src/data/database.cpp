// Database connection over QtSql: driver identifiers, parameters, transactions, after-connect
// statements; what differs by database is the connection's dialect (dialect.cpp).

#include "data/database.h"

#include "data/sqltext.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QAtomicInteger>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <mutex>

namespace data {

namespace {

// Opens, uses and closes one QtSql connection per object, leaving what differs by database to a
// dialect built on demand from the driver identifier. Statements and transaction starts go through
// ensureConnected(), which opens a closed connection and then checks that the caller is on the
// thread that opened it. With a simulator set, the same paths hand their statement text to it and
// no driver is touched. The connected and transaction flags are this object's own record, so each
// path has to keep them in step with the driver.
QAtomicInteger<quint64> g_connectionSerial;

// Qt keeps its connections in one dictionary for the whole process, behind a read-write lock.
// Adding and removing go through this mutex as well, so that threads that open or close their
// connections at the same moment (a server's workers ending together) queue here rather than in
// that lock, whose hand-over ThreadSanitizer cannot follow inside Qt.
std::mutex g_dictionary;

}  // namespace

SDatabase::SDatabase(QObject* parent) : QObject(parent)
{
    // The atomic increment gives every object its own name in Qt's process-wide dictionary, even
    // when threads construct at once: the first gets "orv-db-1", the next "orv-db-2".
    m_connectionName = QStringLiteral("orv-db-%1").arg(++g_connectionSerial);
}

SDatabase::~SDatabase()
{
    try {
        close();
    } catch (...) {
        // A destructor never throws; the connection is gone either way.
    }
}

// The comparison is exact, so going from "pg" to "PG" also closes the connection and discards the
// dialect. References obtained earlier from dialect() end here.
void SDatabase::setDriverName(const QString& name)
{
    if (name == m_driverName)
        return;
    close();
    m_driverName = name;
    m_dialect.reset();
}

// Keys are trimmed and upper-cased on both writing and reading, so " port " and "PORT" are one
// entry and the later value wins. openDriver() reads the map, so a change made while connected
// waits for the next connect.
void SDatabase::setParam(const QString& key, const QString& value)
{
    m_params.insert(rtl::upperCase(key.trimmed()), value);
}

QString SDatabase::param(const QString& key) const
{
    return m_params.value(rtl::upperCase(key.trimmed()));
}

QString SDatabase::qtDriverFor(const QString& driverName)
{
    return Dialect::create(driverName)->qtDriver();
}

const Dialect& SDatabase::dialect() const
{
    if (!m_dialect)
        m_dialect = Dialect::create(m_driverName);
    return *m_dialect;
}

void SDatabase::simulateConnection(std::function<void(const QString&)> simulator)
{
    // Closing comes first so that a connection never changes between real and simulated while
    // open.
    close();
    m_simulator = std::move(simulator);
    if (!m_simulator)
        m_querySimulator = nullptr;
}

void SDatabase::open()
{
    if (m_connected)
        return;
    dialect();  // an unknown identifier fails before anything else
    if (!m_simulator)
        openDriver();
    // Set before afterConnect runs, so that statements the hook executes find the connection open
    // instead of entering open() again.
    m_connected = true;
    m_openThread = QThread::currentThread();
    ++m_connectCount;
    if (afterConnect) {
        try {
            afterConnect(*this);
        } catch (...) {
            close();
            throw;
        }
    }
}

void SDatabase::openDriver()
{
    const Dialect& d = dialect();
    QSqlDatabase db;
    {
        std::lock_guard<std::mutex> lock(g_dictionary);
        if (!QSqlDatabase::isDriverAvailable(d.qtDriver()))
            throw rtl::EDatabaseError(QStringLiteral("El controlador %1 de QtSql no está instalado").arg(d.qtDriver()));
        db = QSqlDatabase::addDatabase(d.qtDriver(), m_connectionName);
    }
    // Qt expects no handle to a connection to remain when its name is removed, so the caller's
    // handle is emptied before removeDatabase().
    auto forget = [this](QSqlDatabase& db) {
        db.close();
        db = QSqlDatabase();
        std::lock_guard<std::mutex> lock(g_dictionary);
        QSqlDatabase::removeDatabase(m_connectionName);
    };
    d.configure(db, m_params);
    if (!db.open()) {
        // The database's own reason follows a sentence the user can read (the name, never the password).
        const QString text = QStringLiteral("No es posible conectar con la base de datos %1: %2")
                                 .arg(m_params.value(QStringLiteral("DATABASE")), driverErrorText(db.lastError()));
        // Comes after the message is built, because the error text is read from the handle that
        // this empties.
        forget(db);
        throw rtl::EDatabaseError(text);
    }
    // The query lives inside the try block, so unwinding destroys it before the handler removes
    // the connection it uses.
    try {
        d.prepare(db, m_params);
        QSqlQuery q(db);
        for (const QString& statement : d.tuningStatements(m_params)) {
            if (!q.exec(statement))
                throw rtl::EDatabaseError(driverErrorText(q.lastError()));
            // Releases any result the statement left open before the next one runs.
            q.finish();
        }
    } catch (...) {
        forget(db);
        throw;
    }
    m_handle = db;
}

void SDatabase::close()
{
    if (!m_connected)
        return;
    // Emitted while the connection still counts as open, so listeners can release their statements
    // against a live handle.
    emit aboutToDisconnect();
    m_connected = false;
    m_inTransaction = false;
    // A simulated connection never filled the handle, so there is nothing to remove from the
    // dictionary.
    if (m_handle.isValid()) {
        m_handle.close();
        m_handle = QSqlDatabase();
        std::lock_guard<std::mutex> lock(g_dictionary);
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

void SDatabase::ensureConnected()
{
    if (!m_connected)
        open();
    checkThread();
}

void SDatabase::checkThread() const
{
    if (m_connected && m_openThread != QThread::currentThread())
        throw rtl::EDatabaseError(QStringLiteral("The connection was opened by another thread"));
}

void SDatabase::startTransaction()
{
    if (m_inTransaction)
        throw rtl::EDatabaseError(QStringLiteral("A transaction is already active"));
    ensureConnected();
    if (m_simulator) {
        m_simulator(QStringLiteral("BEGIN TRANSACTION"));
    } else {
        QSqlDatabase db = handle();
        if (!db.transaction())
            throw rtl::EDatabaseError(driverErrorText(db.lastError()));
    }
    m_inTransaction = true;
}

void SDatabase::startWriteTransaction()
{
    // An empty text means the dialect has no special start, and startTransaction() then does all
    // the checks itself.
    const QString begin = dialect().writeTransactionStart();
    if (begin.isEmpty()) {
        startTransaction();
        return;
    }
    if (m_inTransaction)
        throw rtl::EDatabaseError(QStringLiteral("A transaction is already active"));
    ensureConnected();
    if (m_simulator) {
        m_simulator(begin);
    } else {
        QSqlQuery q(handle());
        if (!q.exec(begin))
            throw rtl::EDatabaseError(driverErrorText(q.lastError()));
    }
    m_inTransaction = true;
}

void SDatabase::commit()
{
    if (!m_inTransaction)
        throw rtl::EDatabaseError(QStringLiteral("No transaction is active"));
    checkThread();
    if (m_simulator) {
        m_simulator(QStringLiteral("COMMIT"));
    } else {
        QSqlDatabase db = handle();
        if (!db.commit())
            throw rtl::EDatabaseError(driverErrorText(db.lastError()));
    }
    // Reached only after the driver accepted the commit; a failed one leaves the transaction
    // marked active, so rollback() can still be called.
    m_inTransaction = false;
}

void SDatabase::rollback()
{
    if (!m_inTransaction)
        throw rtl::EDatabaseError(QStringLiteral("No transaction is active"));
    checkThread();
    // The transaction is over for us whatever the driver answers: a failed rollback leaves
    // nothing that a second rollback could finish.
    m_inTransaction = false;
    if (m_simulator) {
        m_simulator(QStringLiteral("ROLLBACK"));
    } else {
        QSqlDatabase db = handle();
        if (!db.rollback())
            throw rtl::EDatabaseError(driverErrorText(db.lastError()));
    }
}

void SDatabase::execSQL(const QString& statement)
{
    ensureConnected();
    // Expanded before the branch, so a simulator sees the text a driver would get.
    const QString text = expandDialectBlocks(statement, m_driverName);
    if (m_simulator) {
        m_simulator(text);
        return;
    }
    QSqlQuery q(handle());
    if (!q.exec(text))
        throw rtl::EDatabaseError(driverErrorText(q.lastError()));
}

// Gives an invalid handle when closed or simulated. Copies of a valid one share the same
// connection, so they must be let go before it is closed.
QSqlDatabase SDatabase::handle() const
{
    if (!m_connected || m_simulator)
        return QSqlDatabase();
    return m_handle;
}

// Copies the text between blocks and, for matching blocks, their body. With "SELECT {IF MSSQL}TOP
// 5 {fi}a", start is 7, nameEnd 16 and end 23; driver "mssql" gives "SELECT TOP 5 a", and "PG"
// gives "SELECT a".
QString expandDialectBlocks(const QString& sql, const QString& driverName)
{
    static const QString kOpen = QStringLiteral("{IF ");
    static const QString kClose = QStringLiteral("{fi}");
    if (!sql.contains(kOpen, Qt::CaseInsensitive))
        return sql;
    const QString driver = rtl::trim(driverName);
    QString out;
    out.reserve(sql.size());
    qsizetype pos = 0;
    while (pos < sql.size()) {
        const qsizetype start = sql.indexOf(kOpen, pos, Qt::CaseInsensitive);
        if (start < 0)
            break;
        const qsizetype nameEnd = sql.indexOf(QLatin1Char('}'), start + kOpen.size());
        // The first "{fi}" after the name closes the block, so blocks do not nest.
        const qsizetype end = nameEnd < 0 ? -1 : sql.indexOf(kClose, nameEnd + 1, Qt::CaseInsensitive);
        if (end < 0)
            break;  // an unterminated block is left as written
        out += QStringView(sql).mid(pos, start - pos);
        const QString blockDriver = rtl::trim(sql.mid(start + kOpen.size(), nameEnd - start - kOpen.size()));
        if (rtl::sameText(blockDriver, driver))
            out += QStringView(sql).mid(nameEnd + 1, end - nameEnd - 1);
        pos = end + kClose.size();
    }
    // Adds what follows the last complete block, including an unterminated one.
    out += QStringView(sql).mid(pos);
    return out;
}

}  // namespace data
