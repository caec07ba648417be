// Host shell: signs in, loads the plug-in, embeds or drives its form, unloads it.

#include "shell/shell.h"

#include "host/baseform.h"
#include "host/dialogs.h"
#include "host/fonts.h"
#include "host/regional.h"
#include "data/clientdataset.h"
#include "shell/signin.h"
#include "host/exitcode.h"
#include "host/session.h"
#include "rpc/connection.h"
#include "rtl/errors.h"
#include "rtl/messages.h"
#include "rtl/text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCommandLineParser>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QComboBox>
#include <QDockWidget>
#include <QTreeWidget>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QNetworkInterface>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTextStream>
#include <QScopeGuard>
#include <QTimer>
#include <cstdio>
#include <dlfcn.h>
#include <future>
#include <optional>
#include <termios.h>
#include <unistd.h>
#include <csignal>

namespace shell {

namespace {

// Gives a pointer into the string's own UTF-16 buffer, without a copy. It holds only while the
// string lives unchanged, so a temporary may be passed inside a call, as Plugin::resize does, but
// the result must not be kept after that statement.
const char16_t* u16(const QString& s)
{
    return reinterpret_cast<const char16_t*>(s.utf16());
}

// The prefix, the text and the newline are joined first and leave in one fwrite, always as UTF-8
// whatever the locale. For example "host-shell: Falta el usuario (--user)". It goes to stderr,
// apart from the progress lines that run prints on stdout.
void printError(const QString& message)
{
    const QByteArray bytes = (QStringLiteral("host-shell: ") + message + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

QString clientAddress()
{
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (!a.isLoopback() && a.protocol() == QAbstractSocket::IPv4Protocol)
            return a.toString();
    }
    return QStringLiteral("127.0.0.1");
}

// Ctrl-C in batch mode: the first asks the run to stop and waits for its outcome; a second one
// leaves at once.
volatile std::sig_atomic_t g_interrupts = 0;

// Runs as a signal handler, so it does no more than count and, on the second signal, call write
// and _exit, which are allowed there. The message to the form is left to the timer in run, which
// polls the counter.
void onInterrupt(int)
{
    g_interrupts = g_interrupts + 1;
    if (g_interrupts >= 2) {
        // The text is a static array so that its length is known at compile time: sizeof less 1
        // leaves out the closing null byte.
        static const char text[] = "\nSalida inmediata: el servidor puede aún contabilizar el envío en curso; "
                                   "consulte el resultado antes de repetir el proceso\n";
        (void)!::write(STDERR_FILENO, text, sizeof(text) - 1);
        ::_exit(130);
    }
}

QString promptPassword()
{
    // Input from a pipe or file is not read as a password; the empty answer makes readPassword
    // report that none was given.
    if (!isatty(STDIN_FILENO))
        return {};
    std::fputs("Contraseña: ", stderr);
    std::fflush(stderr);
    termios old{};
    const bool haveTerm = tcgetattr(STDIN_FILENO, &old) == 0;
    if (haveTerm) {
        termios quiet = old;
        // Only the echo is turned off. The terminal still works line by line, so backspace works
        // and the read returns at Enter. TCSAFLUSH also drops whatever was typed before the
        // prompt.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QTextStream in(stdin);
    const QString line = in.readLine();
    // The former settings go back only when they could be read; otherwise nothing was changed and
    // there is nothing to restore. Without this step the user's terminal would stay without echo
    // after the program.
    if (haveTerm)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter key was not echoed either, so the line is ended here.
    std::fputs("\n", stderr);
    return line;
}

}  // namespace

std::optional<Options> parseOptions(const QStringList& arguments, QString& error)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("Anfitrión del complemento de interfaz contable: inicia sesión, carga el complemento y "
                       "muestra su forma. La contraseña se lee de --password-file, de ORV_PASSWORD o de la "
                       "consola, nunca de la línea de órdenes."));
    p.addHelpOption();
    const QCommandLineOption showVersion("version", "Muestra la versión.");
    p.addOption(showVersion);
    const QCommandLineOption server({"s", "server"}, "Servidor de aplicaciones (host:puerto).", "dirección",
                                    qEnvironmentVariable("ORV_SERVER", "127.0.0.1"));
    const QCommandLineOption user({"u", "user"}, "Código de usuario.", "código", qEnvironmentVariable("ORV_USER"));
    const QCommandLineOption company({"c", "company"}, "Código de la empresa.", "código",
                                     qEnvironmentVariable("ORV_COMPANY", "1"));
    const QCommandLineOption userType("user-type", "Tipo de usuario.", "tipo", "U");
    const QCommandLineOption alias("alias", "Alias de la conexión.", "alias", "ONMIXTAL");
    const QCommandLineOption protocol("protocol", "Protocolo de la conexión.", "texto", "DCOM");
    const QCommandLineOption filter("filter", "Cadena de filtro del anfitrión.", "texto");
    const QCommandLineOption version("client-version", "Versión del cliente.", "texto", "1.0.0");
    // Not "--plugin": QGuiApplication takes that option for its own input plug-ins.
    const QCommandLineOption plugin("plugin-path", "Ruta de libnmixtal.so.", "ruta");
    const QCommandLineOption passwordFile("password-file", "Archivo con la contraseña.", "ruta");
    const QCommandLineOption caFile("ca-file", "Certificado de la autoridad (HTTPS).", "ruta");
    const QCommandLineOption noSignIn("no-sign-in", "Sin sesión en el servidor (la forma no podrá consultar).");
    const QCommandLineOption batch("batch", "Sin ventana: inicia y descarga el complemento.");
    const QCommandLineOption runOpt("run", "En modo por lotes, ejecuta el proceso del complemento.");
    const QCommandLineOption param("param", "Parámetro de la ejecución por lotes.", "clave=valor");
    const QCommandLineOption processDate(
        "date", "En modo por lotes: fecha de proceso (formato corto de la región); ejecuta el proceso.", "fecha");
    const QCommandLineOption kind("kind", "Tipo de interfaz: contable o factura.", "tipo", "contable");
    const QCommandLineOption note("note", "Nota del comprobante.", "texto");
    const QCommandLineOption xml("xml", "Marca «Generar XML».");
    const QCommandLineOption reverse("reverse", "En modo por lotes: reversa el comprobante indicado (pide el motivo).",
                                     "recibo");
    const QCommandLineOption reason("reason", "Motivo de la reversión (con --reverse).", "texto");
    const QCommandLineOption unattended("unattended", "Con ventana y --date: los mensajes se imprimen y la ventana "
                                                      "se cierra al terminar la ejecución.");
    const QCommandLineOption quitAfter("quit-after",
                                       "Con ventana: la cierra tras estos milisegundos e informa "
                                       "el tamaño de la forma.",
                                       "ms");
    const QCommandLineOption exportCsv("export",
                                       "Con --date: consulta los movimientos, los escribe en este archivo CSV "
                                       "y termina sin contabilizar.",
                                       "archivo");
    const QCommandLineOption workspaceSize("workspace-size",
                                           "Con ventana: tamaño del área de trabajo (ANCHOxALTO); sin ella, la "
                                           "ventana ocupa el área disponible de la pantalla.",
                                           "ANCHOxALTO");
    p.addOptions({server,       user,    company,  userType,   alias,     protocol,  filter,       version, plugin,
                  passwordFile, caFile,  noSignIn, batch,      runOpt,    param,     processDate,  kind,    note,
                  xml,          reverse, reason,   unattended, quitAfter, exportCsv, workspaceSize});
    if (!p.parse(arguments)) {
        error = rtl::spanishParserError(p.errorText());
        return std::nullopt;
    }
    if (p.isSet(QStringLiteral("help")) || p.isSet(QStringLiteral("help-all"))) {
        error = rtl::spanishHelpText(p.helpText());
        return std::nullopt;
    }
    if (p.isSet(showVersion)) {
        Options o;
        o.showVersion = true;
        return o;
    }
    if (!p.positionalArguments().isEmpty()) {
        error = QStringLiteral("Argumento no reconocido: %1").arg(p.positionalArguments().first());
        return std::nullopt;
    }
    Options o;
    o.server = p.value(server);
    o.user = p.value(user);
    bool ok = false;
    o.company = p.value(company).toInt(&ok);
    if (!ok) {
        error = QStringLiteral("Código de empresa no válido: %1").arg(p.value(company));
        return std::nullopt;
    }
    o.userType = p.value(userType);
    o.alias = p.value(alias);
    o.protocol = p.value(protocol);
    o.filter = p.value(filter);
    o.versionDate = p.value(version) + u';' + QDate::currentDate().toString(Qt::ISODate);
    o.pluginPath = p.isSet(plugin) ? p.value(plugin) : defaultPluginPath();
    o.passwordFile = p.value(passwordFile);
    o.caFile = p.value(caFile);
    o.signIn = !p.isSet(noSignIn);
    o.batch = p.isSet(batch);
    o.run = p.isSet(runOpt);
    if (p.isSet(workspaceSize)) {
        const QStringList wh = p.value(workspaceSize).toLower().split(u'x');
        bool okW = false, okH = false;
        if (wh.size() == 2)
            o.workspaceSize = QSize(wh[0].toInt(&okW), wh[1].toInt(&okH));
        if (!okW || !okH || o.workspaceSize.width() < 100 || o.workspaceSize.height() < 100) {
            error = QStringLiteral("Tamaño no válido para --workspace-size: %1 (ANCHOxALTO, p. ej. 751x532)")
                        .arg(p.value(workspaceSize));
            return std::nullopt;
        }
    }
    if (p.isSet(quitAfter)) {
        o.quitAfterMs = p.value(quitAfter).toInt(&ok);
        if (!ok || o.quitAfterMs <= 0) {
            error = QStringLiteral("Tiempo no válido para --quit-after: %1").arg(p.value(quitAfter));
            return std::nullopt;
        }
    }
    for (const QString& kv : p.values(param)) {
        const qsizetype eq = kv.indexOf(u'=');
        if (eq <= 0) {
            error = QStringLiteral("Parámetro no válido (se espera clave=valor): %1").arg(kv);
            return std::nullopt;
        }
        o.params.insert(kv.left(eq), kv.mid(eq + 1));
    }
    // The run of the process form: what a user types and ticks, as parameters of the batch run.
    if (p.isSet(processDate)) {
        const QString k = p.value(kind).trimmed().toLower();
        if (k != QLatin1String("contable") && k != QLatin1String("factura")) {
            error = QStringLiteral("Tipo de interfaz no válido: %1 (contable o factura)").arg(p.value(kind));
            return std::nullopt;
        }
        o.run = true;
        o.params.insert(QStringLiteral("date"), p.value(processDate));
        o.params.insert(QStringLiteral("kind"), k);
        o.params.insert(QStringLiteral("note"), p.value(note));
        o.params.insert(QStringLiteral("xml"), p.isSet(xml) ? QStringLiteral("1") : QStringLiteral("0"));
        o.unattended = p.isSet(unattended);
        if (p.isSet(exportCsv))
            o.params.insert(QStringLiteral("export"), p.value(exportCsv));
        if (p.isSet(reverse)) {
            error = QStringLiteral("--reverse no acompaña a --date: son dos ejecuciones distintas");
            return std::nullopt;
        }
    } else if (p.isSet(note) || p.isSet(xml) || p.isSet(kind) || p.isSet(exportCsv)) {
        error = QStringLiteral("--kind, --note, --xml y --export acompañan a --date");
        return std::nullopt;
    }
    if (p.isSet(reverse)) {
        o.run = true;
        o.params.insert(QStringLiteral("reverse"), p.value(reverse).trimmed());
        if (p.isSet(reason))
            o.params.insert(QStringLiteral("reason"), p.value(reason));
    } else if (p.isSet(reason)) {
        error = QStringLiteral("--reason acompaña a --reverse");
        return std::nullopt;
    }
    // Without a window or with a password for scripts the user comes from the options; a window
    // otherwise asks for it in the sign-in window.
    if (o.signIn && o.user.isEmpty() && (o.batch || !o.passwordFile.isEmpty())) {
        error = QStringLiteral("Falta el usuario (--user)");
        return std::nullopt;
    }
    return o;
}

// The sources are tried in order and the first one present decides: a file that cannot be opened
// is an error, not a reason to try the variable or the terminal. The caller tells failure by
// error, not by an empty result.
QString readPassword(const Options& options, QString& error)
{
    if (!options.passwordFile.isEmpty()) {
        QFile f(options.passwordFile);
        if (!f.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("No se pudo leer el archivo de contraseña %1: %2")
                        .arg(options.passwordFile, f.errorString());
            return {};
        }
        QString line = QString::fromUtf8(f.readLine());
        // Removes the line ending of both styles, so a file saved with CR LF gives the same
        // password as one with LF. Spaces are kept, since they may belong to the password.
        while (line.endsWith(u'\n') || line.endsWith(u'\r'))
            line.chop(1);
        return line;
    }
    if (qEnvironmentVariableIsSet("ORV_PASSWORD")) {
        const QString pw = qEnvironmentVariable("ORV_PASSWORD");
        qunsetenv("ORV_PASSWORD");  // not inherited by anything this process starts
        return pw;
    }
    const QString typed = promptPassword();
    if (typed.isEmpty())
        error = QStringLiteral("Falta la contraseña: use --password-file, ORV_PASSWORD o la consola");
    return typed;
}

QString defaultPluginPath()
{
    const QDir dir(QCoreApplication::applicationDirPath());
    for (const QString& candidate :
         {dir.filePath(QStringLiteral("libnmixtal.so")), dir.filePath(QStringLiteral("../lib/libnmixtal.so")),
          dir.filePath(QStringLiteral("../plugin/libnmixtal.so")),
          // An installed shell: the private library folder (/usr/bin -> /usr/lib/<multiarch>/orvalo).
          dir.filePath(QStringLiteral(ORV_REL_PKGLIBDIR "/libnmixtal.so"))}) {
        if (QFileInfo::exists(candidate))
            return QFileInfo(candidate).canonicalFilePath();
    }
    return dir.filePath(QStringLiteral("libnmixtal.so"));
}

bool Plugin::load(const QString& path, QString& error)
{
    // RTLD_NOW resolves all functions at once, so a library with an unresolved symbol fails here
    // with a text from dlerror rather than in the middle of a run. RTLD_LOCAL keeps its symbols
    // from being used to resolve libraries loaded later.
    m_handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        error = QStringLiteral("No se pudo cargar el complemento %1: %2").arg(path, QString::fromLocal8Bit(dlerror()));
        return false;
    }
    // dlsym gives untyped pointers, so the compiler cannot check them: the LoadW, UnloadFn and
    // SizeW types in the header must match the plug-in's exports exactly, in parameter order and
    // width.
    m_load = reinterpret_cast<LoadW>(dlsym(m_handle, "ZulLoadDllW"));
    m_unload = reinterpret_cast<UnloadFn>(dlsym(m_handle, "ZulUnLoadDll"));
    m_size = reinterpret_cast<SizeW>(dlsym(m_handle, "CambiarTamanoW"));
    if (!m_load || !m_unload || !m_size) {
        error = QStringLiteral("El complemento %1 no exporta ZulLoadDllW, ZulUnLoadDll y "
                               "CambiarTamanoW")
                    .arg(path);
        return false;
    }
    // The library stays loaded until the process ends: Qt keeps references to the meta-objects
    // of the plug-in's classes, which must outlive them.
    return true;
}

// Call it after a successful load, as the entry point is used without a test. The strings behind
// all the pointers, the local company among them, live until the call returns. The result serves
// twice: as the form's window id and, when not 0, as the sign that resize and unload may call the
// plug-in.
intptr_t Plugin::start(const Options& o, const QString& password)
{
    const QString company = QString::number(o.company);
    const intptr_t wid = m_load(0, u16(o.protocol), u16(o.alias), u16(o.server), u16(o.user), u16(password),
                                u16(company), u16(o.filter), u16(o.versionDate));
    m_started = wid != 0;
    return wid;
}

// The sizes travel as decimal text, for example "751" and "532". Before the start and after the
// unload the call does nothing, so late resize events need no check by the window.
void Plugin::resize(int width, int height)
{
    if (m_started)
        m_size(u16(QString::number(width)), u16(QString::number(height)));
}

void Plugin::unload()
{
    if (m_started) {
        // Cleared before the call, not after: closing the form inside m_unload reaches
        // ShellWindow::eventFilter, which asks started() to tell this case from a close by the
        // user. It also makes a second unload do nothing, which counts because both closeEvent and
        // run call it.
        m_started = false;
        m_unload();
    }
}

// Builds the host's frame around a form that already exists: the plug-in must have been started,
// and the Plugin object must outlive the window, which keeps a reference to it. The form's title
// is used for the window title, the menu and the tree.
ShellWindow::ShellWindow(Plugin& plugin, QWidget* form) : m_plugin(plugin), m_workspace(new QWidget(this))
{
    setObjectName(QStringLiteral("ShellWindow"));
    setWindowTitle(QStringLiteral("Orvalo Nómina - %1").arg(form->windowTitle()));
    m_workspace->setObjectName(QStringLiteral("Workspace"));
    setCentralWidget(m_workspace);
    QMenu* nomina = menuBar()->addMenu(QStringLiteral("&Nómina"));
    nomina->addAction(QStringLiteral("&Salir"), this, &QWidget::close);
    menuBar()->addMenu(QStringLiteral("&Procesos"))->addAction(form->windowTitle())->setEnabled(false);
    menuBar()->addMenu(QStringLiteral("&Ventana"));
    // The host's own navigation, so the plug-in's form is seen as one process among the host's.
    auto* dock = new QDockWidget(QStringLiteral("Procesos"), this);
    dock->setObjectName(QStringLiteral("DockProcesos"));
    dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    auto* tree = new QTreeWidget(dock);
    tree->setObjectName(QStringLiteral("TreeProcesos"));
    tree->setHeaderHidden(true);
    auto* root = new QTreeWidgetItem(tree, {QStringLiteral("Nómina")});
    auto* accounting = new QTreeWidgetItem(root, {QStringLiteral("Contabilidad")});
    auto* current = new QTreeWidgetItem(accounting, {form->windowTitle()});
    tree->expandAll();
    tree->setCurrentItem(current);
    dock->setWidget(tree);
    dock->setMinimumWidth(190);
    addDockWidget(Qt::LeftDockWidgetArea, dock);

    auto* sesion = new QLabel(statusBar());
    sesion->setObjectName(QStringLiteral("LblSesion"));
    // Reads the globals each time it runs, so the same function fills the line now and after a
    // company change. It holds the label's pointer; the connection below has the label as its
    // context and ends with it.
    auto mostrarSesion = [sesion] {
        sesion->setText(QStringLiteral("Usuario %1 · Empresa %2 · Sesión %3")
                            .arg(gStCodiUsua, gStCodiEmpr, QString::number(gInSessionID)));
    };
    mostrarSesion();
    statusBar()->addWidget(sesion);
    // A company change in the form signs in again: the line follows once the form has handled it.
    if (auto* processForm = qobject_cast<host::TFrmFormaProcesos*>(form))
        connect(processForm->cmbEmpresa, &QComboBox::currentIndexChanged, sesion, mostrarSesion, Qt::QueuedConnection);
    // setParent hides a widget and makes it a child without a frame of its own, so it has to be
    // placed at the corner and shown again. The form now belongs to the workspace and would be
    // deleted along with it.
    form->setParent(m_workspace);
    form->move(0, 0);
    form->show();
    // Held in a QPointer, which turns null if the plug-in deletes the form; the event filter and
    // closeEvent then simply find no form.
    m_form = form;
    m_workspace->installEventFilter(this);
    form->installEventFilter(this);
    // The host's window takes the screen's available area (the desktop less its panels).
    if (screen())
        setGeometry(screen()->availableGeometry());
}

// Watches two objects: a resize of the workspace is passed on to the plug-in, and a close of the
// form closes this window. The events are only observed, not consumed, and go on to their
// receivers.
bool ShellWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_workspace && event->type() == QEvent::Resize)
        m_plugin.resize(m_workspace->width(), m_workspace->height());
    // The form closed itself (its cancel button, its menu): the host's window goes with it. Not
    // while the unload closes the form, which started from this window's own close.
    if (watched == m_form && event->type() == QEvent::Close && m_plugin.started())
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    return QMainWindow::eventFilter(watched, event);
}

// Every way of closing the window passes here: the menu, the form's own close, --quit-after and
// the end of an unattended run. The form is asked first and may refuse; after that the plug-in is
// unloaded while the window, and so the form's parent, still exists.
void ShellWindow::closeEvent(QCloseEvent* event)
{
    // A form with a run going closes the window itself once the run's outcome is shown.
    if (auto* form = qobject_cast<host::TFrmFormaProcesos*>(m_form.data()); form && !form->requestClose()) {
        event->ignore();
        return;
    }
    m_workspace->removeEventFilter(this);
    m_plugin.unload();
    QMainWindow::closeEvent(event);
}

// Opens a connection only to obtain the token and the session number, which run then hands to the
// host package. It may run on a worker thread, as in run's path without the sign-in window, so it
// must not touch widgets. A refusal leaves as an exception from connect.
HostSession openHostSession(const QString& server, const QString& user, const QString& password, int company,
                            const QString& caFile)
{
    rpc::SDCOMConnection connection;
    connection.setComputerName(server);
    connection.setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    connection.setServerName(QString::fromLatin1(rpc::kServerName));
    connection.setUser(user);
    connection.setPassword(password);
    connection.setCompany(company);
    if (!caFile.isEmpty())
        connection.setCaCertFile(caFile);
    connection.connect();
    HostSession session;
    session.token = connection.sessionToken();
    session.sessionId = connection.sessionId();
    // The user's companies, for the sign-in window's list next time; not needed to go on.
    try {
        data::SClientDataSet cds;
        cds.setRemoteServer(&connection);
        cds.setProviderName(QStringLiteral("DtsPGnEmpre"));
        cds.open();
        const int code = cds.fieldIndex(QStringLiteral("COD_EMPR"));
        const int name = cds.fieldIndex(QStringLiteral("NOM_EMPR"));
        // When either column is missing its index is negative and the loop does not start, which
        // leaves the list empty instead of failing.
        for (int r = 0; code >= 0 && name >= 0 && r < cds.recordCount(); ++r)
            session.companies.append({cds.cell(r, code).toI4(), cds.cell(r, name).toText().trimmed()});
        cds.setRemoteServer(nullptr);
    } catch (...) {
        // A failure halfway could leave part of the list; it is emptied because run remembers any
        // list that is not empty.
        session.companies.clear();
    }
    connection.close();
    return session;
}

// QSettings cannot be copied; the object is built directly in the caller's variable. Each call
// gives a new object on the same file.
QSettings hostSettings()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Orvalo"),
                     QStringLiteral("host-shell"));
}

namespace {

// Dialog captions and mode, and the host's regional settings for dates, amounts and Qt's own texts.
void setUpDialogsAndFormats(const Options& options)
{
    host::DialogService::setDefaultCaption(QStringLiteral("Orvalo Nómina"));
    // Dates and amounts follow the host's regional settings, whatever the process locale is; so do
    // the texts Qt draws itself (buttons, file dialogs, input boxes, print preview).
    const bool translated = host::applyHostFormatSettings(hostSettings());
    if (options.batch)
        host::DialogService::setMode(host::DialogMode::Batch);
    else if (!translated)
        std::fprintf(stderr,
                     "host-shell: aviso: no se encontraron las traducciones de Qt para %s (paquete "
                     "qt6-translations-l10n); los botones y diálogos de Qt se muestran en inglés\n",
                     host::hostLocale(hostSettings()).name().toUtf8().constData());
}

// A reversal always has a reason: asked for on the terminal when --reason was not given. The exit
// status when there is none.
std::optional<int> askReversalReason(Options& o)
{
    if (!o.params.contains(QStringLiteral("reverse")) || !rtl::trim(o.params.value(QStringLiteral("reason"))).isEmpty())
        return std::nullopt;
    if (!isatty(STDIN_FILENO)) {
        printError(QStringLiteral("Falta el motivo de la reversión (--reason)"));
        return host::exitStatus(host::ExitCode::BadCommandLine);
    }
    std::fprintf(stderr,
                 "Motivo de la reversión de %s: ", o.params.value(QStringLiteral("reverse")).toUtf8().constData());
    std::fflush(stderr);
    QTextStream in(stdin);
    o.params.insert(QStringLiteral("reason"), in.readLine());
    if (rtl::trim(o.params.value(QStringLiteral("reason"))).isEmpty()) {
        printError(QStringLiteral("Falta el motivo de la reversión"));
        return host::exitStatus(host::ExitCode::BadCommandLine);
    }
    return std::nullopt;
}

// Opens the shell's session on the server: in the sign-in window, or with the password of the
// command line's file or environment. Fills `o` with what the window chose and `password`; the
// exit status when no session opened.
std::optional<int> signIn(Options& o, QString& password, HostSession& session)
{
    // A window with no password given for scripts asks in the sign-in window.
    const bool dialog = !o.batch && o.passwordFile.isEmpty() && !qEnvironmentVariableIsSet("ORV_PASSWORD");
    if (dialog) {
        QSettings settings = hostSettings();
        SignInDialog signInDialog(settings, o.server, o.user, o.company,
                                  [&](const QString& server, const QString& user, const QString& pw, int company) {
                                      session = openHostSession(server, user, pw, company, o.caFile);
                                  });
        if (signInDialog.exec() != QDialog::Accepted) {
            printError(QStringLiteral("Inicio de sesión cancelado"));
            return 3;
        }
        o.server = signInDialog.server();
        o.user = signInDialog.user();
        o.company = signInDialog.company();
        password = signInDialog.password();
        signInDialog.EdtClave->clear();
        if (!session.companies.isEmpty())
            SignInDialog::rememberCompanies(settings, o.user, session.companies);
        return std::nullopt;
    }
    if (o.user.isEmpty()) {
        printError(QStringLiteral("Falta el usuario (--user)"));
        return 1;
    }
    QString error;
    password = readPassword(o, error);
    if (!error.isEmpty()) {
        printError(error);
        return 2;
    }
    // The session opens on a thread of its own while the fonts of the plug-in's form are made
    // ready here (the server's password check takes a tenth of a second).
    std::future<HostSession> opening = std::async(
        std::launch::async, [&] { return openHostSession(o.server, o.user, password, o.company, o.caFile); });
    host::registerDesignFonts();
    try {
        session = opening.get();
    } catch (...) {
        printError(QStringLiteral("Error al iniciar sesión: ") + rtl::currentErrorMessage());
        return 3;
    }
    return std::nullopt;
}

// The batch run of the loaded form with Ctrl-C asking it to cancel: its exit status.
int batchRunWithInterrupts(const host::BatchRunner& runner, QWidget* form, const Options& o)
{
    // Ctrl-C reaches the run through a timer of the event loop the run waits in.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &action, &previous);
    g_interrupts = 0;
    bool asked = false;
    QTimer watch;
    watch.setInterval(100);
    QObject::connect(&watch, &QTimer::timeout, [&asked, form] {
        if (g_interrupts == 0 || asked)
            return;
        asked = true;
        auto* processForm = qobject_cast<host::TFrmFormaProcesos*>(form);
        const bool running = processForm && processForm->requestCancel(false);
        std::fprintf(stderr, "%s\n",
                     running ? "Cancelación pedida: se espera el resultado del servidor "
                               "(Ctrl-C otra vez para salir sin esperar)"
                             : "No hay un proceso en curso (Ctrl-C otra vez para salir)");
        std::fflush(stderr);
    });
    watch.start();
    const int status = host::exitStatus(runner(form, o.params));
    watch.stop();
    sigaction(SIGINT, &previous, nullptr);
    return status;
}

// Batch mode: names the started form and its company, runs it when asked, unloads the plug-in.
int runBatch(Plugin& plugin, QWidget* form, const Options& options, const Options& o)
{
    int status = host::exitStatus(host::ExitCode::Done);
    std::printf("Complemento iniciado: %s (%s)\n", form->windowTitle().toUtf8().constData(),
                form->objectName().toUtf8().constData());
    if (auto* processForm = qobject_cast<host::TFrmFormaProcesos*>(form)) {
        if (processForm->cmbEmpresa->currentIndex() >= 0)
            std::printf("Empresa: %s\n", processForm->cmbEmpresa->currentText().toUtf8().constData());
    }
    if (options.run) {
        // The process form registers its batch run with the host package when it is created.
        const host::BatchRunner runner = host::batchRunner();
        if (!runner) {
            printError(QStringLiteral("El complemento no ofrece una ejecución por lotes"));
            status = host::exitStatus(host::ExitCode::NoBatchRun);
        } else {
            status = batchRunWithInterrupts(runner, form, o);
        }
    }
    plugin.unload();
    std::printf("Complemento descargado\n");
    return status;
}

// Window mode: the form in the host's window until it closes, with the run when asked for.
int runWindow(Plugin& plugin, QWidget* form, const Options& options, const Options& o)
{
    ShellWindow window(plugin, form);
    if (o.workspaceSize.isValid()) {
        // A workspace of a given size (pictures, checks): the window is what it needs around it.
        window.show();
        QCoreApplication::processEvents();
        window.resize(o.workspaceSize + (window.size() - window.workspace()->size()));
    } else {
        window.showMaximized();
    }
    plugin.resize(window.workspace()->width(), window.workspace()->height());
    if (options.quitAfterMs > 0) {
        QTimer::singleShot(options.quitAfterMs, &window, [&window, form = QPointer<QWidget>(form)] {
            if (form)
                std::printf("Forma %dx%d en el área de trabajo %dx%d\n", form->width(), form->height(),
                            window.workspace()->width(), window.workspace()->height());
            window.close();
        });
    }
    // With a run asked for, it starts once the window is shown: the user watches it and answers
    // its messages; its result becomes the exit status.
    int runStatus = -1;
    if (options.run) {
        if (options.unattended)
            host::DialogService::setMode(host::DialogMode::Batch);
        QTimer::singleShot(0, &window, [&runStatus, &window, form = QPointer<QWidget>(form), &options, &o] {
            const host::BatchRunner runner = host::batchRunner();
            if (!runner) {
                printError(QStringLiteral("El complemento no ofrece una ejecución por lotes"));
                runStatus = host::exitStatus(host::ExitCode::NoBatchRun);
            } else if (form) {
                runStatus = host::exitStatus(runner(form, o.params));
            }
            // Unattended: the finished form stays in view for a moment, then the window goes.
            if (options.unattended)
                QTimer::singleShot(3000, &window, [&window] { window.close(); });
        });
    }
    int status = QApplication::exec();
    if (status == 0 && runStatus > 0)
        status = runStatus;
    plugin.unload();
    std::printf("Complemento descargado\n");
    return status;
}

}  // namespace

int run(const Options& options)
{
    setUpDialogsAndFormats(options);
    Options o = options;
    if (const std::optional<int> refused = askReversalReason(o))
        return *refused;

    QString password;
    // The session the shell opened ends on the server when the shell leaves, whichever way.
    QString signedInToken;
    int signedInSession = 0;
    const auto signOut = qScopeGuard([&] {
        if (signedInToken.isEmpty())
            return;
        // After a company change the form works with the session of its new sign-in (it ended
        // the former one itself): the session still in use is the one to end.
        if (const QString current = host::sessionToken(); !current.isEmpty())
            signedInToken = current;
        rpc::SDCOMConnection c;
        c.setComputerName(o.server);
        if (!o.caFile.isEmpty())
            c.setCaCertFile(o.caFile);
        c.setConnectTimeoutMs(3000);
        c.setCallTimeoutMs(5000);
        c.setSessionToken(signedInToken, signedInSession);
        c.signOut();
        signedInToken.fill(QChar(u' '));
    });
    HostSession session;
    if (o.signIn) {
        if (const std::optional<int> failed = signIn(o, password, session))
            return *failed;
    }
    // Without a sign-in the host knows no password and no session.
    host::HostLogin login;
    login.userCode = o.user;
    login.password = password;
    login.userType = o.userType;
    login.company = o.company;
    login.clientAddress = clientAddress();
    login.sessionId = session.sessionId;
    host::setHostLogin(login);
    if (o.signIn) {
        host::setSessionToken(session.token);
        signedInToken = session.token;
        signedInSession = session.sessionId;
    }

    // The plug-in's own connections trust the same authority as the shell's sign-in.
    host::setServerCaFile(o.caFile);
    Plugin plugin;
    QString error;
    if (!plugin.load(o.pluginPath, error)) {
        printError(error);
        return host::exitStatus(host::ExitCode::PluginNotLoadable);
    }
    const intptr_t wid = plugin.start(o, password);
    host::wipeSecret(password);
    QWidget* form = wid ? QWidget::find(static_cast<WId>(wid)) : nullptr;
    if (!form) {
        printError(QStringLiteral("El complemento no pudo iniciar"));
        plugin.unload();
        return host::exitStatus(host::ExitCode::StartFailed);
    }

    const int status = options.batch ? runBatch(plugin, form, options, o) : runWindow(plugin, form, options, o);
    if (const QString current = host::sessionToken(); !current.isEmpty() && !signedInToken.isEmpty())
        signedInToken = current;
    host::clearSecrets();
    std::fflush(stdout);
    return status;
}

}  // namespace shell
