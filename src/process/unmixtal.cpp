// The process form: design, date and query, company change, the totals of the loaded entries,
// the response file and its formatted view, the reversal. The run is in runcontrol.cpp, the CSV
// export in csvexport.cpp.

#include "process/unmixtal.h"

#include "data/clientdataset.h"
#include "host/anchors.h"
#include "host/components.h"
#include "host/fonts.h"
#include "host/dialogs.h"
#include "host/grid.h"
#include "host/handler.h"
#include "host/session.h"
#include "library/gnlibre.h"
#include "library/log/gnlog.h"
#include "library/report/gnreport.h"
#include "process/csvexport.h"
#include "process/dnmixtal.h"
#include "process/radiogroup.h"
#include "process/receipt.h"
#include "process/thliquidador.h"
#include "process/xmlformat.h"
#include "progress/gauge.h"
#include "rpc/connection.h"
#include "rpc/httpclient.h"
#include "rpc/requests.h"
#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/money.h"
#include "rtl/paths.h"
#include "rtl/spool.h"
#include "rtl/text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QXmlStreamReader>
#include <algorithm>
#include <type_traits>

namespace process {

using rtl::Variant;

// Drives one accounting run from a form: the user picks a date, queries the entries and sees their
// totals, and Aceptar hands the statement to a worker thread that calls the server. The Aceptar
// handler stays on the stack in a nested event loop until the thread ends, so other handlers run
// meanwhile; m_thread marks a run in progress and m_alive tells the waiting handler whether the
// form still exists. informeFinal then shows the outcome, saves the receipt and displays it
// formatted. Cancelling, closing, reversing and CSV export work on the same state and dataset.
TFrmNmIxtal* FrmNmIxtal = nullptr;

namespace {

// The one character of a text once trimmed (characters of code 32 or lower removed at both
// ends); 0 when it is empty or longer.
template <class View>
char16_t codigoRecortado(View v)
{
    // The bounds b and e close in on the part without blanks: " D " ends with b = 1 and e = 2 and
    // gives 'D', "DC" leaves two characters and gives 0, and a text of blanks ends with b = e and
    // also gives 0.
    qsizetype b = 0, e = v.size();
    while (b < e && QChar(v[b]).unicode() <= 32)
        ++b;
    while (e > b && QChar(v[e - 1]).unicode() <= 32)
        --e;
    return e - b == 1 ? QChar(v[b]).unicode() : char16_t(0);
}

char16_t codigoRecortado(QAnyStringView text)
{
    // A UTF-8 view is made of bytes, so one non-ASCII character would count as several; it is
    // converted to UTF-16 first. The converted temporary lives until the call returns, and only a
    // number comes out of it. The inner calls pick the template above as the exact match, so this
    // overload does not call itself.
    return text.visit([](auto v) -> char16_t {
        if constexpr (std::is_same_v<decltype(v), QUtf8StringView>)
            return codigoRecortado(QStringView(v.toString()));
        else
            return codigoRecortado(v);
    });
}

// Returns the pointer with its own type, so a control can be created, named and assigned in one
// expression.
template <typename T>
T* named(T* object, const char* name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

QFont arial8(bool bold)
{
    return host::designFont(QStringLiteral("Arial"), 8, bold);
}

// Client size of the page control's pages at the design size of the page control (734 x 301).
constexpr QSize kDesignPage{726, 273};

}  // namespace

TFrmNmIxtal::TFrmNmIxtal(TDtmNmIxtal* entries, QWidget* parent)
    : host::TFrmFormaProcesos(parent), m_entries(entries ? entries : DtmNmIxtal)
{
    setupDesign();
    // Published only once the controls exist, because the dataset's handlers use the grid's group
    // box and the status panel as soon as this global is set.
    FrmNmIxtal = this;
}

TFrmNmIxtal::~TFrmNmIxtal()
{
    // A run waiting in its loop must not outlive the form's connection and controls: the thread
    // is waited for here, and the run sees through m_alive that the form is gone.
    if (m_thread)
        m_thread->wait();
    *m_alive = false;
    // The module clears DtmNmIxtal when it is destroyed, so this comparison tells whether
    // m_entries may still be followed.
    if (m_entries && DtmNmIxtal == m_entries)
        m_entries->CdsNmIxtal->setRemoteServer(nullptr);
    if (FrmNmIxtal == this) {
        FrmNmIxtal = nullptr;
        // The host keeps the batch run as a function of this library: it must not outlive the
        // form that registered it (the library may be unloaded next).
        host::setBatchRunner(nullptr);
    }
}

TDtmNmIxtal& TFrmNmIxtal::entries() const
{
    if (!m_entries)
        throw rtl::Exception(QStringLiteral("El módulo de movimientos DtmNmIxtal no existe"));
    return *m_entries;
}

void TFrmNmIxtal::setLibraryModule(lib::GnLog* log, lib::GnReport* report)
{
    m_log = log;
    m_report = report;
}

lib::GnLog& TFrmNmIxtal::libLog() const
{
    // A log given through setLibraryModule wins over the global module. Callers get a reference,
    // so having neither is an error here and not a null to check.
    lib::GnLog* log = m_log ? m_log : lib::DtmGnLibre;
    if (!log)
        throw rtl::Exception(QStringLiteral("El módulo de librería DtmGnLibre no existe"));
    return *log;
}

// Unlike libLog, this may answer null, and BitBtnErroresClick then does nothing. The report given
// through setLibraryModule comes first, as with the log.
lib::GnReport* TFrmNmIxtal::libReport() const
{
    if (m_report)
        return m_report;
    if (!lib::DtmGnLibre)
        return nullptr;
    // The module carries the report as one of its bases.
    return dynamic_cast<lib::GnReport*>(lib::DtmGnLibre);
}

// Places the controls at their design pixels first, then corrects the captions for wider fonts,
// and only then declares the anchors, which are given the design size of each parent. The handlers
// come last, when every control they touch exists. A new control that must follow the window needs
// both its design geometry and an anchor or a layout.
void TFrmNmIxtal::setupDesign()
{
    setObjectName(QStringLiteral("FrmNmIxtal"));
    NotasOrvalo->setTituloForma(QStringLiteral("Interfaz Varensa"));
    NotasOrvalo->setForma(QStringLiteral("FrmNmIxtal"));
    DCOMCnction->setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    DCOMCnction->setServerName(QString::fromLatin1(rpc::kServerName));

    PgeProceso = named(new QTabWidget(PnlForma), "PgeProceso");
    PgeProceso->setGeometry(3, 58, 734, 301);
    TbsRegistros = named(new QWidget, "TbsRegistros");
    PgeProceso->addTab(TbsRegistros, QStringLiteral("Datos"));
    TbsProgreso = named(new QWidget, "TbsProgreso");
    PgeProceso->addTab(TbsProgreso, style()->standardIcon(QStyle::SP_BrowserReload),
                       QStringLiteral("Estadísticas del Proceso"));
    TabSheet1 = named(new QWidget, "TabSheet1");
    PgeProceso->addTab(TabSheet1, style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                       QStringLiteral("Resultado del Servicio"));
    PgeProceso->setCurrentWidget(TbsRegistros);

    grbGrilla = named(new QGroupBox(QStringLiteral("Nro. Reg(0)"), TbsRegistros), "grbGrilla");
    auto* pageLayout = new QVBoxLayout(TbsRegistros);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(grbGrilla);
    DBGFrm = named(new host::TOrvaloDBgrid(grbGrilla), "DBGFrm");
    auto* gridLayout = new QVBoxLayout(grbGrilla);
    gridLayout->setContentsMargins(2, 2, 2, 2);
    gridLayout->addWidget(DBGFrm);
    DBGFrm->setDataSource(DtsFrm);
    DBGFrm->setColorFilaA(Qt::white);
    DBGFrm->setColorFilaB(palette().color(QPalette::ToolTipBase));
    DBGFrm->setColorFoco(palette().color(QPalette::Highlight));
    const std::pair<const char*, int> widths[] = {{"FEC_PROC", 47}, {"OBS_ERVA", 155}, {"COD_CUEN", 60},
                                                  {"CCO_RELA", 89}, {"COD_TREL", 107}, {"SUB_CUE1", 69},
                                                  {"COD_IPRO", 64}, {"NOM_IPRO", 64},  {"NOM_CUEN", 64}};
    // VAL_TRAN, COD_TERC and NAT_TRAN are not in the table, so no width is set for them here.
    for (const auto& [field, w] : widths)
        DBGFrm->setColumnWidth(QString::fromLatin1(field), w);

    GroupBox1 = named(new QGroupBox(QStringLiteral("Fecha"), PnlForma), "GroupBox1");
    GroupBox1->setGeometry(3, 3, 118, 49);
    EdtFecha = named(new QLineEdit(GroupBox1), "EdtFecha");
    EdtFecha->setGeometry(8, 16, 73, 21);
    OsFecha = named(new host::TOsFecha(GroupBox1), "OsFecha");
    OsFecha->setGeometry(80, 11, 28, 28);

    rdgProceso = named(new TRadioGroup(PnlForma), "rdgProceso");
    rdgProceso->setTitle(QStringLiteral("Interfaz"));
    rdgProceso->setGeometry(127, 3, 185, 49);
    rdgProceso->setItems({QStringLiteral("Contable"), QStringLiteral("Factura")}, 2);
    // setItems leaves nothing chosen, and Aceptar uses this index to decide the request's layout
    // and the server method, so the form starts on 0, "Contable".
    rdgProceso->setItemIndex(0);

    GroupBox7 = named(new QGroupBox(TbsProgreso), "GroupBox7");
    GroupBox7->setGeometry(76, 50, 556, 106);
    GgePorProc = named(new progress::TGauge(GroupBox7), "GgePorProc");
    GgePorProc->setGeometry(17, 67, 528, 14);
    GgePorProc->setForeColor(QColor(0, 255, 0));
    GgePorProc->setFont(arial8(true));
    // A maximum of 0 stands for no counts yet; seguirProgreso has a case of its own for it.
    GgePorProc->setMaxValue(0);
    GgePorProc->setProgress(0);
    Label7 = named(new QLabel(QStringLiteral("Último Empleado Liquidado:"), GroupBox7), "Label7");
    Label7->setFont(arial8(true));
    Label7->move(17, 24);
    Label7->adjustSize();
    LblNomEmpl = named(new QLabel(QStringLiteral("Último Empleado"), GroupBox7), "LblNomEmpl");
    LblNomEmpl->setGeometry(175, 24, 330, 16);
    Label8 = named(new QLabel(QStringLiteral("Tiempo Transcurrido:"), GroupBox7), "Label8");
    Label8->setFont(arial8(true));
    Label8->move(17, 44);
    Label8->adjustSize();
    LblEllapsed = named(new QLabel(QStringLiteral("LblEllapsed"), GroupBox7), "LblEllapsed");
    LblEllapsed->setGeometry(175, 44, 200, 16);
    LblItemActual = named(new QLabel(QStringLiteral("0 de 0"), GroupBox7), "LblItemActual");
    LblItemActual->setFont(arial8(true));
    LblItemActual->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Right-aligned with its right edge at the box's right margin, as the design anchors it.
    LblItemActual->setGeometry(445, 24, 100, 16);
    // The stage the server is in ("Leyendo", "Revisando", "Enviando al servicio contable"...).
    LblDesProc = named(new QLabel(GroupBox7), "LblDesProc");
    LblDesProc->setFont(arial8(false));
    LblDesProc->setGeometry(17, 85, 528, 16);

    BitBtnActualizar = named(
        new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Actualizar"), TbsProgreso),
        "BitBtnActualizar");
    BitBtnActualizar->setGeometry(315, 178, 94, 29);

    PnlAceptaCancela->setGeometry(202, 366, 342, PnlAceptaCancela->height());
    OsDBQbe1->move(125, OsDBQbe1->y());
    OsDBQbe1->setProperty("tag", 1);
    BitBtnAyuda->move(BitBtnAyuda->x(), 48);
    BitBtnCancela->move(176, 47);
    BitBtnErrores = named(new QPushButton(style()->standardIcon(QStyle::SP_MessageBoxWarning),
                                          QStringLiteral("Errores"), PnlAceptaCancela),
                          "BitBtnErrores");
    BitBtnErrores->setGeometry(232, 9, 89, 28);
    BitBtnExportar = named(new QPushButton(QStringLiteral("E&xportar"), PnlAceptaCancela), "BitBtnExportar");
    BitBtnExportar->setToolTip(QStringLiteral("Exportar la consulta a un archivo CSV"));
    BitBtnExportar->setGeometry(268, 47, 70, 28);

    rdgzNote = named(new QGroupBox(QStringLiteral("Nota"), PnlForma), "rdgzNote");
    rdgzNote->setGeometry(318, 3, 185, 49);
    EdtZnote = named(new QLineEdit(rdgzNote), "EdtZnote");
    EdtZnote->setGeometry(8, 16, 169, 21);

    LblResultado = named(new QLabel(TabSheet1), "LblResultado");
    LblResultado->setGeometry(4, 4, 620, 20);
    LblResultado->setTextInteractionFlags(Qt::TextSelectableByMouse);
    BitBtnReversar =
        named(new QPushButton(style()->standardIcon(QStyle::SP_ArrowBack), QStringLiteral("Reversar"), TabSheet1),
              "BitBtnReversar");
    BitBtnReversar->setGeometry(630, 1, 94, 26);
    BitBtnReversar->setToolTip(
        QStringLiteral("Reversa un comprobante aceptado para poder contabilizar de nuevo el periodo"));
    rceResponse = named(new QTextEdit(TabSheet1), "rceResponse");
    rceResponse->setGeometry(0, 28, 726, 242);
    // The one-line result and the reversal button on top; the answer fills the rest of its page,
    // whatever size the page takes.
    LblResultado->setFixedHeight(20);
    BitBtnReversar->setFixedSize(94, 26);
    auto* responseLayout = new QVBoxLayout(TabSheet1);
    responseLayout->setContentsMargins(0, 0, 0, 0);
    responseLayout->setSpacing(0);
    auto* resultRow = new QHBoxLayout;
    resultRow->setContentsMargins(4, 1, 2, 1);
    resultRow->setSpacing(6);
    resultRow->addWidget(LblResultado, 1, Qt::AlignVCenter);
    resultRow->addWidget(BitBtnReversar);
    responseLayout->addLayout(resultRow);
    responseLayout->addWidget(rceResponse);
    rceResponse->setReadOnly(true);
    rceResponse->setLineWrapMode(QTextEdit::NoWrap);
    rceResponse->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    rceResponse->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    rceResponse->setFont(host::designFont(QStringLiteral("Tahoma"), 8));

    chkGenXML = named(new QCheckBox(QStringLiteral("Generar XML"), PnlForma), "chkGenXML");
    chkGenXML->setGeometry(509, 21, 85, 17);
    chkGenXML->setChecked(false);
    // Fonts that stand in for Arial and Tahoma may be wider than the design's: captions keep
    // their design place unless their text would run into the next control.
    chkGenXML->resize(std::max(85, chkGenXML->sizeHint().width()), 17);
    // Both value labels share the larger of the two caption edges. With a caption ending at 180
    // they start at 188; with narrow captions they stay at 175.
    const int valores = std::max({175, Label7->geometry().right() + 8, Label8->geometry().right() + 8});
    // The name now ends 4 pixels before the counter: at the design position its width is 445 - 4 -
    // 175 = 266. The 330 given earlier would have reached 505 and run under the counter.
    LblNomEmpl->setGeometry(valores, 24, LblItemActual->x() - 4 - valores, 16);
    LblEllapsed->setGeometry(valores, 44, 200, 16);

    // The controls that follow the workspace: the page control takes the content's extra width
    // and height, the progress box and its gauge the page's width, the counter stays at the
    // box's right edge and the employee's name uses the room up to it.
    using host::Anchor;
    host::setAnchors(PgeProceso, Anchor::Left | Anchor::Top | Anchor::Right | Anchor::Bottom, designContent());
    // The page is sized by the tab control, not by this design, so its design size is passed as a
    // constant instead of being read from the widget.
    host::setAnchors(GroupBox7, Anchor::Left | Anchor::Top | Anchor::Right, kDesignPage);
    const QSize caja = GroupBox7->size();
    host::setAnchors(GgePorProc, Anchor::Left | Anchor::Top | Anchor::Right, caja);
    host::setAnchors(LblItemActual, Anchor::Top | Anchor::Right, caja);
    host::setAnchors(LblNomEmpl, Anchor::Left | Anchor::Top | Anchor::Right, caja);

    OsDBQbe1->setDataSource(DtsFrm);
    // The click stores the typed date in gDtFecProc and the parameter handler copies it into the
    // query, so the click has to come first.
    OsDBQbe1->OnClick = [this](QObject* s) { OsDBQbe1Click(s); };
    OsDBQbe1->OnSetupParametros = [this] { OsDBQbe1SetupParametros(); };
    host::connectHandler(OsFecha, &host::TOsFecha::dateChosen, this, [this] { OsFechaClick(OsFecha); });
    host::connectHandler(BitBtnAcepta, &QPushButton::clicked, this, [this] { BitBtnAceptaClick(BitBtnAcepta); });
    host::connectHandler(BitBtnActualizar, &QPushButton::clicked, this,
                         [this] { BitBtnActualizarClick(BitBtnActualizar); });
    host::connectHandler(BitBtnErrores, &QPushButton::clicked, this, [this] { BitBtnErroresClick(BitBtnErrores); });
    host::connectHandler(BitBtnExportar, &QPushButton::clicked, this, [this] { BitBtnExportarClick(BitBtnExportar); });
    host::connectHandler(BitBtnReversar, &QPushButton::clicked, this, [this] { BitBtnReversarClick(BitBtnReversar); });
}

void TFrmNmIxtal::FormCreate(QObject* Sender)
{
    data::SClientDataSet* cds = entries().CdsNmIxtal;
    OsDBQbe1->SetDataset(cds);
    DtsFrm->setDataSet(cds);
    host::setProgramCode(QStringLiteral("ONmIxtal"));
    host::TFrmFormaProcesos::FormCreate(Sender);
    // The entries come through the form's connection (or the server the host gave the form).
    data::IRemoteServer* server = remoteServer();
    // Without a server the dataset has nowhere to fetch its rows from, so this must be done before
    // the first query. A server supplied by the host takes precedence over the form's own
    // connection.
    cds->setRemoteServer(server ? server : DCOMCnction);
    // The library module starts with the session's company, user and program, as a company
    // change would set them: the error report reads them before any change happens.
    if (lib::GnLog* log = m_log ? m_log : lib::DtmGnLibre) {
        log->gSmCodigoEmpresa = host::companyCode();
        log->gStCodUsua = gStCodiUsua;
        log->gStCodProg = gStNombProg;
    }
    MostrarProgreso(false);
    // Registered last, when the dataset has its server and the log its session values. The
    // destructor withdraws it.
    host::setBatchRunner(&runBatch);
}

void TFrmNmIxtal::FormResize(QObject* Sender)
{
    host::TFrmFormaProcesos::FormResize(Sender);
    BitBtnActualizar->move((TbsProgreso->width() - BitBtnActualizar->width()) / 2, BitBtnActualizar->y());
}

// Switches between two modes. With true the progress tab is shown and chosen, the error button
// works, and the query, branch and grid are locked; with false all of this is reversed.
void TFrmNmIxtal::MostrarProgreso(bool pBoMostrar)
{
    PgeProceso->setTabVisible(PgeProceso->indexOf(TbsProgreso), pBoMostrar);
    PgeProceso->setCurrentWidget(pBoMostrar ? TbsProgreso : TbsRegistros);
    BitBtnErrores->setEnabled(pBoMostrar);
    OsDBQbe1->setEnabled(!pBoMostrar);
    cmbSucursal->setEnabled(!pBoMostrar);
    DBGFrm->setEnabled(!pBoMostrar);
}

void TFrmNmIxtal::OsFechaClick(QObject*)
{
    // When the picker answers "Unknown", the date already in the box stays.
    if (OsFecha->Fecha() != QLatin1String("Unknown"))
        EdtFecha->setText(OsFecha->Fecha());
}

void TFrmNmIxtal::OsDBQbe1Click(QObject*)
{
    const QString texto = EdtFecha->text();
    if (texto.isEmpty())
        throw rtl::Exception(QStringLiteral("Por favor seleccione la fecha de proceso"));
    rtl::TDateTime processDate = 0;
    try {
        processDate = rtl::strToDate(texto);
    } catch (const rtl::Exception& e) {
        throw rtl::Exception(QStringLiteral("Formato o fecha no válida por favor verifique,") + e.message());
    }
    gDtFecProc = processDate;
}

void TFrmNmIxtal::OsDBQbe1SetupParametros()
{
    data::SClientDataSet* cds = entries().CdsNmIxtal;
    cds->paramByName(QStringLiteral("PDTFEC_PROC")).value = Variant::fromDate(gDtFecProc);
    // Read anew for each query, so the first query after a company change already uses the new
    // company. The small integer matches the type the module declared for this parameter.
    cds->paramByName(QStringLiteral("PSMCOD_EMPR")).value = Variant::fromI2(host::companyCode());
}

void TFrmNmIxtal::cmbEmpresaChange(QObject* Sender)
{
    if (m_thread) {
        // The run reports and cleans up for the company it started with.
        selectCompany(host::appTag());
        throw rtl::Exception(QStringLiteral("No es posible cambiar de empresa mientras el proceso se ejecuta"));
    }
    const int antes = host::appTag();
    host::TFrmFormaProcesos::cmbEmpresaChange(Sender);
    if (host::appTag() != antes) {
        // Nothing of the former company stays on screen: its entries, totals, answer and the line
        // of its last run or reversal; nor is its receipt offered for a reversal of the new one.
        if (m_entries)
            m_entries->CdsNmIxtal->close();
        DtsFrm->notifyDataChanged();
        MostrarTotales();
        rceResponse->clear();
        LblResultado->clear();
        m_lastResponse.clear();
        m_lastResponseLines = 0;
        m_lastReceipt.clear();
    }
    lib::GnLog& log = libLog();
    log.gSmCodigoEmpresa = host::companyCode();
    log.gStCodUsua = gStCodiUsua;
    log.gStCodProg = gStNombProg;
    PgeProceso->setTabVisible(PgeProceso->indexOf(TbsProgreso), false);
}

// Adds debits and credits of the open query in one pass and writes them, after the user, in the
// status panel. It is called when the dataset opens or closes and on a company change; without an
// open dataset only the user is shown and the warning style is removed.
void TFrmNmIxtal::MostrarTotales()
{
    const QString usuario = gStCodiUsua.isEmpty() ? QString() : QStringLiteral("Usuario: %1").arg(gStCodiUsua);
    data::SClientDataSet* cds = m_entries ? m_entries->CdsNmIxtal : nullptr;
    if (!cds || !cds->active()) {
        PnlEstado->setText(usuario);
        PnlEstado->setStyleSheet(QString());
        return;
    }
    const int nat = cds->fieldIndex(QStringLiteral("NAT_TRAN"));
    const int val = cds->fieldIndex(QStringLiteral("VAL_TRAN"));
    // Sums in exact cents: adding many doubles of two decimals would drift.
    rtl::Money debitos, creditos;
    bool fueraDeRango = false;
    const int n = cds->recordCount();
    // The nature read where the dataset holds it (no text built per row) when it is a text.
    const data::FieldType tipoNat =
        nat >= 0 ? cds->fieldDefs().at(static_cast<size_t>(nat)).type : data::FieldType::Integer;
    // A text column can be read in place through cellTextHeld; a column of another type goes
    // through rawText. When the column is missing, the Integer placeholder is harmless because the
    // loop below does not run.
    const bool naturalezaTexto = tipoNat == data::FieldType::String || tipoNat == data::FieldType::FixedString
                                 || tipoNat == data::FieldType::Memo || tipoNat == data::FieldType::Blob;
    // The first amount that cannot be held ends the loop: the sums are then incomplete, and the
    // message about the range replaces them.
    for (int r = 0; r < n && nat >= 0 && val >= 0 && !fueraDeRango; ++r) {
        if (cds->cellIsNull(r, nat) || cds->cellIsNull(r, val))
            continue;
        const char16_t natural = naturalezaTexto ? codigoRecortado(cds->cellTextHeld(r, nat))
                                                 : codigoRecortado(QStringView(cds->cell(r, nat).rawText()));
        // Rows whose nature is neither D nor C count for neither side.
        rtl::Money* suma = natural == u'D' ? &debitos : natural == u'C' ? &creditos : nullptr;
        if (!suma)
            continue;
        const std::optional<rtl::Money> valor = rtl::Money::fromVariant(cds->cell(r, val));
        if (!valor || !suma->tryAdd(*valor))
            fueraDeRango = true;
    }
    // The subtraction can itself leave the range, so it gives an optional that is tested along
    // with the flag. Debits of 100.00 and 50.25 against a credit of 150.00 give a difference of
    // 0.25; it is negative when the credits are larger.
    const std::optional<rtl::Money> diferencia = debitos.minus(creditos);
    QString texto;
    if (fueraDeRango || !diferencia) {
        texto = QStringLiteral("Los valores de los movimientos exceden el rango de importes");
    } else {
        texto = QStringLiteral("Débitos: %1   Créditos: %2").arg(debitos.format(), creditos.format());
        if (debitos != creditos)
            texto += QStringLiteral("   Débitos y créditos no cuadran: diferencia %1").arg(diferencia->format());
    }
    // An unbalanced query is marked before Aceptar is pressed: the server would refuse it.
    const bool marcar = fueraDeRango || !diferencia || debitos != creditos;
    PnlEstado->setStyleSheet(marcar ? QStringLiteral("color: #b00000; font-weight: bold;") : QString());
    PnlEstado->setText(usuario.isEmpty() ? texto : usuario + QStringLiteral("   ") + texto);
}

// The user code becomes the name of a directory, so a code that is not a plain path component is
// refused instead of leading to some other folder. The folder itself is not created here.
QString TFrmNmIxtal::carpetaRespuestas(const QString& pStCodUsua)
{
    if (!rtl::isPlainPathComponent(pStCodUsua))
        throw rtl::Exception(QStringLiteral("El código de usuario no es válido como carpeta: ") + pStCodUsua);
    return rtl::orvaloPath(QStringLiteral("ridi/nm/wrk/") + pStCodUsua + QStringLiteral("/Temp"));
}

// Copies the UTF-8 of `text` with every line ended by CR LF (as joinLinesCrLf(splitLines(text))
// would give: LF, CR LF and a lone CR each become CR LF, and a last line without a break gets
// one), a piece at a time. A break is one byte in UTF-8 and never part of another character, so
// the bytes are copied as they are; a CR that ends a piece is matched with the LF that may start
// the next.
static bool writeCrLf(QFile& f, const rtl::Spool& text)
{
    constexpr qsizetype kPiece = 1 << 16;
    QByteArray in, out;
    out.reserve(2 * kPiece);
    bool afterCr = false;
    char last = '\n';
    for (qint64 at = 0; at < text.size(); at += in.size()) {
        text.read(at, kPiece, in);
        const char* p = in.constData();
        const char* const end = p + in.size();
        while (p < end) {
            const char* brk = std::find_if(p, end, [](char c) { return c == '\r' || c == '\n'; });
            out.append(p, brk - p);
            if (brk > p)
                afterCr = false;
            if (brk == end)
                break;
            if (*brk == '\r' || !afterCr)
                out += "\r\n";
            afterCr = *brk == '\r';
            p = brk + 1;
        }
        if (!in.isEmpty())
            last = in.back();
        if (f.write(out) != out.size())
            return false;
        out.clear();
    }
    if (text.size() > 0 && last != '\r' && last != '\n')
        return f.write("\r\n", 2) == 2;
    return true;
}

QString TFrmNmIxtal::GuardarRespuesta(const QString& folder, const rtl::Spool& response, rtl::TDateTime when)
{
    const QString base =
        QStringLiteral("ONmIxtalResponse") + rtl::formatDateTime(QStringLiteral("yyyymmddhhnnss"), when);
    // An earlier response of the same second keeps its file: the new one takes the next suffix.
    for (int n = 0; n < 10000; ++n) {
        const QString path =
            QDir(folder).filePath(base + (n == 0 ? QString() : u'_' + QString::number(n)) + QStringLiteral(".xml"));
        QFile f(path);
        if (f.exists())
            continue;
        if (!rtl::openPrivate(f, QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (f.exists())
                continue;  // taken in between
            throw rtl::EInOutError(5, QStringLiteral("No es posible crear el archivo ") + path + QStringLiteral(": ")
                                          + f.errorString());
        }
        if (!writeCrLf(f, response) || !f.flush()) {
            const QString why = f.errorString();
            f.close();
            f.remove();
            throw rtl::EInOutError(5, QStringLiteral("No es posible escribir el archivo ") + path + QStringLiteral(": ")
                                          + why);
        }
        f.close();
        return path;
    }
    throw rtl::EInOutError(5, QStringLiteral("No hay un nombre libre para la respuesta en ") + folder);
}

QString TFrmNmIxtal::FormatearArchivoXML(const QString& pStArchivo)
{
    QFile f(pStArchivo);
    if (!f.open(QIODevice::ReadOnly))
        throw rtl::EInOutError(2, QStringLiteral("No es posible abrir el archivo ") + pStArchivo);
    // The bytes are passed on undecoded, so nothing here presumes the file's encoding.
    return FormatearXML(f.readAll());
}

QString TFrmNmIxtal::FormatearXML(const QByteArray& bytes)
{
    return formatResponseXml(bytes);
}

void TFrmNmIxtal::BitBtnErroresClick(QObject*)
{
    lib::GnReport* report = libReport();
    if (!report)
        return;
    report->GenerarRptError(gInSessionID, CdsEmpresas, false);
}

void TFrmNmIxtal::BitBtnReversarClick(QObject*)
{
    if (m_thread)
        return;
    QString numero = m_lastReceipt, motivo;
    // A handler set in onAskReversal takes the place of both dialogs; it has to follow the same
    // rule, filling in number and reason and answering false to give up.
    const auto ask = onAskReversal ? onAskReversal : [this](QString& n, QString& m) {
        bool ok = false;
        n = QInputDialog::getText(this, NotasOrvalo->TituloForma(),
                                  QStringLiteral("Comprobante a reversar (por ejemplo C-000001):"), QLineEdit::Normal,
                                  n, &ok)
                .trimmed();
        // Cancelling or leaving the number blank ends quietly. A blank reason does pass here and
        // is refused with an error by Reversar.
        if (!ok || n.isEmpty())
            return false;
        m = QInputDialog::getText(this, NotasOrvalo->TituloForma(),
                                  QStringLiteral("Motivo de la reversión de %1:").arg(n), QLineEdit::Normal, QString(),
                                  &ok);
        return ok;
    };
    if (!ask(numero, motivo))
        return;
    Reversar(numero, motivo);
}

bool TFrmNmIxtal::Reversar(const QString& pStNumero, const QString& pStMotivo)
{
    const QString numero = rtl::trim(pStNumero).toUpper();
    const QString motivo = rtl::trim(pStMotivo);
    if (motivo.isEmpty())
        throw rtl::Exception(QStringLiteral("Indique el motivo de la reversión"));
    data::IAppServer& servidor = DCOMCnction->appServer();
    Variant entrada = Variant::array({Variant::fromI4(gInSessionID), Variant(numero), Variant(motivo)});
    Variant salida;
    Variant error = Variant(QString());
    int resultado = 0;
    try {
        resultado = servidor.call(QStringLiteral("Reversar"), {&entrada, &salida, &error}).toI4();
    } catch (const rpc::CallFailed& e) {
        if (!e.mayHaveReached())
            throw;
        // The server was lost with the request: the service may have made the reversal.
        resultado = 2;
        error = Variant(QStringLiteral("Se perdió el servidor de aplicaciones durante la reversión: pudo quedar "
                                       "hecha. Pídala de nuevo: el servicio responde la reversión que haya hecho, sin "
                                       "reversar dos veces (%1)")
                            .arg(e.message()));
    }
    const QString textoError = error.isText() ? error.toText() : QString();
    if (resultado != 0 || !textoError.isEmpty()) {
        const QString linea = (resultado == 2 ? QStringLiteral("Reversión de %1 sin confirmar: %2")
                                              : QStringLiteral("Reversión de %1 no realizada: %2"))
                                  .arg(numero, textoError);
        LblResultado->setText(linea);
        host::DialogService::message(NotasOrvalo->TituloForma(), linea, host::MsgIcon::Error);
        return false;
    }
    const QString recibo = salida.isArray() && salida.size() > 0 ? salida[0].toText() : QString();
    const QString documento = receiptAttribute(recibo, QStringLiteral("numero"));
    const bool repetida = receiptAttribute(recibo, QStringLiteral("duplicado")) == QLatin1String("true");
    const QString linea =
        repetida
            ? QStringLiteral("%1 ya estaba reversado con %2 (sin cambios)").arg(numero, documento)
            : QStringLiteral("%1 reversado con %2; el periodo puede contabilizarse de nuevo").arg(numero, documento);
    if (numero == m_lastReceipt)
        m_lastReceipt.clear();
    LblResultado->setText(linea);
    rceResponse->clear();
    rceResponse->setPlainText(FormatearXML(recibo.toUtf8()));
    PgeProceso->setCurrentWidget(TabSheet1);
    host::DialogService::message(NotasOrvalo->TituloForma(), linea, host::MsgIcon::Information);
    return true;
}

void TFrmNmIxtal::ExportarCsv(const QString& pStArchivo)
{
    exportEntriesCsv(m_entries ? m_entries->CdsNmIxtal : nullptr, pStArchivo);
}

void TFrmNmIxtal::BitBtnExportarClick(QObject*)
{
    const QString sugerido =
        QDir(carpetaRespuestas(gStCodiUsua))
            .filePath(QStringLiteral("ONmIxtalMovimientos")
                      + rtl::formatDateTime(QStringLiteral("yyyymmddhhnnss"), rtl::now()) + QStringLiteral(".csv"));
    rtl::makePrivatePath(QFileInfo(sugerido).absolutePath());
    const QString archivo = elegirArchivoCsv
                                ? elegirArchivoCsv(sugerido)
                                : QFileDialog::getSaveFileName(this, QStringLiteral("Exportar movimientos"), sugerido,
                                                               QStringLiteral("Archivos CSV (*.csv)"));
    if (archivo.isEmpty())
        return;
    ExportarCsv(archivo);
    host::DialogService::message(NotasOrvalo->TituloForma(), QStringLiteral("Movimientos exportados a ") + archivo,
                                 host::MsgIcon::Information);
}

}  // namespace process