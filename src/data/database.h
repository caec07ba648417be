#pragma once
// Database connection over QtSql with the driver identifiers of the host's data layer:
// "SQLite" (QSQLITE), "PG" (QPSQL), "MSSQL" and "ORA" (QODBC). The driver name is kept as given,
// so dialect rules can read it with or without upper-casing.

#include <QMap>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <functional>

namespace data {

class SDatabase : public QObject {
    Q_OBJECT
public:
    explicit SDatabase(QObject* parent = nullptr);
    ~SDatabase() override;

    // Driver identifier as configured ("SQLite", "PG", "MSSQL", "ORA"; any letter case); the
    // connection refuses to open with EDatabaseError for an identifier it does not know.
    QString driverName() const { return m_driverName; }
    void setDriverName(const QString& name);

    // Connection parameters: DATABASE (file name for SQLite), SERVER (host or socket folder),
    // PORT, USER_NAME, PASSWORD, and any driver option. Never logged.
    void setParam(const QString& key, const QString& value);
    QString param(const QString& key) const;
    const QMap<QString, QString>& params() const { return m_params; }

    // Type-map rules of the connection (decimals to double, time stamps to date-time, wide text to
    // 8-bit text); kept as settings, the QtSql drivers already deliver these kinds.
    bool ownMapRules = false;

    void open();                 // connects; runs afterConnect; EDatabaseError on failure
    void close();
    bool connected() const;
    // Connects on demand (the first statement of a closed connection opens it).
    void ensureConnected();

    bool inTransaction() const { return m_inTransaction; }
    void startTransaction();
    void commit();
    void rollback();

    // Runs one statement without parameters or result (the connection's direct execution).
    void execSQL(const QString& statement);

    // Called right after every successful connect, with this connection as sender.
    std::function<void(SDatabase& sender)> afterConnect;

    // The underlying QtSql connection (valid once connected); for the data layer's own classes.
    QSqlDatabase handle() const;
    // True when the driver is SQLite / PostgreSQL (dialect helpers of our own code).
    bool isSQLite() const;
    bool isPostgres() const;

private:
    QString m_driverName = QStringLiteral("SQLite");
    QMap<QString, QString> m_params;
    QString m_connectionName;
    bool m_inTransaction = false;
};

// Keeps a "{IF MSSQL}" ... "{fi}" or "{IF ORA}" ... "{fi}" block only when `driverName`
// (compared without regard to case) is the block's driver; other text is left as it is.
QString expandDialectBlocks(const QString& sql, const QString& driverName);

}  // namespace data
