// Text to number conversions and the printf-style format of the runtime.

#include "rtl/format.h"
#include "rtl/messages.h"

#include "rtl/errors.h"
#include "rtl/variant.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace rtl {

namespace {

// Reads integers and floating-point numbers from text and fills printf-like patterns from a list
// of variants. The integer readers share parseInteger, called with 32 or 64 bits; the try
// functions report bad text by returning false, and the others turn that into EConvertError.
// Formatter walks the pattern once: number() reads indexes, widths and precisions, convert()
// renders one value, and both draw arguments through nextArg() and its cursor m_next, so the order
// of these calls decides which argument goes where.
inline bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// ---- text to integer ------------------------------------------------------------------------

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

// Leading blanks, a sign, then decimal digits or $hex (also x and 0x as the runtime's reader
// does). Decimal values must fit `maxPositive` (one more when negative); hexadecimal values are
// bit patterns of `bits` bits, so "$FFFFFFFF" reads as -1 for a 32-bit integer.
bool parseInteger(const QString& s, int bits, int64_t& out)
{
    qsizetype i = 0;
    const qsizetype n = s.size();
    // Only leading spaces are skipped; a trailing one fails later as a character that is no digit.
    while (i < n && s.at(i) == QLatin1Char(' '))
        ++i;
    bool neg = false;
    if (i < n && (s.at(i) == QLatin1Char('-') || s.at(i) == QLatin1Char('+')))
        neg = s.at(i++) == QLatin1Char('-');
    if (i >= n)
        return false;
    bool hex = false;
    if (s.at(i) == QLatin1Char('$') || s.at(i) == QLatin1Char('x') || s.at(i) == QLatin1Char('X')) {
        hex = true;
        ++i;
    } else if (s.at(i) == QLatin1Char('0') && i + 1 < n
               && (s.at(i + 1) == QLatin1Char('x') || s.at(i + 1) == QLatin1Char('X'))) {
        hex = true;
        i += 2;
    }
    // A prefix without digits, such as "$" or "0x", is no number.
    if (i >= n)
        return false;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
    uint64_t v = 0;
    if (hex) {
        for (; i < n; ++i) {
            const int h = hexValue(s.at(i));
            // Once the top four bits are in use, another digit would push them out. Leading zeros
            // do not count, so "$00000000FF" still reads as 255 in 32 bits.
            if (h < 0 || (v >> (bits - 4)) != 0)
                return false;
            v = (v << 4) | static_cast<uint64_t>(h);
        }
        // Sign-extend the bit pattern, then apply the sign in unsigned arithmetic (wraps).
        uint64_t pattern = v & mask;
        // With 32 bits, "$80000000" has bit 31 set, so the upper half is filled with ones and the
        // result is -2147483648.
        if (bits < 64 && (pattern >> (bits - 1)) & 1)
            pattern |= ~mask;
        if (neg)
            pattern = ~pattern + 1;
        out = static_cast<int64_t>(pattern);
        return true;
    }
    const uint64_t limit = (uint64_t{1} << (bits - 1)) - (neg ? 0 : 1);
    for (; i < n; ++i) {
        if (!isDigit(s.at(i)))
            return false;
        const uint64_t d = static_cast<uint64_t>(s.at(i).unicode() - '0');
        // Tests v * 10 + d against the limit without computing it, so nothing can overflow. For 32
        // bits and v = 214748364, digit 7 gives (2147483647 - 7) / 10 = 214748364 and passes;
        // digit 8 gives 214748363 and is refused.
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    // Negating in unsigned arithmetic also covers the lowest 64-bit value, whose magnitude does
    // not fit int64_t.
    out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    return true;
}

[[noreturn]] void invalidInteger(const QString& s)
{
    throw EConvertError(runtimeMessage(Msg::InvalidInteger, s));
}

// ---- printf-style format ----------------------------------------------------------------------

class Formatter {
public:
    // The pattern and the settings are held by reference, so a Formatter must not outlive them;
    // the arguments are copied.
    Formatter(const QString& fmt, std::initializer_list<Variant> args, const FormatSettings& fs)
        : m_fmt(fmt), m_args(args.begin(), args.end()), m_fs(fs)
    {}

    QString run()
    {
        QString out;
        out.reserve(m_fmt.size() + 16);
        const qsizetype n = m_fmt.size();
        qsizetype i = 0;
        while (i < n) {
            const QChar c = m_fmt.at(i++);
            if (c != QLatin1Char('%')) {
                out += c;
                continue;
            }
            if (i >= n)
                invalid();
            // "%%" yields one percent sign and uses no argument.
            if (m_fmt.at(i) == QLatin1Char('%')) {
                out += c;
                ++i;
                continue;
            }
            bool left = false;
            long long width = -1, prec = -1;
            // This number may be an argument index or a width; only a following colon tells. In
            // "%1:5d" the 1 is the index, and the width 5 is read afterwards.
            long long num = number(i);
            if (num >= 0 && i < n && m_fmt.at(i) == QLatin1Char(':')) {
                // The index counts from 0 and moves the cursor for good: after "%1:s" a plain "%s"
                // takes argument 2. nextArg() does the range check.
                m_next = static_cast<size_t>(num);
                ++i;
                num = -1;
            }
            if (num < 0) {
                if (i < n && m_fmt.at(i) == QLatin1Char('-')) {
                    left = true;
                    ++i;
                }
                num = number(i);
            }
            width = num;
            if (i < n && m_fmt.at(i) == QLatin1Char('.')) {
                ++i;
                prec = number(i);
                // A dot without digits means precision 0, not the default, so "%.f" asks for no
                // decimals instead of 2.
                if (prec < 0)
                    prec = 0;
            }
            if (i >= n)
                invalid();
            const char16_t type = m_fmt.at(i++).toUpper().unicode();
            QString field = convert(type, prec);
            // A width of -1 (none given) never exceeds the size, and a field longer than its width
            // is not cut.
            if (width > field.size()) {
                const QString pad(static_cast<qsizetype>(width - field.size()), QLatin1Char(' '));
                field = left ? field + pad : pad + field;
            }
            out += field;
        }
        return out;
    }

private:
    [[noreturn]] void invalid() const { throw EConvertError(runtimeMessage(Msg::InvalidFormat, m_fmt)); }

    const Variant& nextArg()
    {
        if (m_next >= m_args.size())
            throw EConvertError(runtimeMessage(Msg::ArgumentMissing, m_fmt));
        return m_args[m_next++];
    }

    // Digits, or '*' for a width or precision taken from the arguments; -1 when neither. Widths
    // beyond 100000 characters are refused rather than allocated.
    long long number(qsizetype& i)
    {
        const qsizetype n = m_fmt.size();
        if (i < n && m_fmt.at(i) == QLatin1Char('*')) {
            ++i;
            // The '*' uses up an argument before the value does, so "%*d" takes the width first
            // and then the number.
            const Variant& a = nextArg();
            if (!isIntegerKind(a.type()) || a.type() == VarType::U8)
                invalid();
            long long v = a.rawInt();
            // A negative width or precision becomes 0, since -1 would tell the caller that no
            // number was there. It does not ask for left alignment as in C.
            if (v < 0)
                v = 0;
            if (v > kMaxWidth)
                invalid();
            return v;
        }
        if (i >= n || !isDigit(m_fmt.at(i)))
            return -1;
        long long v = 0;
        while (i < n && isDigit(m_fmt.at(i))) {
            v = v * 10 + (m_fmt.at(i++).unicode() - '0');
            // Checked at each digit, so a long run of digits stops before v can overflow.
            if (v > kMaxWidth)
                invalid();
        }
        return v;
    }

    long double real(const Variant& a) const
    {
        switch (a.type()) {
        case VarType::Single:
        case VarType::Double:
        case VarType::Date:
            return a.rawReal();
        case VarType::Currency:
            return a.rawCurrency().toLongDouble();
        case VarType::U8:
            return static_cast<long double>(a.rawUInt());
        default:
            if (isIntegerKind(a.type()))
                return static_cast<long double>(a.rawInt());
            invalid();
        }
    }

    // The integer as an unsigned bit pattern of its own width (32 bits for the smaller kinds).
    uint64_t bitsOf(const Variant& a) const
    {
        switch (a.type()) {
        case VarType::U8:
            return a.rawUInt();
        case VarType::I8:
            return static_cast<uint64_t>(a.rawInt());
        default:
            // Drops the sign extension: a 32-bit -1 prints as FFFFFFFF with "%x", not as sixteen
            // F's.
            return static_cast<uint64_t>(a.rawInt()) & 0xFFFFFFFFu;
        }
    }

    static QString digitsOf(uint64_t v, int base, long long minDigits)
    {
        // Enough for bases 10 and 16, where a 64-bit value takes at most 20 digits; base 2 would
        // need 64.
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v, base);
        QString s;
        const qsizetype len = r.ptr - tmp;
        if (minDigits > len)
            s.fill(QLatin1Char('0'), static_cast<qsizetype>(minDigits - len));
        for (const char* p = tmp; p < r.ptr; ++p)
            s += QLatin1Char(static_cast<char>(base == 16 ? std::toupper(*p) : *p));
        return s;
    }

    QString convert(char16_t type, long long prec)
    {
        // Taken only after run() has read width and precision, so their '*' arguments come first.
        const Variant& a = nextArg();
        const int p = prec < 0 ? -1 : static_cast<int>(prec);
        switch (type) {
        case u'D': {
            if (!isIntegerKind(a.type()))
                invalid();
            if (a.type() == VarType::U8)
                return digitsOf(a.rawUInt(), 10, prec);
            const int64_t v = a.rawInt();
            const uint64_t mag = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
            // The sign stays outside the zero fill: -42 with "%.5d" gives -00042.
            return (v < 0 ? QStringLiteral("-") : QString()) + digitsOf(mag, 10, prec);
        }
        case u'U':
            if (!isIntegerKind(a.type()))
                invalid();
            return digitsOf(bitsOf(a), 10, prec);
        case u'X':
            if (!isIntegerKind(a.type()))
                invalid();
            return digitsOf(bitsOf(a), 16, prec);
        case u'P':
            if (!isIntegerKind(a.type()))
                invalid();
            // Ignores the precision and pads to 16 digits; unlike bitsOf(), a negative smaller
            // integer keeps its sign extension.
            return digitsOf(a.type() == VarType::U8 ? a.rawUInt() : static_cast<uint64_t>(a.rawInt()), 16, 16);
        case u'E':
            return floatToStrF(real(a), FloatFormat::Exponent, p < 0 ? 15 : p, 3, m_fs);
        case u'F':
            // For F, N and M the precision goes in as the second number, after a fixed 18; E and G
            // pass it as the first.
            return floatToStrF(real(a), FloatFormat::Fixed, 18, p < 0 ? 2 : p, m_fs);
        case u'G':
            return floatToStrF(real(a), FloatFormat::General, p < 0 ? 15 : p, 0, m_fs);
        case u'N':
            return floatToStrF(real(a), FloatFormat::Number, 18, p < 0 ? 2 : p, m_fs);
        case u'M':
            return floatToStrF(real(a), FloatFormat::Currency, 18, p < 0 ? m_fs.currencyDecimals : p, m_fs);
        case u'S': {
            QString s;
            if (a.isText()) {
                s = a.rawText();
            } else {
                if (a.isNull() || a.isArray())
                    invalid();
                // A value that cannot become text is reported as an invalid format, like other
                // mismatched arguments.
                try {
                    s = a.toText(m_fs);
                } catch (const Exception&) {
                    invalid();
                }
            }
            // For text the precision is a maximum length: "%.3s" turns "abcdef" into "abc".
            if (prec >= 0 && prec < s.size())
                s.truncate(static_cast<qsizetype>(prec));
            return s;
        }
        default:
            invalid();
        }
    }

    static constexpr long long kMaxWidth = 100000;
    const QString& m_fmt;
    std::vector<Variant> m_args;
    const FormatSettings& m_fs;
    size_t m_next = 0;
};

}  // namespace

QString intToStr(int64_t v)
{
    return QString::number(static_cast<qlonglong>(v));
}

bool tryStrToFloat(const QString& s, long double& out, const FormatSettings& fs)
{
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n && s.at(i).unicode() <= 32)
        ++i;
    // Plain copy for std::from_chars, which wants '.' as separator whatever the settings say and
    // takes no leading '+', so that sign is dropped.
    std::string a;
    a.reserve(static_cast<size_t>(n) + 2);
    if (i < n && (s.at(i) == QLatin1Char('-') || s.at(i) == QLatin1Char('+'))) {
        if (s.at(i) == QLatin1Char('-'))
            a += '-';
        ++i;
    }
    qsizetype digits = 0;
    // "123.4" gives 3 and "0.001" gives -2: zeros before the first significant digit do not count
    // ahead of the separator and lower the position behind it.
    long long magnitude = 0;  // decimal position of the first significant digit, for range errors
    bool significant = false;
    for (; i < n && isDigit(s.at(i)); ++i, ++digits) {
        a += static_cast<char>(s.at(i).unicode());
        if (significant || s.at(i) != QLatin1Char('0')) {
            significant = true;
            ++magnitude;
        }
    }
    if (i < n && s.at(i) == fs.decimalSeparator) {
        a += '.';
        for (++i; i < n && isDigit(s.at(i)); ++i, ++digits) {
            a += static_cast<char>(s.at(i).unicode());
            if (!significant) {
                if (s.at(i) != QLatin1Char('0'))
                    significant = true;
                else
                    --magnitude;
            }
        }
    }
    // Digits on one side of the separator are enough, so ".5" and "5." pass while "." or a lone
    // sign fails.
    if (digits == 0)
        return false;
    long long exp = 0;
    if (i < n && (s.at(i) == QLatin1Char('e') || s.at(i) == QLatin1Char('E'))) {
        a += 'e';
        ++i;
        bool negExp = false;
        if (i < n && (s.at(i) == QLatin1Char('-') || s.at(i) == QLatin1Char('+'))) {
            negExp = s.at(i) == QLatin1Char('-');
            if (negExp)
                a += '-';
            ++i;
        }
        qsizetype expDigits = 0;
        for (; i < n && isDigit(s.at(i)); ++i, ++expDigits) {
            a += static_cast<char>(s.at(i).unicode());
            // Stops growing at this size to avoid overflow; the copy still receives each digit,
            // and the sum below needs only the sign.
            if (exp < 1000000000)
                exp = exp * 10 + (s.at(i).unicode() - '0');
        }
        if (expDigits == 0)
            return false;
        if (negExp)
            exp = -exp;
    }
    while (i < n && s.at(i).unicode() <= 32)
        ++i;
    if (i != n)
        return false;
    long double v = 0;
    const auto r = std::from_chars(a.data(), a.data() + a.size(), v);
    if (r.ptr != a.data() + a.size())
        return false;
    // from_chars gives the same error for too large and too small and leaves v unset. "1e99999"
    // has 1 + 99999 > 0 and is refused; "1e-99999" has a negative sum and reads as zero, with its
    // sign kept.
    if (r.ec == std::errc::result_out_of_range) {
        // Too small to hold reads as zero; too large is no valid value.
        if (magnitude + exp > 0)
            return false;
        v = a.front() == '-' ? -0.0L : 0.0L;
    } else if (r.ec != std::errc()) {
        return false;
    }
    out = v;
    return true;
}

long double strToFloat(const QString& s, const FormatSettings& fs)
{
    long double v = 0;
    if (!tryStrToFloat(s, v, fs))
        throw EConvertError(runtimeMessage(Msg::InvalidFloat, s));
    return v;
}

bool tryStrToInt(const QString& s, int32_t& out)
{
    int64_t v = 0;
    if (!parseInteger(s, 32, v))
        return false;
    // The result fits except for "-$80000000", which parseInteger returns as 2147483648 and the
    // cast wraps to -2147483648.
    out = static_cast<int32_t>(v);
    return true;
}

bool tryStrToInt64(const QString& s, int64_t& out)
{
    return parseInteger(s, 64, out);
}

int32_t strToInt(const QString& s)
{
    int32_t v = 0;
    if (!tryStrToInt(s, v))
        invalidInteger(s);
    return v;
}

int64_t strToInt64(const QString& s)
{
    int64_t v = 0;
    if (!tryStrToInt64(s, v))
        invalidInteger(s);
    return v;
}

QString format(const QString& fmt, std::initializer_list<Variant> args, const FormatSettings& fs)
{
    // The Formatter lives only within this expression, so its references to fmt and fs stay valid.
    return Formatter(fmt, args, fs).run();
}

}  // namespace rtl
