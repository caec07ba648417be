#pragma once
// BSTR allocation functions the host package exports, so that the host and the plug-in allocate
// and free texts they hand each other with one allocator.

#include "rtl/bstr.h"

#include <cstdint>

extern "C" {

// A new BSTR holding the zero-terminated UTF-16 text `text` (nullptr gives an empty BSTR).
BSTR OrvSysAllocString(const char16_t* text);
// A new BSTR holding `length` characters from `text` (nullptr with length 0 gives an empty BSTR).
BSTR OrvSysAllocStringLen(const char16_t* text, uint32_t length);
// Releases a BSTR allocated by these functions; nullptr is allowed.
void OrvSysFreeString(BSTR text);
// Length in characters from the BSTR's prefix; 0 for nullptr.
uint32_t OrvSysStringLen(BSTR text);
}
