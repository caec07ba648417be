// The process form: design, date and query, company change, the run and its report, the
// response file and its formatted view.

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
#include "library/utils/gnutils.h"
#include "process/dnmixtal.h"
#include "process/radiogroup.h"
#include "process/thliquidador.h"
#include "process/xmlformat.h"
#include "progress/estproc.h"
#include "progress/gauge.h"
#include "rpc/connection.h"
#include "rpc/httpclient.h"
#include "rpc/requests.h"
#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/money.h"
#include "rtl/paths.h"
#include "rtl/text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <type_traits>

namespace process {

using rtl::Variant;

TFrmNmIxtal* FrmNmIxtal = nullptr;

namespace {

// An attribute of the root element of a receipt ("" when absent or not XML).
QString receiptAttribute(const QString& receipt, const QString& name)
{
    // Read a piece at a time: only the beginning of a long receipt is ever looked at.
    XmlPieces xml(receipt);
    while (!xml.reader().atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement)
            return xml.reader().attributes().value(name).toString();
    }
    return QString();
}

// A count with its thousands apart ("19 707").
QString grouped(int n)
{
    QString digits = QString::number(n < 0 ? -n : n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, u' ');
    return n < 0 ? u'-' + digits : digits;
}

// One line saying what an answered run did: the receipt, its lines and totals, or that the
// posting was there already.
QString resumenRecibo(const QString& receipt, bool factura)
{
    QString numero, estado, duplicado, lineas, debitos, creditos;
    XmlPieces pieces(receipt);
    QXmlStreamReader& xml = pieces.reader();
    int depth = 0;
    while (!xml.atEnd()) {
        const auto t = pieces.readNext();
        if (t == QXmlStreamReader::EndElement)
            --depth;
        if (t != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        const auto a = xml.attributes();
        if (depth == 1) {
            numero = a.value(QStringLiteral("numero")).toString();
            estado = a.value(QStringLiteral("estado")).toString();
            duplicado = a.value(QStringLiteral("duplicado")).toString();
        } else if (depth == 2 && xml.name() == QLatin1String("Totales")) {
            lineas = a.value(QStringLiteral("lineas")).toString();
            debitos = a.value(QStringLiteral("debitos")).toString();
            creditos = a.value(QStringLiteral("creditos")).toString();
            break;  // the lines that follow say nothing the summary needs
        }
    }
    if (estado != QLatin1String("aceptado"))
        return QStringLiteral("Respuesta del servicio sin aceptación: %1")
            .arg(estado.isEmpty() ? QStringLiteral("desconocida") : estado);
    if (duplicado == QLatin1String("true"))
        return QStringLiteral("Ya enviado: %1 (sin cambios)").arg(numero);
    const auto d = rtl::Money::parse(debitos), cr = rtl::Money::parse(creditos);
    const QString totales = d && cr
                                ? (*d == *cr ? QStringLiteral("débitos = créditos = %1").arg(d->format())
                                             : QStringLiteral("débitos %1, créditos %2").arg(d->format(), cr->format()))
                                : QStringLiteral("totales no informados");
    return QStringLiteral("%1 %2 %3: %4 líneas, %5")
        .arg(factura ? QStringLiteral("Factura") : QStringLiteral("Comprobante"), numero,
             factura ? QStringLiteral("aceptada") : QStringLiteral("aceptado"), grouped(lineas.toInt()), totales);
}

// The one character of a text once trimmed (characters of code 32 or lower removed at both
// ends); 0 when it is empty or longer.
template <class View>
char16_t codigoRecortado(View v)
{
    qsizetype b = 0, e = v.size();
    while (b < e && QChar(v[b]).unicode() <= 32)
        ++b;
    while (e > b && QChar(v[e - 1]).unicode() <= 32)
        --e;
    return e - b == 1 ? QChar(v[b]).unicode() : char16_t(0);
}

char16_t codigoRecortado(QAnyStringView text)
{
    return text.visit([](auto v) -> char16_t {
        if constexpr (std::is_same_v<decltype(v), QUtf8StringView>)
            return codigoRecortado(QStringView(v.toString()));
        else
            return codigoRecortado(v);
    });
}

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
    FrmNmIxtal = this;
}

TFrmNmIxtal::~TFrmNmIxtal()
{
    // A run waiting in its loop must not outlive the form's connection and controls: the thread
    // is waited for here, and the run sees through m_alive that the form is gone.
    if (m_thread)
        m_thread->wait();
    *m_alive = false;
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

bool TFrmNmIxtal::threadRunning() const
{
    return m_thread && m_thread->isRunning();
}

void TFrmNmIxtal::setLibraryModule(lib::GnLog* log, lib::GnReport* report)
{
    m_log = log;
    m_report = report;
}

lib::GnLog& TFrmNmIxtal::libLog() const
{
    lib::GnLog* log = m_log ? m_log : lib::DtmGnLibre;
    if (!log)
        throw rtl::Exception(QStringLiteral("El módulo de librería DtmGnLibre no existe"));
    return *log;
}

lib::GnReport* TFrmNmIxtal::libReport() const
{
    if (m_report)
        return m_report;
    if (!lib::DtmGnLibre)
        return nullptr;
    // The module carries the report as one of its bases.
    return dynamic_cast<lib::GnReport*>(lib::DtmGnLibre);
}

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
    rdgProceso->setItemIndex(0);

    GroupBox7 = named(new QGroupBox(TbsProgreso), "GroupBox7");
    GroupBox7->setGeometry(76, 50, 556, 106);
    GgePorProc = named(new progress::TGauge(GroupBox7), "GgePorProc");
    GgePorProc->setGeometry(17, 67, 528, 14);
    GgePorProc->setForeColor(QColor(0, 255, 0));
    GgePorProc->setFont(arial8(true));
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
    const int valores = std::max({175, Label7->geometry().right() + 8, Label8->geometry().right() + 8});
    LblNomEmpl->setGeometry(valores, 24, LblItemActual->x() - 4 - valores, 16);
    LblEllapsed->setGeometry(valores, 44, 200, 16);

    // The controls that follow the workspace: the page control takes the content's extra width
    // and height, the progress box and its gauge the page's width, the counter stays at the
    // box's right edge and the employee's name uses the room up to it.
    using host::Anchor;
    host::setAnchors(PgeProceso, Anchor::Left | Anchor::Top | Anchor::Right | Anchor::Bottom, designContent());
    host::setAnchors(GroupBox7, Anchor::Left | Anchor::Top | Anchor::Right, kDesignPage);
    const QSize caja = GroupBox7->size();
    host::setAnchors(GgePorProc, Anchor::Left | Anchor::Top | Anchor::Right, caja);
    host::setAnchors(LblItemActual, Anchor::Top | Anchor::Right, caja);
    host::setAnchors(LblNomEmpl, Anchor::Left | Anchor::Top | Anchor::Right, caja);

    OsDBQbe1->setDataSource(DtsFrm);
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
    cds->setRemoteServer(server ? server : DCOMCnction);
    // The library module starts with the session's company, user and program, as a company
    // change would set them: the error report reads them before any change happens.
    if (lib::GnLog* log = m_log ? m_log : lib::DtmGnLibre) {
        log->gSmCodigoEmpresa = host::companyCode();
        log->gStCodUsua = gStCodiUsua;
        log->gStCodProg = gStNombProg;
    }
    MostrarProgreso(false);
    host::setBatchRunner(&runBatch);
}

void TFrmNmIxtal::FormResize(QObject* Sender)
{
    host::TFrmFormaProcesos::FormResize(Sender);
    BitBtnActualizar->move((TbsProgreso->width() - BitBtnActualizar->width()) / 2, BitBtnActualizar->y());
}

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
    if (OsFecha->Fecha() != QLatin1String("Unknown"))
        EdtFecha->setText(OsFecha->Fecha());
}

void TFrmNmIxtal::OsDBQbe1Click(QObject*)
{
    const QString texto = EdtFecha->text();
    if (texto.isEmpty())
        throw rtl::Exception(QStringLiteral("Por favor seleccione la fecha de proceso"));
    rtl::TDateTime fecha = 0;
    try {
        fecha = rtl::strToDate(texto);
    } catch (const rtl::Exception& e) {
        throw rtl::Exception(QStringLiteral("Formato o fecha no válida por favor verifique,") + e.message());
    }
    gDtFecProc = fecha;
}

void TFrmNmIxtal::OsDBQbe1SetupParametros()
{
    data::SClientDataSet* cds = entries().CdsNmIxtal;
    cds->paramByName(QStringLiteral("PDTFEC_PROC")).value = Variant::fromDate(gDtFecProc);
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
    const bool naturalezaTexto = tipoNat == data::FieldType::String || tipoNat == data::FieldType::FixedString
                                 || tipoNat == data::FieldType::Memo || tipoNat == data::FieldType::Blob;
    for (int r = 0; r < n && nat >= 0 && val >= 0 && !fueraDeRango; ++r) {
        if (cds->cellIsNull(r, nat) || cds->cellIsNull(r, val))
            continue;
        const char16_t natural = naturalezaTexto ? codigoRecortado(cds->cellTextHeld(r, nat))
                                                 : codigoRecortado(QStringView(cds->cell(r, nat).rawText()));
        rtl::Money* suma = natural == u'D' ? &debitos : natural == u'C' ? &creditos : nullptr;
        if (!suma)
            continue;
        const std::optional<rtl::Money> valor = rtl::Money::fromVariant(cds->cell(r, val));
        if (!valor || !suma->tryAdd(*valor))
            fueraDeRango = true;
    }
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

QString TFrmNmIxtal::carpetaRespuestas(const QString& pStCodUsua)
{
    if (!rtl::isPlainPathComponent(pStCodUsua))
        throw rtl::Exception(QStringLiteral("El código de usuario no es válido como carpeta: ") + pStCodUsua);
    return rtl::orvaloPath(QStringLiteral("ridi/nm/wrk/") + pStCodUsua + QStringLiteral("/Temp"));
}

// Writes `text` as UTF-8 with every line ended by CR LF (as joinLinesCrLf(splitLines(text))
// would give), a piece at a time instead of building the whole converted text. The line breaks
// are found by the string's own search (a receipt may be one line of many megabytes).
static constexpr qsizetype kLinePiece = 1 << 16;
static bool writeCrLfUtf8(QFile& f, const QString& text)
{
    QByteArray buffer;
    buffer.reserve(1 << 20);
    const QStringView all(text);
    auto flush = [&]() {
        const bool ok = f.write(buffer) == buffer.size();
        buffer.clear();
        return ok;
    };
    // A run of characters without breaks, a piece at a time, never between the two halves of a
    // surrogate pair.
    auto put = [&](qsizetype from, qsizetype to) {
        while (from < to) {
            qsizetype n = std::min(kLinePiece, to - from);
            if (from + n < to && all[from + n - 1].isHighSurrogate())
                --n;
            buffer += all.mid(from, n).toUtf8();
            from += n;
            if (buffer.size() >= (1 << 20) && !flush())
                return false;
        }
        return true;
    };
    // The next CR and the next LF from where the writing stands (-1: none left).
    qsizetype cr = all.indexOf(u'\r'), lf = all.indexOf(u'\n');
    qsizetype start = 0;
    while (start < all.size()) {
        if (cr >= 0 && cr < start)
            cr = all.indexOf(u'\r', start);
        if (lf >= 0 && lf < start)
            lf = all.indexOf(u'\n', start);
        const qsizetype brk = cr < 0 ? lf : lf < 0 ? cr : std::min(cr, lf);
        if (brk < 0) {
            if (!put(start, all.size()))
                return false;
            buffer += "\r\n";
            break;
        }
        if (!put(start, brk))
            return false;
        buffer += "\r\n";
        start = brk + 1;
        if (all[brk] == u'\r' && start < all.size() && all[start] == u'\n')
            ++start;
        if (buffer.size() >= (1 << 20) && !flush())
            return false;
    }
    return flush();
}

QString TFrmNmIxtal::GuardarRespuesta(const QString& folder, const QString& response, rtl::TDateTime when)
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
        if (!writeCrLfUtf8(f, response) || !f.flush()) {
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
    return FormatearXML(f.readAll());
}

QString TFrmNmIxtal::FormatearXML(const QByteArray& bytes)
{
    return formatResponseXml(bytes);
}

void TFrmNmIxtal::waitForThread(TThLiquidador& thread)
{
    // The wait sleeps in an event loop that the thread's end wakes; handlers and timers of the
    // form run meanwhile.
    if (onRunWait)
        onRunWait();  // at least once, however soon the thread ends
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer tick;
    if (onRunWait) {
        tick.setInterval(20);
        QObject::connect(&tick, &QTimer::timeout, &loop, [this] {
            if (onRunWait)
                onRunWait();
        });
        tick.start();
    }
    // The status bar's gauge follows the progress page's counts.
    QTimer follow;
    follow.setInterval(250);
    QObject::connect(&follow, &QTimer::timeout, &loop, [this] { seguirProgreso(); });
    follow.start();
    while (!thread.isFinished())
        loop.exec();
    seguirProgreso();
}

void TFrmNmIxtal::seguirProgreso()
{
    const int max = GgePorProc->MaxValue();
    PrbProceso->setRange(0, std::max(1, max));
    PrbProceso->setValue(max > 0 ? std::clamp(GgePorProc->Progress(), 0, max) : 1);
}

void TFrmNmIxtal::BitBtnAceptaClick(QObject*)
{
    if (m_thread)
        return;  // a run is already waiting further up this thread's stack
    const QString carpeta = carpetaRespuestas(gStCodiUsua);
    data::SClientDataSet* cds = entries().CdsNmIxtal;
    const QString sentencia = rtl::joinLinesCrLf(cds->sql());
    const int indice = rdgProceso->ItemIndex();
    if (indice == 0 && rtl::trim(EdtZnote->text()).isEmpty())
        throw rtl::Exception(QStringLiteral("Por favor asigne la nota para enviar en el comprobante"));
    // Nothing to send: no run is started for it.
    if (!cds->active())
        throw rtl::Exception(QStringLiteral("Por favor consulte los movimientos de la fecha antes de aceptar"));
    if (cds->recordCount() == 0)
        throw rtl::Exception(QStringLiteral("No hay movimientos para la fecha"));

    const int32_t registros = cds->recordCount();
    const bool xml = chkGenXML->isChecked();
    rpc::RunRequest pedidoCorrida;
    pedidoCorrida.session = gInSessionID;
    pedidoCorrida.statement = sentencia;
    pedidoCorrida.processDate = gDtFecProc;
    if (indice == 0)
        pedidoCorrida.note = rtl::trim(EdtZnote->text());
    pedidoCorrida.clientCount = registros;
    pedidoCorrida.xmlCopy = xml;
    const Variant entrada = pedidoCorrida.toVariant(indice == 0 ? rpc::RunKind::Voucher : rpc::RunKind::Invoice);

    data::IAppServer& servidor = DCOMCnction->appServer();
    gDtHorInic = servidor.call(QStringLiteral("buscarfechaservidor"), {}).toDate();
    lib::GnLog& log = libLog();
    log.LimpiarLogErrores(servidor, host::companyCode(), gInSessionID, gStCodiUsua, gStNombProg);
    log.InicLog();

    auto hilo = std::make_unique<TThLiquidador>(true);
    hilo->SetDataIn(entrada);
    hilo->SetIndicador(indice);
    // The end of the run ends the tracker's pause after a refresh: the outcome is shown at once.
    QObject::connect(hilo.get(), &QThread::finished, this, [] { progress::TerminarPausaProceso(); });
    hilo->start(QThread::HighPriority);
    m_thread = hilo.get();
    m_lastResponse.clear();
    m_lastResponseLines = 0;
    LblResultado->clear();
    m_cancelPedido = m_cancelTarde = m_closeAfterRun = false;
    const std::shared_ptr<bool> alive = m_alive;
    std::exception_ptr fallo;
    bool mostrado = false;  // the run's outcome has been shown
    try {
        if (onRunStarted)
            onRunStarted();
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringList{
                QStringLiteral("Podrá consultar el estado del proceso en la pestaña \"Estadísticas del Proceso\"."),
                QStringLiteral("Una vez terminado el proceso se indicará la finalización del mismo.")},
            host::MsgIcon::Information);
        if (!*alive)
            return;
        progress::IniciarEstadoProceso(GgePorProc, registros, LblNomEmpl, LblEllapsed, LblItemActual, LblDesProc,
                                       false);
        PgeProceso->setTabVisible(PgeProceso->indexOf(TbsProgreso), true);
        QCoreApplication::processEvents();
        if (!*alive)
            return;
        PgeProceso->setCurrentWidget(TbsProgreso);
    } catch (...) {
        fallo = std::current_exception();
    }

    if (!fallo) {
        try {
            BitBtnAcepta->setEnabled(false);
            // The figures show the server's record at once and then every 10 seconds, without
            // waiting for "Actualizar". A failing refresh does not stop the run: it goes to the
            // error list.
            try {
                if (!hilo->isFinished())
                    refrescarProgreso();
            } catch (...) {
                libLog().GrabarLogQ2Cli(QStringLiteral("Actualizar el progreso: ") + rtl::currentErrorMessage());
            }
            if (!*alive)
                return;
            waitForThread(*hilo);
            if (!*alive)
                return;
            const Variant salida = hilo->DataOut();
            Variant pedido = procesoPedido();
            Variant conteos;
            Variant error = Variant(QString());
            rtl::TDateTime fin = rtl::now();
            // The run's outcome is shown whatever these two calls do: a server stopped (or lost)
            // once it answered the run cannot give the counts, and the local time ends the run.
            try {
                servidor.call(QStringLiteral("Progreso"), {&pedido, &conteos, &error});
                fin = servidor.call(QStringLiteral("buscarfechaservidor"), {}).toDate();
            } catch (const rtl::Exception& e) {
                libLog().GrabarLogQ2Cli(QStringLiteral("Conteos del final del proceso no disponibles: ") + e.message());
            }
            PgeProceso->setTabVisible(PgeProceso->indexOf(TbsProgreso), false);
            QCoreApplication::processEvents();
            if (!*alive)
                return;
            informeFinal(*hilo, salida, conteos, fin, carpeta);
            mostrado = true;
            if (!*alive)
                return;
        } catch (...) {
            fallo = std::current_exception();
        }
    }
    if (!*alive)
        return;

    // Clean-up, also after a failure; the first error is the one reported.
    progress::FinalizarEstadoProceso();
    BitBtnAcepta->setEnabled(true);
    BitBtnErrores->setEnabled(true);
    cds->close();
    try {
        log.LimpiarRegistroProc(servidor, host::companyCode(), gInSessionID, gStCodiUsua, gStNombProg);
    } catch (...) {
        // Once the outcome is shown, a clean-up the server could not do (it stopped) is a note
        // of the error list, not the run's failure: the next run clears the records again.
        if (mostrado)
            libLog().GrabarLogQ2Cli(QStringLiteral("Limpieza del registro del proceso: ") + rtl::currentErrorMessage());
        else if (!fallo)
            fallo = std::current_exception();
    }
    m_thread = nullptr;
    hilo.reset();
    // A close asked for during the run happens now that its outcome has been shown.
    if (m_closeAfterRun) {
        m_closeAfterRun = false;
        QTimer::singleShot(0, window(), [w = QPointer<QWidget>(window())] {
            if (w)
                w->close();
        });
    }
    if (fallo)
        std::rethrow_exception(fallo);
}

void TFrmNmIxtal::informeFinal(TThLiquidador& hilo, const Variant& salida, const Variant& conteos, rtl::TDateTime fin,
                               const QString& carpeta)
{
    const bool fallo = hilo.Resultado() != 0 || !hilo.Error().isEmpty();
    const QString tiempo = lib::GnUtils::TimeEllapsed(gDtHorInic, fin);
    // The gauges end on the lines posted (0 when nothing was).
    const std::optional<rpc::ProgressAnswer> cuenta = rpc::ProgressAnswer::countsOf(conteos);
    if (cuenta) {
        GgePorProc->setProgress(cuenta->processed);
        seguirProgreso();
    }
    const QString registros = cuenta ? QStringLiteral("Registros procesados: ") + QString::number(cuenta->processed)
                                           + QStringLiteral(" de ") + QString::number(cuenta->total)
                                     : QStringLiteral("Registros procesados: sin dato del servidor");
    if (fallo) {
        // The server's reason without the thread's prefix: the one line says why nothing was posted.
        QString motivo = hilo.Error();
        const QString prefijo = QStringLiteral("Error en la ejecución del hilo de Liquidación: ");
        if (motivo.startsWith(prefijo))
            motivo = motivo.mid(prefijo.size());
        if (motivo.isEmpty())
            motivo = QStringLiteral("el servidor respondió %1").arg(hilo.Resultado());
        if (m_cancelPedido && motivo.startsWith(QStringLiteral("Proceso cancelado")))
            motivo = QStringLiteral("cancelado por el usuario antes de enviar; nada llegó al servicio contable");
        // Result 2: the service may have posted (no answer, or one that is no receipt of the
        // document); the reason says what to do.
        const QString encabezado =
            hilo.Resultado() == 2 ? QStringLiteral("Envío sin confirmar: ") : QStringLiteral("No enviado: ");
        LblResultado->setText(encabezado + motivo);
        // The reason heads the error report: a failure at sign-in, of the method or of the
        // connection leaves no row in the server's log, and "Ver Detalle" must never be empty.
        libLog().GrabarLogQ2Cli(encabezado + motivo);
        rceResponse->clear();
        PgeProceso->setCurrentWidget(TabSheet1);
        BitBtnErrores->setEnabled(true);
        host::DialogService::message(NotasOrvalo->TituloForma(),
                                     QStringList{QStringLiteral("Tiempo Total : ") + tiempo, registros,
                                                 QStringLiteral("Proceso Terminado con Errores. Ver Detalle.")},
                                     host::MsgIcon::Error);
    } else {
        BitBtnErrores->setEnabled(false);
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringList{
                QStringLiteral("Tiempo Total: ") + tiempo, registros, QStringLiteral("Proceso Terminado Exitosamente."),
                QStringLiteral("No Obstante por favor verifique el estado del envío de información al servicio")},
            host::MsgIcon::Information);
        const QString respuesta = salida[0].toText();
        if (receiptAttribute(respuesta, QStringLiteral("estado")) == QLatin1String("aceptado"))
            m_lastReceipt = receiptAttribute(respuesta, QStringLiteral("numero"));
        LblResultado->setText(
            (m_cancelPedido ? QStringLiteral("La cancelación llegó cuando el envío ya había comenzado: ") : QString())
            + resumenRecibo(respuesta, rdgProceso->ItemIndex() != 0));
        if (!rtl::makePrivatePath(carpeta))
            throw rtl::Exception(QStringLiteral("No fue posible crear el directorio temporal ") + carpeta);
        // Checked and formatted on a thread of its own while it is saved (a million lines take
        // a second each way); saved whatever its text, as the outcome is taken after the file is
        // written. A large answer shows its first lines; the file holds all of it.
        std::future<FormattedXml> formato =
            std::async(std::launch::async, [&respuesta] { return formatResponse(respuesta, kShownResponseLines); });
        m_lastResponse = GuardarRespuesta(carpeta, respuesta, rtl::now());
        const FormattedXml formateada = formato.get();
        m_lastResponseLines = formateada.lines;
        rceResponse->clear();
        if (formateada.cut)
            rceResponse->setPlainText(
                QStringLiteral(
                    "Respuesta de %1 líneas: se muestran las primeras %2; la respuesta completa está en %3\n")
                    .arg(formateada.lines)
                    .arg(kShownResponseLines)
                    .arg(m_lastResponse)
                + formateada.text);
        else
            rceResponse->setPlainText(formateada.text);
        PgeProceso->setCurrentWidget(TabSheet1);
    }
    QCoreApplication::processEvents();
}

void TFrmNmIxtal::BitBtnActualizarClick(QObject*)
{
    refrescarProgreso();
}

void TFrmNmIxtal::refrescarProgreso()
{
    if (!progress::gEstTimer)
        return;
    progress::ActualizarEstadoProceso(progress::linkOf(DCOMCnction), host::companyCode(), gInSessionID, GgePorProc,
                                      LblNomEmpl, LblEllapsed, LblItemActual, gDtHorInic, LblDesProc, QString());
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
    const auto ask = onAskReversal ? onAskReversal : [this](QString& n, QString& m) {
        bool ok = false;
        n = QInputDialog::getText(this, NotasOrvalo->TituloForma(),
                                  QStringLiteral("Comprobante a reversar (por ejemplo C-000001):"), QLineEdit::Normal,
                                  n, &ok)
                .trimmed();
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

bool TFrmNmIxtal::requestCancel(bool confirm)
{
    if (!m_thread)
        return false;
    if (m_cancelPedido) {
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringLiteral("La cancelación ya fue pedida: se espera el resultado del servidor."),
            host::MsgIcon::Information);
        return true;
    }
    if (confirm
        && !host::DialogService::confirm(
            NotasOrvalo->TituloForma(),
            QStringLiteral(
                "¿Cancelar el proceso en curso?\rSi aún no se ha enviado nada al servicio contable, el proceso se "
                "detiene y no se contabiliza nada.\rSi el envío ya comenzó, el proceso terminará y se mostrará "
                "su resultado.")))
        return true;
    pedirCancelacion();
    return true;
}

bool TFrmNmIxtal::requestClose()
{
    if (!m_thread)
        return true;
    if (m_closeAfterRun)
        return false;
    if (!host::DialogService::confirm(
            NotasOrvalo->TituloForma(),
            QStringLiteral(
                "Hay un proceso en curso. ¿Cancelarlo y cerrar la ventana?\rSi aún no se ha enviado nada al "
                "servicio contable, el proceso se detiene y no se contabiliza nada; si el envío ya comenzó, el "
                "proceso termina.\rLa ventana se cerrará cuando se muestre el resultado.")))
        return false;
    m_closeAfterRun = true;
    if (!m_cancelPedido)
        pedirCancelacion();
    return false;
}

rtl::Variant TFrmNmIxtal::procesoPedido()
{
    rpc::ProcessRequest pedido;
    pedido.company = host::appTag();
    pedido.session = gInSessionID;
    pedido.program = gStNombProg;
    pedido.user = gStCodiUsua;
    return pedido.toVariant();
}

void TFrmNmIxtal::pedirCancelacion()
{
    m_cancelPedido = true;
    Variant pedido = procesoPedido();
    Variant salida;
    Variant error = Variant(QString());
    QString estado;
    try {
        DCOMCnction->appServer().call(QStringLiteral("CancelarProceso"), {&pedido, &salida, &error});
        estado = salida.isText() ? salida.toText() : QString();
    } catch (...) {
        // The run goes on: its outcome is shown when it ends; the failed request is in the report.
        libLog().GrabarLogQ2Cli(QStringLiteral("Cancelar el proceso: ") + rtl::currentErrorMessage());
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringLiteral("No fue posible pedir la cancelación: ") + rtl::currentErrorMessage(), host::MsgIcon::Error);
        return;
    }
    if (estado == QLatin1String("enviando")) {
        m_cancelTarde = true;
        LblDesProc->setText(QStringLiteral("El envío ya comenzó: el proceso terminará y se mostrará su resultado"));
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringLiteral(
                "El envío al servicio contable ya comenzó: el proceso terminará y se mostrará su resultado."),
            host::MsgIcon::Information);
    } else if (estado == QLatin1String("cancelando")) {
        LblDesProc->setText(QStringLiteral("Cancelación pedida: el proceso se detiene antes de enviar"));
    } else {
        LblDesProc->setText(QStringLiteral("El proceso ya no está en curso en el servidor: se espera su resultado"));
    }
}

namespace {

// One CSV field: quoted when it holds the separator, a quote or a line break; a text that a
// spreadsheet would take for a formula gets a leading apostrophe.
QString campoCsv(QString v, QChar sep, bool texto)
{
    if (texto && !v.isEmpty() && QStringLiteral("=+-@").contains(v.front()))
        v.prepend(u'\'');
    if (v.contains(sep) || v.contains(u'"') || v.contains(u'\n') || v.contains(u'\r'))
        v = u'"' + v.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
    return v;
}

}  // namespace

void TFrmNmIxtal::ExportarCsv(const QString& pStArchivo)
{
    data::SClientDataSet* cds = m_entries ? m_entries->CdsNmIxtal : nullptr;
    if (!cds || !cds->active())
        throw rtl::Exception(QStringLiteral("No hay una consulta para exportar: consulte primero los movimientos"));
    const rtl::FormatSettings& fs = rtl::formatSettings();
    const QChar sep = fs.decimalSeparator == u',' ? QChar(u';') : QChar(u',');
    const data::FieldDefs& defs = cds->fieldDefs();
    auto numerico = [](data::FieldType t) {
        return t == data::FieldType::SmallInt || t == data::FieldType::Integer || t == data::FieldType::LargeInt
               || t == data::FieldType::Float || t == data::FieldType::Currency || t == data::FieldType::AutoInc;
    };
    // Written as the rows are read, through a buffer of a few hundred kilobytes: the text of a
    // million rows is never held whole.
    QFile f(pStArchivo);
    if (!rtl::openPrivate(f, QIODevice::WriteOnly | QIODevice::Truncate))
        throw rtl::EInOutError(5, QStringLiteral("No es posible crear el archivo ") + pStArchivo + QStringLiteral(": ")
                                      + f.errorString());
    QByteArray buffer("\xEF\xBB\xBF");
    auto flush = [&] {
        if (f.write(buffer) != buffer.size())
            throw rtl::EInOutError(5, QStringLiteral("No es posible escribir el archivo ") + pStArchivo
                                          + QStringLiteral(": ") + f.errorString());
        buffer.clear();
    };
    auto linea = [&](const QString& texto) {
        buffer += texto.toUtf8();
        buffer += "\r\n";
        if (buffer.size() >= 256 * 1024)
            flush();
    };
    QStringList titulos;
    for (const data::FieldDef& d : defs)
        titulos << campoCsv(d.displayLabel.isEmpty() ? d.name : d.displayLabel, sep, true);
    linea(titulos.join(sep));
    const int nat = cds->fieldIndex(QStringLiteral("NAT_TRAN"));
    const int val = cds->fieldIndex(QStringLiteral("VAL_TRAN"));  // the amount
    int64_t debitos = 0, creditos = 0;
    for (int r = 0; r < cds->recordCount(); ++r) {
        QStringList fila;
        for (int c = 0; c < static_cast<int>(defs.size()); ++c) {
            const data::FieldType t = defs.at(static_cast<size_t>(c)).type;
            if (cds->cellIsNull(r, c)) {
                fila << QString();
            } else if (t == data::FieldType::Currency || c == val) {
                // Amounts with their two decimals; other numbers (codes kept as numbers) as they are.
                fila << campoCsv(rtl::formatFloat(QStringLiteral("0.00"), cds->cell(r, c).toExtended(), fs), sep,
                                 false);
            } else if (t == data::FieldType::DateTime) {
                fila << campoCsv(rtl::formatDateTime(fs.shortDateFormat, cds->cell(r, c).toDate(), fs), sep, false);
            } else {
                fila << campoCsv(rtl::trim(cds->cell(r, c).toText()), sep, !numerico(t));
            }
        }
        linea(fila.join(sep));
        if (nat >= 0 && val >= 0 && !cds->cellIsNull(r, nat) && !cds->cellIsNull(r, val)) {
            const int64_t cents = std::llround(cds->cell(r, val).toExtended() * 100.0L);
            const QString n = rtl::trim(cds->cell(r, nat).rawText());
            if (n == QLatin1String("D"))
                debitos += cents;
            else if (n == QLatin1String("C"))
                creditos += cents;
        }
    }
    auto total = [&](const QString& nombre, int64_t cents) {
        return campoCsv(nombre, sep, true) + sep
               + campoCsv(rtl::formatFloat(QStringLiteral("0.00"), static_cast<long double>(cents) / 100.0L, fs), sep,
                          false);
    };
    linea(QString());
    linea(total(QStringLiteral("Débitos"), debitos));
    linea(total(QStringLiteral("Créditos"), creditos));
    linea(total(QStringLiteral("Diferencia"), debitos - creditos));
    flush();
    if (!f.flush())
        throw rtl::EInOutError(5, QStringLiteral("No es posible escribir el archivo ") + pStArchivo
                                      + QStringLiteral(": ") + f.errorString());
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
