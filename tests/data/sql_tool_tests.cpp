// The orv-db command line: exit codes, messages, and a create + demo run on a SQLite file.

#include "db_fixture.h"

#include "data/query.h"
#include "rtl/datetime.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// The two streams are kept apart because the tests look for refusals in err and for the demo
// summary in out.
struct ToolRun {
    int code;
    QString out;
    QString err;
};

class SqlTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        orvtest::ensureQtApp();
        const QString build = qEnvironmentVariable("ORV_BUILD_DIR");
        // An unset variable skips the tests, while a set one with no orv-db binary below it fails
        // them: a missing build must not pass for a skip.
        if (build.isEmpty())
            GTEST_SKIP() << "ORV_BUILD_DIR is not set (run through ctest)";
        m_tool = build + QStringLiteral("/db/tool/orv-db");
        ASSERT_TRUE(QFileInfo::exists(m_tool)) << "build the orv-db target: " << m_tool.toStdString();
    }
    ToolRun run(const QStringList& args)
    {
        // The arguments go to the program as a list with no shell between, so paths need no
        // quoting. The wait is limited to two minutes, and a timeout is recorded as a failure
        // without ending the test here.
        QProcess p;
        p.start(m_tool, args);
        EXPECT_TRUE(p.waitForFinished(120000));
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    QString m_tool;
    // Each test gets its own fixture object and so its own directory, which is removed with it; no
    // database carries over between tests.
    QTemporaryDir m_dir;
};

TEST_F(SqlTool, CreateThenDemoFillsTheFile)
{
    const QString file = m_dir.filePath(QStringLiteral("demo.db"));
    // Keeps the nine permission bits and drops the file type. A failed stat gives -1, which cannot
    // equal 0600.
    auto mode = [&file] {
        struct stat st {};
        return stat(QFile::encodeName(file).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    // The file holds the password hashes: this user's alone, whatever the umask of the caller.
    struct RestoreUmask {
        // Holds the previous umask. The child process inherits 022, under which a file requested
        // as 0666 ends up 0644, so the 0600 below must come from the tool itself.
        mode_t old;
        // The umask belongs to the whole process; restoring it in a destructor also covers an
        // ASSERT that leaves the test early.
        ~RestoreUmask() { ::umask(old); }
    } restore{::umask(022)};
    const ToolRun created = run({QStringLiteral("create"), QStringLiteral("--driver"), QStringLiteral("sqlite"),
                                 QStringLiteral("--database"), file});
    ASSERT_EQ(created.code, 0) << created.err.toStdString();
    EXPECT_EQ(mode(), 0600);
    // A database left open to others is tightened when the tool uses it.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    // No --driver this time, so the run also depends on SQLite being the tool's default.
    const ToolRun demo = run({QStringLiteral("demo"), QStringLiteral("--database"), file, QStringLiteral("--entries"),
                              QStringLiteral("50"), QStringLiteral("--date"), QStringLiteral("2026-06-15")});
    ASSERT_EQ(demo.code, 0) << demo.err.toStdString();
    EXPECT_EQ(mode(), 0600);
    EXPECT_TRUE(demo.out.contains(QStringLiteral("(50 de la empresa 1"))) << demo.out.toStdString();

    // Reads the file through a connection of the test's own, so the result does not rest on what
    // the tool printed.
    data::SDatabase db;
    db.setParam(QStringLiteral("DATABASE"), file);
    data::SQuery q;
    q.setConnection(&db);
    // Filtering by the date given on the command line shows that --date reached the rows as well
    // as --entries.
    q.setSQLText(QStringLiteral("SELECT COUNT(*) FROM NM_DNCMO WHERE COD_EMPR = 1 AND FEC_PROC = :F"));
    q.paramByName(QStringLiteral("F")).value = rtl::Variant::fromDate(rtl::encodeDate(2026, 6, 15));
    q.open();
    EXPECT_EQ(q.field(0).toI4(), 50);
}

TEST_F(SqlTool, BadInvocationsFailWithAMessage)
{
    // The test never creates this file. The demo case with 1 entry must therefore complain about
    // the count, not about the missing database.
    const QString file = m_dir.filePath(QStringLiteral("x.db"));
    // Two exit codes are told apart. For --entries, "many" is not a number and gives 2, while 1 is
    // a number outside the range and gives 1. For --driver, MSSQL gives 2 as not supported by the
    // tool, and Firebird gives 1 as an unknown name.
    const struct {
        QStringList args;
        int code;
        const char* message;
    } cases[] = {
        {{QStringLiteral("drop"), QStringLiteral("--database"), file}, 2, "se espera el comando create, demo o backup"},
        {{QStringLiteral("backup"), QStringLiteral("--database"), file}, 2, "falta --output"},
        {{QStringLiteral("backup"), QStringLiteral("--driver"), QStringLiteral("PG"), QStringLiteral("--database"),
          QStringLiteral("orvalo"), QStringLiteral("--output"), file + QStringLiteral(".copia")},
         2,
         "pg_dump"},
        {{QStringLiteral("backup"), QStringLiteral("--database"), file + QStringLiteral(".no"),
          QStringLiteral("--output"), file + QStringLiteral(".copia")},
         1,
         "No existe la base de datos"},
        {{QStringLiteral("create")}, 2, "falta --database"},
        {{QStringLiteral("create"), QStringLiteral("--driver"), QStringLiteral("Firebird"),
          QStringLiteral("--database"), file},
         1,
         "Unknown database driver: Firebird"},
        {{QStringLiteral("create"), QStringLiteral("--driver"), QStringLiteral("MSSQL"), QStringLiteral("--database"),
          file},
         2,
         "solo se admiten los controladores SQLite y PG"},
        {{QStringLiteral("demo"), QStringLiteral("--database"), file, QStringLiteral("--entries"), QStringLiteral("1")},
         1,
         "El número de movimientos debe ser 0 o estar entre 2 y 1000000: 1"},
        {{QStringLiteral("demo"), QStringLiteral("--database"), file, QStringLiteral("--entries"),
          QStringLiteral("many")},
         2,
         "--entries no es un número: many"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.message;
        // Looks for a part of the error output, so the tool may print more around the message.
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.message))) << r.err.toStdString();
    }
}

}  // namespace
