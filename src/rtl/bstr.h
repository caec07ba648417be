#pragma once
// BSTR: a UTF-16 buffer preceded by its length in bytes (32 bits) and followed by a 0 character.
// The pointer points at the first character, as COM's does; nullptr is the empty text.

#include <QString>
#include <cstdint>

extern "C" {
typedef char16_t* BSTR;
}

namespace rtl {

BSTR bstrAlloc(const QString& s);  // newly allocated copy
BSTR bstrAllocLen(const char16_t* chars, uint32_t len);
void bstrFree(BSTR b);                     // nullptr is allowed
uint32_t bstrLen(const char16_t* b);       // characters, from the length prefix
QString bstrToQString(const char16_t* b);  // nullptr gives ""
// Zero-terminated UTF-16 pointer to text; nullptr gives "".
QString wideToQString(const char16_t* p);

}  // namespace rtl
