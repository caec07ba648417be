#pragma once
// The error report RptErrores of the library data module: the client error list, then the log
// lines the application server returns for a log number, under a page header with the company's
// logo, name and tax number, painted on a Letter page with QPainter; shown in a print preview in
// a window, exported to PDF otherwise. GnReport is a plain base (not a QObject) of the data
// module, next to its QObject base GnLog.

#include "data/clientdataset.h"
#include "rtl/datetime.h"
#include "rtl/variant.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

class QDialog;
class QPagedPaintDevice;
class QWidget;
class QPainter;

namespace lib {

class GnLog;

class GnReport {
public:
    // `log` is the module's error log (its client list, company, user, program and report texts);
    // the report's dataset QryGnDloge becomes a child of it.
    explicit GnReport(GnLog& log);
    virtual ~GnReport();
    GnReport(const GnReport&) = delete;
    GnReport& operator=(const GnReport&) = delete;

    // The server's log lines: provider "DtsPGnDloge", parameters PSM_COD_EMPR, PIN_RMT_LOGP,
    // PST_COD_PROG (the last one never assigned).
    data::SClientDataSet* QryGnDloge = nullptr;

    // Where GenerarRptError sends the report: Auto is the preview in a window and a PDF file
    // otherwise (batch mode, tests); Pdf always writes the file.
    enum class Salida { Auto, Preview, Pdf };
    // pStArchivo: the PDF file; empty = RptErrores<yyyymmddhhnnss>.pdf in the user's response
    // folder <root>/ridi/nm/wrk/<user>/Temp.
    void setSalidaReporte(Salida pSalida, const QString& pStArchivo = QString());
    // The preview's "Exportar a PDF" asks for the file here (the default is a save dialog with
    // the PDF filter that does not ask before replacing a file); given the suggested path,
    // answers the chosen one or nothing. Tests replace it.
    std::function<QString(QWidget* parent, const QString& suggested)> elegirArchivoPdf;
    // Called once the preview window is open (tests).
    std::function<void(QDialog& preview)> onPreview;
    // The PDF file written by the last GenerarRptError or by the preview's export (empty when
    // the preview closed without one).
    QString ultimoArchivoReporte() const { return m_lastPdf; }

    // Binds the company dataset, fetches the log lines of pInSessionID for the module's company
    // through the server pQryGnEmpre uses, and shows or exports the report. pBoCliente is accepted
    // and has no effect: both bands are always printed. A failing fetch reaches the caller and no
    // report is made.
    void GenerarRptError(int32_t pInSessionID, data::SClientDataSet* pQryGnEmpre, bool pBoCliente);
    // Values of the report variables: gStCodUsua, gStNomProg (the program code), gStTituloReporte
    // ("Reporte Errores" when the title is exactly one blank, else the title as it is) and
    // gStRptDefinicion; any other name leaves Value untouched.
    void RptErroresGetValue(const QString& VarName, rtl::Variant& Value);

    // ---- the prepared report (what the pages show) -----------------------------------------
    struct Empresa {
        QString nombre;  // NOM_EMPR
        QString nit;     // NIT_EMPR
        QImage logo;     // BMP_REPO (null when missing or not an image)
    };
    struct Contenido {
        Empresa empresa;
        QString titulo, definicion, programa, usuario;
        QStringList cliente;   // TXT_ERRO of the client list, in order
        QStringList servidor;  // TXT_ERRO of the server's rows, in the order received
        rtl::TDateTime impreso = 0;
    };
    // Gathers what the report prints from the module, the bound company dataset and QryGnDloge.
    Contenido prepararReporte();
    // Paints the report on `device` (a QPrinter or QPdfWriter set to Letter, portrait, margins of
    // 10 mm); returns the number of pages.
    static int pintarReporte(const Contenido& c, QPagedPaintDevice& device);
    // Writes the report as a PDF file; throws rtl::EInOutError when the file cannot be written.
    static void exportarPdf(const Contenido& c, const QString& pStArchivo);
    // The rich text of one error line: everything escaped except the bold markup <b> and </b>;
    // line breaks kept.
    static QString textoEnriquecido(const QString& pStLinea);

private:
    // <root>/ridi/nm/wrk/<user>/Temp/RptErrores<yyyymmddhhnnss>.pdf.
    QString nombrePdfSugerido(const Contenido& c) const;

    GnLog& m_log;
    data::SClientDataSet* m_empresas = nullptr;
    Salida m_salida = Salida::Auto;
    QString m_pdfFile;
    QString m_lastPdf;
};

}  // namespace lib
