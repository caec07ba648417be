// The error report: variables, line markup, the server fetch, and the exported PDF read back
// (text order, header and footer, grey odd rows, page breaks).

#include "host/dialogs.h"
#include "library/log/gnlog.h"
#include "library/report/gnreport.h"
#include "rtl/errors.h"
#include "rtl/formatsettings.h"

#include <QApplication>
#include <QBuffer>
#include <QAction>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "widgetapp.h"

// Runs the error report from log lines to a finished PDF and checks the outcome from outside. An
// in-memory server answers the company list and the log request, and a fixture joins it with the
// log, the company data set and the report, with PDF as the starting output. Client lines go
// straight into the log, server lines into the fake, and GenerarRptError prints both. The tools
// pdftotext and pdftoppm turn the file back into text or pixels; the preview tests drive the modal
// window instead. PrintTo sits in Qt's namespace so that GoogleTest finds it and shows strings
// readably.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

void ensureApp()
{
    orvtest::qtApp();
}

data::FieldDef def(const char* name, data::FieldType t, int size = 0)
{
    data::FieldDef d;
    d.name = QString::fromLatin1(name);
    d.type = t;
    d.size = size;
    return d;
}

// Answers the company list and the log rows; remembers the log requests.
class Server : public data::IRemoteServer {
public:
    QStringList logLines;
    QString companyName = QStringLiteral("Confecciones Andinas S.A.S.");
    std::vector<data::ProviderRequest> requests;
    bool fail = false;
    data::ProviderAnswer openProvider(const data::ProviderRequest& r) override
    {
        data::ProviderAnswer a;
        // The company list returns before anything is recorded, so `requests` holds only log
        // fetches and a test can count them exactly.
        if (r.provider == QLatin1String("DtsPGnEmpre")) {
            a.fields = {def("COD_EMPR", data::FieldType::SmallInt), def("NOM_EMPR", data::FieldType::String, 60),
                        def("NIT_EMPR", data::FieldType::String, 20), def("BMP_REPO", data::FieldType::Blob)};
            // The logo is drawn and encoded in memory, so the test needs no image file.
            QImage logo(80, 50, QImage::Format_RGB32);
            logo.fill(QColor(20, 90, 160));
            QByteArray png;
            QBuffer buf(&png);
            buf.open(QIODevice::WriteOnly);
            logo.save(&buf, "PNG");
            // The company that is not wanted comes first. A header that simply took the first row,
            // instead of looking for the log's company 1, would print this one. Its null logo also
            // differs from the filled one below.
            a.rows.push_back(
                {rtl::Variant::fromI2(2), rtl::Variant("Otra Empresa"), rtl::Variant("1-1"), rtl::Variant::null()});
            // Latin-1 maps each byte to one character and back, so the PNG bytes survive in a text
            // variant; decoding them as UTF-8 would damage them.
            a.rows.push_back({rtl::Variant::fromI2(1), rtl::Variant(companyName), rtl::Variant("900123456-7"),
                              rtl::Variant(QString::fromLatin1(png))});
            return a;
        }
        // Recorded before the failure is thrown, so a rejected request is still counted.
        requests.push_back(r);
        if (fail)
            throw rtl::ERemoteError(QStringLiteral("Proveedor no disponible"));
        a.fields = {def("COD_EMPR", data::FieldType::SmallInt),
                    def("RMT_LOGP", data::FieldType::Integer),
                    def("COD_USUA", data::FieldType::FixedString, 8),
                    def("COD_PROG", data::FieldType::FixedString, 8),
                    def("FEC_PROC", data::FieldType::DateTime),
                    def("RMT_ERRO", data::FieldType::Integer),
                    def("TXT_ERRO", data::FieldType::Memo)};
        // RMT_ERRO numbers the rows from 1 in the order of logLines; the rest of the key is the
        // same in each row.
        int n = 0;
        for (const QString& l : logLines)
            a.rows.push_back({rtl::Variant::fromI2(1), rtl::Variant::fromI4(77), rtl::Variant("ADMIN"),
                              rtl::Variant("ONmIxtal"), rtl::Variant::fromDate(0), rtl::Variant::fromI4(++n),
                              rtl::Variant(l)});
        return a;
    }
};

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        rtl::setFormatSettings(rtl::FormatSettings::spanishColombia());
        // Record mode keeps message dialogs from blocking an unattended run. The recorded list is
        // shared by the tests of the process, so it is cleared before each one.
        host::DialogService::setMode(host::DialogMode::Record);
        host::DialogService::clearRecorded();
        log.InicLog();
        log.gSmCodigoEmpresa = 1;
        log.gStCodUsua = QStringLiteral("ADMIN");
        log.gStCodProg = QStringLiteral("ONmIxtal");
        // A single blank is the title that makes the report print its default heading, as the
        // Variables test shows; an empty string would print nothing.
        log.gStTituloRpt = QStringLiteral(" ");
        log.gStRptDefinicion = QStringLiteral("Errores del envío de la interfaz contable");
        empresas.setRemoteServer(&server);
        // The name must match the one the fake server compares with, or it would answer with log
        // rows. The rows are fetched when the set opens, so a later change to the server's company
        // needs a close and a new open.
        empresas.setProviderName(QStringLiteral("DtsPGnEmpre"));
        empresas.open();
        report.setSalidaReporte(lib::GnReport::Salida::Pdf, dir.filePath(QStringLiteral("rpt.pdf")));
    }
    static QString pdfText(const QString& pdf)
    {
        // The layout option keeps the printed arrangement, which the order checks rely on, and the
        // final dash sends the text to standard output. When the tool cannot be started,
        // waitForFinished returns false and the test fails instead of passing on empty text.
        QProcess p;
        p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            ADD_FAILURE() << "pdftotext failed";
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // The first page as an image at `dpi`.
    QImage pageImage(const QString& pdf, int dpi)
    {
        // pdftoppm adds the page number to this prefix, padded to the digits of the document's
        // page count. The name ending in -1.png therefore holds for reports of up to nine pages.
        const QString prefix = dir.filePath(QStringLiteral("page"));
        QProcess p;
        p.start(QStringLiteral("pdftoppm"),
                {QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-f"), QStringLiteral("1"),
                 QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-png"), pdf, prefix});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            ADD_FAILURE() << "pdftoppm failed";
        return QImage(prefix + QStringLiteral("-1.png"));
    }

    // Declaration order matters here: the report is built from the log, so the log comes first,
    // and members are destroyed in reverse, so the data set goes before the server it points to
    // and the folder goes last.
    QTemporaryDir dir;
    lib::GnLog log;
    lib::GnReport report{log};
    Server server;
    data::SClientDataSet empresas;
};

TEST_F(Report, Variables)
{
    struct Case {
        const char* name;
        QString title;
        const char* variable;
        QString expected;
    };
    // Exactly one blank gives the default title, while an empty title stays empty and other text
    // keeps its leading blank. Variable names must match in case, and an unknown one must leave
    // the value alone.
    const Case cases[] = {
        {"one blank title", QStringLiteral(" "), "gStTituloReporte", QStringLiteral("Reporte Errores")},
        {"empty title", QString(), "gStTituloReporte", QString()},
        {"own title", QStringLiteral(" Mi título"), "gStTituloReporte", QStringLiteral(" Mi título")},
        {"user", QString(), "gStCodUsua", QStringLiteral("ADMIN")},
        {"program", QString(), "gStNomProg", QStringLiteral("ONmIxtal")},
        {"definition", QString(), "gStRptDefinicion", QStringLiteral("Errores del envío de la interfaz contable")},
        {"other name untouched", QString(), "gSmCodEmpr", QStringLiteral("sin tocar")},
        {"names compare exactly", QString(), "GSTCODUSUA", QStringLiteral("sin tocar")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.gStTituloRpt = c.title;
        // The variant starts with a marker text, so a variable that was not handled can be told
        // from one that was set to empty.
        rtl::Variant v(QStringLiteral("sin tocar"));
        report.RptErroresGetValue(QString::fromLatin1(c.variable), v);
        EXPECT_EQ(v.toText(), c.expected);
    }
}

TEST_F(Report, MarkupKeepsOnlyBold)
{
    // Of two blanks the first becomes a non-breaking one, so HTML does not merge them. The bold
    // tags stay, other tags and special characters are escaped, and the CR LF pair becomes one
    // line break, not two.
    EXPECT_EQ(lib::GnReport::textoEnriquecido(QStringLiteral("<b>15:</b>  a < b & <i>c</i>\r\nfin")),
              "<b>15:</b>&nbsp; a &lt; b &amp; &lt;i&gt;c&lt;/i&gt;<br>fin");
}

TEST_F(Report, PdfListsClientLinesThenServerLinesUnderTheHeader)
{
    log.GrabarLogCli(rtl::Variant(15), QStringLiteral("  Cliente primero [ODBC] "));
    log.GrabarLogQ2Cli(QStringLiteral("Cliente segundo"));
    // Two server rows carry three lines, since one row may hold several separated by CR LF. The
    // numbers run 101, 105, 104, so the order check below also shows that lines are printed as
    // received and not sorted.
    server.logLines = {QStringLiteral("<b>101:</b>  Servidor primero\r\n<b>105:</b>  Servidor segundo"),
                       QStringLiteral("<b>104:</b>  Servidor tercero")};
    report.GenerarRptError(77, &empresas, true);

    // ASSERT stops the test here when there is no request; going on would index an empty vector.
    ASSERT_EQ(server.requests.size(), 1u);
    const data::ProviderRequest& r = server.requests[0];
    EXPECT_EQ(r.provider, "DtsPGnDloge");
    ASSERT_EQ(r.params.size(), 3u);
    EXPECT_EQ(r.params[0].value.toI4(), 1);
    EXPECT_EQ(r.params[1].value.toI4(), 77);
    // The request carries the log's company and the log number 77 given to GenerarRptError; the
    // third parameter must be present but without a value.
    EXPECT_FALSE(r.params[2].assigned());

    const QString pdf = report.ultimoArchivoReporte();
    ASSERT_EQ(pdf, dir.filePath("rpt.pdf"));
    const QString text = pdfText(pdf);
    const QStringList order = {"Confecciones Andinas S.A.S.",
                               "NIT: 900123456-7",
                               "Página: 1",
                               "Reporte Errores",
                               "Errores del envío de la interfaz contable",
                               "15: Cliente primero",
                               "Cliente segundo",
                               "101: Servidor primero",
                               "105: Servidor segundo",
                               "104: Servidor tercero",
                               "Usuario: ADMIN"};
    // Each search starts at the previous hit, so a text that occurs only earlier counts as
    // missing. After a miss the position stays, and the remaining texts are still checked.
    qsizetype at = 0;
    for (const QString& s : order) {
        const qsizetype i = text.indexOf(s, at);
        EXPECT_GE(i, 0) << "missing or out of order: " << s.toStdString() << "\n" << text.toStdString();
        if (i >= 0)
            at = i;
    }
    EXPECT_FALSE(text.contains("Otra Empresa")) << "the header shows the log's company";
    EXPECT_FALSE(text.contains("<b>"));
    EXPECT_TRUE(text.contains("Orvalo Nómina: ONmIxtal"));
    EXPECT_EQ(host::DialogService::recorded().size(), 1u);
}

TEST_F(Report, OddRowsOfEachBandAreGrey)
{
    log.GrabarLogQ2Cli(QStringLiteral("uno"));
    log.GrabarLogQ2Cli(QStringLiteral("dos"));
    log.GrabarLogQ2Cli(QStringLiteral("tres"));
    server.logLines = {QStringLiteral("cuatro")};
    report.GenerarRptError(77, &empresas, false);
    const int dpi = 100;
    const QImage page = pageImage(report.ultimoArchivoReporte(), dpi);
    ASSERT_FALSE(page.isNull());
    // Turns millimetres into pixels: 100 / 25.4 is about 3.94 pixels per mm.
    const double ppmm = dpi / 25.4;
    // Walk down a column right of the text, from the end of the header to the footer, and
    // collect the runs of grey and white.
    const int x = static_cast<int>((10 + 190) * ppmm);
    QStringList runs;
    // With these numbers the column is x = 787 (200 mm) and y runs from 138, just under the header
    // at 35 mm, to 1043, above the footer of a page 279.4 mm high.
    for (int y = static_cast<int>((10 + 25) * ppmm) + 1; y < static_cast<int>((279.4 - 10 - 4) * ppmm); ++y) {
        const QColor c = page.pixelColor(x, y);
        const QString kind = c == QColor(233, 233, 233)   ? QStringLiteral("grey")
                             : c == QColor(255, 255, 255) ? QStringLiteral("white")
                                                          : QStringLiteral("other");
        // A run is kept as its colour and length, such as grey:1; the next pixel of the same
        // colour makes it grey:2, and another colour starts a new entry.
        if (runs.isEmpty() || runs.last().section(u':', 0, 0) != kind)
            runs << kind + QStringLiteral(":1");
        else
            runs.last() = kind + u':' + QString::number(runs.last().section(u':', 1).toInt() + 1);
    }
    QStringList kinds;
    for (const QString& r : runs)
        kinds << r.section(u':', 0, 0);
    // Client rows 1 and 3 grey, 2 white; the server band starts again with a grey row 1 (so rows
    // 3 and 4 make one grey run); white below.
    EXPECT_EQ(kinds, (QStringList{"grey", "white", "grey", "white"})) << runs.join(' ').toStdString();
    // The indexes below need the four runs, so the test stops here if there are fewer.
    ASSERT_EQ(runs.size(), 4);
    // The white run is client row 2 alone, the only run between others that is a single row, so it
    // serves as the measure: 5 mm is about 20 pixels, and the grey run after it must be twice
    // that.
    const int row = runs[1].section(u':', 1).toInt();
    EXPECT_NEAR(row / ppmm, 5.0, 0.5) << "one line makes a row of 5 mm";
    EXPECT_NEAR(runs[2].section(u':', 1).toInt(), 2 * row, 2) << "client row 3 and server row 1";
}

TEST_F(Report, EmptyReportSaysThereAreNoErrorsAndLongReportsGetMorePages)
{
    // The PDF holds the company's data: the user's alone, whatever the umask.
    const mode_t umaskBefore = ::umask(022);
    report.GenerarRptError(77, &empresas, false);
    ::umask(umaskBefore);
    // With a umask of 022 an ordinary new file would get mode 0644, so 0600 can come only from the
    // report's own handling.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(report.ultimoArchivoReporte()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QString text = pdfText(report.ultimoArchivoReporte());
    EXPECT_TRUE(text.contains("Página: 1"));
    EXPECT_TRUE(text.contains("No se registraron errores en este proceso.")) << text.toStdString();
    EXPECT_TRUE(text.contains("Usuario: ADMIN"));
    EXPECT_FALSE(text.contains("Página: 2"));

    // At 5 mm a row, 80 rows need 400 mm, more than the height of a page, so a second page must
    // follow.
    for (int i = 1; i <= 80; ++i)
        log.GrabarLogCli(rtl::Variant(i), QStringLiteral("Línea %1").arg(i));
    // The same report object writes to the same path again, so this run must replace the empty
    // report made above.
    report.GenerarRptError(77, &empresas, false);
    text = pdfText(report.ultimoArchivoReporte());
    EXPECT_TRUE(text.contains("Página: 2"));
    EXPECT_TRUE(text.contains("80: Línea 80"));
    EXPECT_FALSE(text.contains("No se registraron errores"));
    EXPECT_LT(text.indexOf("1: Línea 1 "), text.indexOf("80: Línea 80"));
}

TEST_F(Report, WindowModeShowsThePreview)
{
    log.GrabarLogQ2Cli(QStringLiteral("uno"));
    report.setSalidaReporte(lib::GnReport::Salida::Preview);
    QString shown;
    // Looks for the preview on every turn of its event loop until it is there, then closes it.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            shown = w->objectName();
            closer.stop();
            w->close();
        }
    });
    // Started before the report, because in preview mode GenerarRptError returns only after the
    // window is closed.
    closer.start();
    report.GenerarRptError(77, &empresas, false);
    closer.stop();
    EXPECT_EQ(shown, "RptErrores");
    // A preview closed without an export leaves no file, so the last report path must be empty.
    EXPECT_TRUE(report.ultimoArchivoReporte().isEmpty());
    EXPECT_TRUE(host::DialogService::recorded().empty());
}

TEST_F(Report, PreviewExportsThePdfReplacingAnExistingFile)
{
    log.GrabarLogQ2Cli(QStringLiteral("Línea para el archivo"));
    report.setSalidaReporte(lib::GnReport::Salida::Preview);
    const QString target = dir.filePath(QStringLiteral("exportado.pdf"));
    {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // The old content is not a PDF, so pdftotext would fail below if the export had not
        // replaced it.
        old.write("not a pdf");
    }
    QString suggested;
    // Stands in for the file dialog: it notes the suggested name and returns the target; an empty
    // string means that the user cancelled.
    report.elegirArchivoPdf = [&](QWidget*, const QString& s) {
        suggested = s;
        return target;
    };
    bool exported = false;
    // Runs while the preview is open and must close it, or the report call would go on waiting.
    // The flag catches a preview that lacks the export action, which would otherwise skip the
    // export silently.
    report.onPreview = [&](QDialog& preview) {
        if (auto* action = preview.findChild<QAction*>(QStringLiteral("ActExportarPdf"))) {
            action->trigger();
            exported = true;
        }
        preview.close();
    };
    report.GenerarRptError(77, &empresas, false);
    ASSERT_TRUE(exported) << "the preview offers the export";
    EXPECT_TRUE(QFileInfo(suggested).fileName().startsWith("RptErrores")) << suggested.toStdString();
    EXPECT_TRUE(suggested.endsWith(".pdf"));
    EXPECT_EQ(report.ultimoArchivoReporte(), target);
    const QString text = pdfText(target);
    EXPECT_TRUE(text.contains("Confecciones Andinas S.A.S.")) << text.toStdString();
    EXPECT_TRUE(text.contains("Línea para el archivo")) << text.toStdString();

    // Cancelling the file dialog writes nothing.
    report.elegirArchivoPdf = [](QWidget*, const QString&) { return QString(); };
    // The earlier export is deleted first, so a file found afterwards could come only from the
    // cancelled run. The preview callback is still set and triggers the export again, and the path
    // kept from the first run must be cleared too.
    QFile::remove(target);
    report.GenerarRptError(77, &empresas, false);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(report.ultimoArchivoReporte().isEmpty());
}

TEST_F(Report, ALongCompanyNameGrowsTheHeaderInsteadOfBeingCut)
{
    server.companyName = QStringLiteral("Compañía Colombiana de Confecciones, Textiles y Prendas de Vestir Andinas del "
                                        "Valle de Aburrá y del Oriente Antioqueño S.A.S.");
    // SetUp already opened the set with the short name, so it must be reopened to fetch the long
    // one.
    empresas.close();
    empresas.open();
    log.GrabarLogQ2Cli(QStringLiteral("Primera línea"));
    report.GenerarRptError(77, &empresas, true);
    const QString text = pdfText(report.ultimoArchivoReporte());
    // Every word of the name is printed, and the lines under it come after the whole name.
    const QString flat = text.simplified();
    // The name wraps over several lines, so it is searched in the flattened text, where line
    // breaks and runs of blanks have become single blanks. The order checks below use the text as
    // laid out.
    EXPECT_TRUE(flat.contains("Compañía Colombiana de Confecciones")) << text.toStdString();
    EXPECT_TRUE(flat.contains("Oriente Antioqueño S.A.S.")) << text.toStdString();
    const qsizetype end = text.indexOf("S.A.S.");
    EXPECT_GT(text.indexOf("Reporte Errores"), end);
    EXPECT_GT(text.indexOf("Primera línea"), text.indexOf("Errores del envío de la interfaz contable"));
}

TEST_F(Report, FailingFetchMakesNoReport)
{
    // Only the log request fails; the company set was filled in SetUp. The error must pass through
    // GenerarRptError unchanged, leaving neither a PDF nor a report path.
    server.fail = true;
    try {
        report.GenerarRptError(77, &empresas, false);
        FAIL() << "the fetch error must reach the caller";
    } catch (const rtl::ERemoteError& e) {
        EXPECT_EQ(e.message(), "Proveedor no disponible");
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("rpt.pdf")));
    EXPECT_TRUE(report.ultimoArchivoReporte().isEmpty());
}

}  // namespace
