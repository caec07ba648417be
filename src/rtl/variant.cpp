// COM-style variant: storage, OLE Automation conversions between the kinds, comparison and ordering.

#include "rtl/variant.h"
#include "rtl/messages.h"

#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/text.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>

namespace rtl {

namespace {

// Holds a value under a kind tag with a matching payload, converts it to other kinds and orders it
// against other values. Most conversions take two steps: numberOf reduces the variant to a Num,
// then fitInteger, numToReal or a Currency conversion fits that to the target or raises an
// overflow error. Num keeps 64-bit integers and currency exact until the last step. Comparison
// runs through relate, which settles Null, text and Boolean cases before compareNums sees plain
// numbers. Array payloads are shared between copies and detached before write access is given.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// The day numbers of 0001-01-01 00:00 and of the day after 9999-12-31, the range of the codec.
constexpr long double kMinDate = -693593.0L;
// This end is exclusive: 2958465.75, a time on the last day, is still accepted by toDate, while
// 2958466 is not.
constexpr long double kEndDate = 2958466.0L;

// A power of two is exact in floating point, so range tests use "r >= kTwo63" instead of comparing
// with the largest int64_t, which a narrower floating type would round up. Twice this value bounds
// the unsigned range.
constexpr long double kTwo63 = 9223372036854775808.0L;

// The text is fetched on the first failure and kept for the life of the process, so later errors
// reuse that same string.
const QString& invalidOpText()
{
    static const QString t = runtimeMessage(Msg::InvalidVariantOp);
    return t;
}

[[noreturn]] void castError(VarType from, VarType to)
{
    throw EVariantTypeCastError(runtimeMessage(Msg::VariantCast, varTypeName(from), varTypeName(to)));
}

[[noreturn]] void overflowError()
{
    throw EVariantOverflowError(runtimeMessage(Msg::VariantOverflow));
}

[[noreturn]] void invalidOp()
{
    throw EVariantInvalidOpError(invalidOpText());
}

// A number taken out of a variant before it is fitted to the asked kind.
struct Num {
    // The kind says which one of the fields below is meaningful; the others stay zero. Build
    // values through intNum, uintNum, realNum and curNum so that kind and field cannot disagree.
    enum Kind { Int, UInt, Real, Cur } kind = Int;
    int64_t i = 0;      // Int; Cur holds the scaled value here
    uint64_t u = 0;     // UInt
    long double r = 0;  // Real
};

Num intNum(int64_t v)
{
    Num n;
    n.kind = Num::Int;
    n.i = v;
    return n;
}
Num uintNum(uint64_t v)
{
    Num n;
    n.kind = Num::UInt;
    n.u = v;
    return n;
}
Num realNum(long double v)
{
    Num n;
    n.kind = Num::Real;
    n.r = v;
    return n;
}
Num curNum(int64_t scaled)
{
    Num n;
    n.kind = Num::Cur;
    n.i = scaled;
    return n;
}

// True for an optional sign followed by at least one digit and nothing else.
bool isPlainInteger(const QString& t)
{
    qsizetype i = 0;
    if (i < t.size() && (t.at(i) == u'+' || t.at(i) == u'-'))
        ++i;
    // A lone sign or an empty text ends here without a digit and is no integer.
    if (i == t.size())
        return false;
    for (; i < t.size(); ++i) {
        if (t.at(i) < u'0' || t.at(i) > u'9')
            return false;
    }
    return true;
}

// Reads text as a number: whole numbers exactly, anything else by the regional settings.
bool textToNum(const QString& s, const FormatSettings& fs, Num& out)
{
    // Only the integer test works on the trimmed copy; tryStrToFloat further down is given the
    // text as it came.
    const QString t = trim(s);
    if (isPlainInteger(t)) {
        bool ok = false;
        const qlonglong v = t.toLongLong(&ok, 10);
        if (ok) {
            out = intNum(v);
            return true;
        }
        // Reached when the digits do not fit int64_t. "18446744073709551615" becomes an exact UInt
        // here, while a longer number such as "99999999999999999999" fails both reads and goes on
        // to the floating-point path, where it loses digits.
        const qulonglong uv = t.toULongLong(&ok, 10);
        if (ok) {
            out = uintNum(uv);
            return true;
        }
    }
    long double v = 0;
    if (!tryStrToFloat(s, v, fs))
        return false;
    out = realNum(v);
    return true;
}

// Currency scaled value to a whole number, halves to even.
int64_t roundCurrencyToInt(int64_t scaled)
{
    int64_t q = scaled / 10000;
    const int64_t rem = scaled % 10000;  // same sign as scaled
    const int64_t arem = rem < 0 ? -rem : rem;
    // The remainder is compared with half a unit, and a tie moves only an odd quotient. 2.5 is
    // 25000, giving q = 2 and rem = 5000, and stays 2; 3.5 becomes 4. For -35000 the division
    // truncates to -3 with rem = -5000, so the step goes away from zero to -4.
    if (arem > 5000 || (arem == 5000 && (q % 2 != 0)))
        q += rem < 0 ? -1 : 1;
    return q;
}

// Fits a number into [lo, hi]; reals round halves to even (the default rounding mode).
Int128 fitInteger(const Num& n, Int128 lo, Int128 hi)
{
    Int128 v = 0;
    switch (n.kind) {
    case Num::Int:
        v = n.i;
        break;
    case Num::UInt:
        v = Int128(n.u);
        break;
    case Num::Cur:
        v = roundCurrencyToInt(n.i);
        break;
    case Num::Real: {
        if (!std::isfinite(n.r))
            overflowError();
        const long double r = std::nearbyint(n.r);
        // This lets through just the values that one of the two casts below can represent, since
        // casting a real outside the integer's range is undefined. Narrower limits are applied
        // after the switch: 300.4 aimed at a Byte rounds to 300, passes here and then fails
        // against hi = 255.
        if (r < -kTwo63 || r >= 2 * kTwo63)
            overflowError();
        // Negative values go through int64_t and the others through uint64_t, because neither type
        // alone covers the range admitted above.
        v = r < 0 ? Int128(static_cast<int64_t>(r)) : Int128(static_cast<uint64_t>(r));
        break;
    }
    }
    if (v < lo || v > hi)
        overflowError();
    return v;
}

long double numToReal(const Num& n)
{
    switch (n.kind) {
    case Num::Int:
        return static_cast<long double>(n.i);
    case Num::UInt:
        return static_cast<long double>(n.u);
    case Num::Cur:
        return Currency::fromScaled(n.i).toLongDouble();
    case Num::Real:
        return n.r;
    }
    return 0;
}

// Text with an optional sign, digits and one regional decimal separator, nothing else.
bool isPlainDecimal(const QString& t, QChar sep)
{
    qsizetype i = 0;
    if (i < t.size() && (t.at(i) == u'+' || t.at(i) == u'-'))
        ++i;
    // At least one digit is required, so "5," and ",5" pass with a comma separator but "," alone
    // does not. Exponents, thousands separators and inner blanks are refused, which leaves only
    // text that fromDecimalText can read once the separator is a point.
    bool digit = false;
    bool point = false;
    for (; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (c >= u'0' && c <= u'9')
            digit = true;
        else if (c == sep && !point)
            point = true;
        else
            return false;
    }
    return digit;
}

// The relation of two variants; NotEqual is the answer for Null against a value.
enum class Rel { Less, Equal, Greater, NotEqual };

template <typename T>
Rel relOf(T a, T b)
{
    if (a < b)
        return Rel::Less;
    if (b < a)
        return Rel::Greater;
    if (a == b)
        return Rel::Equal;
    // Unordered operands fail all three tests. Equality operators then see "not equal", while
    // compare raises an error because there is no order to report.
    return Rel::NotEqual;  // NaN
}

Rel compareNums(const Num& a, const Num& b)
{
    const bool aExact = a.kind != Num::Real;
    const bool bExact = b.kind != Num::Real;
    if (aExact && bExact) {
        // Integers and currency compare exactly, on the currency scale.
        auto scaled = [](const Num& n) -> Int128 {
            switch (n.kind) {
            case Num::Int:
                // The product needs more than 64 bits for large integers, hence the widening
                // before the multiplication. An integer 2 becomes 20000 and compares equal to the
                // currency 2.0000, which already holds 20000.
                return Int128(n.i) * 10000;
            case Num::UInt:
                return Int128(n.u) * 10000;
            case Num::Cur:
                return Int128(n.i);
            case Num::Real:
                break;
            }
            return 0;
        };
        return relOf(scaled(a), scaled(b));
    }
    // A real against currency compares in double precision, as the OLE comparison does, so that
    // 0.1 equals the currency 0.1; against an integer or a real it compares in full precision.
    if (a.kind == Num::Cur || b.kind == Num::Cur) {
        // Both sides must be brought to double: a long double 0.1 keeps more digits than the
        // double nearest to the currency 0.1, and the two would compare as different.
        const double x = a.kind == Num::Cur ? Currency::fromScaled(a.i).toDouble() : double(a.r);
        const double y = b.kind == Num::Cur ? Currency::fromScaled(b.i).toDouble() : double(b.r);
        return relOf(x, y);
    }
    return relOf(numToReal(a), numToReal(b));
}

bool isNumberKind(VarType t)
{
    return isIntegerKind(t) || t == VarType::Single || t == VarType::Double || t == VarType::Currency
           || t == VarType::Date;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Currency

Currency Currency::fromDouble(long double v)
{
    if (!std::isfinite(v))
        overflowError();
    const long double x = v * 10000.0L;
    // The negated form also rejects a product that is not a number. The test allows one unit below
    // the minimum because rounding may still bring such a value back into range; the exact
    // decision follows after nearbyint.
    if (!(x >= -kTwo63 - 1.0L && x < kTwo63))
        overflowError();
    const long double r = std::nearbyint(x);
    // Rounding can carry a value just under 2^63 up to 2^63, which int64_t cannot hold, so the
    // range is tested again before the cast.
    if (r < -kTwo63 || r >= kTwo63)
        overflowError();
    return Currency{static_cast<int64_t>(r)};
}

QString Currency::toDecimalText() const
{
    const bool negative = scaled < 0;
    // The sign is removed in unsigned arithmetic because the lowest int64_t has no positive
    // counterpart; negating it as a signed value would overflow.
    const uint64_t mag = negative ? uint64_t(0) - uint64_t(scaled) : uint64_t(scaled);
    QString text = QString::number(mag / 10000);
    uint64_t frac = mag % 10000;
    if (frac != 0) {
        // The fraction needs its leading zeros back before the trailing ones are cut. For scaled =
        // 10500 the whole part is 1 and frac is 500, which pads to "0500", shortens to "05" and
        // gives "1.05".
        QString digits = QString::number(frac).rightJustified(4, u'0');
        while (digits.endsWith(u'0'))
            digits.chop(1);
        text += u'.' + digits;
    }
    return negative ? u'-' + text : text;
}

Currency Currency::fromDecimalText(const QString& s)
{
    // The error quotes the complete input. The lambda leaves by throwing, so parsing does not
    // continue after a call to it.
    auto invalid = [&s]() { throw EConvertError(runtimeMessage(Msg::InvalidCurrency, s)); };
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s.at(i) == u'+' || s.at(i) == u'-')) {
        negative = s.at(i) == u'-';
        ++i;
    }
    // Magnitude on the scale of 10 000; anything beyond 2^64 is an overflow in any case.
    const UInt128 cap = UInt128(1) << 80;
    UInt128 mag = 0;
    bool digits = false;
    bool point = false;
    int decimals = 0;
    int roundDigit = -1;      // the fifth decimal
    bool stickyRest = false;  // a non-zero digit after the fifth decimal
    for (; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == u'.') {
            if (point)
                invalid();
            point = true;
            continue;
        }
        if (c < u'0' || c > u'9')
            invalid();
        digits = true;
        const int d = c.unicode() - u'0';
        if (!point) {
            // Once the magnitude reaches the cap, further whole digits are checked for validity
            // but no longer added. That keeps the 128-bit product from wrapping however long the
            // input is, and the value stays far above the limit tested at the end.
            if (mag < cap)
                mag = mag * 10 + UInt128(d) * 10000;
        } else if (decimals < 4) {
            // Each decimal adds its place value on the 10 000 scale: "1.5" gives 10000 from the
            // whole digit and 5 * 1000 from the first decimal, together 15000.
            static const int weights[4] = {1000, 100, 10, 1};
            mag += UInt128(d) * UInt128(weights[decimals]);
            ++decimals;
        } else if (roundDigit < 0) {
            roundDigit = d;
            ++decimals;
        } else if (d != 0) {
            stickyRest = true;
        }
    }
    if (!digits)
        invalid();
    // Decimals beyond the fourth round halves to even, like every currency conversion.
    if (roundDigit > 5 || (roundDigit == 5 && (stickyRest || (mag & 1) != 0)))
        mag += 1;
    // The negative side reaches one unit further than the positive, as in two's complement. The
    // check comes after rounding because the added unit can itself cross the limit.
    const UInt128 limit = negative ? (UInt128(1) << 63) : (UInt128(1) << 63) - 1;
    if (mag > limit)
        overflowError();
    // Negating in uint64_t yields the right bit pattern even for a magnitude of exactly 2^63.
    const int64_t value = negative ? int64_t(uint64_t(0) - uint64_t(mag)) : int64_t(uint64_t(mag));
    return Currency{value};
}

// ---------------------------------------------------------------------------------------------
// Kinds

QString varTypeName(VarType t)
{
    switch (t) {
    case VarType::Empty:
        return QStringLiteral("Empty");
    case VarType::Null:
        return QStringLiteral("Null");
    case VarType::I1:
        return QStringLiteral("ShortInt");
    case VarType::U1:
        return QStringLiteral("Byte");
    case VarType::I2:
        return QStringLiteral("Smallint");
    case VarType::U2:
        return QStringLiteral("Word");
    case VarType::I4:
        return QStringLiteral("Integer");
    case VarType::U4:
        return QStringLiteral("LongWord");
    case VarType::I8:
        return QStringLiteral("Int64");
    case VarType::U8:
        return QStringLiteral("UInt64");
    case VarType::Single:
        return QStringLiteral("Single");
    case VarType::Double:
        return QStringLiteral("Double");
    case VarType::Currency:
        return QStringLiteral("Currency");
    case VarType::Date:
        return QStringLiteral("Date");
    case VarType::Boolean:
        return QStringLiteral("Boolean");
    case VarType::Text:
        return QStringLiteral("String");
    case VarType::Array:
        return QStringLiteral("Array");
    }
    // Reached only for a value outside the enumeration, so that building an error message still
    // yields a name.
    return QStringLiteral("Unknown");
}

bool isIntegerKind(VarType t)
{
    switch (t) {
    case VarType::I1:
    case VarType::U1:
    case VarType::I2:
    case VarType::U2:
    case VarType::I4:
    case VarType::U4:
    case VarType::I8:
    case VarType::U8:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Construction

Variant::Variant(VariantArray v) : m_type(VarType::Array), m_v(SharedArray(std::move(v))) {}

Variant Variant::null()
{
    return holding(VarType::Null, std::monostate());
}

// The integer kinds up to I8 all widen to an int64_t payload, and only U8 uses uint64_t. rawInt
// relies on this pairing: std::get throws when the stored alternative is not the one asked for, so
// a new factory must keep kind and payload type in step.
Variant Variant::fromI1(int8_t v)
{
    return holding(VarType::I1, int64_t(v));
}
Variant Variant::fromU1(uint8_t v)
{
    return holding(VarType::U1, int64_t(v));
}
Variant Variant::fromI2(int16_t v)
{
    return holding(VarType::I2, int64_t(v));
}
Variant Variant::fromU2(uint16_t v)
{
    return holding(VarType::U2, int64_t(v));
}
Variant Variant::fromI4(int32_t v)
{
    return holding(VarType::I4, int64_t(v));
}
Variant Variant::fromU4(uint32_t v)
{
    return holding(VarType::U4, int64_t(v));
}
Variant Variant::fromI8(int64_t v)
{
    return holding(VarType::I8, v);
}
Variant Variant::fromU8(uint64_t v)
{
    return holding(VarType::U8, v);
}

// Widening a float is exact, so the payload carries the Single's own rounding; toText compensates
// for that when it writes the digits.
Variant Variant::fromSingle(float v)
{
    return holding(VarType::Single, static_cast<long double>(v));
}

Variant Variant::fromDouble(double v)
{
    return Variant(v);
}

Variant Variant::fromDate(TDateTime v)
{
    return holding(VarType::Date, static_cast<long double>(v));
}

Variant Variant::fromCurrency(Currency v)
{
    return Variant(v);
}

Variant Variant::array(VariantArray elements)
{
    return Variant(std::move(elements));
}

// The elements start out default-constructed, that is Empty, and are meant to be filled through
// the writable operator[].
Variant Variant::arrayOf(size_t count)
{
    return Variant(VariantArray(count));
}

// This looks at the kind only: Boolean and Date are excluded, and text is not numeric even when it
// spells a number that the conversions would accept.
bool Variant::isNumeric() const
{
    return isNumberKind(m_type) && m_type != VarType::Date;
}

// ---------------------------------------------------------------------------------------------
// Conversions

namespace {

// The number held by `v`, for a conversion to `target`.
Num numberOf(const Variant& v, VarType target, const FormatSettings& fs)
{
    switch (v.type()) {
    // Empty converts as zero, whereas Null and arrays have no numeric reading and raise a cast
    // error naming the target.
    case VarType::Empty:
        return intNum(0);
    case VarType::Null:
    case VarType::Array:
        castError(v.type(), target);
    case VarType::I1:
    case VarType::U1:
    case VarType::I2:
    case VarType::U2:
    case VarType::I4:
    case VarType::U4:
    case VarType::I8:
        return intNum(v.rawInt());
    case VarType::U8:
        return uintNum(v.rawUInt());
    case VarType::Single:
    case VarType::Double:
    case VarType::Date:
        return realNum(v.rawReal());
    case VarType::Currency:
        return curNum(v.rawCurrency().scaled);
    // True is -1 (all bits set), as COM's VARIANT_TRUE.
    case VarType::Boolean:
        return intNum(v.rawInt() ? -1 : 0);
    case VarType::Text: {
        Num n;
        // Unreadable text is reported as a cast error from String to the asked kind, not as a
        // number format error.
        if (!textToNum(v.rawText(), fs, n))
            castError(VarType::Text, target);
        return n;
    }
    }
    castError(v.type(), target);
}

template <typename T>
T toSigned(const Variant& v, VarType target, const FormatSettings& fs)
{
    const Num n = numberOf(v, target, fs);
    // The limits come from the result type, so "300" asked as a ShortInt raises an overflow while
    // 2.5 becomes 2 by rounding to even.
    return static_cast<T>(fitInteger(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

template <typename T>
T toUnsigned(const Variant& v, VarType target, const FormatSettings& fs)
{
    // True sets every bit of the target, as the OLE conversions of VARIANT_TRUE do.
    if (v.type() == VarType::Boolean)
        return v.rawInt() ? std::numeric_limits<T>::max() : T(0);
    const Num n = numberOf(v, target, fs);
    return static_cast<T>(fitInteger(n, 0, Int128(std::numeric_limits<T>::max())));
}

}  // namespace

int8_t Variant::toI1(const FormatSettings& fs) const
{
    return toSigned<int8_t>(*this, VarType::I1, fs);
}
uint8_t Variant::toU1(const FormatSettings& fs) const
{
    return toUnsigned<uint8_t>(*this, VarType::U1, fs);
}
int16_t Variant::toI2(const FormatSettings& fs) const
{
    return toSigned<int16_t>(*this, VarType::I2, fs);
}
uint16_t Variant::toU2(const FormatSettings& fs) const
{
    return toUnsigned<uint16_t>(*this, VarType::U2, fs);
}
int32_t Variant::toI4(const FormatSettings& fs) const
{
    return toSigned<int32_t>(*this, VarType::I4, fs);
}
uint32_t Variant::toU4(const FormatSettings& fs) const
{
    return toUnsigned<uint32_t>(*this, VarType::U4, fs);
}
int64_t Variant::toI8(const FormatSettings& fs) const
{
    return toSigned<int64_t>(*this, VarType::I8, fs);
}
uint64_t Variant::toU8(const FormatSettings& fs) const
{
    return toUnsigned<uint64_t>(*this, VarType::U8, fs);
}

float Variant::toSingle(const FormatSettings& fs) const
{
    const long double r = numToReal(numberOf(*this, VarType::Single, fs));
    // Only finite values can overflow here; infinities and NaN have a float form and pass through
    // unchanged.
    if (std::isfinite(r) && std::fabs(r) > FLT_MAX)
        overflowError();
    return static_cast<float>(r);
}

double Variant::toDouble(const FormatSettings& fs) const
{
    const Num n = numberOf(*this, VarType::Double, fs);
    // Currency divides in double precision so that the result is the double nearest the value.
    if (n.kind == Num::Cur)
        return Currency::fromScaled(n.i).toDouble();
    const long double r = numToReal(n);
    if (std::isfinite(r) && std::fabs(r) > DBL_MAX)
        overflowError();
    return static_cast<double>(r);
}

long double Variant::toExtended(const FormatSettings& fs) const
{
    // No range check is needed since every Num fits a long double. A failed conversion names
    // Double as its target kind.
    return numToReal(numberOf(*this, VarType::Double, fs));
}

Currency Variant::toCurrency(const FormatSettings& fs) const
{
    if (m_type == VarType::Text) {
        long double parsed = 0;
        // The regional parser decides whether the text is a number at all, even when its result is
        // not used afterwards. Its value serves for accepted forms that are not plain decimals.
        if (!tryStrToFloat(rawText(), parsed, fs))
            castError(VarType::Text, VarType::Currency);
        // Plain decimal text converts digit by digit, so no binary rounding creeps in.
        QString t = trim(rawText());
        if (isPlainDecimal(t, fs.decimalSeparator)) {
            t.replace(fs.decimalSeparator, u'.');
            return Currency::fromDecimalText(t);
        }
        return Currency::fromDouble(parsed);
    }
    const Num n = numberOf(*this, VarType::Currency, fs);
    switch (n.kind) {
    case Num::Cur:
        return Currency::fromScaled(n.i);
    case Num::Int: {
        // The scaling is done in 128 bits so that the product can be checked before it is
        // narrowed. An integer of 10^15 becomes 10^19, which exceeds int64_t and raises an
        // overflow.
        const Int128 s = Int128(n.i) * 10000;
        if (s < std::numeric_limits<int64_t>::min() || s > std::numeric_limits<int64_t>::max())
            overflowError();
        return Currency::fromScaled(int64_t(s));
    }
    case Num::UInt: {
        const Int128 s = Int128(n.u) * 10000;
        if (s > std::numeric_limits<int64_t>::max())
            overflowError();
        return Currency::fromScaled(int64_t(s));
    }
    case Num::Real:
        return Currency::fromDouble(n.r);
    }
    return Currency{};
}

TDateTime Variant::toDate(const FormatSettings& fs) const
{
    // Text is read as a date by the regional settings and does not pass through numberOf, so the
    // numeric range check below applies to the other kinds only.
    if (m_type == VarType::Text) {
        TDateTime dt = 0;
        if (!tryStrToDateTime(rawText(), dt, fs))
            castError(VarType::Text, VarType::Date);
        return dt;
    }
    const long double r = numToReal(numberOf(*this, VarType::Date, fs));
    // Written as a negation so that NaN, which fails both comparisons, raises the overflow error
    // too.
    if (!(r >= kMinDate && r < kEndDate))
        overflowError();
    return static_cast<TDateTime>(r);
}

bool Variant::toBool(const FormatSettings& fs) const
{
    switch (m_type) {
    case VarType::Boolean:
        return std::get<bool>(m_v);
    case VarType::Text: {
        // The two words are tried first, with surrounding blanks and letter case ignored. Other
        // text must be a number, so "0" is False and "-3" is True.
        const QString t = trim(rawText());
        if (sameText(t, QStringLiteral("True")))
            return true;
        if (sameText(t, QStringLiteral("False")))
            return false;
        Num n;
        if (!textToNum(rawText(), fs, n))
            castError(VarType::Text, VarType::Boolean);
        return compareNums(n, intNum(0)) != Rel::Equal;
    }
    default: {
        const Num n = numberOf(*this, VarType::Boolean, fs);
        // Anything not equal to zero is True. That includes NaN, for which compareNums answers
        // NotEqual.
        return compareNums(n, intNum(0)) != Rel::Equal;
    }
    }
}

QString Variant::toText(const FormatSettings& fs) const
{
    switch (m_type) {
    case VarType::Empty:
        return QString();
    case VarType::Null:
    case VarType::Array:
        castError(m_type, VarType::Text);
    case VarType::I1:
    case VarType::U1:
    case VarType::I2:
    case VarType::U2:
    case VarType::I4:
    case VarType::U4:
    case VarType::I8:
        return QString::number(rawInt());
    case VarType::U8:
        return QString::number(rawUInt());
    case VarType::Single: {
        // A Single holds about 7 significant digits; writing 15 would show binary noise
        // (0.1 would read 0.100000001490116).
        const double shortest = QString::number(double(rawReal()), 'g', 7).toDouble();
        return floatToStr(static_cast<long double>(shortest), fs);
    }
    case VarType::Double:
        return floatToStr(rawReal(), fs);
    case VarType::Currency: {
        QString t = rawCurrency().toDecimalText();
        // toDecimalText writes a point whatever the region, and it is exchanged here. No
        // floating-point step is involved, so all four decimals survive.
        t.replace(u'.', fs.decimalSeparator);
        return t;
    }
    case VarType::Date:
        return dateTimeToStr(static_cast<TDateTime>(rawReal()), fs);
    case VarType::Boolean:
        return std::get<bool>(m_v) ? QStringLiteral("True") : QStringLiteral("False");
    case VarType::Text:
        return rawText();
    }
    return QString();
}

Variant Variant::asType(VarType t, const FormatSettings& fs) const
{
    switch (t) {
    // Empty and Null as targets discard the value and cannot fail, whatever the source holds.
    case VarType::Empty:
        return Variant();
    case VarType::Null:
        return Variant::null();
    case VarType::I1:
        return fromI1(toI1(fs));
    case VarType::U1:
        return fromU1(toU1(fs));
    case VarType::I2:
        return fromI2(toI2(fs));
    case VarType::U2:
        return fromU2(toU2(fs));
    case VarType::I4:
        return fromI4(toI4(fs));
    case VarType::U4:
        return fromU4(toU4(fs));
    case VarType::I8:
        return fromI8(toI8(fs));
    case VarType::U8:
        return fromU8(toU8(fs));
    case VarType::Single:
        return fromSingle(toSingle(fs));
    case VarType::Double:
        return fromDouble(toDouble(fs));
    case VarType::Currency:
        return fromCurrency(toCurrency(fs));
    case VarType::Date:
        return fromDate(toDate(fs));
    case VarType::Boolean:
        return Variant(toBool(fs));
    case VarType::Text:
        return Variant(toText(fs));
    case VarType::Array:
        // Nothing but an array converts to an array; a single value is not wrapped into one
        // element.
        if (m_type == VarType::Array)
            return *this;
        castError(m_type, VarType::Array);
    }
    castError(m_type, t);
}

// ---------------------------------------------------------------------------------------------
// Arrays

VariantArray& SharedArray::elementsForWrite()
{
    d.detach();
    // Sole owner now: another thread may just have dropped its copy; order our writes after
    // its last reads.
    std::atomic_thread_fence(std::memory_order_acquire);
    return d->elements;
}

size_t Variant::size() const
{
    // Being const, this picks the read-only elements(), so asking for the size never copies a
    // shared array. A variant that is not an array raises the invalid-operation error.
    return elements().size();
}

const VariantArray& Variant::elements() const
{
    if (m_type != VarType::Array)
        invalidOp();
    return std::get<SharedArray>(m_v).elements();
}

// Merely calling this detaches a shared array, even if nothing is written afterwards. Readers
// should go through a const Variant to reach the overload above.
VariantArray& Variant::elements()
{
    if (m_type != VarType::Array)
        invalidOp();
    return std::get<SharedArray>(m_v).elementsForWrite();
}

const Variant& Variant::operator[](size_t i) const
{
    const VariantArray& a = elements();
    if (i >= a.size())
        throw EVariantBadIndexError(runtimeMessage(Msg::VariantBounds));
    return a[i];
}

// Overload choice follows the constness of the variant, not the use of the result, so reading v[i]
// from a non-const shared array copies its list first. The index is checked against the size and
// never extends the array.
Variant& Variant::operator[](size_t i)
{
    VariantArray& a = elements();
    if (i >= a.size())
        throw EVariantBadIndexError(runtimeMessage(Msg::VariantBounds));
    return a[i];
}

// ---------------------------------------------------------------------------------------------
// Raw payload

int64_t Variant::rawInt() const
{
    switch (m_type) {
    case VarType::I1:
    case VarType::U1:
    case VarType::I2:
    case VarType::U2:
    case VarType::I4:
    case VarType::U4:
    case VarType::I8:
        return std::get<int64_t>(m_v);
    case VarType::U8:
        // Values above the int64_t maximum come out negative. numberOf and compareNum therefore
        // read U8 through rawUInt instead.
        return static_cast<int64_t>(std::get<uint64_t>(m_v));
    case VarType::Boolean:
        // True is 1 here, unlike the -1 used in arithmetic; numberOf and compareNum translate it
        // themselves, while the Boolean comparisons in relate rely on 0 and 1 to put False first.
        return std::get<bool>(m_v) ? 1 : 0;
    default:
        invalidOp();
    }
}

uint64_t Variant::rawUInt() const
{
    if (m_type != VarType::U8)
        invalidOp();
    return std::get<uint64_t>(m_v);
}

long double Variant::rawReal() const
{
    if (m_type != VarType::Single && m_type != VarType::Double && m_type != VarType::Date)
        invalidOp();
    return std::get<long double>(m_v);
}

Currency Variant::rawCurrency() const
{
    if (m_type != VarType::Currency)
        invalidOp();
    return std::get<Currency>(m_v);
}

const QString& Variant::rawText() const
{
    if (m_type != VarType::Text)
        invalidOp();
    return std::get<QString>(m_v);
}

// Stricter than operator==: the kinds must match, so an Integer 5 and an Int64 5 are not identical
// although they compare equal. No format settings are involved, and arrays, which the comparison
// operators refuse, are compared element by element.
bool Variant::identical(const Variant& other) const
{
    if (m_type != other.m_type)
        return false;
    switch (m_type) {
    case VarType::Empty:
    case VarType::Null:
        return true;
    case VarType::Single:
    case VarType::Double:
    case VarType::Date: {
        const long double a = rawReal();
        const long double b = other.rawReal();
        // NaN counts as identical to NaN here, although relOf treats the two as unequal.
        return a == b || (std::isnan(a) && std::isnan(b));
    }
    case VarType::Array: {
        const VariantArray& a = elements();
        const VariantArray& b = other.elements();
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!a[i].identical(b[i]))
                return false;
        }
        return true;
    }
    case VarType::Currency:
        return rawCurrency() == other.rawCurrency();
    case VarType::Text:
        return rawText() == other.rawText();
    case VarType::U8:
        return rawUInt() == other.rawUInt();
    default:
        return rawInt() == other.rawInt();
    }
}

// ---------------------------------------------------------------------------------------------
// Comparison

namespace {

// The counterpart of numberOf for comparisons, needing no settings or target kind. Null, text and
// arrays must be dealt with by the caller; if one arrived, rawInt in the default branch would
// raise the invalid-operation error.
Num compareNum(const Variant& v)
{
    switch (v.type()) {
    case VarType::Empty:
        return intNum(0);
    case VarType::U8:
        return uintNum(v.rawUInt());
    case VarType::Single:
    case VarType::Double:
    case VarType::Date:
        return realNum(v.rawReal());
    case VarType::Currency:
        return curNum(v.rawCurrency().scaled);
    case VarType::Boolean:
        return intNum(v.rawInt() ? -1 : 0);
    default:
        return intNum(v.rawInt());
    }
}

// Turns the answer for swapped operands back round. Equal and NotEqual are symmetric and stay as
// they are.
Rel flip(Rel r)
{
    switch (r) {
    case Rel::Less:
        return Rel::Greater;
    case Rel::Greater:
        return Rel::Less;
    default:
        return r;
    }
}

// The order of the tests matters: arrays are refused before Null is considered, so an array
// against Null is an error and not merely unequal. Null equals only Null. After these steps text
// takes precedence over the numeric kinds.
Rel relate(const Variant& a, const Variant& b, const FormatSettings& fs)
{
    const VarType ta = a.type();
    const VarType tb = b.type();
    if (ta == VarType::Array || tb == VarType::Array)
        invalidOp();
    if (ta == VarType::Null || tb == VarType::Null)
        return ta == tb ? Rel::Equal : Rel::NotEqual;
    if (ta == VarType::Empty && tb == VarType::Empty)
        return Rel::Equal;

    // Text against text, or against Empty (the empty text): ordinal, case-sensitive.
    if (ta == VarType::Text || tb == VarType::Text) {
        if (ta != VarType::Text)
            return flip(relate(b, a, fs));
        const QString& s = a.rawText();
        // Two texts compare as characters even if both spell numbers, so "10" comes before "9".
        // Against an integer 9 the text "10" is read as a number and is the greater.
        if (tb == VarType::Text || tb == VarType::Empty) {
            const int c = QString::compare(s, tb == VarType::Text ? b.rawText() : QString(), Qt::CaseSensitive);
            return c < 0 ? Rel::Less : (c > 0 ? Rel::Greater : Rel::Equal);
        }
        // The text is turned into a Boolean first, so "5" equals True, whereas the integer 5 does
        // not, being compared with -1.
        if (tb == VarType::Boolean) {
            bool x = false;
            try {
                x = a.toBool(fs);
            } catch (const EVariantError&) {
                // A variant error from toBool becomes the same invalid-operation error that
                // unreadable text gets in the numeric branch below.
                invalidOp();
            }
            return relOf(int(x), int(b.rawInt()));
        }
        Num n;
        if (tb == VarType::Date) {
            TDateTime dt = 0;
            // A text that is no date is not refused yet; it falls through and may still match the
            // Date as a plain day number.
            if (tryStrToDateTime(s, dt, fs))
                return compareNums(realNum(dt), compareNum(b));
        }
        if (!textToNum(s, fs, n))
            invalidOp();
        // The text becomes a Double, as the OLE comparison reads it, so "0,1" equals 0.1.
        if (n.kind == Num::Real)
            n.r = static_cast<long double>(static_cast<double>(n.r));
        return compareNums(n, compareNum(b));
    }

    // Two Booleans (Empty being False) order False before True; against numbers True counts as -1.
    const bool boolA = ta == VarType::Boolean || ta == VarType::Empty;
    const bool boolB = tb == VarType::Boolean || tb == VarType::Empty;
    // Without this branch True would count as -1 and sort before False. Empty joins in as False,
    // yet against a number it is zero, through compareNum.
    if (boolA && boolB) {
        const int x = ta == VarType::Boolean ? int(a.rawInt()) : 0;
        const int y = tb == VarType::Boolean ? int(b.rawInt()) : 0;
        return relOf(x, y);
    }
    return compareNums(compareNum(a), compareNum(b));
}

}  // namespace

int compare(const Variant& a, const Variant& b, const FormatSettings& fs)
{
    // NotEqual has no place in a three-way result, so Null against a value, or a NaN, ends in the
    // invalid-operation error. Two Nulls give 0.
    switch (relate(a, b, fs)) {
    case Rel::Less:
        return -1;
    case Rel::Equal:
        return 0;
    case Rel::Greater:
        return 1;
    case Rel::NotEqual:
        break;
    }
    invalidOp();
}

bool operator==(const Variant& a, const Variant& b)
{
    // Unlike compare, this accepts Null against a value and answers false. Text operands are read
    // by the settings formatSettings() returns at the time of the call, so the outcome can depend
    // on the region.
    return relate(a, b, formatSettings()) == Rel::Equal;
}

bool operator!=(const Variant& a, const Variant& b)
{
    // A plain negation, so Null against a value and NaN against anything are both "not equal".
    return !(a == b);
}

bool operator<(const Variant& a, const Variant& b)
{
    // The four ordering operators go through compare and so raise an error for Null against a
    // value or for NaN, where == and != still give an answer. A sort over such values can
    // therefore throw.
    return compare(a, b) < 0;
}
bool operator<=(const Variant& a, const Variant& b)
{
    return compare(a, b) <= 0;
}
bool operator>(const Variant& a, const Variant& b)
{
    return compare(a, b) > 0;
}
bool operator>=(const Variant& a, const Variant& b)
{
    return compare(a, b) >= 0;
}

}  // namespace rtl
