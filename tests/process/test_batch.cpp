// The host shell's batch run against the real application server and accounting receiver: what
// it prints and the exit code that says how the run went.

#include "fixture.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

using namespace proctest;

namespace {

// What one run gave. The code stays -1 for a run that crashed or had to be killed, a value no test
// here expects.
struct Outcome {
    int code = -1;
    QString out;
};

// Starts the shell with the connection, sign-in and company arguments that the tests share,
// followed by the ones given, and waits for its end. Each call is a process of its own, so posted
// vouchers carry over to the next run through the server and the receiver.
Outcome shell(const QStringList& extra)
{
    const QString exe = env().buildDir + QStringLiteral("/src/shell/host-shell");
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // The tests compare Spanish texts and amounts with a decimal comma. LC_ALL would win over
    // LANG, so it is removed from the inherited environment.
    e.insert(QStringLiteral("LANG"), QStringLiteral("es_CO.UTF-8"));
    e.remove(QStringLiteral("LC_ALL"));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    e.insert(QStringLiteral("ORVALO_ROOT"), env().root);
    // The host's own settings (sign-in, regional) come from a folder of the test, not the user's.
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), env().dir->filePath(QStringLiteral("config")));
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QString password = env().dir->filePath(QStringLiteral("password"));
    p.start(exe, QStringList{"--batch", "--server", QStringLiteral("127.0.0.1:%1").arg(env().server->port()), "--user",
                             "ADMIN", "--company", "1", "--password-file", password, "--plugin-path",
                             env().buildDir + QStringLiteral("/src/plugin/libnmixtal.so")}
                     + extra);
    Outcome o;
    // Two minutes at most. After the kill a second wait collects the ended process, and what it
    // printed until then still reaches the failure message.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    o.out = QString::fromUtf8(p.readAll());
    // A process ended by a signal has no exit code of its own; the kill above ends up here as -1.
    o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return o;
}

class Batch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        // A fatal failure in SetUp skips the test body, so no shell is started against port 0.
        ASSERT_GT(env().server->port(), 0);
        // The tests post for the same demo date, and a second post of it is refused until a
        // reversal, so what earlier tests left has to be cleared first.
        freePeriods();
    }
};

TEST_F(Batch, RunOnTheDemoDateSucceeds)
{
    const Outcome o =
        shell({"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Nómina", "--xml"});
    EXPECT_EQ(o.code, 0) << o.out.toStdString();
    // The expected count is taken from the data for the demo date, and the same number must show
    // up in the query line, the processed line and the accepted voucher.
    const int groups = groupCount(kCompany, QStringLiteral("2026-11-30"));
    EXPECT_TRUE(o.out.contains(QStringLiteral("Consulta: Nro.Reg(%1)").arg(groups))) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QStringLiteral("INFO Interfaz Varensa: Registros procesados: %1 de %1").arg(groups)));
    EXPECT_TRUE(o.out.contains(QStringLiteral("INFO Interfaz Varensa: Proceso Terminado Exitosamente.")));
    // One amount stands for both debits and credits, with points between thousands and a decimal
    // comma, as in 1.234,50; the line must end right after its two decimals.
    EXPECT_TRUE(o.out.contains(QRegularExpression(
        QStringLiteral("Resultado: Comprobante C-[0-9]{6} aceptado: %1 líneas, débitos = créditos = [0-9.]+,[0-9]{2}\n")
            .arg(groups))))
        << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QStringLiteral("Respuesta guardada en ") + env().root));
    EXPECT_TRUE(o.out.contains(QStringLiteral("<Recibo")));
    EXPECT_TRUE(o.out.contains(QStringLiteral("Complemento descargado")));
}

// The runs build on each other: post, refused repost, reversal without a reason, reversal, second
// reversal, repost. Their order cannot change.
TEST_F(Batch, ARepostIsRefusedUntilTheReversal)
{
    const QStringList run{"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Nómina"};
    const Outcome first = shell(run);
    ASSERT_EQ(first.code, 0) << first.out.toStdString();
    // The number is known once the run has posted, so it is read from the printed receipt; the
    // later runs name it.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("numero=\"(C-[0-9]+)\"")).match(first.out);
    ASSERT_TRUE(m.hasMatch()) << first.out.toStdString();
    const QString receipt = m.captured(1);

    // Another note does not make it another voucher: the date is already taken.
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

    // The same arguments that were refused above now post, since the reversal freed the date.
    const Outcome repost =
        shell({"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Otra nota"});
    EXPECT_EQ(repost.code, 0) << repost.out.toStdString();
}

// Code 7 goes with runs whose date or note is turned down, code 1 with a command line whose kind
// is unknown.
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

TEST_F(Batch, ExportWritesTheQueryAsCsvAndPostsNothing)
{
    const QString file = env().dir->filePath(QStringLiteral("movimientos.csv"));
    // A file left by an earlier run would otherwise satisfy the checks below.
    QFile::remove(file);
    const Outcome o = shell({"--date", QString::fromLatin1(kDemoDate), "--export", file});
    EXPECT_EQ(o.code, 0) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QStringLiteral("Movimientos exportados a ") + file)) << o.out.toStdString();
    EXPECT_FALSE(o.out.contains(QStringLiteral("Proceso Terminado"))) << "an export posts nothing";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Lines are separated by CR LF; an empty piece after the last one is dropped, or the count
    // below would be one too high.
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    const int groups = groupCount(kCompany, QStringLiteral("2026-11-30"));
    // With 12 groups, for example, 1 + 12 + 3 = 16 lines.
    ASSERT_EQ(lines.size(), 1 + groups + 3) << "titles, one row per group, three totals";
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("Diferencia;0,00"))) << lines.last().toStdString();
}

}  // namespace
