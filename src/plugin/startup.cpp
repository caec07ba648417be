// Start-up and unload of the plug-in.

#include "plugin/startup.h"

#include "host/baseform.h"
#include "host/session.h"
#include "plugin/filterparse.h"
#include "plugin/modules.h"
#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/text.h"

#include <QApplication>

namespace plugin {

// Keeps one set of modules alive between a start and an unload. start() clears what an earlier
// start left, copies the arguments into the session globals, parses the filter and only then
// creates the modules, the last of which supplies the returned window id. unload() takes them down
// in reverse order and doubles as the cleanup of a failed start. The resize methods act only while
// the form exists.
void splitVersionDate(const QString& text, QString& version, QString& date)
{
    const QStringList parts = text.split(QChar(u';'));
    version = parts.value(0);
    date = parts.value(1);
}

PluginState& PluginState::instance()
{
    static PluginState state;
    return state;
}

intptr_t PluginState::start(const StartArgs& args)
{
    // Checked before unload(), so a call without a QApplication leaves an earlier start as it was.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw rtl::Exception(QStringLiteral("No existe la aplicación anfitriona"));
    // One start is paired with one unload: a start without an unload first releases the
    // modules of the earlier start instead of leaving them orphaned.
    unload();

    gStParSrv = args.server;
    gStParUsu = args.user;
    gStParPas = args.password;
    gStParEmp = args.company;
    gStParHpv = args.filter;
    gStAliasCnx = args.alias;
    if (!rtl::trim(gStParHpv).isEmpty()) {
        // parseFilter rewrites its argument: for the text "A=1" AND "B=2" the list becomes A=1 and
        // B=2, and gStParHpv ends as AND.
        QString filter = gStParHpv;
        QStringList conditions = parseFilter(filter);
        gSlParams = conditions;
        gStParHpv = filter;
    }
    gStProtocolo = args.protocol;
    gStServerGUID = QString::fromUtf16(kServerGuid);
    gStServerName = QString::fromUtf16(kServerName);
    gStServerGUIDNet = QString::fromUtf16(kServerGuidNet);
    gStServerNameNet = QString::fromUtf16(kServerNameNet);
    gStPublicKeyToken = QString::fromUtf16(kPublicKeyToken);
    splitVersionDate(args.versionDate, gStVersionCliente, gStFechaCliente);

    try {
        QObject* app = QCoreApplication::instance();
        m_entries = createDtmNmIxtal(app);
        m_library = createDtmGnLibre(app);
        m_form = createFrmNmIxtal(m_entries.data(), m_library.data());
        return static_cast<intptr_t>(m_form->winId());
    } catch (...) {
        // Pointers not yet assigned are null, so this releases just the modules that were made.
        unload();
        throw;
    }
}

void PluginState::unload()
{
    if (host::TFrmFormaProcesos* form = m_form.data()) {
        // Cleared before close(), so code that runs while the form closes finds form() null and
        // cannot delete it a second time.
        m_form.clear();
        form->close();
        delete form;
    }
    if (QObject* library = m_library.data()) {
        m_library.clear();
        delete library;
    }
    if (QObject* entries = m_entries.data()) {
        m_entries.clear();
        delete entries;
    }
    // Runs even when no module is alive, as on a first start, so it must tolerate having nothing
    // to release.
    releaseShared();
}

void PluginState::cambiarAltura(int height)
{
    if (m_form)
        m_form->CambiarAltura(height);
}

void PluginState::cambiarTamano(int width, int height)
{
    if (m_form)
        m_form->CambiarTamano(width, height);
}

void PluginState::cambiarTamanoText(const QString& width, const QString& height)
{
    const int w = rtl::strToInt(width);
    const int h = rtl::strToInt(height);
    cambiarTamano(w, h);
}

}  // namespace plugin
