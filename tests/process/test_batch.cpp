// The host shell's batch run against the real application server and accounting receiver: what
// it prints and the exit code that says how the run went.

#include "fixture.h"

#include <QProcess>
#include <QProcessEnvironment>

using namespace proctest;

namespace {

struct Outcome {
    int code = -1;
    QString out;
};

Outcome shell(const QStringList& extra)
{
    const QString exe = env().buildDir + QStringLiteral("/src/shell/host-shell");
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("LANG"), QStringLiteral("es_CO.UTF-8"));
    e.remove(QStringLiteral("LC_ALL"));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    e.insert(QStringLiteral("ORVALO_ROOT"), env().root);
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QString password = env().dir->filePath(QStringLiteral("password"));
    p.start(exe, QStringList{"--batch", "--server", QStringLiteral("127.0.0.1:%1").arg(env().server->port()), "--user",
                             "ADMIN", "--company", "1", "--password-file", password, "--plugin-path",
                             env().buildDir + QStringLiteral("/src/plugin/libnmixtal.so")}
                     + extra);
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
    }
};

TEST_F(Batch, RunOnTheDemoDateSucceeds)
{
    const Outcome o = shell({"--date", QString::fromLatin1(kDemoDate), "--kind", "contable", "--note", "Nómina", "--xml"});
    EXPECT_EQ(o.code, 0) << o.out.toStdString();
    const int groups = groupCount(kCompany, QStringLiteral("2026-11-30"));
    EXPECT_TRUE(o.out.contains(QStringLiteral("Consulta: Nro.Reg(%1)").arg(groups))) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QStringLiteral("INFO Interfaz Varensa: Registros procesados: %1 de %1").arg(groups)));
    EXPECT_TRUE(o.out.contains(QStringLiteral("INFO Interfaz Varensa: Proceso Terminado Exitosamente.")));
    EXPECT_TRUE(o.out.contains(QStringLiteral("Respuesta guardada en ") + env().root));
    EXPECT_TRUE(o.out.contains(QStringLiteral("<Recibo")));
    EXPECT_TRUE(o.out.contains(QStringLiteral("Complemento descargado")));
}

TEST_F(Batch, OutcomesAndExitCodes)
{
    struct Case { const char* name; QStringList args; int code; const char* printed; };
    const Case cases[] = {
        {"date without entries: the server refuses the run", {"--date", "01/01/2020", "--kind", "factura"}, 1,
         "ERROR Interfaz Varensa: Proceso Terminado con Errores. Ver Detalle."},
        {"blank note of a voucher", {"--date", QString::fromLatin1(kDemoDate), "--note", "  "}, 7,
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
    EXPECT_TRUE(bad.out.contains(QStringLiteral("Tipo de interfaz no válido: nomina (contable o factura)"))) << bad.out.toStdString();
}

}  // namespace
