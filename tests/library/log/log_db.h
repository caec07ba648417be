#pragma once
// Test databases for the error log: a fresh SQLite file (WAL mode) or a freshly created
// PostgreSQL database, with the log tables GN_PROGR and GN_DLOGE, a second connection that sees
// only committed rows, and a switchable row-rejecting trigger.

#include "data/database.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace logtest {

enum class Driver { SQLite, PG };
QString driverLabel(Driver d);
// True when the driver can be used here (PostgreSQL needs ORV_PG_HOST).
bool available(Driver d);

struct DlogeRow {
    QString actUsua, codUsua, codProg, txtErro, actEsta;
    int codEmpr = 0, rmtLogp = 0, rmtThrd = 0, rmtErro = 0;
};

class LogDb {
public:
    explicit LogDb(Driver d);
    ~LogDb();
    LogDb(const LogDb&) = delete;
    LogDb& operator=(const LogDb&) = delete;

    data::SDatabase& db() { return *m_db; }
    Driver driver() const { return m_driver; }

    // Runs DDL or data statements on the log's own connection (inside its transaction if any).
    void exec(const QString& sql);
    void addProgram(const QString& code);
    // Makes every insert or update of GN_DLOGE whose text contains `marker` fail.
    void rejectRowsContaining(const QString& marker);
    void acceptAllRows();
    // GN_DLOGE rows as another connection sees them (committed only), ordered by RMT_ERRO.
    std::vector<DlogeRow> committedRows();
    int committedCount(const QString& table);

private:
    QSqlDatabase observer();
    Driver m_driver;
    QTemporaryDir m_dir;
    QString m_dbName;       // PostgreSQL database created for this test
    QString m_observerName; // second QtSql connection
    QString m_adminName;
    std::unique_ptr<data::SDatabase> m_db;
};

}  // namespace logtest
