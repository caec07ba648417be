// Exported BSTR allocation over the runtime layer's BSTR helpers.

#include "host/bstrapi.h"

extern "C" {

// Forwards each exported call to the rtl BSTR helpers, so texts crossing this boundary share one
// allocation layer.
BSTR OrvSysAllocString(const char16_t* text)
{
    return rtl::bstrAlloc(rtl::wideToQString(text));
}

BSTR OrvSysAllocStringLen(const char16_t* text, uint32_t length)
{
    static const char16_t empty[1] = {0};
    // A null text forces the length to 0, whatever the caller passed, so nothing beyond the
    // one-character buffer is requested.
    return rtl::bstrAllocLen(text ? text : empty, text ? length : 0);
}

void OrvSysFreeString(BSTR text)
{
    rtl::bstrFree(text);
}

uint32_t OrvSysStringLen(BSTR text)
{
    return rtl::bstrLen(text);
}
}
