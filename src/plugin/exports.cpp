// The exported C functions of libnmixtal.so. Each one catches every exception: an error of the
// start-up or of a conversion is shown through the host's error display, and the start function
// then answers 0.

#include "plugin/exports.h"

#include "host/baseform.h"
#include "host/bstrapi.h"
#include "host/components.h"
#include "host/dialogs.h"
#include "plugin/startup.h"
#include "rtl/bstr.h"

// Turns the host's C calls into calls on the one PluginState object. Both start functions fill a
// StartArgs and end in startGuarded, so they differ only in the kind of text they accept; unload
// and resizing pass through guarded. The identity queries leave that state alone and hand out
// constants, as a new BSTR through storeBstr or as a plain pointer.
#define NMIXTAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

QString caption()
{
    // When a module creation fails, start() has already released the form before the error gets
    // here, so that error appears under the default caption; a failed resize of a live form
    // appears under the form's own title.
    host::TFrmFormaProcesos* form = plugin::PluginState::instance().form();
    return form ? form->NotasOrvalo->TituloForma() : host::DialogService::defaultCaption();
}

void showCurrentError() noexcept
{
    // Call this from inside a catch block, since no exception object is passed on. caption() sits
    // inside the try because the function is noexcept: an exception escaping from it would end the
    // process.
    try {
        host::DialogService::showCurrentError(caption());
    } catch (...) {
        // Nothing is left that could show the error; it must not cross the C boundary.
    }
}

template <typename F>
void guarded(F&& f) noexcept
{
    try {
        f();
    } catch (...) {
        showCurrentError();
    }
}

intptr_t startGuarded(const plugin::StartArgs& args) noexcept
{
    try {
        return plugin::PluginState::instance().start(args);
    } catch (...) {
        showCurrentError();
        return 0;
    }
}

void storeBstr(BSTR* result, const char16_t* text) noexcept
{
    if (!result)
        return;
    guarded([&] {
        // Allocation comes before the release: if it throws, *result still holds its old BSTR and
        // not a freed one. On entry *result must be null or a live BSTR, never uninitialised.
        BSTR fresh = OrvSysAllocString(text);
        OrvSysFreeString(*result);
        *result = fresh;
    });
}

}  // namespace

NMIXTAL_EXPORT intptr_t ZulLoadDllW(int32_t, const char16_t* protocol, const char16_t* alias, const char16_t* server,
                                    const char16_t* user, const char16_t* password, const char16_t* company,
                                    const char16_t* filter, const char16_t* versionDate)
{
    plugin::StartArgs args;
    try {
        // The values fill StartArgs by position and are all QString, so two swapped ones still
        // compile; keep the order of its fields. The conversion has its own try because it runs
        // before startGuarded.
        args = {rtl::wideToQString(protocol), rtl::wideToQString(alias),      rtl::wideToQString(server),
                rtl::wideToQString(user),     rtl::wideToQString(password),   rtl::wideToQString(company),
                rtl::wideToQString(filter),   rtl::wideToQString(versionDate)};
    } catch (...) {
        showCurrentError();
        return 0;
    }
    return startGuarded(args);
}

NMIXTAL_EXPORT intptr_t ZulLoadDll(int32_t, BSTR protocol, BSTR alias, BSTR server, BSTR user, BSTR password,
                                   BSTR company, BSTR filter, BSTR versionDate)
{
    plugin::StartArgs args;
    try {
        args = {rtl::bstrToQString(protocol), rtl::bstrToQString(alias),      rtl::bstrToQString(server),
                rtl::bstrToQString(user),     rtl::bstrToQString(password),   rtl::bstrToQString(company),
                rtl::bstrToQString(filter),   rtl::bstrToQString(versionDate)};
    } catch (...) {
        showCurrentError();
        return 0;
    }
    return startGuarded(args);
}

NMIXTAL_EXPORT void ZulUnLoadDll(void)
{
    guarded([] { plugin::PluginState::instance().unload(); });
}

NMIXTAL_EXPORT void getServerGuidNet(BSTR* result)
{
    storeBstr(result, plugin::kServerGuidNet);
}
NMIXTAL_EXPORT void getServerNameNet(BSTR* result)
{
    storeBstr(result, plugin::kServerNameNet);
}
NMIXTAL_EXPORT void getServerPublicT(BSTR* result)
{
    storeBstr(result, plugin::kPublicKeyToken);
}

NMIXTAL_EXPORT void getServerGuidNetW(const char16_t** result)
{
    // No guard is needed here: storing the address of a static array allocates nothing and cannot
    // throw.
    if (result)
        *result = plugin::kServerGuidNet;
}

NMIXTAL_EXPORT void getServerNameNetW(const char16_t** result)
{
    if (result)
        *result = plugin::kServerNameNet;
}

NMIXTAL_EXPORT void getServerPublicTW(const char16_t** result)
{
    if (result)
        *result = plugin::kPublicKeyToken;
}

NMIXTAL_EXPORT void CambiarAltura(int32_t height)
{
    guarded([&] { plugin::PluginState::instance().cambiarAltura(height); });
}

NMIXTAL_EXPORT void CambiarTamano(int32_t width, int32_t height)
{
    guarded([&] { plugin::PluginState::instance().cambiarTamano(width, height); });
}

NMIXTAL_EXPORT void CambiarTamanoW(const char16_t* width, const char16_t* height)
{
    // Both conversions to QString run inside the lambda, so their exceptions are caught too.
    guarded([&] {
        plugin::PluginState::instance().cambiarTamanoText(rtl::wideToQString(width), rtl::wideToQString(height));
    });
}
