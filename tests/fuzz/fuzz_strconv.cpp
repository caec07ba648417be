// Input: any text (UTF-8), read as a floating-point number, 32- and 64-bit integers, a date, a
// date and time and a time, under both regional settings. Besides no crash, hang or undefined
// behaviour: an accepted integer writes back to an integer of the same value, an accepted date
// writes back (short date) to the same date.

#include "rtl/format.h"

#include <cstdint>

using namespace rtl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FormatSettings us = FormatSettings::englishUS();
    static const FormatSettings co = FormatSettings::spanishColombia();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    int32_t i32 = 0;
    int64_t i64 = 0;
    if (tryStrToInt(text, i32) && strToInt(intToStr(i32)) != i32)
        __builtin_trap();
    if (tryStrToInt64(text, i64) && strToInt64(intToStr(i64)) != i64)
        __builtin_trap();
    for (const FormatSettings* fs : {&us, &co}) {
        long double f = 0;
        (void)tryStrToFloat(text, f, *fs);
        TDateTime d = 0;
        if (tryStrToDate(text, d, *fs)) {
            TDateTime back = -1;
            if (!tryStrToDate(formatDateTime(QStringLiteral("ddddd"), d, *fs), back, *fs) || back != d)
                __builtin_trap();
        }
        (void)tryStrToDateTime(text, d, *fs);
        try {
            (void)strToTime(text, *fs);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
