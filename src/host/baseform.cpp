// Base process form: frame, design values, handlers and resize operations.

#include "host/baseform.h"

#include "data/clientdataset.h"
#include "host/anchors.h"
#include "host/components.h"
#include "host/fonts.h"
#include "host/handler.h"
#include "host/session.h"
#include "rpc/connection.h"
#include "rtl/errors.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

namespace host {

namespace {
// The logo: the maker's mark painted once, so the frame needs no image file.
QPixmap orvaloLogo()
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x5f, 0x9f));
    p.setPen(Qt::NoPen);
    p.drawEllipse(1, 1, 30, 30);
    p.setPen(Qt::white);
    p.setFont(designFont(QStringLiteral("Arial"), 13, true));
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("O"));
    return pm;
}

// Names a new object and hands back the same pointer with its own type, so creation, naming and
// assignment to a member fit in one expression.
template <typename T>
T* named(T* object, const char* name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}
}  // namespace

// Builds the controls and their connections only. Reaching the server and filling the company list
// wait for runCreate.
TFrmFormaProcesos::TFrmFormaProcesos(QWidget* parent) : QWidget(parent)
{
    setupDesign();
}

TFrmFormaProcesos::~TFrmFormaProcesos()
{
    // The company dataset may still point at the connection; drop the link first.
    if (CdsEmpresas)
        CdsEmpresas->setRemoteServer(nullptr);
}

// Creation order matters here: the content height is worked out from the menu, title and status
// bars, so these must exist first, and the handlers use members that are set by the time a signal
// can arrive.
void TFrmFormaProcesos::setupDesign()
{
    setObjectName(QStringLiteral("FrmFormaProcesos"));
    setFont(designFont(QStringLiteral("Tahoma"), 8));
    resize(kDesignClient);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    MainMenu = named(new QMenuBar(this), "MainMenu");
    QMenu* archivo = MainMenu->addMenu(QStringLiteral("&Archivo"));
    archivo->setObjectName(QStringLiteral("MnuArchivo"));
    QAction* salir = archivo->addAction(QStringLiteral("&Salir"));
    salir->setObjectName(QStringLiteral("MnuSalir"));
    connectHandler(salir, &QAction::triggered, this, [this] { close(); });
    QMenu* ayuda = MainMenu->addMenu(QStringLiteral("A&yuda"));
    ayuda->setObjectName(QStringLiteral("MnuAyuda"));
    layout->setMenuBar(MainMenu);

    PnlTitulo = named(new QFrame(this), "PnlTitulo");
    PnlTitulo->setFrameShape(QFrame::StyledPanel);
    // Low enough that the design content fits under it in the design client height (532).
    PnlTitulo->setFixedHeight(40);
    auto* header = new QHBoxLayout(PnlTitulo);
    header->setContentsMargins(6, 4, 6, 4);
    ImgOrvalo = named(new QLabel(PnlTitulo), "ImgOrvalo");
    ImgOrvalo->setPixmap(orvaloLogo());
    ImgOrvalo->setFixedSize(32, 32);
    header->addWidget(ImgOrvalo);
    LblTitulo = named(new QLabel(PnlTitulo), "LblTitulo");
    LblTitulo->setFont(designFont(QStringLiteral("Tahoma"), 12, true));
    header->addWidget(LblTitulo, 1);
    auto* lblEmpresa = named(new QLabel(QStringLiteral("Empresa:"), PnlTitulo), "LblEmpresa");
    header->addWidget(lblEmpresa);
    cmbEmpresa = named(new QComboBox(PnlTitulo), "cmbEmpresa");
    cmbEmpresa->setMinimumWidth(220);
    header->addWidget(cmbEmpresa);
    cmbSucursal = named(new QComboBox(PnlTitulo), "cmbSucursal");
    cmbSucursal->addItem(QStringLiteral("Todas las sucursales"));
    header->addWidget(cmbSucursal);
    layout->addWidget(PnlTitulo);

    ScbForma = named(new QScrollArea(this), "ScbForma");
    ScbForma->setFrameShape(QFrame::NoFrame);
    // Created without a parent because the scroll area takes ownership in setWidget.
    PnlForma = named(new QWidget, "PnlForma");
    ScbForma->setWidget(PnlForma);
    // The content grows with the scroll area but never below the minimum size set further down;
    // under that size scroll bars appear.
    ScbForma->setWidgetResizable(true);
    layout->addWidget(ScbForma, 1);

    PnlAceptaCancela = named(new QFrame(PnlForma), "PnlAceptaCancela");
    PnlAceptaCancela->setFrameShape(QFrame::StyledPanel);
    // A design position inside PnlForma. FormCreate anchors the panel from whatever geometry it
    // has by then, so a derived form may move it before that.
    PnlAceptaCancela->setGeometry(202, 366, 300, 80);
    const QIcon okIcon = style()->standardIcon(QStyle::SP_DialogApplyButton);
    BitBtnAcepta = named(new QPushButton(okIcon, QStringLiteral("&Aceptar"), PnlAceptaCancela), "BitBtnAcepta");
    BitBtnAcepta->setGeometry(18, 9, 89, 28);
    OsDBQbe1 = named(new TOsDBQbe(PnlAceptaCancela), "OsDBQbe1");
    OsDBQbe1->setText(QStringLiteral("&Consultar"));
    OsDBQbe1->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    OsDBQbe1->setGeometry(110, 9, 89, 28);
    BitBtnCancela = named(new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                          QStringLiteral("&Cancelar"), PnlAceptaCancela),
                          "BitBtnCancela");
    BitBtnCancela->setGeometry(202, 9, 89, 28);
    BitBtnAyuda = named(
        new QPushButton(style()->standardIcon(QStyle::SP_DialogHelpButton), QStringLiteral("A&yuda"), PnlAceptaCancela),
        "BitBtnAyuda");
    BitBtnAyuda->setGeometry(64, 48, 89, 28);
    // During a process "Cancelar" asks the process to stop; otherwise it closes the form.
    connectHandler(BitBtnCancela, &QPushButton::clicked, this, [this] {
        if (!requestCancel(true))
            close();
    });

    StbEstado = named(new QStatusBar(this), "StbEstado");
    StbEstado->setSizeGripEnabled(false);
    PnlEstado = named(new QLabel(StbEstado), "PnlEstado");
    StbEstado->addWidget(PnlEstado, 1);
    PrbProceso = named(new QProgressBar(StbEstado), "PrbProceso");
    PrbProceso->setRange(0, 100);
    PrbProceso->setValue(0);
    PrbProceso->setMaximumWidth(200);
    StbEstado->addPermanentWidget(PrbProceso);
    layout->addWidget(StbEstado);
    // What is left of the client height for the content. If the menu and status bar took 22 pixels
    // each, 532 - 22 - 40 - 22 would leave 448, just enough for the accept/cancel panel, whose
    // lower edge is at 366 + 80 = 446.
    m_designContent = QSize(kDesignClient.width(), kDesignClient.height() - MainMenu->sizeHint().height()
                                                       - PnlTitulo->height() - StbEstado->sizeHint().height());
    PnlForma->setMinimumSize(m_designContent);

    DtsFrm = named(new SDataSource(this), "DtsFrm");
    NotasOrvalo = named(new TONotas(this), "NotasOrvalo");
    // Keeps the window title and the header label the same when the title changes after creation.
    connect(NotasOrvalo, &TONotas::tituloFormaChanged, this, [this](const QString& title) {
        setWindowTitle(title);
        LblTitulo->setText(title);
    });
    DCOMCnction = named(new rpc::SDCOMConnection(this), "DCOMCnction");
    CdsEmpresas = named(new data::SClientDataSet(this), "CdsEmpresas");
    CdsEmpresas->setProviderName(QStringLiteral("DtsPGnEmpre"));

    // Code that fills or moves the selector raises m_loadingCompanies first, so that only a choice
    // by the user can start a change of company.
    connectHandler(cmbEmpresa, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_loadingCompanies)
            cmbEmpresaChange(cmbEmpresa);
    });
}

// Call it once the form is built; until then no connection is tried and the company list is empty.
void TFrmFormaProcesos::runCreate()
{
    FormCreate(this);
}

// Can run again without harm to the anchoring: a second filter would take the already moved
// geometry as the design, so the panel is anchored only when it has no "Anchors" child. Anchoring
// comes first, while the panel still has its design geometry.
void TFrmFormaProcesos::FormCreate(QObject*)
{
    // The accept/cancel panel stays at the bottom of the content, centred across it, wherever
    // the derived form's design put it.
    if (!PnlAceptaCancela->findChild<QObject*>(QStringLiteral("Anchors"), Qt::FindDirectChildrenOnly))
        setAnchors(PnlAceptaCancela, Anchor::Bottom, m_designContent);
    setWindowTitle(NotasOrvalo->TituloForma());
    LblTitulo->setText(NotasOrvalo->TituloForma());
    // Neither step stops the creation: without a server the form still opens, and its queries
    // then fail with the connection's own message.
    guardFor(this, [this] { connectToServer(); });
    // Guarded apart from the connection, so that a company loader or a server given through
    // setRemoteServer still fills the list when connecting failed.
    guardFor(this, [this] { loadCompanies(); });
    PnlEstado->setText(gStCodiUsua.isEmpty() ? QString() : QStringLiteral("Usuario: %1").arg(gStCodiUsua));
}

void TFrmFormaProcesos::FormResize(QObject*)
{
    // The scroll area follows the form through the layout and its content fills it; below the
    // design size the content keeps that size and scrolls. The controls follow the content
    // through their anchors.
}

void TFrmFormaProcesos::cmbEmpresaChange(QObject*)
{
    const int i = cmbEmpresa->currentIndex();
    // Rows of the selector and entries of m_companies share their index; -1 means that nothing is
    // selected.
    if (i < 0 || i >= static_cast<int>(m_companies.size()))
        return;
    const int code = m_companies.at(static_cast<size_t>(i)).code;
    // A new sign-in is needed only when the company really changes within a connected session.
    // Otherwise the choice is just recorded below.
    if (code != appTag() && !sessionToken().isEmpty() && DCOMCnction->connected()) {
        try {
            signInForCompany(code);
        } catch (...) {
            // The selector goes back to the company the session still works with.
            const QString why = rtl::currentErrorMessage();
            // appTag() still holds the former company here, because it is set only after the
            // sign-in has succeeded.
            selectCompany(appTag());
            throw rtl::Exception(QStringLiteral("No fue posible cambiar a la empresa %1: %2").arg(code).arg(why));
        }
    }
    // Reached only when the sign-in succeeded or was not needed, so the application's company and
    // the session's do not drift apart after a refusal.
    setAppTag(code);
    gStCodiEmpr = QString::number(code);
}

void TFrmFormaProcesos::selectCompany(int code)
{
    // Mutes the change handler, which would otherwise treat this move as a choice by the user. A
    // code that is not in the list gives index -1 and clears the selection.
    m_loadingCompanies = true;
    cmbEmpresa->setCurrentIndex(cmbEmpresa->findData(code));
    m_loadingCompanies = false;
}

void TFrmFormaProcesos::signInForCompany(int code)
{
    // The server binds a session to one company: the host signs in again for the new one with
    // the credentials it holds, and keeps the old session when that fails.
    const QString oldToken = DCOMCnction->sessionToken();
    // Token, session number and company are saved together before the connection is altered, since
    // the way back needs all three.
    const int oldSession = DCOMCnction->sessionId();
    const int oldCompany = DCOMCnction->company();
    DCOMCnction->close();
    // The old token is cleared before connecting, so that the connection signs in with the user
    // and password for the new company instead of resuming the old session.
    DCOMCnction->setSessionToken(QString(), 0);
    DCOMCnction->setUser(gStCodiUsua);
    DCOMCnction->setPassword(gStPassUsua);
    DCOMCnction->setCompany(code);
    try {
        DCOMCnction->connect();
    } catch (...) {
        // The password is removed from the connection on failure as well as on success; it stays
        // there only for the attempt.
        DCOMCnction->setPassword(QString());
        DCOMCnction->close();
        DCOMCnction->setCompany(oldCompany);
        DCOMCnction->setSessionToken(oldToken, oldSession);
        // Guarded so that a failure to resume the old session does not replace the sign-in error,
        // which is rethrown next for cmbEmpresaChange to report.
        guardFor(this, [this] { DCOMCnction->connect(); });
        throw;
    }
    DCOMCnction->setPassword(QString());
    // Publishes the new session to the shared values that connectToServer reads, so forms that
    // connect later join this session and not the former one.
    setSessionToken(DCOMCnction->sessionToken());
    gInSessionID = DCOMCnction->sessionId();
    // The former company's session ends on the server now instead of idling until it expires.
    if (!oldToken.isEmpty() && oldToken != DCOMCnction->sessionToken()) {
        // A temporary connection carries the old token, so signing out leaves the new session on
        // DCOMCnction untouched. It needs the same computer and certificate file to reach the same
        // server.
        rpc::SDCOMConnection previous;
        previous.setComputerName(DCOMCnction->computerName());
        if (!DCOMCnction->caCertFile().isEmpty())
            previous.setCaCertFile(DCOMCnction->caCertFile());
        // Shorter waits for a courtesy call: 3 seconds to connect and 5 for the call, so that a
        // slow server does not hold up the user for long.
        previous.setConnectTimeoutMs(3000);
        previous.setCallTimeoutMs(5000);
        previous.setSessionToken(oldToken, oldSession);
        previous.signOut();
    }
}

void TFrmFormaProcesos::CambiarAltura(int height)
{
    // Keeps the current width; a height of zero or less becomes 1.
    resize(width(), qMax(1, height));
}

void TFrmFormaProcesos::CambiarTamano(int width, int height)
{
    resize(qMax(1, width), qMax(1, height));
}

// With a loader set, loadCompanies takes its list and does not query the server. It takes effect
// at the next load, so set it before runCreate.
void TFrmFormaProcesos::setCompanyLoader(std::function<std::vector<CompanyEntry>()> loader)
{
    m_companyLoader = std::move(loader);
}

void TFrmFormaProcesos::setRemoteServer(data::IRemoteServer* server)
{
    m_remote = server;
}

data::IRemoteServer* TFrmFormaProcesos::remoteServer() const
{
    // A server set through setRemoteServer wins over the form's own connection, which counts only
    // while connected. The result may be null, so callers must check it.
    if (m_remote)
        return m_remote;
    return DCOMCnction && DCOMCnction->connected() ? DCOMCnction : nullptr;
}

QFileDialog* TFrmFormaProcesos::SaveDialog()
{
    // Created at first use and then reused, so settings made on the dialog last between calls. The
    // form is its parent and deletes it.
    if (!m_saveDialog) {
        m_saveDialog = new QFileDialog(this, QStringLiteral("Guardar"));
        m_saveDialog->setObjectName(QStringLiteral("SaveDialog"));
        m_saveDialog->setAcceptMode(QFileDialog::AcceptSave);
    }
    return m_saveDialog;
}

void TFrmFormaProcesos::connectToServer()
{
    const QString token = sessionToken();
    // Without a session token there is nothing to join, and a live connection is left as it is.
    if (token.isEmpty() || DCOMCnction->connected())
        return;
    DCOMCnction->close();
    // The two protocols use separate sets of server names. Each branch also blanks the settings
    // that belong to the other, so that no value from an earlier attempt remains.
    if (gStProtocolo == QLatin1String("DCOM")) {
        DCOMCnction->setComputerName(gStParSrv);
        DCOMCnction->setServerGUID(gStServerGUID);
        DCOMCnction->setServerName(gStServerName);
        DCOMCnction->setSServerGUID(QString());
        DCOMCnction->setSServerName(QString());
        DCOMCnction->setPublicKeyToken(QString());
    } else {
        DCOMCnction->setComputerName(QString());
        DCOMCnction->setServerGUID(gStServerGUIDNet);
        DCOMCnction->setServerName(gStServerNameNet);
        DCOMCnction->setSServerGUID(gStServerGUIDNet);
        DCOMCnction->setSServerName(gStServerNameNet);
        DCOMCnction->setPublicKeyToken(gStPublicKeyToken);
    }
    DCOMCnction->setCaCertFile(serverCaFile());
    DCOMCnction->setCompany(appTag());
    // Company and session must be in place before connect, which joins the existing session
    // instead of asking for credentials.
    DCOMCnction->setSessionToken(token, gInSessionID);
    DCOMCnction->connect();
}

void TFrmFormaProcesos::loadCompanies()
{
    // Filled apart from m_companies: if the loader or the query throws, the selector and its
    // entries stay as they were.
    std::vector<CompanyEntry> list;
    if (m_companyLoader) {
        list = m_companyLoader();
    } else if (data::IRemoteServer* server = remoteServer()) {
        CdsEmpresas->setRemoteServer(server);
        CdsEmpresas->close();
        CdsEmpresas->open();
        // A column the answer lacks gives a negative index, which is read below like a null cell:
        // code 0 or an empty text.
        const int code = CdsEmpresas->fieldIndex(QStringLiteral("COD_EMPR"));
        const int name = CdsEmpresas->fieldIndex(QStringLiteral("NOM_EMPR"));
        const int nit = CdsEmpresas->fieldIndex(QStringLiteral("NIT_EMPR"));
        const int country = CdsEmpresas->fieldIndex(QStringLiteral("PAI_EMPR"));
        for (int r = 0; r < CdsEmpresas->recordCount(); ++r) {
            auto text = [&](int col) {
                return col < 0 || CdsEmpresas->cellIsNull(r, col) ? QString() : CdsEmpresas->cell(r, col).toText();
            };
            CompanyEntry e;
            e.code = code < 0 || CdsEmpresas->cellIsNull(r, code) ? 0 : CdsEmpresas->cell(r, code).toI4();
            e.name = text(name);
            e.nit = text(nit);
            e.country = text(country);
            list.push_back(e);
        }
    }
    // Clearing the selector and adding its first item both change the current index, so the
    // handler is muted until the final selection is set. The entries are replaced in the same
    // stretch to keep the indexes matched.
    m_loadingCompanies = true;
    m_companies = std::move(list);
    cmbEmpresa->clear();
    int current = -1;
    for (size_t i = 0; i < m_companies.size(); ++i) {
        const CompanyEntry& e = m_companies[i];
        // The code is stored as item data, which selectCompany searches; code 3 named "Norte"
        // shows as "3 - Norte".
        cmbEmpresa->addItem(QStringLiteral("%1 - %2").arg(e.code).arg(e.name), e.code);
        if (e.code == appTag())
            current = static_cast<int>(i);
    }
    // Stays -1 when the session's company is not in the list, so no other company appears to be
    // chosen.
    cmbEmpresa->setCurrentIndex(current);
    m_loadingCompanies = false;
}

void TFrmFormaProcesos::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Guarded so that an error in the resize handler does not escape into Qt's event delivery.
    guardFor(this, [this] { FormResize(this); });
}

}  // namespace host
