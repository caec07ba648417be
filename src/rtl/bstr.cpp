// BSTR allocation: [uint32 byte length][UTF-16 characters][0], the pointer at the first character.

#include "rtl/bstr.h"

#include <cstdlib>
#include <cstring>

namespace rtl {

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// The byte length must fit the 32-bit prefix, with room for the prefix and the terminator.
constexpr uint32_t kMaxChars = (UINT32_MAX - kPrefix - sizeof(char16_t)) / sizeof(char16_t);

}  // namespace

BSTR bstrAllocLen(const char16_t* chars, uint32_t len)
{
    if (len > kMaxChars)
        return nullptr;
    const uint32_t bytes = len * uint32_t(sizeof(char16_t));
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(char16_t)));
    if (!block)
        return nullptr;
    std::memcpy(block, &bytes, kPrefix);
    auto* text = reinterpret_cast<char16_t*>(block + kPrefix);
    if (chars)
        std::memcpy(text, chars, bytes);
    else
        std::memset(text, 0, bytes);
    text[len] = 0;
    return text;
}

BSTR bstrAlloc(const QString& s)
{
    return bstrAllocLen(reinterpret_cast<const char16_t*>(s.utf16()), uint32_t(s.size()));
}

void bstrFree(BSTR b)
{
    if (!b)
        return;
    std::free(reinterpret_cast<unsigned char*>(b) - kPrefix);
}

uint32_t bstrLen(const char16_t* b)
{
    if (!b)
        return 0;
    uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(b) - kPrefix, kPrefix);
    return bytes / uint32_t(sizeof(char16_t));
}

QString bstrToQString(const char16_t* b)
{
    if (!b)
        return QString();
    return QString(reinterpret_cast<const QChar*>(b), qsizetype(bstrLen(b)));
}

QString wideToQString(const char16_t* p)
{
    if (!p)
        return QString();
    return QString::fromUtf16(p);
}

}  // namespace rtl
