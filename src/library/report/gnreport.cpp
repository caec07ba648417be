// The error report: data gathering, page painting, preview and PDF export.

#include "library/report/gnreport.h"

#include "host/dialogs.h"
#include "host/fonts.h"
#include "host/handler.h"
#include "library/log/gnlog.h"
#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/formatsettings.h"
#include "rtl/paths.h"
#include "rtl/text.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QStyle>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <cmath>

namespace lib {

namespace {

// Layout in millimetres (Letter page, margins of 10 mm: bands 195.9 wide).
constexpr double kAnchoBanda = 195.9;
// Base height in mm. pintarReporte adds to it when the company name wraps; the lowest text line,
// the definition, ends at 20, so 5 mm stay free above the first row.
constexpr double kAltoEncabezado = 25.0;
constexpr double kAltoPie = 4.0;
constexpr double kAltoMinFila = 5.0;
const QColor kGris(233, 233, 233);

const char* const kProducto = "Orvalo Nómina";
const char* const kSistema = "Sistema de Nómina Orvalo";
const char* const kSinErrores = "No se registraron errores en este proceso.";
const char* const kFabricante = "Orvalo Software";

// Both the preview's printer and pintarReporte take their layout from here. Letter is 215.9 x
// 279.4 mm, so the margins leave 195.9 x 259.4; the width must agree with kAnchoBanda.
QPageLayout paginaCarta()
{
    return QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10),
                       QPageLayout::Millimeter);
}

// Painter units are device pixels; every measure of the layout goes through mm().
struct Escala {
    // Device pixels per millimetre. At 300 dpi it is 300 / 25.4 = 11.81, so 40 mm become about 472
    // pixels.
    double ppmm;
    double mm(double v) const { return v * ppmm; }
    QRectF rect(double x, double y, double w, double h) const { return {mm(x), mm(y), mm(w), mm(h)}; }
};

QFont fuente(double puntos, bool negrita, bool cursiva, const QPaintDevice& device)
{
    QFont f(host::designFamily(QStringLiteral("Arial")));
    f.setStyleHint(QFont::SansSerif);
    // Point sizes are relative to the device's resolution, which QPainter already applies.
    (void)device;
    f.setPointSizeF(puntos);
    f.setBold(negrita);
    f.setItalic(cursiva);
    return f;
}

// An empty or null value prints as nothing. That also covers a variable name RptErroresGetValue
// does not know, since it leaves the value unassigned.
QString textoVariable(const rtl::Variant& v)
{
    if (v.isEmpty() || v.isNull())
        return QString();
    return v.toText();
}

}  // namespace

GnReport::GnReport(GnLog& log) : m_log(log)
{
    QryGnDloge = new data::SClientDataSet(&log);
    QryGnDloge->setObjectName(QStringLiteral("QryGnDloge"));
    QryGnDloge->setProviderName(QStringLiteral("DtsPGnDloge"));
    QryGnDloge->params().add(QStringLiteral("PSM_COD_EMPR"), data::FieldType::SmallInt);
    QryGnDloge->params().add(QStringLiteral("PIN_RMT_LOGP"), data::FieldType::Integer);
    QryGnDloge->params().add(QStringLiteral("PST_COD_PROG"), data::FieldType::String);
    // Of these fields only TXT_ERRO is printed. prepararReporte finds it by name and skips the
    // dataset when the name is absent, so renaming it here would drop the server lines without an
    // error.
    data::FieldDefs defs;
    auto add = [&](const char* name, data::FieldType t, int size = 0) {
        data::FieldDef d;
        d.name = QString::fromLatin1(name);
        d.type = t;
        d.size = size;
        defs.push_back(d);
    };
    add("COD_EMPR", data::FieldType::SmallInt);
    add("RMT_LOGP", data::FieldType::Integer);
    add("COD_USUA", data::FieldType::FixedString, 8);
    add("COD_PROG", data::FieldType::FixedString, 8);
    add("FEC_PROC", data::FieldType::DateTime);
    add("RMT_ERRO", data::FieldType::Integer);
    add("TXT_ERRO", data::FieldType::Memo);
    QryGnDloge->setPersistentFields(defs);
}

// Nothing is released here: QryGnDloge belongs to the log it was created under, and m_empresas is
// only borrowed from the caller of GenerarRptError.
GnReport::~GnReport() = default;

void GnReport::setSalidaReporte(Salida pSalida, const QString& pStArchivo)
{
    // Both values stay in force for later reports until set again. The file name counts only when
    // no preview is shown; the preview's export asks for its own.
    m_salida = pSalida;
    m_pdfFile = pStArchivo;
}

void GnReport::RptErroresGetValue(const QString& VarName, rtl::Variant& Value)
{
    if (VarName == QLatin1String("gStCodUsua"))
        Value = rtl::Variant(m_log.gStCodUsua);
    else if (VarName == QLatin1String("gStNomProg"))
        Value = rtl::Variant(m_log.gStCodProg);
    else if (VarName == QLatin1String("gStTituloReporte"))
        Value = rtl::Variant(m_log.gStTituloRpt == QLatin1String(" ") ? QStringLiteral("Reporte Errores")
                                                                      : m_log.gStTituloRpt);
    else if (VarName == QLatin1String("gStRptDefinicion"))
        Value = rtl::Variant(m_log.gStRptDefinicion);
}

void GnReport::GenerarRptError(int32_t pInSessionID, data::SClientDataSet* pQryGnEmpre, bool)
{
    // The pointer is kept after the call and prepararReporte reads through it, so the dataset must
    // outlive any later use of this object that prepares a report.
    m_empresas = pQryGnEmpre;
    QryGnDloge->setRemoteServer(pQryGnEmpre ? pQryGnEmpre->remoteServer() : nullptr);
    // The dataset may still be open from an earlier report. It is closed before the parameters
    // change, and the open below then fetches the rows of this session and company.
    QryGnDloge->close();
    QryGnDloge->paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_log.gSmCodigoEmpresa);
    QryGnDloge->paramByName(QStringLiteral("PIN_RMT_LOGP")).value = rtl::Variant::fromI4(pInSessionID);
    QryGnDloge->open();

    // A snapshot of texts, logo and print time. The preview can ask for its pages several times,
    // and an export may follow; all of them paint this same content, whatever happens to the
    // datasets meanwhile.
    const Contenido c = prepararReporte();
    // An explicit Preview always takes the window. Auto also needs a real QApplication, because
    // widgets cannot exist under a plain QCoreApplication; the cast gives null there and the
    // report goes to a file.
    const bool ventana = m_salida == Salida::Preview
                         || (m_salida == Salida::Auto && host::DialogService::mode() == host::DialogMode::Window
                             && qobject_cast<QApplication*>(QCoreApplication::instance()));
    if (ventana) {
        m_lastPdf.clear();  // set again when the preview exports the report
        QPrinter printer(QPrinter::HighResolution);
        printer.setPageLayout(paginaCarta());
        QPrintPreviewDialog preview(&printer, QApplication::activeWindow());
        preview.setObjectName(QStringLiteral("RptErrores"));
        preview.setWindowTitle(c.titulo.isEmpty() ? QStringLiteral("Reporte Errores") : c.titulo);
        // The signal comes whenever the dialog needs the pages again, for instance for printing,
        // so pintarReporte must start from scratch each time. Capturing c by reference holds
        // because exec() below does not return before the dialog closes.
        QObject::connect(&preview, &QPrintPreviewDialog::paintRequested, &preview,
                         [&c](QPrinter* p) { pintarReporte(c, *p); });
        // Beside printing, the report's PDF export: a file dialog with the PDF filter that, as
        // designed, does not ask before replacing a file.
        if (auto* barra = preview.findChild<QToolBar*>()) {
            barra->addSeparator();
            QAction* exportar = barra->addAction(QApplication::style()->standardIcon(QStyle::SP_DialogSaveButton),
                                                 QStringLiteral("Exportar a PDF"));
            exportar->setObjectName(QStringLiteral("ActExportarPdf"));
            QObject::connect(exportar, &QAction::triggered, &preview, [this, &c, &preview] {
                // Everything that can throw, such as exportarPdf on a file it cannot open, stays
                // inside this callable: Qt does not support exceptions leaving a slot.
                host::guardFor(&preview, [&] {
                    const QString archivo =
                        elegirArchivoPdf
                            ? elegirArchivoPdf(&preview, nombrePdfSugerido(c))
                            : QFileDialog::getSaveFileName(&preview, QStringLiteral("Exportar a PDF"),
                                                           nombrePdfSugerido(c), QStringLiteral("Archivos PDF (*.pdf)"),
                                                           nullptr, QFileDialog::DontConfirmOverwrite);
                    // An empty name means the choice was cancelled. m_lastPdf then keeps its
                    // value, and it also does when exportarPdf throws, since it is assigned only
                    // after the file is written.
                    if (archivo.isEmpty())
                        return;
                    exportarPdf(c, archivo);
                    m_lastPdf = archivo;
                });
            });
        }
        // exec() blocks, so the callback is queued first and runs once the dialog's event loop is
        // turning. With the preview as context, the call is dropped if the dialog is destroyed
        // before.
        if (onPreview)
            QTimer::singleShot(0, &preview, [this, &preview] { onPreview(preview); });
        preview.exec();
        return;
    }
    QString archivo = m_pdfFile;
    if (archivo.isEmpty()) {
        // The user code becomes one folder of the path, so it must be a single plain component,
        // without separators that would lead elsewhere. Here a bad code stops the report;
        // nombrePdfSugerido only leaves the folder out, as the user still picks the place.
        if (!rtl::isPlainPathComponent(m_log.gStCodUsua))
            throw rtl::Exception(QStringLiteral("El código de usuario no es válido como carpeta: ") + m_log.gStCodUsua);
        const QString carpeta =
            rtl::orvaloPath(QStringLiteral("ridi/nm/wrk/") + m_log.gStCodUsua + QStringLiteral("/Temp"));
        if (!rtl::makePrivatePath(carpeta))
            throw rtl::Exception(QStringLiteral("No fue posible crear el directorio temporal ") + carpeta);
        // The name carries the time held in the content, the same one the page header prints. In
        // these patterns nn stands for minutes, because mm is the month.
        archivo = carpeta + QStringLiteral("/RptErrores")
                  + rtl::formatDateTime(QStringLiteral("yyyymmddhhnnss"), c.impreso) + QStringLiteral(".pdf");
    }
    exportarPdf(c, archivo);
    m_lastPdf = archivo;
    host::DialogService::message(c.titulo.isEmpty() ? QStringLiteral("Reporte Errores") : c.titulo,
                                 QStringLiteral("Reporte de errores guardado en ") + archivo,
                                 host::MsgIcon::Information);
}

QString GnReport::nombrePdfSugerido(const Contenido& c) const
{
    const QString nombre = QStringLiteral("RptErrores")
                           + rtl::formatDateTime(QStringLiteral("yyyymmddhhnnss"), c.impreso) + QStringLiteral(".pdf");
    if (!rtl::isPlainPathComponent(m_log.gStCodUsua))
        return nombre;
    const QString carpeta =
        rtl::orvaloPath(QStringLiteral("ridi/nm/wrk/") + m_log.gStCodUsua + QStringLiteral("/Temp"));
    rtl::makePrivatePath(carpeta);  // the dialog opens there; without it, in its own default folder
    return carpeta + u'/' + nombre;
}

GnReport::Contenido GnReport::prepararReporte()
{
    Contenido c;
    c.impreso = rtl::now();
    // Texts go through RptErroresGetValue rather than straight from the log, so the rule for a
    // blank title lives in one place.
    auto var = [this](const char* name) {
        rtl::Variant v;
        RptErroresGetValue(QString::fromLatin1(name), v);
        return textoVariable(v);
    };
    c.titulo = var("gStTituloReporte");
    c.definicion = var("gStRptDefinicion");
    c.programa = var("gStNomProg");
    c.usuario = var("gStCodUsua");

    // recNo() counts from 1 and rows from 0. With codes 10, 20, 30 and recNo() 2, row starts at 1;
    // company 30 moves it to 2, while company 99 matches nothing and leaves 1. If a code is
    // repeated, its first row wins.
    if (m_empresas && m_empresas->active() && m_empresas->recordCount() > 0) {
        // The company of the log, when the dataset lists several; else its current row.
        int row = m_empresas->recNo() > 0 ? m_empresas->recNo() - 1 : 0;
        const int code = m_empresas->fieldIndex(QStringLiteral("COD_EMPR"));
        if (code >= 0)
            for (int r = 0; r < m_empresas->recordCount(); ++r)
                if (!m_empresas->cellIsNull(r, code) && m_empresas->cell(r, code).toI4() == m_log.gSmCodigoEmpresa) {
                    row = r;
                    break;
                }
        // A missing column and a null cell both give an empty text, so a company dataset without
        // some of these fields still produces a report.
        auto text = [&](const char* name) {
            const int col = m_empresas->fieldIndex(QString::fromLatin1(name));
            return col < 0 || m_empresas->cellIsNull(row, col) ? QString() : m_empresas->cell(row, col).toText();
        };
        c.empresa.nombre = rtl::trim(text("NOM_EMPR"));
        c.empresa.nit = rtl::trim(text("NIT_EMPR"));
        // The image bytes travel in a text field, one character per byte; toLatin1 turns them back
        // into bytes. Data that is no image gives a null QImage, and the header then leaves the
        // logo out.
        const QString logo = text("BMP_REPO");
        if (!logo.isEmpty())
            c.empresa.logo = QImage::fromData(logo.toLatin1());
    }

    // A dataset that is null, closed or lacks TXT_ERRO adds no lines. A null cell still adds an
    // empty one, so it keeps its place in the list and in the alternation of grey rows.
    auto lineas = [](data::ClientDataSet* ds, QStringList& out) {
        if (!ds || !ds->active())
            return;
        const int col = ds->fieldIndex(QStringLiteral("TXT_ERRO"));
        if (col < 0)
            return;
        for (int r = 0; r < ds->recordCount(); ++r)
            out << (ds->cellIsNull(r, col) ? QString() : ds->cell(r, col).toText());
    };
    lineas(m_log.CdsRptErrores, c.cliente);
    lineas(QryGnDloge, c.servidor);
    return c;
}

QString GnReport::textoEnriquecido(const QString& pStLinea)
{
    // Escaping comes first and only the bold tags are then restored, in either case. "<B>E1</B>
    // a<c" ends as "<b>E1</b> a&lt;c", so no other markup of a message reaches the document. Doing
    // it the other way round would escape the bold tags too.
    QString html = pStLinea.toHtmlEscaped();
    html.replace(QStringLiteral("&lt;b&gt;"), QStringLiteral("<b>"), Qt::CaseInsensitive);
    html.replace(QStringLiteral("&lt;/b&gt;"), QStringLiteral("</b>"), Qt::CaseInsensitive);
    // The pair goes before the single characters; otherwise one Windows line end would give two
    // breaks.
    html.replace(QStringLiteral("\r\n"), QStringLiteral("<br>"));
    html.replace(QChar(u'\r'), QStringLiteral("<br>"));
    html.replace(QChar(u'\n'), QStringLiteral("<br>"));
    // Runs of blanks stay visible (the markup puts two blanks after the code).
    html.replace(QStringLiteral("  "), QStringLiteral("&nbsp; "));
    return html;
}

// Works in millimetres from the corner of the margins. The lambdas below share the painter, the
// page count and y, the height where the next row starts; banda moves y down and nuevaPagina
// resets it.
int GnReport::pintarReporte(const Contenido& c, QPagedPaintDevice& device)
{
    device.setPageLayout(paginaCarta());
    QPainter p;
    if (!p.begin(&device))
        throw rtl::EInOutError(5, QStringLiteral("No es posible preparar las páginas del reporte"));
    const QRect area = device.pageLayout().paintRectPixels(device.logicalDpiX());
    const Escala e{device.logicalDpiX() / 25.4};
    const double altoPagina = area.height() / e.ppmm;  // mm available between the margins
    // The company name may take more lines than the design's one: the header grows by that much
    // and the lines under the name move down with it.
    double crece = 0;
    {
        // Font, width and flags must equal those that draw the name in encabezado, or the space
        // reserved would not match the text. The 1000 mm height only keeps the measure from being
        // limited.
        QFont f = fuente(10, true, false, device);
        const QFontMetricsF fm(f, &device);
        const QRectF need = fm.boundingRect(e.rect(40, 3, 120, 1000), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                            c.empresa.nombre);
        // The design gives the name 5 mm. A name needing 8.4 makes the header grow by 3.4, to
        // 28.4; one that fits leaves it at 25.
        crece = std::max(0.0, need.height() / e.ppmm - 5.0);
    }
    const double altoEncabezado = kAltoEncabezado + crece;
    const double inicioDetalle = altoEncabezado;
    const double finDetalle = altoPagina - kAltoPie;
    int pagina = 0;

    // The only place that counts pages, so it must run exactly once per page; the final count is
    // also the function's result.
    auto encabezado = [&]() {
        ++pagina;
        p.save();
        if (!c.empresa.logo.isNull()) {
            const QRectF marco = e.rect(0, 0, 40, altoEncabezado);
            QSizeF s = c.empresa.logo.size();
            // The logo fills the frame as far as its proportions allow and is centred in it. In a
            // 40 x 25 frame, a 400 x 100 image becomes 40 x 10 mm, 7.5 mm below the top.
            s.scale(marco.size(), Qt::KeepAspectRatio);
            const QRectF r(marco.center().x() - s.width() / 2, marco.center().y() - s.height() / 2, s.width(),
                           s.height());
            p.fillRect(marco, Qt::white);
            p.drawImage(r, c.empresa.logo);
        }
        p.setPen(Qt::black);
        p.setFont(fuente(10, true, false, device));
        p.drawText(e.rect(40, 3, 120, 5 + crece), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, c.empresa.nombre);
        p.setFont(fuente(8, true, false, device));
        p.drawText(e.rect(110, 8 + crece, 50, 4), Qt::AlignLeft | Qt::AlignTop,
                   QStringLiteral("NIT: ") + c.empresa.nit);
        p.drawText(e.rect(40, 12 + crece, 120, 4), Qt::AlignLeft | Qt::AlignTop, c.titulo);
        p.drawText(e.rect(40, 16 + crece, 120, 4), Qt::AlignLeft | Qt::AlignTop, c.definicion);
        p.setFont(fuente(6, true, false, device));
        const rtl::FormatSettings& fs = rtl::formatSettings();
        // This column does not move with crece: the name's box ends at 160 mm, so a name of
        // several lines cannot run into it.
        p.drawText(e.rect(170, 8, 26, 4), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Página: ") + QString::number(pagina));
        p.drawText(e.rect(170, 12, 26, 4), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Fecha: ") + rtl::formatDateTime(fs.shortDateFormat, c.impreso));
        p.drawText(e.rect(170, 16, 26, 4), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Hora: ") + rtl::formatDateTime(QStringLiteral("hh:nn:ss"), c.impreso));
        p.restore();
    };
    auto pie = [&]() {
        p.save();
        p.setPen(Qt::black);
        p.setFont(fuente(8, false, false, device));
        const double y = finDetalle;
        p.drawText(e.rect(0, y, 40, kAltoPie), Qt::AlignRight | Qt::AlignVCenter,
                   QString::fromUtf8(kProducto) + QStringLiteral(": ") + c.programa);
        p.drawText(e.rect(60, y, 50, kAltoPie), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Usuario: ") + c.usuario);
        p.drawText(e.rect(110, y, 50, kAltoPie), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(kSistema));
        p.setFont(fuente(8, false, true, device));
        p.drawText(e.rect(160, y, 36, kAltoPie), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(kFabricante));
        p.restore();
    };

    double y = inicioDetalle;
    encabezado();
    // The footer has to be painted before newPage(), because the painter cannot go back to a
    // finished page.
    auto nuevaPagina = [&]() {
        pie();
        device.newPage();
        encabezado();
        y = inicioDetalle;
    };

    // The second band goes on at the y where the first one stopped, on the same page, but its row
    // count starts again, so its first row is grey.
    auto banda = [&](const QStringList& filas) {
        for (int i = 0; i < filas.size(); ++i) {
            QTextDocument doc;
            // Fonts are measured for the page's resolution, not the screen's.
            doc.documentLayout()->setPaintDevice(&device);
            // The layout scales its margin from screen pixels (96 per inch) to the page's.
            doc.setDocumentMargin(e.mm(0.5) * 96.0 / device.logicalDpiX());
            doc.setDefaultFont(fuente(8, false, false, device));
            doc.setHtml(textoEnriquecido(filas.at(i)));
            // The width must be set before size() is read, since the wrapping decides the height.
            doc.setTextWidth(e.mm(kAnchoBanda));
            double alto = std::max(kAltoMinFila, doc.size().height() / e.ppmm);
            const bool gris = ((i + 1) % 2) != 0;  // the 1st, 3rd, 5th... row of the band
            double hecho = 0;                      // mm of this row already painted (a row may split across pages)
            while (hecho < alto) {
                // A row that fits on an empty page is never split: with the detail ending at
                // 255.4, a 10 mm row at 250 moves whole to the next page. A taller one starts
                // where it is and is cut. The 0.01 absorbs rounding, which could otherwise leave a
                // sliver of a piece at the bottom.
                if (y >= finDetalle - 0.01
                    || (hecho == 0 && alto <= finDetalle - inicioDetalle && y + alto > finDetalle))
                    nuevaPagina();
                const double cabe = std::min(alto - hecho, finDetalle - y);
                const QRectF destino = e.rect(0, y, kAnchoBanda, cabe);
                if (gris)
                    p.fillRect(destino, kGris);
                p.save();
                p.setClipRect(destino);
                // Shifts the whole document so that the part not yet painted lands on y, while the
                // clip hides the rest. A 300 mm row starting at 100 paints 155.4 mm; on the next
                // page the shift is 25 - 155.4 = -130.4, and the remaining 144.6 mm end at 169.6.
                p.translate(0, e.mm(y - hecho));
                QAbstractTextDocumentLayout::PaintContext ctx;
                // Without this the text would take the application's palette, which may be light
                // on dark.
                ctx.palette.setColor(QPalette::Text, Qt::black);
                doc.documentLayout()->draw(&p, ctx);
                p.restore();
                hecho += cabe;
                y += cabe;
            }
        }
    };
    banda(c.cliente);
    banda(c.servidor);
    // A report without errors says so, instead of a page that looks as if it had lost them.
    if (c.cliente.isEmpty() && c.servidor.isEmpty())
        banda({QString::fromUtf8(kSinErrores)});
    // nuevaPagina paints the footer only of the pages it leaves, so the last page gets its own
    // here.
    pie();
    p.end();
    return pagina;
}

void GnReport::exportarPdf(const Contenido& c, const QString& pStArchivo)
{
    {
        // Created here for this user alone: the writer below keeps the mode of the file it opens.
        QFile probe(pStArchivo);
        // Opening the file first also turns an unwritable path into an exception that names it,
        // before any painting. The block closes the probe before the writer opens the same file.
        if (!rtl::openPrivate(probe, QIODevice::WriteOnly))
            throw rtl::EInOutError(5, QStringLiteral("No es posible escribir el reporte en ") + pStArchivo);
    }
    QPdfWriter pdf(pStArchivo);
    // Must come before pintarReporte, which reads the resolution once at its start and derives
    // every measure from it.
    pdf.setResolution(300);
    pdf.setCreator(QString::fromUtf8(kProducto));
    pdf.setTitle(c.titulo.isEmpty() ? QStringLiteral("Reporte Errores") : c.titulo);
    pintarReporte(c, pdf);
}

}  // namespace lib
