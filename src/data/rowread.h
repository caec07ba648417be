#pragma once
// Helpers of the row readers (dialect_*.cpp, query.cpp), private to the data layer: blob bytes
// as UTF-8, date-time text decoded once per distinct text, numbers from a database's text.
// Inline, since they run for every cell of a streamed row.

#include "rtl/datetime.h"
#include "rtl/errors.h"

#include <QDateTime>
#include <QString>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace data::rowread {

// The text bytes of a Latin-1 blob as UTF-8 (blobs travel as the Latin-1 text of their bytes).
inline void latin1ToUtf8(const unsigned char* p, size_t n, std::string& out)
{
    out.clear();
    out.reserve(n * 2);
    for (size_t k = 0; k < n; ++k) {
        const unsigned c = p[k];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// Date-time text of a column, decoded once per distinct text: rows of one statement often share
// their dates (the entries of one process date).
struct DateColumn {
    std::string last;
    rtl::TDateTime value = 0;
    bool valid = false;

    bool read(const char* p, size_t n, rtl::TDateTime& out)
    {
        if (valid && last.size() == n && std::memcmp(last.data(), p, n) == 0) {
            out = value;
            return true;
        }
        if (n > 64)
            return false;
        char16_t wide[64];
        for (size_t k = 0; k < n; ++k)
            wide[k] = static_cast<unsigned char>(p[k]);
        if (!rtl::tryParseIsoDateTime(QStringView(wide, static_cast<qsizetype>(n)), out))
            return false;
        last.assign(p, n);
        value = out;
        valid = true;
        return true;
    }
};

[[noreturn]] inline void badDate(const char* p, size_t n, const QString& column)
{
    throw rtl::EDatabaseError(QStringLiteral("Invalid date-time value '%1' in column '%2'")
                                  .arg(QString::fromUtf8(p, static_cast<qsizetype>(qMin<size_t>(n, 40))), column));
}

inline bool parseInt64(const char* p, size_t n, int64_t& out)
{
    const auto r = std::from_chars(p, p + n, out);
    return r.ec == std::errc() && r.ptr == p + n;
}

inline bool parseDouble(const char* p, size_t n, double& out)
{
    if (n == 0 || n > 200)
        return false;
    char buf[256];
    std::memcpy(buf, p, n);
    buf[n] = 0;
    char* end = nullptr;
    out = std::strtod(buf, &end);  // accepts "NaN" and "Infinity", as the server writes them
    return end == buf + n;
}

// A QtSql date-time as a day number.
inline rtl::TDateTime oleFromQt(const QDateTime& dt)
{
    const QDate d = dt.date();
    const QTime t = dt.time();
    return rtl::encodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

}  // namespace data::rowread
