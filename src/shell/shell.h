#pragma once
// The host shell: options, sign-in to the application server, loading of the plug-in and its
// start and unload, in a window or in batch mode.

#include <QMainWindow>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSize>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace shell {

struct Options {
    QString server;  // application server address ("host:port", "https://host")
    QString user;
    int company = 0;
    QString userType;
    QString alias;
    QString protocol;
    QString filter;
    QString versionDate;       // "version;date"
    QString pluginPath;        // libnmixtal.so
    bool showVersion = false;  // --version: print the version, nothing else
    QString passwordFile;
    QString caFile;
    bool signIn = true;
    bool batch = false;
    bool run = false;
    QSize workspaceSize;            // window mode: the workspace's size; empty = the screen's available area
    int quitAfterMs = 0;            // window mode: close the window after this time (demos, smoke tests)
    bool unattended = false;        // window mode with a run: messages printed, window closed after it
    QMap<QString, QString> params;  // --param key=value, for the batch run
};

// Parses the command line (QCommandLineParser); a malformed line gives an error text.
std::optional<Options> parseOptions(const QStringList& arguments, QString& error);

// The password: the first line of --password-file, else $ORV_PASSWORD (removed from the
// environment once read), else a prompt on the terminal without echo. Empty with `error` set
// when none is available.
QString readPassword(const Options& options, QString& error);

// Where libnmixtal.so is looked for when --plugin-path is not given: next to the executable, in
// ../lib, in the build tree's ../plugin, and in the installed private library folder.
QString defaultPluginPath();

// The loaded plug-in's entry points.
class Plugin {
public:
    // Loads the library; false with `error` set when it or one of its exports is missing.
    bool load(const QString& path, QString& error);
    // ZulLoadDllW with the shell's texts; the form's window id or 0.
    intptr_t start(const Options& o, const QString& password);
    void resize(int width, int height);  // through CambiarTamanoW
    void unload();                       // ZulUnLoadDll, once
    bool started() const { return m_started; }

private:
    using LoadW = intptr_t (*)(int32_t, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                               const char16_t*, const char16_t*, const char16_t*, const char16_t*);
    using UnloadFn = void (*)();
    using SizeW = void (*)(const char16_t*, const char16_t*);
    void* m_handle = nullptr;
    LoadW m_load = nullptr;
    UnloadFn m_unload = nullptr;
    SizeW m_size = nullptr;
    bool m_started = false;
};

// The shell's main window: the plug-in's form lives in its workspace and follows its size.
class ShellWindow : public QMainWindow {
    Q_OBJECT
public:
    ShellWindow(Plugin& plugin, QWidget* form);
    QWidget* workspace() const { return m_workspace; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    Plugin& m_plugin;
    QWidget* m_workspace;
    QPointer<QWidget> m_form;
};

// A session the host opened on the application server.
struct HostSession {
    QString token;  // bearer token; a secret
    int32_t sessionId = 0;
    QList<QPair<int, QString>> companies;  // the user's companies (code, name), when they could be read
};
// Signs in to `server` as `user` for `company`; throws the server's refusal (wrong password,
// company not granted, unreachable server) as an rtl::Exception.
HostSession openHostSession(const QString& server, const QString& user, const QString& password, int company,
                            const QString& caFile);

// The host's own settings: ~/.config/Orvalo/host-shell.ini ($XDG_CONFIG_HOME): the regional
// settings (group "Regional", see host/regional.h) and what the sign-in window remembers.
QSettings hostSettings();

// The whole program after QApplication exists; answers the exit status.
int run(const Options& options);

}  // namespace shell
