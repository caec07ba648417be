// Numbers as text: number patterns, the general 15-digit form and the runtime's float forms. All
// rounding works on decimal digits (halves away from zero), never on binary values.

#include "rtl/format.h"

#include <QVarLengthArray>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace rtl {

namespace {

// A floating-point value is first expanded into decimal digits and an exponent, then rounded on
// those digits, and only then laid out as characters in a buffer. Fixed, general, exponent and
// currency forms each have a writer. Patterns are split into sections, the chosen section is
// scanned for its placeholders, and a section writer walks it a second time to place the digits.
// Rounding has to come before layout, since a carry can add an integer digit and zero can change
// the section used.
constexpr int kMaxDigits = 18;       // significant digits an extended value carries
constexpr int kUnlimited = 1 << 30;  // "no limit on decimals"

// A value as decimal digits: value = 0.d[0]d[1]... x 10^exponent. count 0 means zero.
struct Digits {
    bool negative = false;
    bool nan = false;
    bool inf = false;
    // Where the point falls relative to the digits: 1250 is "125" with exponent 4, 9.995 is "9995"
    // with exponent 1 and 0.05 is "5" with exponent -1. When positive it equals the number of
    // integer digits.
    int exponent = 0;
    int count = 0;
    // Holds the characters '0' to '9', not their numeric values; the first one is not '0' unless
    // the value is zero.
    char d[kMaxDigits + 2] = {};
};

// The decimal digits of a value, trailing zeros dropped. A value that is exactly a double (every
// value our data holds: database columns, variants, literals) gives the shortest digits that read
// back as the same double, i.e. the decimal number it was made from: 9.995 stays 9.995 although
// its binary value is 9.99499999999999957. Any other extended value gives its exact binary value
// correctly rounded to 18 significant digits.
Digits expand(long double v)
{
    Digits r;
    if (std::isnan(v)) {
        r.nan = true;
        return r;
    }
    // Taken before the infinity test so that negative infinity keeps its sign; negative zero loses
    // it just below.
    r.negative = std::signbit(v);
    if (std::isinf(v)) {
        r.inf = true;
        return r;
    }
    if (v == 0) {
        r.negative = false;
        return r;
    }
    char buf[64];
    std::to_chars_result res;
    const long double a = std::fabs(v);
    // The DBL_MAX comparison comes first because casting a larger value to double would be
    // undefined. Without a precision, to_chars yields the shortest digits that read back; with
    // one, it counts the digits after the point, hence kMaxDigits - 1 for 18 in total.
    if (a <= static_cast<long double>(DBL_MAX) && static_cast<long double>(static_cast<double>(a)) == a)
        res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(a), std::chars_format::scientific);
    else
        res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, kMaxDigits - 1);
    // "d.ddddddddddddddddde+XX"
    const char* p = buf;
    // to_chars writes no terminating null, so this pointer is the only mark of where the text
    // ends.
    const char* end = res.ptr;
    int n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9')
            r.d[n++] = *p;
    int e = 0;
    if (p < end) {
        ++p;
        const bool neg = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        for (; p < end; ++p)
            e = e * 10 + (*p - '0');
        if (neg)
            e = -e;
    }
    while (n > 0 && r.d[n - 1] == '0')
        --n;
    r.count = n;
    // The text has one digit before the point, while Digits has none, so the exponent goes up by
    // one: 1250 is "1.25e+03" and becomes 4.
    r.exponent = e + 1;
    return r;
}

// Keeps at most `precision` significant digits and at most `decimals` decimals, halves away from
// zero.
void roundDigits(Digits& x, int precision, int decimals)
{
    if (x.nan || x.inf || x.count == 0)
        return;
    long long keep = precision;
    // How many digits survive when cutting by decimals. For 9.995 with two decimals it is 1 + 2 =
    // 3, which leaves "999" and a '5' to round on.
    const long long byDecimals = static_cast<long long>(x.exponent) + decimals;
    if (byDecimals < keep)
        keep = byDecimals;
    if (keep >= x.count)
        return;
    // The first digit lies beyond the place just after the last kept decimal, so the value is less
    // than half a unit and becomes zero: 0.004 with one decimal gives -1. A count of exactly 0
    // still rounds, so 0.006 with two decimals becomes 0.01.
    if (keep < 0) {
        x.count = 0;
    } else {
        const bool up = x.d[keep] >= '5';
        int k = static_cast<int>(keep);
        if (up) {
            // Carries past trailing nines, which turn into zeros and are dropped. 12.96 to one
            // decimal keeps "129", steps back to the '2' and ends as "13".
            int i = k - 1;
            while (i >= 0 && x.d[i] == '9')
                --i;
            // All the kept digits were nines, or none was kept: the result is a single '1' one
            // place higher, so 9.995 becomes "1" with exponent 2, which is 10.
            if (i < 0) {
                x.d[0] = '1';
                k = 1;
                ++x.exponent;
            } else {
                ++x.d[i];
                k = i + 1;
            }
        }
        // Rounding down can expose zeros, as 1.203 to two decimals leaves "120"; dropping them
        // keeps the rule that stored digits do not end in zero.
        while (k > 0 && x.d[k - 1] == '0')
            --k;
        x.count = k;
    }
    // Clearing the sign here is what prevents a small negative value from being printed as
    // "-0.00".
    if (x.count == 0) {
        x.negative = false;
        x.exponent = 0;
    }
}

using Buffer = QVarLengthArray<QChar, 64>;

inline void put(Buffer& b, char c)
{
    b.append(QLatin1Char(c));
}

void putInt(Buffer& b, long long v, int minDigits)
{
    char tmp[24];
    // The sign is not counted in minDigits: -5 with two digits is written "-05".
    auto res = std::to_chars(tmp, tmp + sizeof tmp, v < 0 ? -v : v);
    const int len = static_cast<int>(res.ptr - tmp);
    if (v < 0)
        put(b, '-');
    for (int i = len; i < minDigits; ++i)
        put(b, '0');
    for (int i = 0; i < len; ++i)
        put(b, tmp[i]);
}

QString toQString(const Buffer& b)
{
    return QString(b.constData(), b.size());
}

bool special(const Digits& x, Buffer& b)
{
    // Returns true when it has written the whole result, in which case the caller must add nothing
    // more.
    if (x.nan) {
        for (char c : {'N', 'A', 'N'})
            put(b, c);
        return true;
    }
    if (x.inf) {
        if (x.negative)
            put(b, '-');
        for (char c : {'I', 'N', 'F'})
            put(b, c);
        return true;
    }
    return false;
}

// General form: fixed notation while the integer digits fit the precision and the value is at
// least 0.0001, scientific otherwise ("1.5E20", "1E-5"); trailing zeros dropped.
void writeGeneral(Digits x, int precision, int expDigits, const FormatSettings& fs, Buffer& b)
{
    if (special(x, b))
        return;
    roundDigits(x, precision, kUnlimited);
    if (x.count == 0) {
        put(b, '0');
        return;
    }
    if (x.negative)
        put(b, '-');
    const int e = x.exponent;
    // With precision 15, a 15-digit integer stays in plain notation and 1E15, which has 16, does
    // not. 0.0001 has exponent -3 and is still plain; 0.00001 has -4 and becomes "1E-5".
    if (e > precision || e < -3) {
        put(b, x.d[0]);
        if (x.count > 1) {
            b.append(fs.decimalSeparator);
            for (int i = 1; i < x.count; ++i)
                put(b, x.d[i]);
        }
        put(b, 'E');
        putInt(b, e - 1, expDigits);
        return;
    }
    if (e <= 0) {
        put(b, '0');
        b.append(fs.decimalSeparator);
        for (int i = 0; i < -e; ++i)
            put(b, '0');
        for (int i = 0; i < x.count; ++i)
            put(b, x.d[i]);
        return;
    }
    // Trailing zeros are not stored, so 1250 has three digits for four places and the last is
    // filled with '0'.
    for (int i = 0; i < e; ++i)
        put(b, i < x.count ? x.d[i] : '0');
    if (x.count > e) {
        b.append(fs.decimalSeparator);
        for (int i = e; i < x.count; ++i)
            put(b, x.d[i]);
    }
}

void writeExponent(Digits x, int precision, int expDigits, const FormatSettings& fs, Buffer& b)
{
    if (special(x, b))
        return;
    roundDigits(x, precision, kUnlimited);
    if (x.negative)
        put(b, '-');
    put(b, x.count > 0 ? x.d[0] : '0');
    // Unlike the general form, the mantissa is padded to the full precision: 1250 with precision 4
    // and two exponent digits gives "1.250E+03" when the separator is '.'.
    if (precision > 1) {
        b.append(fs.decimalSeparator);
        for (int i = 1; i < precision; ++i)
            put(b, i < x.count ? x.d[i] : '0');
    }
    put(b, 'E');
    // Zero is stored with exponent 0, so subtracting one without this test would print it with
    // exponent -1.
    const int e = x.count > 0 ? x.exponent - 1 : 0;
    put(b, e < 0 ? '-' : '+');
    putInt(b, e < 0 ? -e : e, expDigits);
}

// Unsigned fixed digits with `decimals` decimals, grouped when asked.
void writeFixedDigits(const Digits& x, int decimals, bool group, const FormatSettings& fs, Buffer& b)
{
    // Expects a value already rounded to `decimals`, since further digits are simply cut off; the
    // sign is left to the caller.
    const int e = x.count > 0 ? x.exponent : 0;
    if (e <= 0) {
        put(b, '0');
    } else {
        for (int i = 0; i < e; ++i) {
            put(b, i < x.count ? x.d[i] : '0');
            const int left = e - i - 1;
            if (group && left > 0 && left % 3 == 0)
                b.append(fs.thousandSeparator);
        }
    }
    if (decimals > 0) {
        b.append(fs.decimalSeparator);
        for (int i = 0; i < decimals; ++i) {
            // A negative index stands for a zero between the point and the first digit: 0.05 has e
            // = -1, so index -1 writes '0' and index 0 writes '5'.
            const int idx = e + i;  // digit index of the (i+1)-th decimal
            put(b, idx >= 0 && idx < x.count ? x.d[idx] : '0');
        }
    }
}

void writeCurrency(const Digits& x, int decimals, const FormatSettings& fs, Buffer& b)
{
    // The amount is built apart, without its sign, because the layout decides whether symbol, sign
    // or brackets come before or after it.
    Buffer num;
    writeFixedDigits(x, decimals, true, fs, num);
    const QString& sym = fs.currencyString;
    auto s = [&] { b.append(sym.constData(), sym.size()); };
    auto n = [&] { b.append(num.constData(), num.size()); };
    auto c = [&](char ch) { put(b, ch); };
    if (!x.negative) {
        switch (fs.currencyFormat) {
        case 1:
            n();
            s();
            break;
        case 2:
            s();
            c(' ');
            n();
            break;
        case 3:
            n();
            c(' ');
            s();
            break;
        default:
            s();
            n();
            break;
        }
        return;
    }
    // Each case is one arrangement of sign, symbol and amount: with "€" and 5.00, 8 gives "-5.00
    // €" and 15 gives "(5.00 €)". Zero and unlisted values share the default, "(€5.00)".
    switch (fs.negCurrFormat) {
    case 1:
        c('-');
        s();
        n();
        break;
    case 2:
        s();
        c('-');
        n();
        break;
    case 3:
        s();
        n();
        c('-');
        break;
    case 4:
        c('(');
        n();
        s();
        c(')');
        break;
    case 5:
        c('-');
        n();
        s();
        break;
    case 6:
        n();
        c('-');
        s();
        break;
    case 7:
        n();
        s();
        c('-');
        break;
    case 8:
        c('-');
        n();
        c(' ');
        s();
        break;
    case 9:
        c('-');
        s();
        c(' ');
        n();
        break;
    case 10:
        n();
        c(' ');
        s();
        c('-');
        break;
    case 11:
        s();
        c(' ');
        n();
        c('-');
        break;
    case 12:
        s();
        c(' ');
        c('-');
        n();
        break;
    case 13:
        n();
        c('-');
        c(' ');
        s();
        break;
    case 14:
        c('(');
        s();
        c(' ');
        n();
        c(')');
        break;
    case 15:
        c('(');
        n();
        c(' ');
        s();
        c(')');
        break;
    default:
        c('(');
        s();
        n();
        c(')');
        break;
    }
}

int clampInt(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// ---- number patterns ------------------------------------------------------------------------

struct Section {
    qsizetype begin = 0;
    qsizetype end = 0;  // exclusive
    bool present = false;
    bool empty() const { return !present || end == begin; }
};

// Splits a pattern at the ';' outside quoted text into its first three sections.
void findSections(const char16_t* p, qsizetype n, Section (&s)[3])
{
    int idx = 0;
    s[0].present = true;
    s[0].begin = 0;
    qsizetype i = 0;
    for (; i < n; ++i) {
        const char16_t c = p[i];
        // Skips quoted text so that a ';' inside it does not split the pattern. An unclosed quote
        // runs to the end, and the current section is closed there.
        if (c == u'\'' || c == u'"') {
            ++i;
            while (i < n && p[i] != c)
                ++i;
            if (i >= n)
                break;
        } else if (c == u';') {
            s[idx].end = i;
            // Anything after a third ';' is ignored.
            if (idx == 2)
                return;
            ++idx;
            s[idx].present = true;
            s[idx].begin = i + 1;
        }
    }
    s[idx].end = n;
}

// Placeholder counts for one section. "#,##0.00" gives digitCount 6, decimalIndex 4 (the
// placeholders before the point), firstDigit 1 and lastDigit -2.
struct Layout {
    int digitCount = 0;
    int decimalIndex = -1;
    bool thousandSep = false;
    bool scientific = false;
    int firstDigit = 0;  // integer positions, counted back from the point, written as '0' always
    int lastDigit = 0;   // minus the number of decimals written always
};

Layout scanSection(const char16_t* p, const Section& s, const FormatSettings& fs)
{
    Layout l;
    // Stands for "no '0' seen": the subtraction below then goes negative and firstDigit is clamped
    // to 0, so no integer zero is forced.
    int first = 32767;
    int last = 0;
    for (qsizetype i = s.begin; i < s.end; ++i) {
        const char16_t c = p[i];
        switch (c) {
        case u'#':
            ++l.digitCount;
            break;
        case u'0':
            if (l.digitCount < first)
                first = l.digitCount;
            ++l.digitCount;
            last = l.digitCount;
            break;
        case u'.':
            if (l.decimalIndex == -1)
                l.decimalIndex = l.digitCount;
            break;
        case u',':
            // Where the comma stands does not matter; one anywhere in the section outside quotes
            // turns grouping on.
            l.thousandSep = !fs.thousandSeparator.isNull();
            break;
        case u'e':
        case u'E':
            // An 'E' counts as an exponent only when a sign follows. Its zeros are skipped here,
            // or they would be counted as digit placeholders.
            if (!l.scientific && i + 1 < s.end && (p[i + 1] == u'+' || p[i + 1] == u'-')) {
                l.scientific = true;
                ++i;
                while (i + 1 < s.end && p[i + 1] == u'0')
                    ++i;
            }
            break;
        case u'\'':
        case u'"':
            ++i;
            while (i < s.end && p[i] != c)
                ++i;
            break;
        default:
            break;
        }
    }
    if (l.decimalIndex == -1)
        l.decimalIndex = l.digitCount;
    l.lastDigit = l.decimalIndex - last;
    if (l.lastDigit > 0)
        l.lastDigit = 0;
    l.firstDigit = l.decimalIndex - first;
    if (l.firstDigit < 0)
        l.firstDigit = 0;
    return l;
}

// Writes a rounded value through one section. The digits of the value fill the placeholders from
// the left; integer digits beyond the placeholders all go to the first one.
class SectionWriter {
public:
    SectionWriter(const Digits& x, const Layout& l, const FormatSettings& fs, Buffer& out)
        : m_x(x), m_l(l), m_fs(fs), m_out(out)
    {
        if (l.scientific) {
            // The mantissa fills exactly the integer placeholders and the exponent makes up the
            // difference: 1250 in "0.00E+00" has 4 - 1 = 3 and gives "1.25E+03".
            m_place = l.decimalIndex;
            m_delta = 0;
            m_exponent = x.count > 0 ? x.exponent - l.decimalIndex : 0;
        } else {
            // Compares integer digits with integer placeholders. 1250000 in "#,##0.00" has 7
            // against 4, so three surplus digits; 0.05 has -1 against 4, so five placeholders pass
            // before its first digit.
            m_delta = x.exponent - l.decimalIndex;
            m_place = m_delta > 0 ? x.exponent : l.decimalIndex;
        }
    }

    void write(const char16_t* p, const Section& s)
    {
        for (qsizetype i = s.begin; i < s.end; ++i) {
            const char16_t c = p[i];
            switch (c) {
            case u'#':
            case u'0':
                putFmtDigit();
                break;
            // Both marks are dropped here because writeDigit puts in the regional separators at
            // the positions the digits call for.
            case u'.':
            case u',':
                break;
            case u'\'':
            case u'"': {
                ++i;
                while (i < s.end && p[i] != c)
                    m_out.append(QChar(p[i++]));
                break;
            }
            case u'e':
            case u'E':
                if (m_l.scientific && i + 1 < s.end && (p[i + 1] == u'+' || p[i + 1] == u'-')) {
                    m_out.append(QChar(c));
                    // Steps onto the sign: '+' shows a sign for any exponent, '-' only for a
                    // negative one. The zeros after it set the minimum number of exponent digits.
                    const bool always = p[++i] == u'+';
                    int zeros = 0;
                    while (i + 1 < s.end && p[i + 1] == u'0') {
                        ++zeros;
                        ++i;
                    }
                    if (m_exponent < 0)
                        put(m_out, '-');
                    else if (always)
                        put(m_out, '+');
                    putInt(m_out, m_exponent < 0 ? -static_cast<long long>(m_exponent) : m_exponent, zeros);
                } else {
                    m_out.append(QChar(c));
                }
                break;
            default:
                m_out.append(QChar(c));
            }
        }
    }

private:
    void writeDigit(char d)
    {
        // The point is written together with the first decimal, so 12 in "#.##" shows none.
        // m_place counts the integer digits still due and goes negative through the decimals.
        if (m_place == 0) {
            m_out.append(m_fs.decimalSeparator);
            put(m_out, d);
            --m_place;
        } else {
            put(m_out, d);
            --m_place;
            if (m_l.thousandSep && m_place > 1 && m_place % 3 == 0)
                m_out.append(m_fs.thousandSeparator);
        }
    }

    void addDigit()
    {
        if (m_next < m_x.count) {
            writeDigit(m_x.d[m_next++]);
            return;
        }
        if (m_place <= m_l.lastDigit) {  // an optional decimal with nothing left to show
            --m_place;
            return;
        }
        writeDigit('0');
    }

    void putFmtDigit()
    {
        // The value has no digit for this placeholder yet, so it writes '0' or nothing. For 0.05
        // in "#,##0.00" three '#' stay silent, two '0' give "0.0", and the last placeholder takes
        // the '5'.
        if (m_delta < 0) {
            ++m_delta;
            if (m_place <= m_l.firstDigit)
                writeDigit('0');
            else
                --m_place;
        } else {
            // The first placeholder takes all surplus integer digits plus its own, so 1250000 in
            // "#,##0.00" writes "1.250" there when '.' groups.
            while (m_delta > 0) {
                addDigit();
                --m_delta;
            }
            addDigit();
        }
    }

    const Digits& m_x;
    const Layout& m_l;
    const FormatSettings& m_fs;
    Buffer& m_out;
    long long m_place = 0;
    long long m_delta = 0;
    long long m_exponent = 0;
    int m_next = 0;
};

}  // namespace

QString floatToStrF(long double value, FloatFormat format, int precision, int digits, const FormatSettings& fs)
{
    Buffer b;
    Digits x = expand(value);
    precision = clampInt(precision, 1, kMaxDigits);
    switch (format) {
    case FloatFormat::General:
        // In this form and the exponent form `digits` is the minimum length of the exponent,
        // whereas the fixed forms take it as the number of decimals.
        writeGeneral(x, precision, clampInt(digits, 0, 4), fs, b);
        break;
    case FloatFormat::Exponent:
        writeExponent(x, precision, clampInt(digits, 0, 4), fs, b);
        break;
    case FloatFormat::Fixed:
    case FloatFormat::Number:
    case FloatFormat::Currency: {
        if (special(x, b))
            break;
        digits = clampInt(digits, 0, kMaxDigits);
        roundDigits(x, kMaxDigits, digits);
        // Too many integer digits for the precision, so the general form takes over: 123456 with
        // precision 4 gives "1.235E5". The value is expanded afresh so that it is rounded once,
        // not twice.
        if (x.count > 0 && x.exponent > precision) {
            writeGeneral(expand(value), precision, 0, fs, b);
            break;
        }
        if (format == FloatFormat::Currency) {
            writeCurrency(x, digits, fs, b);
            break;
        }
        if (x.negative)
            put(b, '-');
        writeFixedDigits(x, digits, format == FloatFormat::Number, fs, b);
        break;
    }
    }
    return toQString(b);
}

QString floatToStr(long double value, const FormatSettings& fs)
{
    Buffer b;
    // Fifteen digits hide the noise of binary arithmetic: a double holding 0.30000000000000004 is
    // written as 0.3.
    writeGeneral(expand(value), 15, 0, fs, b);
    return toQString(b);
}

QString formatFloat(const QString& pattern, long double value, const FormatSettings& fs)
{
    if (pattern.isEmpty() || !std::isfinite(value))
        return floatToStr(value, fs);
    const auto* p = reinterpret_cast<const char16_t*>(pattern.constData());
    const qsizetype n = pattern.size();
    Section sections[3];
    findSections(p, n, sections);

    int section = value > 0 ? 0 : (value < 0 ? 1 : 2);
    // A missing or empty negative or zero section falls back to the first one.
    if (sections[section].empty())
        section = 0;
    if (sections[section].empty())
        return floatToStr(value, fs);

    Layout l = scanSection(p, sections[section], fs);
    Digits x = expand(value);
    // A scientific section rounds to its total of placeholders, a plain one to those after the
    // point, so "0.00" keeps two decimals.
    if (l.scientific)
        roundDigits(x, clampInt(l.digitCount, 1, kMaxDigits), kUnlimited);
    else
        roundDigits(x, kMaxDigits, l.digitCount - l.decimalIndex);
    // Beyond what 18 digits can write in plain notation: the general form.
    if (!l.scientific && x.exponent > kMaxDigits)
        return floatToStr(value, fs);
    if (x.count == 0 && section != 2 && !sections[2].empty()) {
        // Rounded to zero: the zero section when there is one.
        section = 2;
        // The layout belongs to one section and must be scanned again after the switch. With
        // "0.00;(0.00);'nada'", -0.001 starts in the second section and ends up as "nada".
        l = scanSection(p, sections[section], fs);
    }
    // A value that only rounds to zero has lost its sign (expand/roundDigits): no "-0.00".

    Buffer out;
    // Only the first section gets an automatic minus; the negative section shows the sign its own
    // way, so -5 is "-5.00" with "0.00" but "(5.00)" with "0.00;(0.00)".
    if (section == 0 && x.negative)
        put(out, '-');
    // Must be built after rounding and the final choice of section, because the constructor works
    // out its positions from both and keeps references to them.
    SectionWriter w(x, l, fs, out);
    w.write(p, sections[section]);
    return toQString(out);
}

}  // namespace rtl
