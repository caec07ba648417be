#pragma once
// Start-up and unload of the plug-in: fills the session context, splits the filter string,
// creates the three modules and keeps them until the unload; resizes the form for the host.

#include <QPointer>
#include <QString>
#include <cstdint>

namespace host {
class TFrmFormaProcesos;
}

namespace plugin {

// The alternative server identity, also answered by the query exports.
inline constexpr char16_t kServerGuid[] = u"{F251EA79-75EA-4CEA-90B5-B66DD12A4866}";
inline constexpr char16_t kServerName[] = u"ONmIxtal.ONmIxtalDmr";
inline constexpr char16_t kServerGuidNet[] = u"{91298D31-7998-4DE4-A5A0-BACA5E654E94}";
inline constexpr char16_t kServerNameNet[] = u"ONmIxtalBD.ONmIxtal";
inline constexpr char16_t kPublicKeyToken[] = u"a3b8c1f0e92f7b64";

// The texts the host passes to the start function, in argument order 2 to 9.
struct StartArgs {
    QString protocol;
    QString alias;
    QString server;
    QString user;
    QString password;
    QString company;
    QString filter;
    QString versionDate;  // "version;date"
};

// Splits "version;date" at ";" into at most two parts; a missing part is the empty text and
// text after a second ";" is dropped.
void splitVersionDate(const QString& text, QString& version, QString& date);

class PluginState {
public:
    static PluginState& instance();

    // The start function: session context, filter parse, identity, version and date, then the
    // modules DtmNmIxtal, DtmGnLibre, FrmNmIxtal. Returns the form's window id. A start while
    // started unloads first. Throws on failure, having released every module it created.
    intptr_t start(const StartArgs& args);
    // Closes and releases the form, then DtmGnLibre, then DtmNmIxtal; nothing when not started.
    void unload();
    bool started() const { return !m_form.isNull(); }

    // Size operations of the form; nothing happens when no form exists.
    void cambiarAltura(int height);
    void cambiarTamano(int width, int height);
    // Converts both texts with the runtime's text-to-integer conversion before resizing; throws
    // rtl::EConvertError (nothing resized) when either is not an integer.
    void cambiarTamanoText(const QString& width, const QString& height);

    host::TFrmFormaProcesos* form() const { return m_form.data(); }

private:
    PluginState() = default;
    QPointer<QObject> m_entries;
    QPointer<QObject> m_library;
    QPointer<host::TFrmFormaProcesos> m_form;
};

}  // namespace plugin
