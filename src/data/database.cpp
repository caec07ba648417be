// Database connection over QtSql: driver identifiers, parameters, transactions, after-connect
// statements and the SQLite set-up (WAL, busy timeout, the CHR function).

#include "data/database.h"

#include "rtl/errors.h"
#include "rtl/text.h"

#include <QAtomicInteger>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

namespace data {

namespace {

QAtomicInteger<quint64> g_connectionSerial;

QString driverErrorText(const QSqlError& e) {
    QString text = e.text().trimmed();
    if (text.isEmpty()) text = QStringLiteral("Database error without a description");
    return text;
}

// CHR(n): the character with code n (as the SQL Server/Oracle/PostgreSQL function of that name),
// NULL for NULL; codes outside Unicode give NULL rather than an invalid text.
void sqliteChr(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const sqlite3_int64 code = sqlite3_value_int64(argv[0]);
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        sqlite3_result_null(ctx);
        return;
    }
    const char32_t cp = static_cast<char32_t>(code);
    const QByteArray utf8 = QString::fromUcs4(&cp, 1).toUtf8();
    sqlite3_result_text(ctx, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
}

// Value for an ODBC connection-string attribute: braced when it holds separators.
QString odbcValue(const QString& v) {
    if (!v.contains(QLatin1Char(';')) && !v.contains(QLatin1Char('{')) && !v.contains(QLatin1Char('}'))
        && !v.contains(QLatin1Char('=')) && v.trimmed() == v)
        return v;
    QString escaped = v;
    escaped.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

}  // namespace

SDatabase::SDatabase(QObject* parent) : QObject(parent) {
    m_connectionName = QStringLiteral("orv-db-%1").arg(++g_connectionSerial);
}

SDatabase::~SDatabase() {
    try {
        close();
    } catch (...) {
        // A destructor never throws; the connection is gone either way.
    }
}

void SDatabase::setDriverName(const QString& name) {
    if (name == m_driverName) return;
    close();
    m_driverName = name;
}

void SDatabase::setParam(const QString& key, const QString& value) {
    m_params.insert(rtl::upperCase(key.trimmed()), value);
}

QString SDatabase::param(const QString& key) const {
    return m_params.value(rtl::upperCase(key.trimmed()));
}

QString SDatabase::qtDriverFor(const QString& driverName) {
    const QString id = rtl::upperCase(rtl::trim(driverName));
    if (id == QLatin1String("SQLITE")) return QStringLiteral("QSQLITE");
    if (id == QLatin1String("PG")) return QStringLiteral("QPSQL");
    if (id == QLatin1String("MSSQL") || id == QLatin1String("ORA")) return QStringLiteral("QODBC");
    throw rtl::EDatabaseError(QStringLiteral("Unknown database driver: %1").arg(driverName));
}

bool SDatabase::isSQLite() const {
    return rtl::sameText(rtl::trim(m_driverName), QStringLiteral("SQLite"));
}

bool SDatabase::isPostgres() const {
    return rtl::sameText(rtl::trim(m_driverName), QStringLiteral("PG"));
}

void SDatabase::simulateConnection(std::function<void(const QString&)> simulator) {
    close();
    m_simulator = std::move(simulator);
}

void SDatabase::open() {
    if (m_connected) return;
    qtDriverFor(m_driverName);  // an unknown identifier fails before anything else
    if (!m_simulator) openDriver();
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

void SDatabase::openDriver() {
    const QString qtDriver = qtDriverFor(m_driverName);
    if (!QSqlDatabase::isDriverAvailable(qtDriver))
        throw rtl::EDatabaseError(QStringLiteral("The QtSql driver %1 is not installed").arg(qtDriver));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(qtDriver, m_connectionName);
        const QString server = param(QStringLiteral("SERVER"));
        const QString port = param(QStringLiteral("PORT"));
        const QString database = param(QStringLiteral("DATABASE"));
        const QString user = param(QStringLiteral("USER_NAME"));
        const QString password = param(QStringLiteral("PASSWORD"));
        if (qtDriver == QLatin1String("QSQLITE")) {
            // SQLite counts every allocation of every connection under one process-wide mutex
            // for its memory statistics (which nothing here reads): threads reading large
            // results queue on it. Off before the library's first use; later calls are refused
            // by SQLite harmlessly.
            static const int memoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
            (void)memoryStatisticsOff;
            db.setDatabaseName(database);
            // A busy database is waited for instead of failing at once (several processes share
            // the file: server, tools, tests).
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        } else if (qtDriver == QLatin1String("QPSQL")) {
            db.setHostName(server);
            if (!port.isEmpty()) db.setPort(port.toInt());
            db.setDatabaseName(database);
            db.setUserName(user);
            db.setPassword(password);
        } else {
            const QString dsn = param(QStringLiteral("DSN"));
            if (!dsn.isEmpty()) {
                db.setDatabaseName(dsn);
            } else {
                QString odbcDriver = param(QStringLiteral("ODBC_DRIVER"));
                const bool ora = rtl::sameText(rtl::trim(m_driverName), QStringLiteral("ORA"));
                if (odbcDriver.isEmpty()) odbcDriver = ora ? QStringLiteral("Oracle") : QStringLiteral("FreeTDS");
                QStringList parts;
                parts << QStringLiteral("DRIVER=") + odbcValue(odbcDriver);
                if (!server.isEmpty()) parts << QStringLiteral("SERVER=") + odbcValue(server);
                if (!port.isEmpty()) parts << QStringLiteral("PORT=") + odbcValue(port);
                if (!database.isEmpty())
                    parts << (ora ? QStringLiteral("DBQ=") : QStringLiteral("DATABASE=")) + odbcValue(database);
                db.setDatabaseName(parts.join(QLatin1Char(';')));
            }
            db.setUserName(user);
            db.setPassword(password);
        }
        if (!db.open()) {
            const QString text = driverErrorText(db.lastError());
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw rtl::EDatabaseError(text);
        }
    }
    if (qtDriver == QLatin1String("QSQLITE")) {
        try {
            configureSQLite();
        } catch (...) {
            QSqlDatabase::database(m_connectionName, false).close();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw;
        }
    }
}

void SDatabase::configureSQLite() {
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    const QVariant h = db.driver()->handle();
    sqlite3* handle = nullptr;
    if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0) handle = *static_cast<sqlite3* const*>(h.constData());
    if (!handle) throw rtl::EDatabaseError(QStringLiteral("The SQLite driver gave no connection handle"));
    if (sqlite3_create_function(handle, "CHR", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &sqliteChr, nullptr,
                                nullptr) != SQLITE_OK)
        throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(handle)));
    const QString file = param(QStringLiteral("DATABASE"));
    const bool inMemory = file.isEmpty() || file == QLatin1String(":memory:") || file.startsWith(QLatin1String("file::memory:"));
    if (!inMemory) {
        // Write-ahead logging lets readers (the progress tracker's provider) go on while a run writes.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL"))) throw rtl::EDatabaseError(driverErrorText(q.lastError()));
        q.finish();
        if (!q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"))) throw rtl::EDatabaseError(driverErrorText(q.lastError()));
    }
}

void SDatabase::close() {
    if (!m_connected) return;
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

void SDatabase::ensureConnected() {
    if (!m_connected) open();
    checkThread();
}

void SDatabase::checkThread() const {
    if (m_connected && m_openThread != QThread::currentThread())
        throw rtl::EDatabaseError(QStringLiteral("The connection was opened by another thread"));
}

void SDatabase::startTransaction() {
    if (m_inTransaction) throw rtl::EDatabaseError(QStringLiteral("A transaction is already active"));
    ensureConnected();
    if (m_simulator) {
        m_simulator(QStringLiteral("BEGIN TRANSACTION"));
    } else {
        QSqlDatabase db = handle();
        if (!db.transaction()) throw rtl::EDatabaseError(driverErrorText(db.lastError()));
    }
    m_inTransaction = true;
}

void SDatabase::startWriteTransaction() {
    if (!isSQLite()) {
        startTransaction();
        return;
    }
    if (m_inTransaction) throw rtl::EDatabaseError(QStringLiteral("A transaction is already active"));
    ensureConnected();
    if (m_simulator) {
        m_simulator(QStringLiteral("BEGIN IMMEDIATE"));
    } else {
        // QtSql's transaction() sends a deferred BEGIN, which takes the write lock only at the
        // first write; two such transactions that both read first can then never both commit.
        QSqlQuery q(handle());
        if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) throw rtl::EDatabaseError(driverErrorText(q.lastError()));
    }
    m_inTransaction = true;
}

void SDatabase::commit() {
    if (!m_inTransaction) throw rtl::EDatabaseError(QStringLiteral("No transaction is active"));
    checkThread();
    if (m_simulator) {
        m_simulator(QStringLiteral("COMMIT"));
    } else {
        QSqlDatabase db = handle();
        if (!db.commit()) throw rtl::EDatabaseError(driverErrorText(db.lastError()));
    }
    m_inTransaction = false;
}

void SDatabase::rollback() {
    if (!m_inTransaction) throw rtl::EDatabaseError(QStringLiteral("No transaction is active"));
    checkThread();
    // The transaction is over for us whatever the driver answers: a failed rollback leaves
    // nothing that a second rollback could finish.
    m_inTransaction = false;
    if (m_simulator) {
        m_simulator(QStringLiteral("ROLLBACK"));
    } else {
        QSqlDatabase db = handle();
        if (!db.rollback()) throw rtl::EDatabaseError(driverErrorText(db.lastError()));
    }
}

void SDatabase::execSQL(const QString& statement) {
    ensureConnected();
    const QString text = expandDialectBlocks(statement, m_driverName);
    if (m_simulator) {
        m_simulator(text);
        return;
    }
    QSqlQuery q(handle());
    if (!q.exec(text)) throw rtl::EDatabaseError(driverErrorText(q.lastError()));
}

QSqlDatabase SDatabase::handle() const {
    if (!m_connected || m_simulator) return QSqlDatabase();
    return QSqlDatabase::database(m_connectionName, false);
}

QString expandDialectBlocks(const QString& sql, const QString& driverName) {
    static const QString kOpen = QStringLiteral("{IF ");
    static const QString kClose = QStringLiteral("{fi}");
    if (!sql.contains(kOpen, Qt::CaseInsensitive)) return sql;
    const QString driver = rtl::trim(driverName);
    QString out;
    out.reserve(sql.size());
    qsizetype pos = 0;
    while (pos < sql.size()) {
        const qsizetype start = sql.indexOf(kOpen, pos, Qt::CaseInsensitive);
        if (start < 0) break;
        const qsizetype nameEnd = sql.indexOf(QLatin1Char('}'), start + kOpen.size());
        const qsizetype end = nameEnd < 0 ? -1 : sql.indexOf(kClose, nameEnd + 1, Qt::CaseInsensitive);
        if (end < 0) break;  // an unterminated block is left as written
        out += QStringView(sql).mid(pos, start - pos);
        const QString blockDriver = rtl::trim(sql.mid(start + kOpen.size(), nameEnd - start - kOpen.size()));
        if (rtl::sameText(blockDriver, driver)) out += QStringView(sql).mid(nameEnd + 1, end - nameEnd - 1);
        pos = end + kClose.size();
    }
    out += QStringView(sql).mid(pos);
    return out;
}

}  // namespace data
