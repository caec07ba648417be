// Gregorian codec of OLE Automation day numbers (days since 1899-12-30, the fraction the time).

#include "rtl/datetime.h"
#include "rtl/messages.h"

#include "rtl/errors.h"

#include <QDateTime>
#include <cmath>
#include <ctime>
#include <limits>

namespace rtl {

namespace {

// Day number of 0001-01-01 counted from 0001-01-01 as day 1, minus the day number of 1899-12-30.
constexpr int64_t kDateDelta = 693594;
constexpr int64_t kMsPerDayInt = 86400000;
// The codec's range: 0001-01-01 .. 9999-12-31 as day numbers.
constexpr int64_t kMinDay = -693593;
constexpr int64_t kMaxDay = 2958465;

constexpr int kDaysBefore[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// A date-time split into whole days (toward zero) and the time of day (the absolute fraction)
// rounded to the nearest millisecond; a time that rounds up to 24:00 is the next day's midnight,
// so 23:59:59.9996 decodes as the next day and -1.99999999 (29 Dec 1899, just before midnight) as
// 30 Dec 1899. False for values outside the codec's range (and NaN or infinities).
bool splitStamp(TDateTime dt, int64_t& day, int64_t& ms)
{
    if (!std::isfinite(dt))
        return false;
    const double whole = std::trunc(dt);
    if (whole < static_cast<double>(kMinDay - 1) || whole > static_cast<double>(kMaxDay + 1))
        return false;
    day = static_cast<int64_t>(whole);
    // The fraction is not negative, so adding a half and truncating rounds halves away from zero.
    ms = static_cast<int64_t>(std::fabs(static_cast<long double>(dt) - whole) * kMsPerDayInt + 0.5L);
    if (ms >= kMsPerDayInt) {
        ms = 0;
        ++day;
    }
    return day >= kMinDay && day <= kMaxDay;
}

int isoDigits(QStringView s, qsizetype at, qsizetype count, bool& ok)
{
    int v = 0;
    for (qsizetype k = at; k < at + count; ++k) {
        const char16_t c = s.at(k).unicode();
        if (c < u'0' || c > u'9') {
            ok = false;
            return 0;
        }
        v = v * 10 + (c - u'0');
    }
    return v;
}

}  // namespace

bool isLeapYear(int year)
{
    return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int year, int month)
{
    static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && isLeapYear(year) ? 29 : kDays[month];
}

bool tryEncodeDate(int year, int month, int day, TDateTime& out)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return false;
    const int64_t y = year - 1;
    const int64_t n = y * 365 + y / 4 - y / 100 + y / 400 + kDaysBefore[isLeapYear(year) ? 1 : 0][month] + day;
    out = static_cast<TDateTime>(n - kDateDelta);
    return true;
}

TDateTime encodeDate(int year, int month, int day)
{
    TDateTime d = 0;
    if (!tryEncodeDate(year, month, day, d))
        throw EConvertError(runtimeMessage(Msg::DateEncode));
    return d;
}

bool tryEncodeTime(int hour, int minute, int second, int ms, TDateTime& out)
{
    if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || ms < 0 || ms >= 1000)
        return false;
    out = static_cast<TDateTime>(((hour * 60 + minute) * 60 + second) * 1000 + ms) / kMsPerDay;
    return true;
}

TDateTime encodeTime(int hour, int minute, int second, int ms)
{
    TDateTime t = 0;
    if (!tryEncodeTime(hour, minute, second, ms, t))
        throw EConvertError(runtimeMessage(Msg::TimeEncode));
    return t;
}

TDateTime encodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms)
{
    const TDateTime d = encodeDate(year, month, day);
    const TDateTime t = encodeTime(hour, minute, second, ms);
    // Before 1899-12-30 the time of day still counts forward from midnight: -1.25 is 29 Dec 1899 06:00.
    return d >= 0 ? d + t : d - t;
}

void decodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day)
{
    int64_t d = 0, ms = 0;
    if (!splitStamp(dt, d, ms)) {
        year = month = day = 0;
        return;
    }
    // Days since 0001-01-01 (0-based), split into 400-, 100-, 4- and 1-year cycles.
    int64_t n = d + kDateDelta - 1;
    int64_t y = 1;
    y += 400 * (n / 146097);
    n %= 146097;
    int64_t c = n / 36524;
    if (c == 4)
        c = 3;  // last day of a 400-year cycle
    y += 100 * c;
    n -= c * 36524;
    y += 4 * (n / 1461);
    n %= 1461;
    int64_t k = n / 365;
    if (k == 4)
        k = 3;  // last day of a 4-year cycle
    y += k;
    n -= k * 365;
    const int leap = isLeapYear(static_cast<int>(y)) ? 1 : 0;
    int m = 1;
    while (m < 12 && n >= kDaysBefore[leap][m + 1])
        ++m;
    year = static_cast<uint16_t>(y);
    month = static_cast<uint16_t>(m);
    day = static_cast<uint16_t>(n - kDaysBefore[leap][m] + 1);
}

void decodeTime(TDateTime dt, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& ms)
{
    int64_t d = 0, t = 0;
    if (!splitStamp(dt, d, t))
        t = 0;
    hour = static_cast<uint16_t>(t / 3600000);
    minute = static_cast<uint16_t>(t / 60000 % 60);
    second = static_cast<uint16_t>(t / 1000 % 60);
    ms = static_cast<uint16_t>(t % 1000);
}

void decodeDateTime(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& hour, uint16_t& minute,
                    uint16_t& second, uint16_t& ms)
{
    decodeDate(dt, year, month, day);
    decodeTime(dt, hour, minute, second, ms);
}

QString dateTimeText(TDateTime dt, const QString& pattern)
{
    uint16_t y, mo, d, h, mi, s, ms;
    decodeDateTime(dt, y, mo, d, h, mi, s, ms);
    return pattern.arg(y, 4, 10, QLatin1Char('0'))
        .arg(mo, 2, 10, QLatin1Char('0'))
        .arg(d, 2, 10, QLatin1Char('0'))
        .arg(h, 2, 10, QLatin1Char('0'))
        .arg(mi, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'))
        .arg(ms, 3, 10, QLatin1Char('0'));
}

int dayOfWeek(TDateTime dt)
{
    int64_t d = 0, ms = 0;
    if (!splitStamp(dt, d, ms))
        return 0;
    return static_cast<int>((d + kDateDelta) % 7) + 1;
}

TDateTime dateOf(TDateTime dt)
{
    return std::trunc(dt);
}

TDateTime timeOf(TDateTime dt)
{
    return dt - std::trunc(dt);
}

// The local date and time. The offset from UTC is looked up once per second and thread: the
// system's local-time look-up takes a process-wide lock, and a server whose threads all ask for
// the time at once would queue on it. Offsets only change at whole seconds, so the value is the
// same as asking every time.
TDateTime now()
{
    const qint64 utcMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 sec = utcMs >= 0 ? utcMs / 1000 : -((-utcMs + 999) / 1000);
    thread_local qint64 cachedSec = std::numeric_limits<qint64>::min();
    thread_local qint64 offsetMs = 0;
    if (sec != cachedSec) {
        const time_t tt = static_cast<time_t>(sec);
        tm local{};
        offsetMs = localtime_r(&tt, &local) ? static_cast<qint64>(local.tm_gmtoff) * 1000 : 0;
        cachedSec = sec;
    }
    const QDateTime n = QDateTime::fromMSecsSinceEpoch(utcMs + offsetMs, Qt::UTC);
    const QDate d = n.date();
    const QTime t = n.time();
    return encodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

TDateTime today()
{
    const QDate d = QDate::currentDate();
    return encodeDate(d.year(), d.month(), d.day());
}

// Reads "yyyy-MM-dd", optionally followed by 'T' or ' ' and "HH:mm[:ss[.zzz...]]" and a zone
// suffix (ignored: the values are wall-clock moments).
bool tryParseIsoDateTime(QStringView s, TDateTime& out)
{
    bool ok = true;
    if (s.size() < 10 || s.at(4) != u'-' || s.at(7) != u'-')
        return false;
    const int y = isoDigits(s, 0, 4, ok), mo = isoDigits(s, 5, 2, ok), d = isoDigits(s, 8, 2, ok);
    int h = 0, mi = 0, sec = 0, ms = 0;
    if (ok && s.size() >= 16 && (s.at(10) == u'T' || s.at(10) == u' ') && s.at(13) == u':') {
        h = isoDigits(s, 11, 2, ok);
        mi = isoDigits(s, 14, 2, ok);
        if (ok && s.size() >= 19 && s.at(16) == u':') {
            sec = isoDigits(s, 17, 2, ok);
            if (ok && s.size() > 20 && s.at(19) == u'.') {
                int scale = 100;
                for (qsizetype k = 20; k < s.size() && s.at(k).isDigit() && scale > 0; ++k, scale /= 10)
                    ms += (s.at(k).unicode() - u'0') * scale;
            }
        }
    }
    if (!ok)
        return false;
    TDateTime date = 0, time = 0;
    if (!tryEncodeDate(y, mo, d, date) || !tryEncodeTime(h, mi, sec, ms, time))
        return false;
    out = date + (date >= 0 ? time : -time);
    return true;
}

}  // namespace rtl
