// Test fixture of the application server.
#include "server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data/database.h"
#include "data/query.h"
#include "db_fixture.h"
#include "rpc/jsonrpc.h"
#include "rtl/datetime.h"
#include "rtl/ini.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>
#include <httplib.h>
#include <csignal>

namespace servertest {

// Sets up one shared world for the server tests and gives them helpers to reach it. Before the
// first test a temporary directory and a database are created and seeded, the server program is
// run for one-off user commands, and then it is started as a long-running process whose port is
// read from a file. Tests reach that process through a client connection, raw HTTP or a bare
// socket, and can look at the database directly, without the server. The shared state sits in the
// object returned by env(), so helpers that use its paths, arguments, database or server work only
// after the matching setup step.
const char* const kOtherPassword = "otro.Clave-7";

namespace {

// QCoreApplication keeps a reference to argc and the argv pointer for its whole life, so these
// have to be static objects and not locals of SetUp().
int g_argc = 1;
char g_arg0[] = "server_tests";
char* g_argv[] = {g_arg0, nullptr};

// Dereferences the shared database, so it may be used only between its creation in SetUp() and the
// reset in TearDown().
data::SDatabase& directDb()
{
    return env().database->db();
}

// Picks the declared parameter type from the type the variant holds, so the caller's choice of
// Variant factory decides it: fromI2 gives SmallInt, fromDouble gives Float.
void bindAll(data::SQuery& q, const std::vector<DirectBind>& binds)
{
    for (const DirectBind& b : binds) {
        data::Param& p = q.paramByName(b.name);
        switch (b.value.type()) {
        case rtl::VarType::I2:
            p.dataType = data::FieldType::SmallInt;
            break;
        case rtl::VarType::I4:
            p.dataType = data::FieldType::Integer;
            break;
        case rtl::VarType::Double:
            p.dataType = data::FieldType::Float;
            break;
        case rtl::VarType::Date:
            p.dataType = data::FieldType::DateTime;
            break;
        // Any variant type not listed above is declared as a string; a new numeric type needs its
        // own case, or it is bound as text.
        default:
            p.dataType = data::FieldType::String;
            break;
        }
        p.value = b.value;
    }
}

// Fills the tables through execDirect(), so it needs the schema loaded. Companies 1 and 2 get the
// same master rows but different entries, which lets a test see data of one company leaking into
// the other.
void seed()
{
    using rtl::Variant;
    // Narrows to 16 bits, so codes must stay within -32768 to 32767; the largest one passed here
    // is 170.
    auto i2 = [](int v) { return Variant::fromI2(static_cast<int16_t>(v)); };
    // The tax number is built from the code: company 1 gets 900123451-7 and company 2 gets
    // 900123452-7.
    for (const auto& [code, name] :
         {std::pair{1, "Comercial Andina S.A.S."}, std::pair{2, "Industrias del Valle Ltda."}})
        execDirect(
            QStringLiteral("INSERT INTO GN_EMPRE (COD_EMPR, NOM_EMPR, NIT_EMPR, PAI_EMPR) VALUES (:C, :N, :T, 170)"),
            {{"C", i2(code)}, {"N", Variant(name)}, {"T", Variant(QStringLiteral("90012345%1-7").arg(code))}});
    execDirect(QStringLiteral("INSERT INTO GN_PROGR (COD_PROG, NOM_PROG) VALUES ('ONmIxtal', 'Interfaz contable')"));
    execDirect(QStringLiteral("INSERT INTO gn_paise (cod_pais, nom_pais, abr_pais, ind_pais, cod_mone) VALUES (170, "
                              "'COLOMBIA', 'COL', 57, 1)"));
    execDirect(QStringLiteral(
        "INSERT INTO gn_paise (cod_pais, nom_pais, abr_pais, ind_pais, cod_mone) VALUES (0, 'SIN PAIS', '', 0, 0)"));
    // Each row fills one more level of the key and leaves the lower ones at 0: 5/0/0 is ANTIOQUIA,
    // 5/1/0 is MEDELLIN inside it, and 5/1/3 is EL POBLADO inside that.
    const char* divip[][5] = {{"170", "5", "0", "0", "ANTIOQUIA"},
                              {"170", "5", "1", "0", "MEDELLIN"},
                              {"170", "5", "1", "3", "EL POBLADO"},
                              {"170", "11", "0", "0", "BOGOTA D.C."},
                              {"170", "11", "1", "0", "BOGOTA"}};
    for (const auto& r : divip)
        execDirect(
            QStringLiteral(
                "INSERT INTO gn_divip (cod_pais, cod_dpto, cod_mpio, cod_loca, nom_mpio) VALUES (:P, :D, :M, :L, :N)"),
            {{"P", i2(atoi(r[0]))},
             {"D", i2(atoi(r[1]))},
             {"M", i2(atoi(r[2]))},
             {"L", i2(atoi(r[3]))},
             {"N", Variant(r[4])}});
    // The entries query joins these two tables on company, process code and account, so an entry
    // shows up only if its own company has the matching rows here.
    for (int company : {1, 2}) {
        execDirect(
            QStringLiteral("INSERT INTO NM_NCIPR (COD_EMPR, COD_IPRO, NOM_IPRO) VALUES (:C, 1, 'NOMINA QUINCENAL')"),
            {{"C", i2(company)}});
        for (const auto& [acc, name] : {std::pair{"510506", "SUELDOS"}, std::pair{"250505", "SALARIOS POR PAGAR"}})
            execDirect(QStringLiteral("INSERT INTO NM_NCMCO (COD_EMPR, COD_CUEN, SUB_CUE1, SUB_CUE2, SUB_CUE3, "
                                      "SUB_CUE4, SUB_CUE5, NOM_CUEN) "
                                      "VALUES (:C, :A, '01', '', '', '', '', :N)"),
                       {{"C", i2(company)}, {"A", Variant(acc)}, {"N", Variant(name)}});
    }
    // Company 1: six entries in two groups per account; company 2: one entry.
    struct E {
        int company;
        const char* acc;
        double value;
        const char* nat;
        const char* cco;
    };
    // Grouped by account and cost centre, company 1 gives four rows: 510506 ADM 1000.25 + 2000.50
    // = 3000.75, 510506 VEN 500, 250505 ADM 3000.75 and 250505 VEN 500 + 0 = 500. Debits and
    // credits both total 3500.75, so changing one value upsets the balance as well as its group.
    const E entries[] = {{1, "510506", 1000.25, "D", "ADM"}, {1, "510506", 2000.50, "D", "ADM"},
                         {1, "510506", 500.0, "D", "VEN"},   {1, "250505", 3000.75, "C", "ADM"},
                         {1, "250505", 500.0, "C", "VEN"},   {1, "250505", 0.0, "C", "VEN"},
                         {2, "510506", 77.0, "D", "ADM"}};
    // The fixed sub-accounts '01' and four empty strings repeat those of the NM_NCMCO rows; the
    // entries query compares all five, so a difference in one would drop the entry from its
    // result.
    for (const E& e : entries)
        execDirect(QStringLiteral(
                       "INSERT INTO NM_DNCMO (COD_EMPR, FEC_PROC, OBS_ERVA, COD_CUEN, SUB_CUE1, SUB_CUE2, SUB_CUE3, "
                       "SUB_CUE4, SUB_CUE5, "
                       "VAL_TRAN, CCO_RELA, COD_TERC, COD_TREL, NAT_TRAN, COD_IPRO) "
                       "VALUES (:C, :F, 'Nomina noviembre', :A, '01', '', '', '', '', :V, :CC, 800123, '', :NT, 1)"),
                   {{"C", i2(e.company)},
                    {"F", Variant::fromDate(entriesDate())},
                    {"A", Variant(e.acc)},
                    {"V", Variant::fromDouble(e.value)},
                    {"CC", Variant(e.cco)},
                    {"NT", Variant(e.nat)}});
}

// The order in SetUp() matters: paths and environment first, then the database, its arguments and
// rows, then the user commands, and the server last. A failed assertion or a skip leaves SetUp()
// early, and TearDown() still copes because resetting an empty pointer does nothing.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The HTTP client library writes with plain send(): a server that closes a connection
        // while a test still writes to it (the per-address cap, a killed server) would end the
        // whole test program with SIGPIPE instead of failing that one request with EPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        if (!QCoreApplication::instance())
            new QCoreApplication(g_argc, g_argv);
        Env& e = env();
        e.buildDir = qEnvironmentVariable("ORV_BUILD_DIR");
        e.sourceDir = qEnvironmentVariable("ORV_SOURCE_DIR");
        ASSERT_FALSE(e.buildDir.isEmpty()) << "ORV_BUILD_DIR not set";
        e.serverExe = e.buildDir + QStringLiteral("/src/server/onmixtal-server");
        e.shippedIni = e.buildDir + QStringLiteral("/src/server/onmixtal-server.ini");
        // The same ini file is passed to the server as --config, and adminConnection() logs in
        // with the value read here.
        e.demoPassword =
            rtl::IniFile(e.shippedIni).readString(QStringLiteral("Demo"), QStringLiteral("AdminPassword"), QString());
        ASSERT_FALSE(e.demoPassword.isEmpty());
        e.dir = std::make_unique<QTemporaryDir>();
        // Set in this process before any child is started, because the children inherit it. The
        // directory also holds the port files and logs of each ServerProcess.
        qputenv("ORVALO_ROOT", e.dir->path().toUtf8());
        // The whole suite runs on the driver of ORV_SERVER_TEST_DRIVER (SQLite by default).
        const QString driver = qEnvironmentVariable("ORV_SERVER_TEST_DRIVER", QStringLiteral("SQLite"));
        QString skip;
        e.database = orvtest::TestDatabase::create(driver, &skip);
        // Without a database there is nothing to test against, so the run is skipped with the
        // reason that create() left in skip, not failed.
        if (!e.database)
            GTEST_SKIP() << skip.toStdString();
        e.database->loadSchema();
        const QMap<QString, QString> p = e.database->params();
        // Driver and database are always passed, while server, port and user are added only when
        // the test database reports them. With none of the three the list has just four items.
        e.dbArgs = {QStringLiteral("--db-driver"), driver, QStringLiteral("--database"),
                    p.value(QStringLiteral("DATABASE"))};
        if (p.contains(QStringLiteral("SERVER")))
            e.dbArgs << QStringLiteral("--db-server") << p.value(QStringLiteral("SERVER"));
        if (p.contains(QStringLiteral("PORT")))
            e.dbArgs << QStringLiteral("--db-port") << p.value(QStringLiteral("PORT"));
        if (p.contains(QStringLiteral("USER_NAME")))
            e.dbArgs << QStringLiteral("--db-user") << p.value(QStringLiteral("USER_NAME"));
        seed();
        QString out;
        // Runs after seed() and before the server starts. The output is streamed only on failure,
        // after the command has filled it.
        ASSERT_EQ(runServerCommand({QStringLiteral("--demo-user")}, &out), 0) << out.toStdString();
        // The password is handed over in the child's environment, not among its arguments; tests
        // log in as this second user with the same constant.
        ASSERT_EQ(runServerCommand({QStringLiteral("--add-user"), QStringLiteral("otro"), QStringLiteral("--company"),
                                    QStringLiteral("1")},
                                   &out, {QStringLiteral("ORV_NEW_PASSWORD=") + QString::fromLatin1(kOtherPassword)}),
                  0)
            << out.toStdString();
        e.server = std::make_unique<ServerProcess>();
    }
    void TearDown() override
    {
        // The server goes first, since it works on the database released next. Its destructor also
        // reads the log in the temporary directory, which outlives both because it is not reset
        // here.
        env().server.reset();
        env().database.reset();
    }
};

// Registered during static initialisation, before main() runs the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

// The function-local static is built on first use, so it can be called from other static
// initialisers whatever their order. Its pointers stay empty until SetUp() fills them.
Env& env()
{
    static Env e;
    return e;
}

// Runs the server program to its end with the shared configuration and returns its exit code. The
// result is -1 when it cannot start, crashes or runs past 60 seconds; in the first and last case
// output is left untouched.
int runServerCommand(const QStringList& args, QString* output, const QStringList& extraEnv)
{
    QProcess p;
    QStringList environment = QProcess::systemEnvironment();
    environment << extraEnv;
    p.setEnvironment(environment);
    // Standard error is merged in, so error messages reach the caller's output too.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(env().serverExe, QStringList{QStringLiteral("--config"), env().shippedIni} + env().dbArgs + args);
    if (!p.waitForFinished(60000))
        return -1;
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Starts a server and, if expectStart is set, blocks until its port is known. Problems are
// recorded as non-fatal test failures, not thrown, so the object exists even when no server is
// running behind it.
ServerProcess::ServerProcess(const QStringList& extraArgs, bool expectStart)
{
    // Numbers the files of each instance, so a server never picks up the port file of an earlier
    // one. The increment happens in the port file name, and the log reuses the number: port-1 goes
    // with server-1.log.
    static int counter = 0;
    const QString portFile = env().dir->filePath(QStringLiteral("port-%1").arg(++counter));
    // Output goes to files: a pipe nobody drains would block the server once it is full.
    m_logFile = env().dir->filePath(QStringLiteral("server-%1.log").arg(counter));
    m_proc.setStandardErrorFile(m_logFile);
    m_proc.setStandardOutputFile(QProcess::nullDevice());
    // The server ends with the test program even when that one dies (a crash, a test timeout):
    // a run of the suite leaves nothing running.
    m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Port 0 lets the system choose a free port, so several servers can run side by side; the port
    // file is how the choice gets back here. extraArgs come last.
    m_proc.start(env().serverExe, QStringList{QStringLiteral("--config"), env().shippedIni} + env().dbArgs
                                      + QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                                    QStringLiteral("--port-file"), portFile}
                                      + extraArgs);
    if (!m_proc.waitForStarted(10000)) {
        ADD_FAILURE() << "onmixtal-server did not start";
        return;
    }
    // Polls up to 400 times at 25 ms, about ten seconds. With expectStart false the loop is not
    // entered, and the constructor returns with the process started and no port read.
    for (int i = 0; i < 400 && expectStart; ++i) {
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly)) {
            m_port = f.readAll().trimmed().toInt();
            // A file that exists but is still empty converts to 0, so the loop goes round again.
            if (m_port > 0)
                return;
        }
        // A server that has already exited will not write a port, so the failure with its log is
        // reported at once instead of after the full wait.
        if (m_proc.state() != QProcess::Running)
            break;
        QThread::msleep(25);
    }
    if (expectStart)
        ADD_FAILURE() << "onmixtal-server gave no port: " << log().toStdString();
}

// Asks for an orderly stop with SIGTERM, gives it ten seconds, and only then kills the process and
// records a failure. A server that has already ended skips this part, but its log is still
// checked.
ServerProcess::~ServerProcess()
{
    if (m_proc.state() == QProcess::Running) {
        m_proc.terminate();
        if (!m_proc.waitForFinished(10000)) {
            ADD_FAILURE() << "onmixtal-server did not stop on SIGTERM";
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }
    // Under the sanitizers the server reports leaks and undefined behaviour on standard error.
    const QString text = log();
    for (const char* mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"})
        if (text.contains(QLatin1String(mark)))
            ADD_FAILURE() << "onmixtal-server: " << text.toStdString();
}

// Returns the whole standard error so far, or an empty string if the file cannot be opened.
QString ServerProcess::log()
{
    QFile f(m_logFile);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Rereads the log from its beginning every 5 ms, so older occurrences count too: to wait for a
// second login line, pass 2 and not 1. After about ten seconds it returns what is there without
// recording a failure, so the caller must check the text.
QString ServerProcess::waitForLog(const QString& text, qsizetype count)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        const QString now = log();
        if (now.count(text) >= count || t.elapsed() > 10000)
            return now;
        QThread::msleep(5);
    }
}

// Only fills in the settings; the caller has to call connect(), which lets a test change settings
// or expect a refused login.
std::unique_ptr<rpc::SDCOMConnection> connection(int port, const QString& user, const QString& password, int company)
{
    auto c = std::make_unique<rpc::SDCOMConnection>();
    c->setComputerName(QStringLiteral("127.0.0.1:%1").arg(port));
    c->setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    c->setServerName(QString::fromLatin1(rpc::kServerName));
    c->setUser(user);
    c->setPassword(password);
    c->setCompany(company);
    c->setCallTimeoutMs(60000);
    return c;
}

// Bound to the shared server, so a test that starts its own ServerProcess should use connection()
// with that port.
std::unique_ptr<rpc::SDCOMConnection> adminConnection(int company)
{
    auto c = connection(env().server->port(), QStringLiteral("ADMIN"), env().demoPassword, company);
    c->connect();
    return c;
}

// Passes pointers to the caller's elements, so whatever the call writes through them is seen in
// args afterwards. The vector must not be resized while the call runs.
rtl::Variant call(rpc::SDCOMConnection& c, const QString& method, std::vector<rtl::Variant>& args)
{
    std::vector<rtl::Variant*> refs;
    for (rtl::Variant& a : args)
        refs.push_back(&a);
    return c.appServer().call(method, refs);
}

// Posts without the client library and splits a JSON-RPC error out of the answer. A body that is
// not JSON or has no error object leaves errorCode 0 and errorMessage empty, while status and body
// are still filled.
RawReply rawPost(int port, const std::string& path, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers)
{
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    httplib::Headers h;
    for (const auto& [k, v] : headers)
        h.emplace(k, v);
    RawReply r;
    auto res = cli.Post(path.c_str(), h, body, "application/json");
    // No HTTP answer at all, such as a refused or dropped connection, gives the untouched default
    // reply.
    if (!res)
        return r;
    r.status = res->status;
    r.body = res->body;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
    const QJsonObject e = o.value(QStringLiteral("error")).toObject();
    r.errorCode = e.value(QStringLiteral("code")).toInt();
    r.errorMessage = e.value(QStringLiteral("message")).toString();
    return r;
}

// Gives a plain TCP connection to the loopback address for tests that send bytes by hand. The
// caller owns the descriptor and must close it; -1 means the connection failed.
int rawSocket(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits up to ms for the first bytes, then collects until the peer closes or falls silent. An
// empty result means it closed without sending, and "<timeout>" that nothing happened in time, so
// a test can tell the two apart.
std::string awaitPeer(int fd, int ms)
{
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both end the
        // wait with what has arrived.
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
        ms = 200;  // the rest of an answer follows at once
    }
    return got.empty() ? std::string("<timeout>") : got;
}

// Carries the same class and name that connection() sets, for use with rawPost(); a test can alter
// or remove one entry to see how the server reacts.
std::vector<std::pair<std::string, std::string>> platformHeaders(const QString& token)
{
    return {{"Authorization", "Bearer " + token.toStdString()},
            {"X-Orv-Server-Class", rpc::kServerGuid},
            {"X-Orv-Server-Name", rpc::kServerName}};
}

void execDirect(const QString& sql, const std::vector<DirectBind>& binds)
{
    data::SQuery q;
    q.setConnection(&directDb());
    q.setSQLText(sql);
    bindAll(q, binds);
    q.execSQL();
}

// The rows are returned by value, so they stay valid after the local query is gone.
std::vector<std::vector<rtl::Variant>> queryDirect(const QString& sql, const std::vector<DirectBind>& binds)
{
    data::SQuery q;
    q.setConnection(&directDb());
    q.setSQLText(sql);
    bindAll(q, binds);
    q.open();
    return q.rows();
}

// Each plain column of the SELECT is repeated in the GROUP BY, so a column added to one must be
// added to the other. The two parameters are the company and the date, to be bound by the caller.
QString entriesCommandText()
{
    // As the entries dataset sends it: the fifteen base lines, the last empty, and the three
    // grouping lines appended before opening, each followed by CR LF.
    const char* lines[] = {
        "SELECT A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,SUM(A.VAL_TRAN) VAL_TRAN,A.CCO_RELA,",
        "A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,B.NOM_IPRO,c.NOM_CUEN",
        "FROM NM_DNCMO A, NM_NCIPR B, NM_NCMCO C",
        "WHERE A.COD_EMPR = B.COD_EMPR",
        "AND A.COD_IPRO = B.COD_IPRO",
        "and a.COD_EMPR = c.COD_EMPR",
        "and a.COD_CUEN = c.COD_CUEN",
        "and a.SUB_CUE1 = c.SUB_CUE1",
        "and a.SUB_CUE2 = c.SUB_CUE2",
        "and a.SUB_CUE3 = c.SUB_CUE3",
        "and a.SUB_CUE4 = c.SUB_CUE4",
        "and a.SUB_CUE5 = c.SUB_CUE5",
        "AND A.COD_EMPR = :PSMCOD_EMPR",
        "AND A.FEC_PROC=:PDTFEC_PROC",
        "",
        "GROUP BY A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,A.CCO_RELA,",
        "A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,",
        "B.NOM_IPRO,c.NOM_CUEN",
    };
    QString s;
    // The empty fifteenth line adds a bare CR LF, and the text also ends with one, giving eighteen
    // in total.
    for (const char* l : lines)
        s += QString::fromLatin1(l) + QStringLiteral("\r\n");
    return s;
}

// Shared by seed() and the tests: the query compares the date for equality, so both sides must use
// this value to find the entries.
rtl::TDateTime entriesDate()
{
    return rtl::encodeDate(2026, 11, 30);
}

}  // namespace servertest
