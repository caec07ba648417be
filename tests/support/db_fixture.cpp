// Shared test fixture: fresh SQLite and PostgreSQL databases per test.

#include "db_fixture.h"

#include "tool/schema.h"
#include "rtl/errors.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <unistd.h>

namespace orvtest {

namespace {
// Numbers the PostgreSQL databases of this process; the first one gets 1.
QAtomicInteger<int> g_serial;
}

void ensureQtApp()
{
    if (QCoreApplication::instance())
        return;
    // QCoreApplication keeps references to argc and argv, so they must live as long as the static
    // object.
    static int argc = 1;
    static char name[] = "orv-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

std::unique_ptr<TestDatabase> TestDatabase::create(const QString& driver, QString* skipReason)
{
    ensureQtApp();
    // From here on a throw destroys `t`, and its destructor cleans up whatever the fields have
    // recorded so far.
    std::unique_ptr<TestDatabase> t(new TestDatabase());
    t->m_driver = driver;
    if (driver == QLatin1String("SQLite")) {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/orv-db-XXXXXX"));
        if (!dir.isValid())
            throw rtl::EDatabaseError(QStringLiteral("Cannot create a temporary folder"));
        // `dir` goes out of scope at the end of this branch and would take the folder with it;
        // ~TestDatabase removes it instead.
        dir.setAutoRemove(false);
        t->m_tempDir = dir.path();
        t->m_params.insert(QStringLiteral("DATABASE"), dir.filePath(QStringLiteral("test.db")));
    } else if (driver == QLatin1String("PG")) {
        const QString host = qEnvironmentVariable("ORV_PG_HOST");
        if (host.isEmpty()) {
            if (skipReason)
                *skipReason = QStringLiteral("ORV_PG_HOST is not set (start a server with scripts/pg.sh)");
            return nullptr;
        }
        t->m_params.insert(QStringLiteral("SERVER"), host);
        t->m_params.insert(QStringLiteral("PORT"), qEnvironmentVariable("ORV_PG_PORT"));
        t->m_params.insert(QStringLiteral("USER_NAME"), qEnvironmentVariable("ORV_PG_USER"));
        // Process 4242 making its first database with random part 17 gets orv_t_4242_1_17.
        // Lower-case letters, digits and underscores need no quoting in the SQL.
        const QString name = QStringLiteral("orv_t_%1_%2_%3")
                                 .arg(getpid())
                                 .arg(++g_serial)
                                 .arg(QRandomGenerator::global()->generate() % 1000000u);
        data::SDatabase admin;
        admin.setDriverName(QStringLiteral("PG"));
        for (auto it = t->m_params.cbegin(); it != t->m_params.cend(); ++it)
            admin.setParam(it.key(), it.value());
        admin.setParam(QStringLiteral("DATABASE"), qEnvironmentVariable("ORV_PG_DB", QStringLiteral("postgres")));
        admin.execSQL(QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8'").arg(name));
        // Recorded only once CREATE DATABASE has succeeded, and before the connection opens, so a
        // failed open still drops the database.
        t->m_pgDatabase = name;
        t->m_params.insert(QStringLiteral("DATABASE"), name);
    } else {
        throw rtl::EDatabaseError(QStringLiteral("The fixture makes SQLite or PG databases, not %1").arg(driver));
    }
    t->m_db = t->newConnection();
    t->m_db->open();
    return t;
}

std::unique_ptr<data::SDatabase> TestDatabase::newConnection() const
{
    auto db = std::make_unique<data::SDatabase>();
    db->setDriverName(m_driver);
    for (auto it = m_params.cbegin(); it != m_params.cend(); ++it)
        db->setParam(it.key(), it.value());
    return db;
}

void TestDatabase::loadSchema()
{
    orvdb::createSchema(*m_db);
}

TestDatabase::~TestDatabase()
{
    // Null when create() skipped or threw before connecting. The connection closes before its
    // database is removed.
    if (m_db)
        m_db->close();
    m_db.reset();
    if (!m_pgDatabase.isEmpty()) {
        // An exception leaving a destructor would end the whole test program, so a failed drop is
        // reported as a test failure.
        try {
            data::SDatabase admin;
            admin.setDriverName(QStringLiteral("PG"));
            for (auto it = m_params.cbegin(); it != m_params.cend(); ++it)
                admin.setParam(it.key(), it.value());
            // Must follow the loop, which has just set DATABASE to the test database: PostgreSQL
            // refuses to drop the database a session is connected to.
            admin.setParam(QStringLiteral("DATABASE"), qEnvironmentVariable("ORV_PG_DB", QStringLiteral("postgres")));
            // FORCE ends sessions still open from newConnection(), which would otherwise block the
            // drop.
            admin.execSQL(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgDatabase));
        } catch (const rtl::Exception& e) {
            ADD_FAILURE() << "Could not drop test database " << m_pgDatabase.toStdString() << ": " << e.what();
        }
    }
    // An empty path makes QDir mean the current directory, so without this check a PostgreSQL test
    // would delete its working folder.
    if (!m_tempDir.isEmpty())
        QDir(m_tempDir).removeRecursively();
}

void DbTest::SetUp()
{
    QString skip;
    m_test = TestDatabase::create(GetParam(), &skip);
    if (!m_test)
        GTEST_SKIP() << skip.toStdString();
}

void DbTest::TearDown()
{
    // A suite's own members are destroyed only after this, so connections they hold may still be
    // open here.
    m_test.reset();
}

void SchemaTest::SetUp()
{
    DbTest::SetUp();
    // GTEST_SKIP returns only from DbTest::SetUp, so without this check loadSchema() would go
    // through a null `m_test`.
    if (IsSkipped())
        return;
    loadSchema();
    SetUpWithSchema();
}

std::string driverParamName(const ::testing::TestParamInfo<QString>& info)
{
    return info.param.toStdString();
}

}  // namespace orvtest
