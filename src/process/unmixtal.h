#pragma once
// The process form TFrmNmIxtal, titled "Interfaz Varensa": the process date and the query of the
// accounting entries, the interface kind, the note and the XML flag, the run that sends the
// entries to the accounting service through the application server (worker thread TThLiquidador),
// the progress page, the formatted service response and the error report button.

#include "host/baseform.h"
#include "host/exitcode.h"
#include "rtl/datetime.h"
#include "rtl/variant.h"

#include <QMap>
#include <QString>
#include <functional>
#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QWidget;

namespace host {
class TOrvaloDBgrid;
class TOsFecha;
}  // namespace host
namespace lib {
class GnLog;
class GnReport;
}  // namespace lib
namespace progress {
class TGauge;
}
namespace rtl {
class Spool;
}

namespace process {

class TDtmNmIxtal;
class TRadioGroup;
class TThLiquidador;

class TFrmNmIxtal : public host::TFrmFormaProcesos {
    Q_OBJECT
public:
    // Builds the form with its design values; the creation handler runs in runCreate(). The
    // entries module is the one the form shows (DtmNmIxtal when null); the library module gives
    // the error log and the error report (lib::DtmGnLibre when not set with setLibraryModule).
    explicit TFrmNmIxtal(TDtmNmIxtal* entries = nullptr, QWidget* parent = nullptr);
    // Waits for a running worker thread before the form goes away.
    ~TFrmNmIxtal() override;

    // ---- own components (objectName equals the member name) -------------------------------
    QTabWidget* PgeProceso = nullptr;
    QWidget* TbsRegistros = nullptr;
    QWidget* TbsProgreso = nullptr;
    QGroupBox* grbGrilla = nullptr;
    host::TOrvaloDBgrid* DBGFrm = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* EdtFecha = nullptr;
    host::TOsFecha* OsFecha = nullptr;
    TRadioGroup* rdgProceso = nullptr;
    QGroupBox* GroupBox7 = nullptr;
    progress::TGauge* GgePorProc = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* LblNomEmpl = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* LblEllapsed = nullptr;
    QLabel* LblItemActual = nullptr;
    QLabel* LblDesProc = nullptr;  // the stage of the run on the server
    QPushButton* BitBtnActualizar = nullptr;
    QPushButton* BitBtnErrores = nullptr;
    QPushButton* BitBtnExportar = nullptr;  // the grid to a CSV file
    QGroupBox* rdgzNote = nullptr;
    QLineEdit* EdtZnote = nullptr;
    QWidget* TabSheet1 = nullptr;
    QTextEdit* rceResponse = nullptr;
    QCheckBox* chkGenXML = nullptr;
    QLabel* LblResultado = nullptr;  // one line: what the last run or reversal did
    QPushButton* BitBtnReversar = nullptr;

    // ---- handlers ---------------------------------------------------------------------------
    // Creation: binds the entries to the query button and the grid, sets the program code
    // "ONmIxtal", runs the base handler, shows the data view.
    void FormCreate(QObject* Sender) override;
    // Resizing: the base handler, then BitBtnActualizar centred on the progress page.
    void FormResize(QObject* Sender) override;
    // Date picker: copies the chosen date into EdtFecha unless it is "Unknown".
    void OsFechaClick(QObject* Sender);
    // Query click: checks EdtFecha ("Por favor seleccione la fecha de proceso", "Formato o fecha
    // no válida por favor verifique,<conversion error>") and keeps the date in gDtFecProc.
    void OsDBQbe1Click(QObject* Sender);
    // Fills PDTFEC_PROC with gDtFecProc and PSMCOD_EMPR with the company.
    void OsDBQbe1SetupParametros();
    // Company change: refused during a run; the base handler (a new session for the company),
    // the entries, totals and answer of the former company cleared, the library module's
    // session fields, progress tab hidden.
    void cmbEmpresaChange(QObject* Sender) override;
    // Switches between the data view (false) and the progress view (true).
    void MostrarProgreso(bool pBoMostrar);
    // The pretty-printed XML of a file. Throws rtl::EInOutError when the file cannot be read and
    // rtl::EXmlError when it is not well-formed XML or declares a document type.
    QString FormatearArchivoXML(const QString& pStArchivo);
    // The same for a document in memory (the service's answer as received).
    static QString FormatearXML(const QByteArray& bytes);

    // The run (accept button; runcontrol.cpp, with the progress, cancel and close members below).
    // Errors reach the error display through the handler wrapper.
    void BitBtnAceptaClick(QObject* Sender);
    // Refreshes the progress figures; nothing before the first run.
    void BitBtnActualizarClick(QObject* Sender);
    // Shows the error report of the session.
    void BitBtnErroresClick(QObject* Sender);
    // Asks for a file (filter "Archivos CSV (*.csv)") and exports the grid to it.
    void BitBtnExportarClick(QObject* Sender);
    // Writes the loaded entries as CSV (exportEntriesCsv, csvexport.h). Throws rtl::Exception
    // when nothing is loaded, rtl::EInOutError when the file cannot be written.
    void ExportarCsv(const QString& pStArchivo);
    // Asks for the receipt to reverse (the last accepted one offered) and the reason, then
    // reverses it; a cancelled question does nothing.
    void BitBtnReversarClick(QObject* Sender);
    // Reverses an accepted posting of the company through the server's Reversar: [session,
    // receipt number, reason]. Shows the outcome in a message and in LblResultado, the service's
    // receipt on the response page; answers whether the service took the reversal. Throws
    // rtl::Exception with "Indique el motivo de la reversión" when the reason is blank.
    bool Reversar(const QString& pStNumero, const QString& pStMotivo);
    // The question of BitBtnReversarClick: fills number and reason, false when cancelled.
    // Replaced by tests; the default shows two input dialogs.
    std::function<bool(QString& numero, QString& motivo)> onAskReversal;
    // During a run: asks for confirmation (when `confirm`) and asks the server to stop the run.
    // The run stops before sending when nothing has reached the service; once sending has begun
    // it finishes and its outcome is shown. False when no run is going.
    bool requestCancel(bool confirm) override;
    // During a run: asks for confirmation, asks the server to stop the run and answers false;
    // the window is closed once the run's outcome is shown. True when no run is going.
    bool requestClose() override;
    // Receipt number of the last accepted posting of this form (empty when none).
    QString lastReceipt() const { return m_lastReceipt; }

    // The status panel after an opening or closing of the entries: debit and credit totals of
    // the loaded rows and, when they differ, the difference.
    void MostrarTotales();

    // ---- state ------------------------------------------------------------------------------
    // Process date of the last valid query: the run sends it as RunRequest::processDate.
    rtl::TDateTime gDtFecProc = 0;
    rtl::TDateTime gDtHorInic = 0;  // server clock at the start of the last run

    // The library module parts the form uses (normally both lib::DtmGnLibre).
    void setLibraryModule(lib::GnLog* log, lib::GnReport* report);
    lib::GnLog& libLog() const;
    lib::GnReport* libReport() const;
    TDtmNmIxtal& entries() const;

    // Folder of the service responses: <root>/ridi/nm/wrk/<user>/Temp. Throws rtl::Exception
    // when the user code is not one plain path component.
    static QString carpetaRespuestas(const QString& pStCodUsua);
    // Saves a response (its UTF-8, as the worker thread received it) in `folder` as
    // ONmIxtalResponse<yyyymmddhhnnss>.xml (a name already taken gets _1, _2, ...), lines joined
    // with CR LF after every line, UTF-8 without byte-order mark; returns the file path. Throws
    // rtl::EInOutError when the file cannot be written.
    static QString GuardarRespuesta(const QString& folder, const rtl::Spool& response, rtl::TDateTime when);

    // True between the start of the worker thread and the end of the run's clean-up.
    bool runActive() const { return m_thread != nullptr; }
    // True while the worker thread of a run is working.
    bool threadRunning() const;
    // Path of the response saved by the last successful run (empty otherwise).
    QString lastResponseFile() const { return m_lastResponse; }
    // Lines of the whole formatted response of the last successful run; the response page shows
    // at most kShownResponseLines of them, below a line naming the file that holds all.
    qint64 lastResponseLines() const { return m_lastResponseLines; }
    static constexpr qint64 kShownResponseLines = 2000;
    // Where "Exportar" asks for the file (default: a save dialog); given the suggested path,
    // answers the chosen one or nothing. Tests replace it.
    std::function<QString(const QString& suggested)> elegirArchivoCsv;
    // Called between two passes of the run's wait (tests watch the form during a run).
    std::function<void()> onRunWait;
    // Called once the worker thread has been started (tests and the batch run).
    std::function<void()> onRunStarted;

private:
    void setupDesign();
    // Reads the process record now and starts the tracker's 10-second polling.
    void refrescarProgreso();
    // The status bar's gauge at the progress page's count.
    void seguirProgreso();
    void waitForThread(TThLiquidador& thread);
    void informeFinal(TThLiquidador& thread, const rtl::Variant& counts, rtl::TDateTime fin, const QString& folder);

    TDtmNmIxtal* m_entries = nullptr;
    lib::GnLog* m_log = nullptr;
    lib::GnReport* m_report = nullptr;
    TThLiquidador* m_thread = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QString m_lastResponse;
    qint64 m_lastResponseLines = 0;
    QString m_lastReceipt;
    bool m_cancelPedido = false;   // a cancel of the running run was asked for
    bool m_cancelTarde = false;    // ...when sending had already begun
    bool m_closeAfterRun = false;  // the window closes once the run's outcome is shown
    // The request of Progreso and CancelarProceso for this session's run.
    static rtl::Variant procesoPedido();
    void pedirCancelacion();
};

// The form instance of the loaded plug-in (null once it is destroyed).
extern TFrmNmIxtal* FrmNmIxtal;

// The batch run of the form, as the host shell's batch mode calls it: params "date" (the short
// date format), "kind" ("contable" or "factura"), "note", "xml" ("1"/"true"); or "reverse" (a
// receipt number) and "reason" for a reversal. Does what a user
// does (date, query, kind, note, accept, wait) and answers 0 when the run succeeded, 1 when it
// ended with errors (its error report is exported to PDF), 7 when it could not start (the query
// or a check before the thread failed).
host::ExitCode runBatch(QWidget* form, const QMap<QString, QString>& params);

}  // namespace process
