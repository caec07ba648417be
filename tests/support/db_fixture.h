#pragma once
// Shared test fixture: a fresh database per test on SQLite (a temporary file in WAL mode) or on
// PostgreSQL (a uniquely named database on the ORV_PG_* server, dropped afterwards), optionally
// with the project schema loaded.
//
// Use as a value-parameterised GoogleTest suite:
//
//   class MyTest : public orvtest::DbTest {};
//   TEST_P(MyTest, Something) { loadSchema(); data::SQuery q; q.setConnection(&db()); ... }
//   ORV_DB_TEST_SUITE(MyTest);   // runs every TEST_P on "SQLite" and on "PG"
//
// The PostgreSQL cases are skipped (GTEST_SKIP) when ORV_PG_HOST is unset. A QCoreApplication is
// created on first use when the test binary has none (QtSql needs one to load its drivers);
// binaries that need a QApplication create it before the first test.

#include "data/database.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QString>
#include <memory>

namespace orvtest {

// Makes sure a Qt application object exists (creates a QCoreApplication if none does).
void ensureQtApp();

// One fresh, empty database. The destructor closes the connection and removes the database.
class TestDatabase {
public:
    // `driver` "SQLite" or "PG". Returns null and sets `skipReason` when PostgreSQL is not
    // configured; throws rtl::EDatabaseError when the database cannot be made.
    static std::unique_ptr<TestDatabase> create(const QString& driver, QString* skipReason = nullptr);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // The open connection to the fresh database.
    data::SDatabase& db() { return *m_db; }
    // Creates every table of db/<dialect>/schema.sql.
    void loadSchema();
    // A new, not yet opened connection to the same database (another "process" or thread).
    std::unique_ptr<data::SDatabase> newConnection() const;
    // Driver identifier and connection parameters (DATABASE, SERVER, PORT, USER_NAME), e.g. for
    // a server started by the test.
    QString driverName() const { return m_driver; }
    QMap<QString, QString> params() const { return m_params; }

private:
    TestDatabase() = default;
    QString m_driver;
    QMap<QString, QString> m_params;
    QString m_tempDir;     // SQLite: folder of the file
    QString m_pgDatabase;  // PG: name to drop
    std::unique_ptr<data::SDatabase> m_db;
};

// Base of value-parameterised database tests; the parameter is the driver identifier.
class DbTest : public ::testing::TestWithParam<QString> {
protected:
    void SetUp() override;
    void TearDown() override;
    data::SDatabase& db() { return m_test->db(); }
    TestDatabase& testDb() { return *m_test; }
    void loadSchema() { m_test->loadSchema(); }
    bool isPostgres() const { return GetParam() == QLatin1String("PG"); }

private:
    std::unique_ptr<TestDatabase> m_test;
};

// A DbTest whose database has the project schema loaded before each test; a suite's own set-up
// goes in SetUpWithSchema (not run when the test is skipped).
class SchemaTest : public DbTest {
protected:
    void SetUp() override;
    virtual void SetUpWithSchema() {}
};

// Test-name suffix for a driver parameter ("SQLite", "PG").
std::string driverParamName(const ::testing::TestParamInfo<QString>& info);

}  // namespace orvtest

// Instantiates a DbTest-derived suite on SQLite and PostgreSQL.
#define ORV_DB_TEST_SUITE(Suite)                                                                                       \
    INSTANTIATE_TEST_SUITE_P(Db, Suite, ::testing::Values(QStringLiteral("SQLite"), QStringLiteral("PG")),             \
                             ::orvtest::driverParamName)
