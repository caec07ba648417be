// Dates as text: date-time patterns, and text read back as a date or time with the order of the
// short date format and the regional separators.

#include "rtl/errors.h"
#include "rtl/messages.h"
#include "rtl/format.h"

#include <QVarLengthArray>
#include <cmath>

namespace rtl {

namespace {

using Buffer = QVarLengthArray<QChar, 64>;

// Only a to z are folded; an accented letter stays as it is, so it has to match exactly wherever
// texts are compared through this.
inline char16_t upper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// Case-insensitive comparison of the pattern at `p` (of `left` characters) with an ASCII word.
bool startsWithWord(const char16_t* p, qsizetype left, const char* word)
{
    // Only the pattern side is folded, so `word` must be given in capitals. The bound is tested
    // before p[i] is read, so a word longer than the rest of the pattern simply does not match.
    qsizetype i = 0;
    for (; word[i]; ++i)
        if (i >= left || upper(p[i]) != static_cast<char16_t>(word[i]))
            return false;
    return true;
}

// Writes one date-time through a pattern into the caller's buffer. It keeps references to the
// settings and the buffer, so both must outlive it. Date and time parts are decoded at first use
// and then kept, nested formats included.
class DateWriter {
public:
    DateWriter(TDateTime dt, const FormatSettings& fs, Buffer& out) : m_dt(dt), m_fs(fs), m_out(out) {}

    // Nested formats (ddddd, c, t...) are expanded two levels deep at most, so a regional format
    // that names itself cannot recurse without end.
    void append(const QString& format)
    {
        // The caller's own pattern is the first level and a format it names the second; a format
        // named inside that one writes nothing.
        if (m_level >= 2)
            return;
        ++m_level;
        const bool use12 = m_use12;  // each format decides its own clock
        m_use12 = false;
        appendFormat(reinterpret_cast<const char16_t*>(format.constData()), format.size());
        // An am/pm marker inside a nested format therefore does not change the hours the outer
        // pattern writes afterwards.
        m_use12 = use12;
        --m_level;
    }

private:
    void date()
    {
        // A value outside the codec's range decodes as year, month and day 0: numbers then come
        // out as zeros and the month name is left out.
        if (!m_dateDecoded) {
            decodeDate(m_dt, m_year, m_month, m_day);
            m_dateDecoded = true;
        }
    }
    void time()
    {
        if (!m_timeDecoded) {
            decodeTime(m_dt, m_hour, m_min, m_sec, m_msec);
            m_timeDecoded = true;
        }
    }
    void number(unsigned v, int digits)
    {
        // Digits are produced from the last to the first and written back in reverse; the do loop
        // makes 0 give one digit. number(7, 2) stores "7", adds one zero and writes "07". `digits`
        // is a minimum width, so a longer value is not cut.
        char tmp[8];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 8);
        for (int i = n; i < digits; ++i)
            m_out.append(QLatin1Char('0'));
        while (n > 0)
            m_out.append(QLatin1Char(tmp[--n]));
    }
    void text(const QString& s) { m_out.append(s.constData(), s.size()); }
    void monthName(bool longName)
    {
        date();
        if (m_month >= 1 && m_month <= 12)
            text(longName ? m_fs.longMonthNames[m_month - 1] : m_fs.shortMonthNames[m_month - 1]);
    }
    void dayName(bool longName)
    {
        // dayOfWeek gives 1 for Sunday to 7 for Saturday (day 0, 30 Dec 1899, gives 7), so the
        // name lists must start with Sunday. It gives 0 for a value out of range, and no name is
        // written.
        const int dow = dayOfWeek(m_dt);
        if (dow >= 1 && dow <= 7)
            text(longName ? m_fs.longDayNames[dow - 1] : m_fs.shortDayNames[dow - 1]);
    }

    void appendFormat(const char16_t* f, qsizetype n)
    {
        // The last letter seen, in this format only; separators and quoted text leave it alone.
        char16_t lastToken = u' ';
        qsizetype i = 0;
        while (i < n) {
            const char16_t starter = f[i++];
            char16_t token = upper(starter);
            if (token >= u'A' && token <= u'Z') {
                // An M whose preceding letter token is an hour means minutes: in "hh:mm" the colon
                // does not count as a letter, so mm becomes N. A later mm in the same format
                // follows N and is the month again.
                if (token == u'M' && lastToken == u'H')
                    token = u'N';
                lastToken = token;
            }
            // Repeats of exactly the same character.
            auto count = [&] {
                // Moves `i` past the run, so each case calls it once and before it looks further
                // ahead. The comparison is with `starter`, not `token`: "Mm" is two runs of one.
                qsizetype c = 1;
                while (i < n && f[i] == starter) {
                    ++i;
                    ++c;
                }
                return c;
            };
            switch (token) {
            case u'Y': {
                const qsizetype c = count();
                date();
                // For 2024, y and yy write "24", and three or more letters write "2024".
                if (c <= 2)
                    number(m_year % 100, 2);
                else
                    number(m_year, 4);
                break;
            }
            case u'M': {
                const qsizetype c = count();
                date();
                // For March, m writes "3", mm "03", mmm the short name and four or more the long
                // name.
                if (c <= 2)
                    number(m_month, static_cast<int>(c));
                else
                    monthName(c > 3);
                break;
            }
            case u'D': {
                const qsizetype c = count();
                // One or two letters give the day number, three the short day name, four the long
                // one, five the regional short date and six or more the long date.
                if (c <= 2) {
                    date();
                    number(m_day, static_cast<int>(c));
                } else if (c <= 4) {
                    dayName(c == 4);
                } else {
                    append(c == 5 ? m_fs.shortDateFormat : m_fs.longDateFormat);
                }
                break;
            }
            case u'H': {
                qsizetype c = count();
                time();
                // A 12-hour clock when an am/pm marker follows before the next hour, outside quotes.
                bool quoted = false;
                // The hour is written before the marker is reached, so the rest of the pattern is
                // searched for it here. The first unquoted A ends the search, whether or not it
                // begins a marker. "h:nn AM/PM" at 15:00 thus writes "3", not "15".
                for (qsizetype j = i; j < n; ++j) {
                    const char16_t ch = f[j];
                    if (ch == u'\'' || ch == u'"') {
                        quoted = !quoted;
                    } else if (!quoted && (ch == u'A' || ch == u'a')) {
                        if (startsWithWord(f + j, n - j, "AM/PM") || startsWithWord(f + j, n - j, "A/P")
                            || startsWithWord(f + j, n - j, "AMPM"))
                            m_use12 = true;
                        break;
                    } else if (!quoted && (ch == u'H' || ch == u'h')) {
                        break;
                    }
                }
                unsigned h = m_hour;
                // 0 becomes 12, 15 becomes 3, and 12 stays 12 for noon.
                if (m_use12) {
                    if (h == 0)
                        h = 12;
                    else if (h > 12)
                        h -= 12;
                }
                number(h, c > 2 ? 2 : static_cast<int>(c));
                break;
            }
            case u'N': {
                const qsizetype c = count();
                time();
                number(m_min, c > 2 ? 2 : static_cast<int>(c));
                break;
            }
            case u'S': {
                const qsizetype c = count();
                time();
                number(m_sec, c > 2 ? 2 : static_cast<int>(c));
                break;
            }
            case u'T': {
                const qsizetype c = count();
                append(c == 1 ? m_fs.shortTimeFormat : m_fs.longTimeFormat);
                break;
            }
            case u'Z': {
                const qsizetype c = count();
                time();
                // 7 ms is written "7" by z or zz and "007" by three or more.
                number(m_msec, c < 3 ? 1 : 3);
                break;
            }
            case u'A': {
                time();
                // `i` is already past the A, so `p` steps back to it and `left` counts it again.
                // For the same reason each branch moves `i` by one less than the length of its
                // word.
                const char16_t* p = f + i - 1;
                const qsizetype left = n - i + 1;
                if (startsWithWord(p, left, "AM/PM")) {
                    // The letters are copied from the pattern itself, which keeps their case: at
                    // 15:00 "am/pm" writes "pm", from positions 3 and 4.
                    m_out.append(QChar(p[m_hour >= 12 ? 3 : 0]));
                    m_out.append(QChar(p[m_hour >= 12 ? 4 : 1]));
                    i += 4;
                    m_use12 = true;
                } else if (startsWithWord(p, left, "A/P")) {
                    m_out.append(QChar(p[m_hour >= 12 ? 2 : 0]));
                    i += 2;
                    m_use12 = true;
                } else if (startsWithWord(p, left, "AMPM")) {
                    // Unlike the two markers above, this one writes the regional texts.
                    text(m_hour < 12 ? m_fs.timeAMString : m_fs.timePMString);
                    i += 3;
                    // Needed for hours that come after the marker, since the search made at an
                    // hour only looks forward.
                    m_use12 = true;
                } else if (startsWithWord(p, left, "AAAA")) {
                    // Four letters are tested before three, because AAA would match the start of
                    // AAAA as well.
                    dayName(true);
                    i += 3;
                } else if (startsWithWord(p, left, "AAA")) {
                    dayName(false);
                    i += 2;
                } else {
                    m_out.append(QChar(starter));
                }
                break;
            }
            case u'C': {
                count();
                append(m_fs.shortDateFormat);
                time();
                // The time is left out at midnight. Milliseconds are not considered, so
                // 00:00:00.500 also shows the date alone.
                if (m_hour != 0 || m_min != 0 || m_sec != 0) {
                    m_out.append(QLatin1Char(' '));
                    append(m_fs.longTimeFormat);
                }
                break;
            }
            case u'/':
                // A null separator means none: the slash then writes nothing.
                if (!m_fs.dateSeparator.isNull())
                    m_out.append(m_fs.dateSeparator);
                break;
            case u':':
                if (!m_fs.timeSeparator.isNull())
                    m_out.append(m_fs.timeSeparator);
                break;
            case u'\'':
            case u'"':
                // Text in quotes is copied untouched up to the same kind of quote, so the other
                // kind can stand inside it. A quote left open runs to the end of the pattern.
                while (i < n && f[i] != starter)
                    m_out.append(QChar(f[i++]));
                if (i < n)
                    ++i;
                break;
            default:
                m_out.append(QChar(starter));
            }
        }
    }

    TDateTime m_dt;
    const FormatSettings& m_fs;
    Buffer& m_out;
    int m_level = 0;
    bool m_dateDecoded = false;
    bool m_timeDecoded = false;
    bool m_use12 = false;
    uint16_t m_year = 0, m_month = 0, m_day = 0, m_hour = 0, m_min = 0, m_sec = 0, m_msec = 0;
};

// ---- text to date ---------------------------------------------------------------------------

enum class DateOrder { MDY, DMY, YMD };

// The order of the short date format: the first of its day, month and year letters decides.
DateOrder dateOrder(const QString& f)
{
    // "dd/mm/yyyy" gives DMY at its first letter; a format with none of these letters falls back
    // to MDY.
    for (const QChar c : f) {
        switch (upper(c.unicode())) {
        case u'Y':
        case u'E':
            return DateOrder::YMD;
        case u'M':
            return DateOrder::MDY;
        case u'D':
            return DateOrder::DMY;
        default:
            break;
        }
    }
    return DateOrder::MDY;
}

// A cursor over the text being read. A read that fails may have skipped blanks but consumes
// nothing else, so another reading can be tried from there. It keeps a reference, so the text must
// outlive it.
class Scanner {
public:
    explicit Scanner(const QString& s) : m_s(s) {}

    bool atEnd() const { return m_pos >= m_s.size(); }
    void blanks()
    {
        while (m_pos < m_s.size() && m_s.at(m_pos) == QLatin1Char(' '))
            ++m_pos;
    }
    // Up to four digits (the number stops growing at 1000 or more); `len` their count.
    bool number(int& value, int& len)
    {
        blanks();
        qsizetype i = m_pos;
        int v = 0;
        // The limit is tested before each digit is taken, so the value never passes 9999 and
        // cannot overflow: "20240101" gives 2024 and stops before "0101". Leading zeros do not use
        // up the limit, so `len` can exceed four.
        while (i < m_s.size() && m_s.at(i) >= QLatin1Char('0') && m_s.at(i) <= QLatin1Char('9') && v < 1000) {
            v = v * 10 + (m_s.at(i).unicode() - '0');
            ++i;
        }
        if (i == m_pos)
            return false;
        len = static_cast<int>(i - m_pos);
        m_pos = i;
        value = v;
        return true;
    }
    bool ch(QChar c)
    {
        blanks();
        if (m_pos < m_s.size() && m_s.at(m_pos) == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // A word compared without regard to ASCII case.
    bool word(const QString& w)
    {
        blanks();
        // An empty word never matches; otherwise a regional am/pm text left empty would count as
        // found everywhere.
        if (w.isEmpty() || m_pos + w.size() > m_s.size())
            return false;
        for (qsizetype k = 0; k < w.size(); ++k)
            if (upper(m_s.at(m_pos + k).unicode()) != upper(w.at(k).unicode()))
                return false;
        m_pos += w.size();
        return true;
    }
    qsizetype pos() const { return m_pos; }
    void setPos(qsizetype p) { m_pos = p; }

private:
    const QString& m_s;
    qsizetype m_pos = 0;
};

// Reads two or three numbers parted by the date separator and leaves the cursor after them and any
// blanks, where a time may follow. `out` is set only on success.
bool scanDate(Scanner& sc, TDateTime& out, const FormatSettings& fs)
{
    int n1 = 0, n2 = 0, n3 = 0, l1 = 0, l2 = 0, l3 = 0;
    if (!(sc.number(n1, l1) && sc.ch(fs.dateSeparator) && sc.number(n2, l2)))
        return false;
    const DateOrder order = dateOrder(fs.shortDateFormat);
    int y = 0, m = 0, d = 0;
    if (sc.ch(fs.dateSeparator)) {
        if (!sc.number(n3, l3))
            return false;
        int yearLen = l3;
        switch (order) {
        case DateOrder::MDY:
            y = n3;
            m = n1;
            d = n2;
            break;
        case DateOrder::DMY:
            y = n3;
            m = n2;
            d = n1;
            break;
        case DateOrder::YMD:
            y = n1;
            yearLen = l1;
            m = n2;
            d = n3;
            break;
        }
        // The digits typed decide, not the value: "24" gets a century, "0024" is the year 24. With
        // a window of 50 in 2024 the base is 1974: 80 becomes 1980, while 30 becomes 1930, lies
        // before the base and moves to 2030. With a window of 0 the year stays in the current
        // century.
        if (yearLen <= 2) {
            uint16_t cy = 0, cm = 0, cd = 0;
            decodeDate(today(), cy, cm, cd);
            const int base = cy - fs.twoDigitYearCenturyWindow;
            y += base / 100 * 100;
            if (fs.twoDigitYearCenturyWindow > 0 && y < base)
                y += 100;
        }
    } else {
        // Without a year the current one is taken, so 29 February is accepted only in a leap year.
        // A year-first order reads the two numbers as month and day.
        uint16_t cy = 0, cm = 0, cd = 0;
        decodeDate(today(), cy, cm, cd);
        y = cy;
        if (order == DateOrder::DMY) {
            d = n1;
            m = n2;
        } else {
            m = n1;
            d = n2;
        }
    }
    // One closing separator is allowed after the third number, as in "31.12.2024." when the
    // separator is a dot.
    sc.ch(fs.dateSeparator);
    sc.blanks();
    // Month and day are range-checked here, so 31 February is refused.
    return tryEncodeDate(y, m, d, out);
}

// Reads an hour, then optional minutes, seconds and fraction, with an am/pm word before or after.
// An hour alone is enough: "8" is 08:00.
bool scanTime(Scanner& sc, TDateTime& out, const FormatSettings& fs)
{
    // -1 means no marker was seen and the hour is on the 24-hour clock; otherwise it is the number
    // of hours to add.
    int baseHour = -1;
    auto marker = [&] {
        if (sc.word(fs.timeAMString) || sc.word(QStringLiteral("AM")))
            baseHour = 0;
        else if (sc.word(fs.timePMString) || sc.word(QStringLiteral("PM")))
            baseHour = 12;
    };
    marker();
    int hour = 0, min = 0, sec = 0, msec = 0, len = 0;
    if (!sc.number(hour, len))
        return false;
    if (sc.ch(fs.timeSeparator)) {
        if (!sc.number(min, len))
            return false;
        if (sc.ch(fs.timeSeparator)) {
            if (!sc.number(sec, len))
                return false;
            if (sc.ch(fs.decimalSeparator)) {
                // Fractions of a second: ".5" is half a second, not 5 ms.
                if (!sc.number(msec, len) || len > 3)
                    return false;
                for (int k = len; k < 3; ++k)
                    msec *= 10;
            }
        }
    }
    // Looked for only if none came first; a second marker stays unread, and the callers refuse the
    // text because it is not at its end.
    if (baseHour < 0)
        marker();
    if (baseHour >= 0) {
        // With a marker the hour must be 1 to 12. 12 counts as 0 before the half day is added, so
        // 12 AM is 0, 12 PM is 12 and 3 PM is 15.
        if (hour == 0 || hour > 12)
            return false;
        if (hour == 12)
            hour = 0;
        hour += baseHour;
    }
    sc.blanks();
    return tryEncodeTime(hour, min, sec, msec, out);
}

[[noreturn]] void convertError(const QString& s, Msg what)
{
    throw EConvertError(runtimeMessage(what, s));
}

// The whole text must be a time; `out` is left untouched otherwise.
bool tryStrToTimeImpl(const QString& s, TDateTime& out, const FormatSettings& fs)
{
    Scanner sc(s);
    TDateTime t = 0;
    if (!scanTime(sc, t, fs) || !sc.atEnd())
        return false;
    out = t;
    return true;
}

}  // namespace

QString formatDateTime(const QString& pattern, TDateTime dt, const FormatSettings& fs)
{
    Buffer out;
    DateWriter w(dt, fs, out);
    // An empty pattern means the general format: the short date, then the long time unless it is
    // midnight.
    w.append(pattern.isEmpty() ? QStringLiteral("C") : pattern);
    return QString(out.constData(), out.size());
}

QString dateTimeToStr(TDateTime dt, const FormatSettings& fs)
{
    return formatDateTime(QString(), dt, fs);
}

bool tryStrToDate(const QString& s, TDateTime& out, const FormatSettings& fs)
{
    Scanner sc(s);
    TDateTime d = 0;
    // Anything left after the date, a time included, makes the text invalid here.
    if (!scanDate(sc, d, fs) || !sc.atEnd())
        return false;
    out = d;
    return true;
}

bool tryStrToDateTime(const QString& s, TDateTime& out, const FormatSettings& fs)
{
    Scanner sc(s);
    TDateTime d = 0, t = 0;
    // A date alone leaves `t` at 0, which is midnight.
    if (scanDate(sc, d, fs) && (sc.atEnd() || (scanTime(sc, t, fs) && sc.atEnd()))) {
        // Before day 0 the time is subtracted, because the fraction counts away from zero: 29 Dec
        // 1899 06:00 is -1 - 0.25 = -1.25.
        out = d >= 0 ? d + t : d - t;
        return true;
    }
    // The text is read again from its start as a time alone, giving a fraction on day 0.
    return tryStrToTimeImpl(s, out, fs);
}

TDateTime strToDate(const QString& s, const FormatSettings& fs)
{
    TDateTime d = 0;
    if (!tryStrToDate(s, d, fs))
        convertError(s, Msg::InvalidDate);
    return d;
}

TDateTime strToDateTime(const QString& s, const FormatSettings& fs)
{
    TDateTime d = 0;
    if (!tryStrToDateTime(s, d, fs))
        convertError(s, Msg::InvalidDateTime);
    return d;
}

TDateTime strToTime(const QString& s, const FormatSettings& fs)
{
    TDateTime t = 0;
    if (!tryStrToTimeImpl(s, t, fs))
        convertError(s, Msg::InvalidTime);
    return t;
}

}  // namespace rtl
