// Input: one mode byte, a 10-byte value (an extended or, by the mode, a double), then the pattern
// as UTF-8. Any value and any pattern must give text without a crash, a hang or undefined
// behaviour; the general form of a finite value must read back as a number.

#include "rtl/format.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace rtl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 11)
        return 0;
    static const FormatSettings us = FormatSettings::englishUS();
    static const FormatSettings co = FormatSettings::spanishColombia();
    const uint8_t mode = data[0];
    const FormatSettings& fs = (mode & 1) ? co : us;
    long double value = 0;
    if (mode & 2) {
        double d = 0;
        std::memcpy(&d, data + 1, sizeof d);
        value = d;
    } else {
        // Only the 80 bits of the x87 format carry the value; the padding stays zero.
        std::memcpy(&value, data + 1, 10);
    }
    const QString pattern =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 11), static_cast<qsizetype>(size - 11));
    (void)formatFloat(pattern, value, fs);
    const QString general = floatToStr(value, fs);
    if (std::isfinite(value)) {
        long double back = 0;
        if (!tryStrToFloat(general, back, fs))
            __builtin_trap();
    }
    const int precision = (mode >> 2) & 31;
    const int digits = static_cast<int>(data[size - 1]) - 100;
    for (FloatFormat f :
         {FloatFormat::General, FloatFormat::Exponent, FloatFormat::Fixed, FloatFormat::Number, FloatFormat::Currency})
        (void)floatToStrF(value, f, precision, digits, fs);
    return 0;
}
