#pragma once
// Database connection over QtSql with the driver identifiers of the host's data layer:
// "SQLite" (QSQLITE), "PG" (QPSQL), "MSSQL" and "ORA" (QODBC). The driver name is kept as given,
// so dialect rules can read it with or without upper-casing.

#include "data/dialect.h"

#include <QMap>
#include <QObject>
#include <QSql>
#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace data {

class SDatabase : public QObject {
    Q_OBJECT
public:
    explicit SDatabase(QObject* parent = nullptr);
    ~SDatabase() override;

    // Driver identifier as configured ("SQLite", "PG", "MSSQL", "ORA"; any letter case); the
    // connection refuses to open with EDatabaseError for an identifier it does not know.
    // Changing it closes an open connection.
    QString driverName() const { return m_driverName; }
    void setDriverName(const QString& name);

    // Connection parameters (keys compared without regard to case): DATABASE (file name for
    // SQLite), SERVER (host or socket folder), PORT, USER_NAME, PASSWORD; for the ODBC drivers
    // also DSN (a configured data source, used instead of SERVER/PORT/DATABASE) and ODBC_DRIVER;
    // SORT_THREADS (SQLite) and PARALLEL_WORKERS (PostgreSQL) tune large grouped reads. Never logged.
    void setParam(const QString& key, const QString& value);
    QString param(const QString& key) const;
    const QMap<QString, QString>& params() const { return m_params; }

    // Type-map rules of the connection (decimals to double, time stamps to date-time, wide text to
    // 8-bit text); kept as settings, the QtSql drivers already deliver these kinds.
    bool ownMapRules = false;

    // Connects (nothing when already connected), runs the dialect's tuning statements (see
    // Dialect::tuningStatements) and then afterConnect; EDatabaseError with the
    // driver's text on failure, or "Unknown database driver: <name>" for an
    // unknown driver identifier. An error of afterConnect closes the connection and is raised.
    void open();
    void close();
    bool connected() const { return m_connected; }
    // Connects on demand (the first statement of a closed connection opens it).
    void ensureConnected();

    bool inTransaction() const { return m_inTransaction; }
    // EDatabaseError "A transaction is already active" when one is active.
    void startTransaction();
    // Starts a transaction that holds the write lock from its start: the dialect's statement for
    // it ("BEGIN IMMEDIATE" on SQLite, waiting up to the busy timeout while another connection
    // writes), else the plain start (the other drivers' statements take their row locks
    // themselves). Errors as startTransaction.
    void startWriteTransaction();
    // EDatabaseError "No transaction is active" without one.
    void commit();
    void rollback();

    // Runs one statement without parameters or result (the connection's direct execution).
    void execSQL(const QString& statement);

    // Called right after every successful connect, with this connection as sender.
    std::function<void(SDatabase& sender)> afterConnect;

    // The underlying QtSql connection (valid once connected); for the data layer's own classes.
    QSqlDatabase handle() const;
    // What differs by database, for the driver identifier; EDatabaseError "Unknown database
    // driver: <name>" for an identifier no dialect has.
    const Dialect& dialect() const;

    // The QtSql driver for a driver identifier ("QSQLITE", "QPSQL", "QODBC"); EDatabaseError
    // "Unknown database driver: <name>" for any other identifier.
    static QString qtDriverFor(const QString& driverName);

    // Test seam for dialects without a reachable server: while a simulator is set, open()
    // connects without any driver (the driver identifier is still checked), afterConnect runs as
    // usual, and every execSQL() statement is handed to the simulator instead of a database.
    // Queries refuse to run on a simulated connection. An empty function ends the simulation.
    void simulateConnection(std::function<void(const QString& statement)> simulator);
    bool simulated() const { return static_cast<bool>(m_simulator); }

    // A statement a query hands to a simulated connection: the text as the driver would get it
    // (dialect blocks expanded, "?" placeholders) and each placeholder's bound value and
    // direction. The simulator may replace the values of output placeholders and answer rows.
    struct SimulatedStatement {
        QString text;
        std::vector<QVariant> values;
        std::vector<QSql::ParamType> directions;
        bool answersRows = false;  // set with columns and rows when the statement returns rows
        FieldDefs columns;
        std::vector<std::vector<rtl::Variant>> rows;
    };
    // While a connection is simulated, queries hand their statements to `simulator` instead of
    // being refused; an empty function refuses them again. Set after simulateConnection.
    void simulateQueries(std::function<void(SimulatedStatement& statement)> simulator)
    {
        m_querySimulator = std::move(simulator);
    }
    const std::function<void(SimulatedStatement&)>& querySimulator() const { return m_querySimulator; }

    // EDatabaseError "The connection was opened by another thread" when called from a thread other
    // than the one that connected (QtSql connections belong to one thread: use one per thread).
    void checkThread() const;

    // Number of successful connects so far; queries use it to drop statements prepared on an
    // earlier connection.
    quint64 connectCount() const { return m_connectCount; }

signals:
    // Emitted before the QtSql connection goes away, so that prepared statements are released.
    void aboutToDisconnect();

private:
    void openDriver();
    QString m_driverName = QStringLiteral("SQLite");
    mutable std::unique_ptr<Dialect> m_dialect;  // made from m_driverName on first use
    QMap<QString, QString> m_params;
    QString m_connectionName;
    QSqlDatabase m_handle;  // the open connection (Qt's dictionary is not searched on every use)
    bool m_connected = false;
    bool m_inTransaction = false;
    quint64 m_connectCount = 0;
    const void* m_openThread = nullptr;  // the thread that connected
    std::function<void(const QString&)> m_simulator;
    std::function<void(SimulatedStatement&)> m_querySimulator;
};

// Keeps a "{IF MSSQL}" ... "{fi}" or "{IF ORA}" ... "{fi}" block only when `driverName`
// (compared without regard to case) is the block's driver; other text is left as it is.
QString expandDialectBlocks(const QString& sql, const QString& driverName);

}  // namespace data
