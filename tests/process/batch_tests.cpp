// The host shell's batch run against the real application server and accounting receiver: what
// it prints and the exit code that says how the run went.

#include "process_fixture.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QElapsedTimer>

#include <csignal>
#include <map>

using namespace proctest;

namespace {

struct Outcome {
    int code = -1;
    QString out;
};

// The host shell's command line for a batch run against the server on `port`.
QStringList shellArguments(int port, const QStringList& extra)
{
    return QStringList{"--batch",
                       "--server",
                       QStringLiteral("127.0.0.1:%1").arg(port),
                       "--user",
                       "ADMIN",
                       "--company",
                       "1",
                       "--password-file",
                       env().dir->filePath(QStringLiteral("password")),
                       "--plugin-path",
                       env().buildDir + QStringLiteral("/src/plugin/libnmixtal.so")}
           + extra;
}

QProcessEnvironment shellEnvironment()
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("LANG"), QStringLiteral("es_CO.UTF-8"));
    e.remove(QStringLiteral("LC_ALL"));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    e.insert(QStringLiteral("ORVALO_ROOT"), env().root);
    // The host's own settings (sign-in, regional) come from a folder of the test, not the user's.
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), env().dir->filePath(QStringLiteral("config")));
    return e;
}

Outcome shell(const QStringList& extra)
{
    QProcess p;
    p.setProcessEnvironment(shellEnvironment());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(env().buildDir + QStringLiteral("/src/shell/host-shell"), shellArguments(env().server->port(), extra));
    Outcome o;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    o.out = QString::fromUtf8(p.readAll());
    o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return o;
}

class Batch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        ASSERT_GT(env().server->port(), 0);
        freePeriods();
    }
};

TEST_F(Batch, RunOnTheDemoDateSucceeds)
{
    const Outcome o =
        shell({"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Nómina", "--xml"});
    EXPECT_EQ(o.code, 0) << o.out.toStdString();
    const int groups = groupCount(kCompany, QStringLiteral("2026-11-30"));
    EXPECT_TRUE(o.out.contains(QStringLiteral("Consulta: Nro.Reg(%1)").arg(groups))) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QStringLiteral("INFO Interfaz Varensa: Registros procesados: %1 de %1").arg(groups)));
    EXPECT_TRUE(o.out.contains(QStringLiteral("INFO Interfaz Varensa: Proceso Terminado Exitosamente.")));
    EXPECT_TRUE(o.out.contains(QRegularExpression(
        QStringLiteral("Resultado: Comprobante C-[0-9]{6} aceptado: %1 líneas, débitos = créditos = [0-9.]+,[0-9]{2}\n")
            .arg(groups))))
        << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QStringLiteral("Respuesta guardada en ") + env().root));
    EXPECT_TRUE(o.out.contains(QStringLiteral("<Recibo")));
    EXPECT_TRUE(o.out.contains(QStringLiteral("Complemento descargado")));
}

TEST_F(Batch, ARepostIsRefusedUntilTheReversal)
{
    const QStringList run{"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Nómina"};
    const Outcome first = shell(run);
    ASSERT_EQ(first.code, 0) << first.out.toStdString();
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("numero=\"(C-[0-9]+)\"")).match(first.out);
    ASSERT_TRUE(m.hasMatch()) << first.out.toStdString();
    const QString receipt = m.captured(1);

    const Outcome again =
        shell({"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Otra nota"});
    EXPECT_EQ(again.code, 1) << again.out.toStdString();
    EXPECT_TRUE(again.out.contains(
        QStringLiteral("Resultado: No enviado: Ya existe el comprobante %1 del 30/11/2026").arg(receipt)))
        << again.out.toStdString();

    const Outcome noReason = shell({"--reverse", receipt});
    EXPECT_EQ(noReason.code, 1) << noReason.out.toStdString();
    EXPECT_TRUE(noReason.out.contains(QStringLiteral("Falta el motivo de la reversión (--reason)")))
        << noReason.out.toStdString();

    const Outcome reversal = shell({"--reverse", receipt, "--reason", "Nota equivocada"});
    EXPECT_EQ(reversal.code, 0) << reversal.out.toStdString();
    EXPECT_TRUE(reversal.out.contains(QStringLiteral("Resultado: %1 reversado con R-").arg(receipt)))
        << reversal.out.toStdString();

    const Outcome twice = shell({"--reverse", receipt, "--reason", "Otra vez"});
    EXPECT_EQ(twice.code, 1) << twice.out.toStdString();
    EXPECT_TRUE(twice.out.contains(QStringLiteral("%1 ya fue reversado").arg(receipt))) << twice.out.toStdString();

    const Outcome repost =
        shell({"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Otra nota"});
    EXPECT_EQ(repost.code, 0) << repost.out.toStdString();
}

namespace {

// Runs a journal tool on the receiver's journal: its exit code and output.
int journalTool(const QString& program, const QStringList& args, QString* out)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, QStringList{"-f", env().dir->filePath(QStringLiteral("books.journal"))} + args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    *out = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The accounts with a balance, in cents: from hledger's report of the journal (the postings
// `query` selects), or from the receiver's ledger.
std::map<QString, qint64> hledgerBalances(const QStringList& query = {})
{
    QString out;
    EXPECT_EQ(journalTool("hledger", QStringList{"bal", "--flat", "--no-total", "-O", "csv"} + query, &out), 0)
        << out.toStdString();
    std::map<QString, qint64> b;
    for (QString row : out.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList f = row.remove(u'"').remove(QStringLiteral("COP ")).split(u',');
        if (f.size() == 2 && f[0] != QLatin1String("account") && f[1] != QLatin1String("0"))
            b[f[0]] = qRound64(f[1].toDouble() * 100);
    }
    return b;
}

std::map<QString, qint64> receiverBalances()
{
    std::map<QString, qint64> b;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("books"));
    db.setDatabaseName(env().dir->filePath(QStringLiteral("ledger.db")));
    if (db.open()) {
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(QStringLiteral(
            "SELECT cuenta || CASE subcuenta WHEN '' THEN '' ELSE ':' || subcuenta END AS a, SUM(CASE naturaleza WHEN "
            "'D' THEN valor ELSE -valor END) FROM linea GROUP BY a")));
        while (q.next())
            if (q.value(1).toLongLong() != 0)
                b[q.value(0).toString()] = q.value(1).toLongLong();
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("books"));
    return b;
}

}  // namespace

// The demo voucher and its reversal, posted through the server into the receiver, reach the
// journal of the books: hledger and ledger check it strictly, hledger's balances are the
// receiver's, and the voucher with its reversal leaves every account at 0.
TEST_F(Batch, TheJournalOfTheBooksFollowsPostingsAndReversals)
{
    const Outcome posted =
        shell({"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Nómina; noviembre"});
    ASSERT_EQ(posted.code, 0) << posted.out.toStdString();
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("numero=\"(C-[0-9]+)\"")).match(posted.out);
    ASSERT_TRUE(m.hasMatch()) << posted.out.toStdString();
    const Outcome reversal = shell({"--reverse", m.captured(1), "--reason", "Nota equivocada"});
    ASSERT_EQ(reversal.code, 0) << reversal.out.toStdString();
    const QRegularExpressionMatch r =
        QRegularExpression(QStringLiteral("reversado con (R-[0-9]+)")).match(reversal.out);
    ASSERT_TRUE(r.hasMatch()) << reversal.out.toStdString();

    QString out;
    EXPECT_EQ(journalTool("hledger", {"check", "--strict"}, &out), 0) << out.toStdString();
    EXPECT_EQ(journalTool("ledger", {"--pedantic", "bal"}, &out), 0) << out.toStdString();
    EXPECT_EQ(hledgerBalances(), receiverBalances());
    EXPECT_FALSE(hledgerBalances({"code:" + m.captured(1)}).empty());
    EXPECT_TRUE(hledgerBalances({"code:" + m.captured(1), "code:" + r.captured(1)}).empty());
    EXPECT_EQ(journalTool("hledger", {"print", "code:" + m.captured(1)}, &out), 0);
    EXPECT_TRUE(out.contains(QStringLiteral(") Nómina, noviembre\n    ; clave: "))) << out.left(400).toStdString();
}

TEST_F(Batch, OutcomesAndExitCodes)
{
    struct Case {
        const char* name;
        QStringList args;
        int code;
        const char* printed;
    };
    const Case cases[] = {
        {"date without entries: no run starts",
         {"--date", "01/01/2020", "--kind", "factura"},
         7,
         "ERROR Interfaz Varensa: No hay movimientos para la fecha"},
        {"blank note of a voucher",
         {"--date", QString::fromLatin1(kDemoDate), "--note", "  "},
         7,
         "ERROR Interfaz Varensa: Por favor asigne la nota para enviar en el comprobante"},
        {"unreadable date", {"--date", "2026-13-45"}, 7, "Formato o fecha no válida por favor verifique,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = shell(c.args);
        EXPECT_EQ(o.code, c.code) << o.out.toStdString();
        EXPECT_TRUE(o.out.contains(QString::fromUtf8(c.printed))) << o.out.toStdString();
    }
    const Outcome bad = shell({"--date", QString::fromLatin1(kDemoDate), "--kind", "nomina"});
    EXPECT_EQ(bad.code, 1) << "a bad command line";
    EXPECT_TRUE(bad.out.contains(QStringLiteral("Tipo de interfaz no válido: nomina (contable o factura)")))
        << bad.out.toStdString();
}

// Ctrl-C during a batch run, against a receiver that answers after a while: the run is sending
// when the interrupt comes, so the first Ctrl-C asks for the cancel and the run finishes, posts and
// says so; a second Ctrl-C leaves at once, saying that the server may still post.
class BatchInterrupt : public Batch {
protected:
    void SetUp() override
    {
        Batch::SetUp();
        const QString d = env().dir->path();
        QFile::remove(d + "/slow-ledger.db");
        receiver = std::make_unique<Child>(env().buildDir + QStringLiteral("/src/accounting/accounting-receiver"),
                                           QStringList{"--ledger", d + "/slow-ledger.db", "--accounts",
                                                       d + "/accounts.txt", "--delay-ms", "3000", "--port", "0",
                                                       "--port-file", d + "/slow-receiver.port"},
                                           d + "/slow-receiver.port");
        server = std::make_unique<Child>(env().buildDir + QStringLiteral("/src/server/onmixtal-server"),
                                         QStringList{"--database", env().dbFile, "--port", "0", "--port-file",
                                                     d + "/slow-server.port", "--accounting-url",
                                                     QStringLiteral("http://127.0.0.1:%1").arg(receiver->port())},
                                         d + "/slow-server.port");
        ASSERT_GT(server->port(), 0);
        const auto last = queryDb(QStringLiteral("SELECT COALESCE(MAX(RMT_EJEC), 0) FROM NM_EJECU"));
        lastRun = last.empty() ? 0 : last[0][0].toText().toInt();
    }
    void TearDown() override
    {
        if (shellProcess.state() != QProcess::NotRunning) {
            shellProcess.kill();
            shellProcess.waitForFinished();
        }
        server.reset();
        receiver.reset();
    }
    // Starts the run and waits until it is sending to the service.
    bool startAndAwaitSending()
    {
        shellProcess.setProcessEnvironment(shellEnvironment());
        shellProcess.setProcessChannelMode(QProcess::MergedChannels);
        shellProcess.start(env().buildDir + QStringLiteral("/src/shell/host-shell"),
                           shellArguments(server->port(),
                                          {"--date", QString::fromLatin1(kDemoDate), "--note", "Nómina interrumpida"}));
        return awaitRun(QStringLiteral("enviando"));
    }
    // Waits (at most 60 s) until the run started by the test has the state `state`.
    bool awaitRun(const QString& state)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000) {
            const auto rows =
                queryDb(QStringLiteral("SELECT COUNT(*) FROM NM_EJECU WHERE RMT_EJEC > %1 AND EST_EJEC = '%2'")
                            .arg(lastRun)
                            .arg(state));
            if (!rows.empty() && rows[0][0].toText().toInt() > 0)
                return true;
            if (shellProcess.state() == QProcess::NotRunning && state == QLatin1String("enviando"))
                return false;
            shellProcess.waitForReadyRead(20);
            output += QString::fromUtf8(shellProcess.readAll());
        }
        return false;
    }
    // Reads the shell's output until it holds `text` (at most 30 s).
    bool awaitOutput(const QString& text)
    {
        QElapsedTimer clock;
        clock.start();
        while (!output.contains(text) && clock.elapsed() < 30000 && shellProcess.state() != QProcess::NotRunning) {
            shellProcess.waitForReadyRead(100);
            output += QString::fromUtf8(shellProcess.readAll());
        }
        return output.contains(text);
    }
    void interrupt() { ::kill(static_cast<pid_t>(shellProcess.processId()), SIGINT); }
    int finish()
    {
        shellProcess.waitForFinished(120000);
        output += QString::fromUtf8(shellProcess.readAll());
        return shellProcess.exitStatus() == QProcess::NormalExit ? shellProcess.exitCode() : -1;
    }

    std::unique_ptr<Child> receiver, server;
    QProcess shellProcess;
    QString output;
    int lastRun = 0;
};

TEST_F(BatchInterrupt, OneCtrlCAsksForTheCancelAndPrintsTheOutcome)
{
    ASSERT_TRUE(startAndAwaitSending()) << output.toStdString();
    interrupt();
    const int code = finish();
    EXPECT_EQ(code, 0) << "the run posted: " << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral(
        "Cancelación pedida: se espera el resultado del servidor (Ctrl-C otra vez para salir sin esperar)")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral(
        "INFO Interfaz Varensa: El envío al servicio contable ya comenzó: el proceso terminará y se mostrará su resultado.")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QRegularExpression(QStringLiteral(
        "Resultado: La cancelación llegó cuando el envío ya había comenzado: Comprobante C-[0-9]{6} aceptado: "))))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("INFO Interfaz Varensa: Proceso Terminado Exitosamente.")));
    EXPECT_TRUE(output.contains(QStringLiteral("Complemento descargado"))) << "the shell ended as usual";
    EXPECT_TRUE(awaitRun(QStringLiteral("aceptado")));
}

TEST_F(BatchInterrupt, ASecondCtrlCLeavesAtOnceSayingTheServerMayStillPost)
{
    ASSERT_TRUE(startAndAwaitSending()) << output.toStdString();
    interrupt();
    ASSERT_TRUE(awaitOutput(QStringLiteral("Cancelación pedida: se espera el resultado del servidor")))
        << output.toStdString();
    interrupt();
    const int code = finish();
    EXPECT_EQ(code, 130) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Salida inmediata: el servidor puede aún contabilizar el envío en "
                                               "curso; consulte el resultado antes de repetir el proceso")))
        << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Resultado: "))) << "the shell did not wait for the outcome";
    EXPECT_FALSE(output.contains(QStringLiteral("Complemento descargado")));
    // And the server did post, as it said it might.
    EXPECT_TRUE(awaitRun(QStringLiteral("aceptado")));
}

// The server is told to stop (SIGTERM) while it holds a run that is sending: it takes no new
// connection but finishes the run and sends its answer before it ends, so the shell prints the
// posting and exits 0, though the calls that follow the run find no server.
TEST_F(BatchInterrupt, AServerStoppedDuringARunAnswersItAndTheShellPrintsThePosting)
{
    ASSERT_TRUE(startAndAwaitSending()) << output.toStdString();
    QProcess& stopped = server->process();
    ::kill(static_cast<pid_t>(stopped.processId()), SIGTERM);
    const int code = finish();
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QRegularExpression(
        QStringLiteral("Resultado: Comprobante C-[0-9]{6} aceptado: [0-9]+ líneas, débitos = créditos"))))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Complemento descargado"))) << output.toStdString();
    ASSERT_TRUE(stopped.waitForFinished(30000)) << "the server ends once the run answered";
    EXPECT_EQ(stopped.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(stopped.exitCode(), 0);
    const QString log = server->output();
    EXPECT_TRUE(log.contains(QStringLiteral("deteniéndose: no acepta conexiones nuevas; 1 llamada(s) en curso")))
        << log.toStdString();
    EXPECT_TRUE(awaitRun(QStringLiteral("aceptado")));
}

// The server is killed while it holds a run that is sending: the shell says that the server was
// lost and that the voucher may have been posted; once the server runs again (its instance's
// runs are marked interrupted at its start), a rerun sends the same document and the service
// answers the posting it made.
TEST_F(BatchInterrupt, AServerKilledDuringARunIsReportedAsLostAndARerunSaysAlreadySent)
{
    ASSERT_TRUE(startAndAwaitSending()) << output.toStdString();
    const auto led = queryDb(
        QStringLiteral("SELECT INS_SERV FROM NM_EJECU WHERE RMT_EJEC > %1 AND EST_EJEC = 'enviando'").arg(lastRun));
    ASSERT_EQ(led.size(), 1u);
    const QString instance = led[0][0].toText().trimmed();
    ::kill(static_cast<pid_t>(server->process().processId()), SIGKILL);
    EXPECT_EQ(finish(), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral(
        "Resultado: Envío sin confirmar: Se perdió el servidor de aplicaciones durante el proceso: el comprobante "
        "pudo quedar contabilizado. Consulte el resultado antes de repetir")))
        << output.toStdString();

    // The same instance again: it marks the killed process's run at its start.
    const QString d = env().dir->path();
    server = std::make_unique<Child>(env().buildDir + QStringLiteral("/src/server/onmixtal-server"),
                                     QStringList{"--database", env().dbFile, "--port", "0", "--port-file",
                                                 d + "/slow-server.port", "--instance", instance, "--accounting-url",
                                                 QStringLiteral("http://127.0.0.1:%1").arg(receiver->port())},
                                     d + "/slow-server.port");
    ASSERT_GT(server->port(), 0);
    ASSERT_TRUE(awaitRun(QStringLiteral("interrumpido")));
    output.clear();
    shellProcess.start(
        env().buildDir + QStringLiteral("/src/shell/host-shell"),
        shellArguments(server->port(), {"--date", QString::fromLatin1(kDemoDate), "--note", "Otra nota"}));
    EXPECT_EQ(finish(), 0) << output.toStdString();
    EXPECT_TRUE(
        output.contains(QRegularExpression(QStringLiteral("Resultado: Ya enviado: C-[0-9]{6} \\(sin cambios\\)"))))
        << output.toStdString();
}

// The same during a reversal: the shell says that it may have been made and to ask again.
TEST_F(BatchInterrupt, AServerKilledDuringAReversalSaysItMayHaveBeenMade)
{
    shellProcess.setProcessEnvironment(shellEnvironment());
    shellProcess.setProcessChannelMode(QProcess::MergedChannels);
    shellProcess.start(
        env().buildDir + QStringLiteral("/src/shell/host-shell"),
        shellArguments(server->port(), {"--date", QString::fromLatin1(kDemoDate), "--note", "A reversar"}));
    ASSERT_EQ(finish(), 0) << output.toStdString();
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("numero=\"(C-[0-9]+)\"")).match(output);
    ASSERT_TRUE(m.hasMatch()) << output.toStdString();
    const auto last = queryDb(QStringLiteral("SELECT MAX(RMT_EJEC) FROM NM_EJECU"));
    lastRun = last[0][0].toText().toInt();
    output.clear();
    shellProcess.start(env().buildDir + QStringLiteral("/src/shell/host-shell"),
                       shellArguments(server->port(), {"--reverse", m.captured(1), "--reason", "Nota equivocada"}));
    ASSERT_TRUE(awaitRun(QStringLiteral("enviando"))) << output.toStdString();
    const auto led = queryDb(
        QStringLiteral("SELECT INS_SERV FROM NM_EJECU WHERE RMT_EJEC > %1 AND EST_EJEC = 'enviando'").arg(lastRun));
    ASSERT_EQ(led.size(), 1u);
    ::kill(static_cast<pid_t>(server->process().processId()), SIGKILL);
    EXPECT_EQ(finish(), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Resultado: Reversión de %1 sin confirmar: Se perdió el servidor de "
                                               "aplicaciones durante la reversión: pudo quedar hecha. Pídala de nuevo")
                                    .arg(m.captured(1))))
        << output.toStdString();
    // The same instance again ends the killed reversal's row, which holds the period meanwhile.
    const QString d = env().dir->path();
    server = std::make_unique<Child>(env().buildDir + QStringLiteral("/src/server/onmixtal-server"),
                                     QStringList{"--database", env().dbFile, "--port", "0", "--port-file",
                                                 d + "/slow-server.port", "--instance", led[0][0].toText().trimmed(),
                                                 "--accounting-url",
                                                 QStringLiteral("http://127.0.0.1:%1").arg(receiver->port())},
                                     d + "/slow-server.port");
    EXPECT_TRUE(awaitRun(QStringLiteral("interrumpido")));
}

// A Ctrl-C while a large payroll is still read and checked: the run stops before sending and the
// batch says that nothing reached the service.
TEST_F(BatchInterrupt, ACtrlCBeforeSendingStopsTheRunAndPostsNothing)
{
    // 31/10/2026: the demo day's entries copied 1 500 times, each copy under third parties of its
    // own (about 90 000 balanced groups): reading and checking them takes far longer than the
    // cancel takes to arrive.
    const QString copy = QStringLiteral(
        "INSERT INTO NM_DNCMO (COD_EMPR, FEC_PROC, OBS_ERVA, COD_CUEN, SUB_CUE1, SUB_CUE2, SUB_CUE3, SUB_CUE4,"
        " SUB_CUE5, VAL_TRAN, CCO_RELA, COD_TERC, COD_TREL, NAT_TRAN, COD_IPRO)"
        " WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 1500)"
        " SELECT A.COD_EMPR, replace(A.FEC_PROC, '2026-11-30', '2026-10-31'), A.OBS_ERVA, A.COD_CUEN, A.SUB_CUE1,"
        " A.SUB_CUE2, A.SUB_CUE3, A.SUB_CUE4, A.SUB_CUE5, A.VAL_TRAN, A.CCO_RELA, A.COD_TERC * 10000 + N.I,"
        " A.COD_TREL, A.NAT_TRAN, A.COD_IPRO FROM NM_DNCMO A, N"
        " WHERE A.COD_EMPR = 1 AND substr(A.FEC_PROC, 1, 10) = '2026-11-30'");
    const QString drop =
        QStringLiteral("DELETE FROM NM_DNCMO WHERE COD_EMPR = 1 AND substr(FEC_PROC, 1, 10) = '2026-10-31'");
    queryDb(drop);
    queryDb(copy);
    const auto removeCopies = qScopeGuard([&] { queryDb(drop); });
    // Documents in the slow service's ledger.
    auto ledgerDocuments = [] {
        int n = -1;
        {
            QSqlDatabase ledger = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("slow-ledger"));
            ledger.setDatabaseName(env().dir->filePath(QStringLiteral("slow-ledger.db")));
            QSqlQuery q(ledger);
            if (ledger.open() && q.exec(QStringLiteral("SELECT COUNT(*) FROM documento")) && q.next())
                n = q.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("slow-ledger"));
        return n;
    };
    // On a machine busy enough the interrupt may still come after the send began; that outcome is
    // sound too (the run posts and says so), and the scenario is tried again, a few times at most.
    bool stoppedBeforeSending = false;
    for (int attempt = 0; attempt < 3 && !stoppedBeforeSending; ++attempt) {
        SCOPED_TRACE(attempt);
        output.clear();
        const auto last = queryDb(QStringLiteral("SELECT COALESCE(MAX(RMT_EJEC), 0) FROM NM_EJECU"));
        lastRun = last.empty() ? 0 : last[0][0].toText().toInt();
        const int documents = ledgerDocuments();
        shellProcess.setProcessEnvironment(shellEnvironment());
        shellProcess.setProcessChannelMode(QProcess::MergedChannels);
        shellProcess.start(env().buildDir + QStringLiteral("/src/shell/host-shell"),
                           shellArguments(server->port(), {"--date", "31/10/2026", "--note", "Nómina octubre"}));
        ASSERT_TRUE(awaitRun(QStringLiteral("iniciado"))) << output.toStdString();
        interrupt();
        const int code = finish();
        EXPECT_TRUE(output.contains(QStringLiteral("Cancelación pedida: se espera el resultado del servidor")))
            << output.toStdString();
        const auto runs =
            queryDb(QStringLiteral("SELECT EST_EJEC FROM NM_EJECU WHERE RMT_EJEC > %1 ORDER BY RMT_EJEC").arg(lastRun));
        ASSERT_EQ(runs.size(), 1u);
        stoppedBeforeSending = runs[0][0].toText() == QLatin1String("cancelado");
        if (!stoppedBeforeSending) {
            EXPECT_EQ(code, 0) << output.toStdString();
            EXPECT_TRUE(output.contains(QStringLiteral("Resultado: La cancelación llegó cuando el envío ya había "
                                                       "comenzado: Comprobante C-")))
                << output.toStdString();
            EXPECT_EQ(ledgerDocuments(), documents + 1);
            freePeriods();
            continue;
        }
        EXPECT_EQ(code, 1) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral(
            "Resultado: No enviado: cancelado por el usuario antes de enviar; nada llegó al servicio contable")))
            << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("ERROR Interfaz Varensa: Registros procesados: 0 de ")))
            << output.toStdString();
        EXPECT_EQ(ledgerDocuments(), documents) << "nothing in the service's ledger";
    }
    EXPECT_TRUE(stoppedBeforeSending) << "no interrupt of three came before the send";
}

TEST_F(Batch, ExportWritesTheQueryAsCsvAndPostsNothing)
{
    const QString file = env().dir->filePath(QStringLiteral("movimientos.csv"));
    QFile::remove(file);
    const Outcome o = shell({"--date", QString::fromLatin1(kDemoDate), "--export", file});
    EXPECT_EQ(o.code, 0) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QStringLiteral("Movimientos exportados a ") + file)) << o.out.toStdString();
    EXPECT_FALSE(o.out.contains(QStringLiteral("Proceso Terminado"))) << "an export posts nothing";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    const int groups = groupCount(kCompany, QStringLiteral("2026-11-30"));
    ASSERT_EQ(lines.size(), 1 + groups + 3) << "titles, one row per group, three totals";
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("Diferencia;0,00"))) << lines.last().toStdString();
}

}  // namespace
