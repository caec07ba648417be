// Input: one mode byte, an 8-byte double date-time, then up to three texts separated by NUL bytes:
// the pattern, a short date format and a long time format for the settings. Any input must give
// text without a crash, a hang or undefined behaviour.

#include "rtl/format.h"

#include <cstdint>
#include <cstring>

using namespace rtl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    FormatSettings fs = (data[0] & 1) ? FormatSettings::spanishColombia() : FormatSettings::englishUS();
    double value = 0;
    std::memcpy(&value, data + 1, sizeof value);
    QString parts[3];
    size_t start = 9;
    int k = 0;
    for (size_t i = 9; i <= size && k < 3; ++i) {
        if (i == size || data[i] == 0) {
            parts[k++] =
                QString::fromUtf8(reinterpret_cast<const char*>(data + start), static_cast<qsizetype>(i - start));
            start = i + 1;
        }
    }
    if (data[0] & 2) {
        fs.shortDateFormat = parts[1];
        fs.longTimeFormat = parts[2];
        fs.longDateFormat = parts[2];
        fs.shortTimeFormat = parts[1];
    }
    (void)formatDateTime(parts[0], value, fs);
    (void)dateTimeToStr(value, fs);
    return 0;
}
