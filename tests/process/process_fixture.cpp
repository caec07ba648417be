// Test environment of the interface process.
#include "process_fixture.h"

#include "host/components.h"
#include "host/session.h"
#include "library/gnlibre.h"
#include "progress/estproc.h"
#include "rpc/connection.h"
#include "rtl/formatsettings.h"
#include "widgetapp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace proctest {

// buildEnv writes this password to the file given to --add-user and signIn sends the same one, so
// both sides must keep using this constant.
const char* const kPassword = "Prueba.Interfaz-2026";
// The day comes first here; groupCount wants the same day as 2026-11-30.
const char* const kDemoDate = "30/11/2026";

void ensureApp()
{
    orvtest::qtApp();
}

// Blocks until the port file holds a number other than zero. Failures are only reported to the
// test, not thrown, so the object still exists with port 0 and callers have to check port(), as
// FormTest::SetUp does.
Child::Child(const QString& program, const QStringList& args, const QString& portFile)
{
    // A file left from an earlier run would otherwise be read as the port of this process.
    QFile::remove(portFile);
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    // The child ends with the test program even when that one is killed (a test timeout).
    m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_proc.start(program, args);
    if (!m_proc.waitForStarted(10000))
        ADD_FAILURE() << "cannot start " << program.toStdString();
    // At most 300 rounds with a pause of 50 ms, about 15 seconds. A missing or still empty file
    // leaves m_port at 0 and leads to another round.
    for (int i = 0; i < 300 && m_port == 0; ++i) {
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            m_port = QString::fromUtf8(f.readAll()).trimmed().toInt();
        if (m_port == 0) {
            if (m_proc.state() == QProcess::NotRunning)
                break;
            QThread::msleep(50);
        }
    }
    if (m_port == 0)
        ADD_FAILURE() << program.toStdString() << " did not start: " << output().toStdString();
}

// Asks the process to end and gives it 5 seconds; only then is it killed, with 2 more seconds to
// be collected.
Child::~Child()
{
    if (m_proc.state() != QProcess::NotRunning) {
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }
}

QString Child::output()
{
    // readAll empties the process buffer, so the text is added to m_out and a later call still
    // returns what earlier calls read.
    m_out += QString::fromUtf8(m_proc.readAll());
    return m_out;
}

// Gives -1 both when the program cannot start and when it crashes; a failed start leaves out
// untouched.
int runProgram(const QString& program, const QStringList& args, QString* out)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    p.waitForFinished(120000);
    if (out)
        *out = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

namespace {

std::vector<std::vector<rtl::Variant>> queryFile(const QString& file, const QString& sql);

// The order matters: the database is created and filled before users are added and accounts are
// read from it, and the receiver starts before the server, which needs its port. The caller owns
// the result.
Env* buildEnv()
{
    auto* e = new Env;
    e->buildDir = qEnvironmentVariable("ORV_BUILD_DIR");
    e->dir = std::make_unique<QTemporaryDir>();
    const QString d = e->dir->path();
    e->root = d + QStringLiteral("/root");
    QDir().mkpath(e->root);
    // Set before any program starts, because child processes inherit the environment of this one.
    qputenv("ORVALO_ROOT", e->root.toUtf8());
    e->dbFile = d + QStringLiteral("/orvalo.db");
    const QString tool = e->buildDir + QStringLiteral("/db/tool/orv-db");
    const QString serverExe = e->buildDir + QStringLiteral("/src/server/onmixtal-server");
    const QString receiverExe = e->buildDir + QStringLiteral("/src/accounting/accounting-receiver");
    QString out;
    if (runProgram(tool, {"create", "--driver", "SQLite", "--database", e->dbFile}, &out) != 0)
        ADD_FAILURE() << "orv-db create: " << out.toStdString();
    if (runProgram(tool, {"demo", "--driver", "SQLite", "--database", e->dbFile, "--entries", "60"}, &out) != 0)
        ADD_FAILURE() << "orv-db demo: " << out.toStdString();
    const QString pw = d + QStringLiteral("/password");
    {
        // The inner block closes the file, and so flushes it, before the server program reads it
        // below.
        QFile f(pw);
        if (!f.open(QIODevice::WriteOnly) || f.write(kPassword) < 0)
            ADD_FAILURE() << "cannot write the password file";
    }
    for (const char* company : {"1", "2"})
        if (runProgram(serverExe,
                       {"--database", e->dbFile, "--add-user", "ADMIN", "--company", company, "--password-file", pw},
                       &out)
            != 0)
            ADD_FAILURE() << "--add-user: " << out.toStdString();

    // The receiver's chart: the demo catalogue's accounts with their sub-accounts; it keeps the
    // journal of the books.
    const QString accounts = d + QStringLiteral("/accounts.txt");
    {
        QFile f(accounts);
        if (!f.open(QIODevice::WriteOnly))
            ADD_FAILURE() << "cannot write the accounts file";
        // Uses queryFile and not queryDb: g_env is still empty here, so queryDb would call env()
        // and start buildEnv again. Account "1105 " with sub-account "05" gives the line
        // "1105-05".
        for (const auto& row : queryFile(
                 e->dbFile, QStringLiteral("SELECT DISTINCT TRIM(COD_CUEN) || '-' || TRIM(SUB_CUE1) FROM NM_NCMCO")))
            f.write((row[0].toText().trimmed() + u'\n').toUtf8());
    }
    e->receiver =
        std::make_unique<Child>(receiverExe,
                                QStringList{"--ledger", d + "/ledger.db", "--accounts", accounts, "--journal",
                                            d + "/books.journal", "--port", "0", "--port-file", d + "/receiver.port"},
                                d + "/receiver.port");
    e->server = std::make_unique<Child>(serverExe,
                                        QStringList{"--database", e->dbFile, "--port", "0", "--port-file",
                                                    d + "/server.port", "--accounting-url",
                                                    QStringLiteral("http://127.0.0.1:%1").arg(e->receiver->port())},
                                        d + "/server.port");
    return e;
}

// Values come back as text, with SQL nulls kept as null variants. A statement without a result
// set, such as an UPDATE, gives no rows, and so does a failure, which is also reported to the
// test.
std::vector<std::vector<rtl::Variant>> queryFile(const QString& file, const QString& sql)
{
    std::vector<std::vector<rtl::Variant>> rows;
    {
        // The connection and the query must be destroyed before removeDatabase, hence the inner
        // block. The name is fixed, so calls must not overlap.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("proctest"));
        db.setDatabaseName(file);
        if (!db.open()) {
            ADD_FAILURE() << "cannot open the test database";
        } else {
            QSqlQuery q(db);
            if (!q.exec(sql))
                ADD_FAILURE() << "query failed: " << sql.toStdString();
            while (q.next()) {
                std::vector<rtl::Variant> row;
                for (int i = 0; i < q.record().count(); ++i)
                    row.push_back(q.value(i).isNull() ? rtl::Variant::null() : rtl::Variant(q.value(i).toString()));
                rows.push_back(row);
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("proctest"));
    return rows;
}

}  // namespace

// The environment lives from the first test that needs it to the end of the test program: the
// global environment below stops the server and the receiver and removes the folder.
namespace {
std::unique_ptr<Env> g_env;

class EnvTearDown : public ::testing::Environment {
public:
    // Runs after the last test and before static objects are destroyed; if no test called env(),
    // there is nothing to reset.
    void TearDown() override { g_env.reset(); }
};
// The variable exists to make the registration run during static initialisation; googletest owns
// and deletes the object.
[[maybe_unused]] ::testing::Environment* const g_envTearDown = ::testing::AddGlobalTestEnvironment(new EnvTearDown);
}  // namespace

// An environment that was built with failures is kept too, so later tests do not try to build it
// again.
Env& env()
{
    if (!g_env)
        g_env.reset(buildEnv());
    return *g_env;
}

std::vector<std::vector<rtl::Variant>> queryDb(const QString& sql)
{
    return queryFile(env().dbFile, sql);
}

// The tests share one database, so runs accepted in an earlier test would still count in the next
// one; SetUp calls this before each test.
void freePeriods()
{
    queryDb(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE EST_EJEC IN ('aceptado', 'duplicado')"));
}

// The inner query yields one row for each group and the outer one counts them: five entries
// falling into two groups give 2. No match gives 0, while -1 means the query itself failed.
int groupCount(int company, const QString& isoDate)
{
    const QString sql =
        QStringLiteral(
            "SELECT COUNT(*) FROM (SELECT 1 FROM NM_DNCMO A, NM_NCIPR B, NM_NCMCO C WHERE A.COD_EMPR = B.COD_EMPR "
            "AND A.COD_IPRO = B.COD_IPRO AND A.COD_EMPR = C.COD_EMPR AND A.COD_CUEN = C.COD_CUEN AND A.SUB_CUE1 = "
            "C.SUB_CUE1 "
            "AND A.SUB_CUE2 = C.SUB_CUE2 AND A.SUB_CUE3 = C.SUB_CUE3 AND A.SUB_CUE4 = C.SUB_CUE4 AND A.SUB_CUE5 = "
            "C.SUB_CUE5 "
            "AND A.COD_EMPR = %1 AND substr(A.FEC_PROC, 1, 10) = '%2' GROUP BY "
            "A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,A.CCO_RELA,"
            "A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,B.NOM_IPRO,C.NOM_CUEN)")
            .arg(company)
            .arg(isoDate);
    const auto rows = queryDb(sql);
    return rows.empty() ? -1 : rows[0][0].toText().toInt();
}

void FormTest::SetUp()
{
    ensureApp();
    // A fatal check: without a running server, SetUp stops here and the test body is not run.
    ASSERT_GT(env().server->port(), 0);
    host::DialogService::setMode(host::DialogMode::Record);
    // Keeps recordedTexts limited to the dialogs of the current test.
    host::DialogService::clearRecorded();
    host::resetSession();
    rtl::setFormatSettings(rtl::FormatSettings::spanishColombia());
    signIn(env().server->port());
    freePeriods();
    createModules();
}

// The form goes first because it was constructed with entries. The pointers are cleared, and the
// process state, batch runner and session are reset so that nothing reaches the next test.
void FormTest::TearDown()
{
    delete form;
    delete library;
    delete entries;
    form = nullptr;
    library = nullptr;
    entries = nullptr;
    progress::LiberarEstadoProceso();
    host::setBatchRunner(nullptr);
    host::resetSession();
}

// Opens a short connection to obtain a session, then hands its id and token to the host, and fills
// the connection globals with the same address and server names.
void FormTest::signIn(int port)
{
    rpc::SDCOMConnection c;
    c.setComputerName(QStringLiteral("127.0.0.1:%1").arg(port));
    c.setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    c.setServerName(QString::fromLatin1(rpc::kServerName));
    c.setUser(QStringLiteral("ADMIN"));
    c.setPassword(QString::fromLatin1(kPassword));
    c.setCompany(kCompany);
    c.connect();
    host::HostLogin login;
    login.userCode = QStringLiteral("ADMIN");
    login.password = QString::fromLatin1(kPassword);
    login.userType = QStringLiteral("U");
    login.company = kCompany;
    login.clientAddress = QStringLiteral("127.0.0.1");
    // The id and the token are copied before close() ends the connection.
    login.sessionId = c.sessionId();
    host::setHostLogin(login);
    host::setSessionToken(c.sessionToken());
    c.close();
    gStProtocolo = QStringLiteral("DCOM");
    gStAliasCnx = QStringLiteral("ONMIXTAL");
    gStParSrv = QStringLiteral("127.0.0.1:%1").arg(port);
    gStServerGUID = QString::fromLatin1(rpc::kServerGuid);
    gStServerName = QString::fromLatin1(rpc::kServerName);
    gStServerGUIDNet = QString::fromLatin1(rpc::kServerGuidNet);
    gStServerNameNet = QString::fromLatin1(rpc::kServerNameNet);
    gStPublicKeyToken = QStringLiteral("a3b8c1f0e92f7b64");
}

// Needs the application from ensureApp, since qApp is the owner passed to both modules, and comes
// after signIn so that the session is already in place.
void FormTest::createModules()
{
    entries = new process::TDtmNmIxtal(qApp);
    library = new lib::TDtmGnLibre(qApp);
    form = new process::TFrmNmIxtal(entries);
    form->runCreate();
}

QStringList FormTest::recordedTexts() const
{
    QStringList out;
    for (const host::DialogCall& c : host::DialogService::recorded())
        out << c.text;
    return out;
}

// The date is text in the day-first form of kDemoDate, matching the Colombian format settings
// chosen in SetUp, and must be set before the click.
void FormTest::query(const QString& date)
{
    form->EdtFecha->setText(date);
    form->OsDBQbe1->click();
}

}  // namespace proctest
