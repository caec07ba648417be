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

namespace data {

namespace {

QAtomicInteger<quint64> g_connectionSerial;

}  // namespace

SDatabase::SDatabase(QObject* parent) : QObject(parent)
{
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

void SDatabase::setDriverName(const QString& name)
{
    if (name == m_driverName)
        return;
    close();
    m_driverName = name;
    m_dialect.reset();
}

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
    if (!QSqlDatabase::isDriverAvailable(d.qtDriver()))
        throw rtl::EDatabaseError(QStringLiteral("The QtSql driver %1 is not installed").arg(d.qtDriver()));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(d.qtDriver(), m_connectionName);
        d.configure(db, m_params);
        if (!db.open()) {
            const QString text = driverErrorText(db.lastError());
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw rtl::EDatabaseError(text);
        }
    }
    try {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        d.prepare(db, m_params);
    } catch (...) {
        QSqlDatabase::database(m_connectionName, false).close();
        QSqlDatabase::removeDatabase(m_connectionName);
        throw;
    }
}

void SDatabase::close()
{
    if (!m_connected)
        return;
    emit aboutToDisconnect();
    m_connected = false;
    m_inTransaction = false;
    if (QSqlDatabase::contains(m_connectionName)) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            db.close();
        }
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
    const QString text = expandDialectBlocks(statement, m_driverName);
    if (m_simulator) {
        m_simulator(text);
        return;
    }
    QSqlQuery q(handle());
    if (!q.exec(text))
        throw rtl::EDatabaseError(driverErrorText(q.lastError()));
}

QSqlDatabase SDatabase::handle() const
{
    if (!m_connected || m_simulator)
        return QSqlDatabase();
    return QSqlDatabase::database(m_connectionName, false);
}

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
        const qsizetype end = nameEnd < 0 ? -1 : sql.indexOf(kClose, nameEnd + 1, Qt::CaseInsensitive);
        if (end < 0)
            break;  // an unterminated block is left as written
        out += QStringView(sql).mid(pos, start - pos);
        const QString blockDriver = rtl::trim(sql.mid(start + kOpen.size(), nameEnd - start - kOpen.size()));
        if (rtl::sameText(blockDriver, driver))
            out += QStringView(sql).mid(nameEnd + 1, end - nameEnd - 1);
        pos = end + kClose.size();
    }
    out += QStringView(sql).mid(pos);
    return out;
}

}  // namespace data
