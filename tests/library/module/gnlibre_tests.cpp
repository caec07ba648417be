// Library data module: components, DBGnLibre settings, after-connect statements per driver,
// VersionMSSQL and FechaServidor on the shared text configuration file.

#include "library/gnlibre.h"

#include "db_fixture.h"
#include "rtl/errors.h"
#include "rtl/formatsettings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// A fresh root folder for the module's files, set as ORVALO_ROOT for the test.
class GnLibreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        orvtest::ensureQtApp();
        ASSERT_TRUE(m_root.isValid());
        m_saved = qgetenv("ORVALO_ROOT");
        // An empty variable and a missing one read alike through qgetenv, so presence is kept
        // apart from the value; TearDown needs it to choose between restoring and unsetting.
        m_hadRoot = qEnvironmentVariableIsSet("ORVALO_ROOT");
        qputenv("ORVALO_ROOT", m_root.path().toUtf8());
    }
    void TearDown() override
    {
        if (m_hadRoot)
            qputenv("ORVALO_ROOT", m_saved);
        else
            qunsetenv("ORVALO_ROOT");
    }
    // Creates the missing parent folders and truncates, so a later call replaces the whole file;
    // tests that loop over several contents rely on that. A failed ASSERT leaves only this helper,
    // and the calling test goes on.
    void write(const QString& relative, const QString& text)
    {
        const QString path = m_root.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }
    void remove(const QString& relative) { QFile::remove(m_root.filePath(relative)); }
    QTemporaryDir m_root;
    QByteArray m_saved;
    bool m_hadRoot = false;
};

// The inner block ends the module's life before the last check, which shows that the destructor
// clears the global pointer.
TEST_F(GnLibreTest, ComponentsAndGlobalReference)
{
    {
        lib::TDtmGnLibre m;
        EXPECT_EQ(m.objectName(), QStringLiteral("DtmGnLibre"));
        EXPECT_EQ(lib::DtmGnLibre, &m);
        EXPECT_EQ(m.DBGnLibre->objectName(), QStringLiteral("DBGnLibre"));
        EXPECT_EQ(m.DBGnLibre->parent(), &m);
        EXPECT_EQ(m.QryTemporal->objectName(), QStringLiteral("QryTemporal"));
        EXPECT_EQ(m.QryTemporal->connection(), nullptr);
        EXPECT_TRUE(m.QryTemporal->sql().isEmpty());
        EXPECT_EQ(m.QryGnProgr->connection(), m.DBGnLibre);  // log statements start on DBGnLibre
        EXPECT_FALSE(m.DBGnLibre->connected());
        EXPECT_EQ(m.DiasEntre(0, 0, QStringLiteral("A")), 1);  // utilities are the module's own methods
    }
    EXPECT_EQ(lib::DtmGnLibre, nullptr);
}

TEST_F(GnLibreTest, ConnectionSettingsComeFromTheSettingsFile)
{
    // The file must exist before the module is built, as the settings are expected right after
    // construction. Section and key names are in mixed case and one has blanks around the equals
    // sign, yet all must be found. USER_NAME is left out on purpose: its expected value is the
    // default, so a partial file overrides only what it names.
    write(QStringLiteral("Config/GnLibre.ini"),
          QStringLiteral("[dbgnlibre]\nserver = db.example.local\ndriverid=ORA\nPassword=s3cret\nDATABASE=NOMINA\n"));
    lib::TDtmGnLibre m;
    EXPECT_EQ(m.DBGnLibre->driverName(), QStringLiteral("ORA"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("SERVER")), QStringLiteral("db.example.local"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("DATABASE")), QStringLiteral("NOMINA"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("USER_NAME")), QStringLiteral("ORVALO"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("PASSWORD")), QStringLiteral("s3cret"));
    EXPECT_TRUE(m.DBGnLibre->ownMapRules);
}

TEST_F(GnLibreTest, WithoutSettingsFileTheDefaultsHoldNoPassword)
{
    // No file is written here, so the values below are the module's built-in ones.
    lib::TDtmGnLibre m;
    EXPECT_EQ(m.DBGnLibre->driverName(), QStringLiteral("MSSQL"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("DATABASE")), QStringLiteral("ORVALO"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("USER_NAME")), QStringLiteral("ORVALO"));
    EXPECT_TRUE(m.DBGnLibre->param(QStringLiteral("PASSWORD")).isEmpty());
}

TEST_F(GnLibreTest, ShippedSettingsFileHoldsTheDocumentedDefaults)
{
    // The source folder comes from the environment when set, else from the path compiled into the
    // test. The file is then copied under the test's root, so that it is read by the same route as
    // an installed one.
    QFile shipped(qEnvironmentVariable("ORV_SOURCE_DIR", QStringLiteral(ORV_TEST_SOURCE_DIR))
                  + QStringLiteral("/src/library/GnLibre.ini"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly)) << shipped.fileName().toStdString();
    write(QStringLiteral("Config/GnLibre.ini"), QString::fromUtf8(shipped.readAll()));
    lib::TDtmGnLibre m;
    EXPECT_EQ(m.DBGnLibre->driverName(), QStringLiteral("MSSQL"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("DATABASE")), QStringLiteral("ORVALO"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("USER_NAME")), QStringLiteral("ORVALO"));
    EXPECT_EQ(m.DBGnLibre->param(QStringLiteral("PASSWORD")), QStringLiteral("plumbago"));
}

// The expected statements are in the order in which they must run; an empty list means that the
// driver gets none.
struct AfterConnectCase {
    const char* driver;
    QStringList statements;
};

TEST_F(GnLibreTest, AfterConnectStatementsPerDriverOnEveryConnect)
{
    const QStringList mssql{QStringLiteral("SET NOCOUNT OFF"), QStringLiteral("SET DATEFORMAT dmy")};
    const QStringList ora{QStringLiteral("ALTER SESSION SET NLS_DATE_FORMAT = 'DD/MM/YYYY'")};
    const AfterConnectCase cases[] = {
        {"mssql", mssql}, {"MSSQL", mssql}, {"ORA", ora}, {"ora", ora}, {"PG", {}}, {"SQLite", {}},
    };
    for (const AfterConnectCase& c : cases) {
        lib::TDtmGnLibre m;
        QStringList seen;
        m.DBGnLibre->setDriverName(QString::fromLatin1(c.driver));
        // The callback receives each statement in place of a real server, so it must be installed
        // before open(). Each case builds its own module, which keeps one driver's state out of
        // the next.
        m.DBGnLibre->simulateConnection([&](const QString& s) { seen << s; });
        m.DBGnLibre->open();
        EXPECT_EQ(seen, c.statements) << c.driver;
        // Emptied so that the second comparison sees only what the reconnect ran; otherwise MSSQL
        // would show four statements instead of two.
        seen.clear();
        m.DBGnLibre->close();  // a reconnect runs them again, in the same order
        m.DBGnLibre->ensureConnected();
        EXPECT_EQ(seen, c.statements) << c.driver << " (reconnect)";
    }
}

TEST_F(GnLibreTest, AfterConnectReadsDBGnLibreNotTheSender)
{
    lib::TDtmGnLibre m;
    QStringList seen;
    m.DBGnLibre->setDriverName(QStringLiteral("PG"));
    m.DBGnLibre->simulateConnection([&](const QString& s) { seen << s; });
    data::SDatabase other;
    other.setDriverName(QStringLiteral("MSSQL"));
    // The sender is an MSSQL connection while the module's own is PG. PG has no statements, so an
    // empty list shows that the module's driver decides.
    m.DBGnLibreAfterConnect(&other);
    EXPECT_TRUE(seen.isEmpty());
}

TEST_F(GnLibreTest, FailingAfterConnectStatementFailsTheConnect)
{
    lib::TDtmGnLibre m;
    m.DBGnLibre->setDriverName(QStringLiteral("MSSQL"));
    // The first MSSQL statement passes and the second throws, so the connect breaks off halfway.
    // The original exception must reach the caller and the connection must not stay open.
    m.DBGnLibre->simulateConnection([](const QString& s) {
        if (s.startsWith(QStringLiteral("SET DATEFORMAT")))
            throw rtl::EDatabaseError(QStringLiteral("Invalid DATEFORMAT"));
    });
    try {
        m.DBGnLibre->open();
        FAIL() << "connect did not fail";
    } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid DATEFORMAT"));
    }
    EXPECT_FALSE(m.DBGnLibre->connected());
}

TEST_F(GnLibreTest, ConnectsOnDemandWithItsSettings)
{
    // SQLite creates the database file under the test's temporary root. The test opens only the
    // query, never the connection, which therefore has to connect by itself with the settings from
    // the file.
    write(QStringLiteral("Config/GnLibre.ini"), QStringLiteral("[DBGnLibre]\nDriverID=SQLite\nDATABASE=%1\n")
                                                    .arg(m_root.filePath(QStringLiteral("gnlibre.db"))));
    lib::TDtmGnLibre m;
    data::SQuery q;
    q.setConnection(m.DBGnLibre);
    q.setSQLText(QStringLiteral("SELECT 7 AS N"));
    q.open();
    EXPECT_TRUE(m.DBGnLibre->connected());
    EXPECT_EQ(q.field(0).toI4(), 7);
}

struct VersionCase {
    const char* name;
    const char* file;
    int16_t expected;
};

TEST_F(GnLibreTest, VersionMSSQL)
{
    // Unusable or missing values fall back to 65. The last case shows the narrowing to 16 bits:
    // 70000 - 65536 = 4464.
    const VersionCase cases[] = {
        {"configured", "[VERSION]\nMSSQL=80\n", 80},
        {"case of names ignored", "[version]\nmssql=80\n", 80},
        {"blanks trimmed", "[VERSION]\nMSSQL = 90 \n", 90},
        {"not a number", "[VERSION]\nMSSQL=abc\n", 65},
        {"key missing", "[VERSION]\nORACLE=11\n", 65},
        {"section missing", "[OTRA]\nMSSQL=80\n", 65},
        {"wraps as 16 bits", "[VERSION]\nMSSQL=70000\n", 4464},
    };
    // One module serves all cases, so the test also shows that the file is read at each call and
    // not kept from the first.
    lib::TDtmGnLibre m;
    for (const VersionCase& c : cases) {
        write(QStringLiteral("Version/Textos.ini"), QString::fromLatin1(c.file));
        EXPECT_EQ(m.VersionMSSQL(), c.expected) << c.name;
    }
    remove(QStringLiteral("Version/Textos.ini"));
    EXPECT_EQ(m.VersionMSSQL(), 65) << "no file";
}

TEST_F(GnLibreTest, FechaServidorUsesTheConfiguredPattern)
{
    rtl::FormatSettings fs = rtl::formatSettings();
    // A slash in a date pattern stands for the current date separator, so it is fixed here to make
    // the expected 05/03/2024 independent of the settings in force.
    fs.dateSeparator = QLatin1Char('/');
    rtl::ScopedFormatSettings scoped(fs);
    lib::TDtmGnLibre m;
    // The time of 17:30 must leave no trace in the result, since the patterns hold only date
    // parts.
    const rtl::TDateTime when = rtl::encodeDateTime(2024, 3, 5, 17, 30, 0, 0);
    write(QStringLiteral("Version/Textos.ini"), QStringLiteral("[FormatoFechaServidor]\nFormato=yyyy-mm-dd\n"));
    EXPECT_EQ(m.FechaServidor(when), QStringLiteral("2024-03-05"));
    write(QStringLiteral("Version/Textos.ini"), QStringLiteral("[formatofechaservidor]\nFORMATO=dd/mm/yyyy\n"));
    EXPECT_EQ(m.FechaServidor(when), QStringLiteral("05/03/2024"));  // read again at every call
}

TEST_F(GnLibreTest, FechaServidorWithoutPatternIsAnError)
{
    // Three ways to have no pattern: section and key swapped, an empty value, and no file. Each
    // must raise the same error rather than fall back to a default format.
    const char* const files[] = {
        "[Formato]\nFormatoFechaServidor=yyyy-mm-dd\n",  // names swapped: does not count
        "[FormatoFechaServidor]\nFormato=\n",
        nullptr,  // no file at all
    };
    lib::TDtmGnLibre m;
    for (const char* file : files) {
        if (file)
            write(QStringLiteral("Version/Textos.ini"), QString::fromLatin1(file));
        else
            remove(QStringLiteral("Version/Textos.ini"));
        try {
            m.FechaServidor(rtl::encodeDate(2024, 3, 5));
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << (file ? file : "no file");
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.message(), QStringLiteral("No se ha configurado un formato para fecha de servidor"));
        }
    }
}

// The log start binds every query of the module, QryTemporal included, to the caller's connection.
class GnLibreDbTest : public orvtest::DbTest {};

TEST_P(GnLibreDbTest, InicLogBindsEveryQueryToTheCallersConnection)
{
    loadSchema();
    // The program row must exist before InicLog. It is stored as ONmIxtal and asked for as
    // onmixtal; the check on gStCodProg expects the stored spelling, so the lookup ignores case
    // and takes the name from the table.
    db().execSQL(QStringLiteral("INSERT INTO GN_PROGR (COD_PROG, NOM_PROG) VALUES ('ONmIxtal', 'INTERFAZ')"));
    QTemporaryDir root;
    // An empty root holds no settings file, so the module starts on its defaults, and the bindings
    // checked below can come only from the connection passed to InicLog.
    qputenv("ORVALO_ROOT", root.path().toUtf8());
    lib::TDtmGnLibre m;
    m.InicLog(QStringLiteral("onmixtal"), 1, 77, &db(), QStringLiteral("ADMIN"), rtl::encodeDate(2026, 11, 30),
              QString(), 0);
    EXPECT_EQ(m.QryTemporal->connection(), &db());
    EXPECT_EQ(m.QryGnProgr->connection(), &db());
    EXPECT_EQ(m.gStCodProg, QStringLiteral("ONmIxtal"));
    qunsetenv("ORVALO_ROOT");
}

// GoogleTest runs a TEST_P body only for an instantiated suite, so the parameterised test above
// depends on this line.
ORV_DB_TEST_SUITE(GnLibreDbTest);

}  // namespace
