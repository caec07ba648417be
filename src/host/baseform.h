#pragma once
// Base process form of the host: the frame every process form shares (menu, title panel with the
// logo and the company selector, scroll area, accept/cancel panel with the query button, status
// panel with a progress bar), the connection to the application server, and the handlers the
// derived forms chain to.

#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>

class QComboBox;
class QFileDialog;
class QFrame;
class QLabel;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStatusBar;

namespace data {
class IAppServer;
class IRemoteServer;
class SClientDataSet;
}  // namespace data
namespace rpc {
class SDCOMConnection;
}

namespace host {

class SDataSource;
class TONotas;
class TOsDBQbe;

// One company of the company selector.
struct CompanyEntry {
    int code = 0;
    QString name;     // NOM_EMPR
    QString nit;      // NIT_EMPR
    QString country;  // PAI_EMPR
};

class TFrmFormaProcesos : public QWidget {
    Q_OBJECT
public:
    // Design client size of a process form.
    static constexpr QSize kDesignClient{751, 532};
    // Design size of the content PnlForma, the place of the derived form's controls: what the
    // design client size leaves below the menu and the title panel and above the status bar.
    // Smaller workspaces scroll, larger ones stretch the anchored controls.
    QSize designContent() const { return m_designContent; }

    // Builds the frame with its design values; the creation handler runs in runCreate().
    explicit TFrmFormaProcesos(QWidget* parent = nullptr);
    ~TFrmFormaProcesos() override;

    // Runs the creation handler FormCreate(this). Errors propagate to the creator, which then
    // releases the form: a form whose creation failed is not used.
    void runCreate();

    // Creation handler: sets the window title from NotasOrvalo, connects DCOMCnction on the
    // host's session, loads the companies and selects the current one (the application tag).
    // A connection or loading failure is shown and does not stop the creation. Derived forms
    // chain to it.
    virtual void FormCreate(QObject* sender);
    // Resize handler (the content follows the form through the layout, controls through their
    // anchors). Derived forms chain to it.
    virtual void FormResize(QObject* sender);
    // Company change handler: makes the selected company the current one (application tag and
    // gStCodiEmpr) before it returns. With a session on the server, the host first signs in again
    // for that company (new session token and gInSessionID); when that fails the selector and
    // the session stay on the old company and the error is raised. Derived forms chain to it.
    virtual void cmbEmpresaChange(QObject* sender);

    // The host asks before it closes the form's window: false keeps it open (a run is going;
    // the form closes it itself once the run's outcome is shown). The base form always agrees.
    virtual bool requestClose() { return true; }
    // Asks a running process to stop (after a confirmation when `confirm`); false when there
    // is nothing to stop. The base form runs none.
    virtual bool requestCancel(bool confirm)
    {
        (void)confirm;
        return false;
    }

    // Resizes the form for the host: the height only, or width and height (in pixels, at least 1).
    void CambiarAltura(int height);
    void CambiarTamano(int width, int height);

    // Where the companies come from: by default the provider "DtsPGnEmpre" of the remote server
    // (nothing is loaded when there is none); tests and hosts may supply their own list.
    void setCompanyLoader(std::function<std::vector<CompanyEntry>()> loader);
    // The remote server of the company dataset and the late-bound server object; by default the
    // form's own connection DCOMCnction once it is connected.
    void setRemoteServer(data::IRemoteServer* server);
    data::IRemoteServer* remoteServer() const;

    // The save dialog, created on first use.
    QFileDialog* SaveDialog();

    // Components (objectName equals the member name).
    QMenuBar* MainMenu = nullptr;
    QFrame* PnlTitulo = nullptr;
    QLabel* ImgOrvalo = nullptr;
    QLabel* LblTitulo = nullptr;
    QComboBox* cmbEmpresa = nullptr;
    QComboBox* cmbSucursal = nullptr;  // the further selection control, toggled with the query
    QScrollArea* ScbForma = nullptr;
    QWidget* PnlForma = nullptr;  // the scroll area's content; derived forms place here
    QFrame* PnlAceptaCancela = nullptr;
    QPushButton* BitBtnAcepta = nullptr;
    QPushButton* BitBtnCancela = nullptr;
    QPushButton* BitBtnAyuda = nullptr;
    TOsDBQbe* OsDBQbe1 = nullptr;
    QStatusBar* StbEstado = nullptr;
    QLabel* PnlEstado = nullptr;
    QProgressBar* PrbProceso = nullptr;
    SDataSource* DtsFrm = nullptr;
    TONotas* NotasOrvalo = nullptr;
    rpc::SDCOMConnection* DCOMCnction = nullptr;
    data::SClientDataSet* CdsEmpresas = nullptr;

    // Companies as loaded, in the selector's order.
    const std::vector<CompanyEntry>& companies() const { return m_companies; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Shows `code` in the company selector without running the change handler.
    void selectCompany(int code);

private:
    void setupDesign();
    // Connects DCOMCnction on the host's session (when the host signed in): the computer and
    // identity follow gStProtocolo as the thread's connection does ("DCOM": gStParSrv with the
    // platform identity; otherwise the local machine with the alternative identity and token).
    void connectToServer();
    void loadCompanies();
    // Opens a session for `code` with the host's credentials on DCOMCnction and makes it the
    // host's session; on failure the old session is kept and the error raised.
    void signInForCompany(int code);

    QSize m_designContent;
    std::function<std::vector<CompanyEntry>()> m_companyLoader;
    data::IRemoteServer* m_remote = nullptr;
    std::vector<CompanyEntry> m_companies;
    QPointer<QFileDialog> m_saveDialog;
    bool m_loadingCompanies = false;
};

}  // namespace host
