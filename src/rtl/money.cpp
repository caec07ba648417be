// The money type: checked parse of decimal text, rounding of database numbers to the cent,
// checked sums and the two text forms.

#include "rtl/money.h"

#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/variant.h"

#include <cmath>

namespace rtl {

namespace {

// Amounts come in as text, floating-point numbers or variants and are reduced to whole cents,
// after which the work is integer arithmetic. Variants go straight to cents when they hold a
// currency value and through the floating-point conversion otherwise. One checked addition carries
// all sums and differences: some callers get an empty result or false on overflow, while the
// compound operators throw through this helper. INT64_MIN is kept out on every route, which is
// what lets negation and the text writers flip the sign freely.
[[noreturn]] void outOfRange()
{
    throw EIntOverflow(QStringLiteral("Importe fuera de rango"));
}

// The magnitude's digits, most significant first, grouped by threes with `separator` (none when
// it is the null character).
QString groupedDigits(uint64_t whole, QChar separator)
{
    const QString digits = QString::number(whole);
    if (separator.isNull())
        return digits;
    QString out;
    out.reserve(digits.size() + digits.size() / 3);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come: "1250000" gets a separator at i = 1 (six left) and i =
        // 4 (three left). The i > 0 test keeps "125000" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += separator;
        out += digits.at(i);
    }
    return out;
}

}  // namespace

Money Money::fromCents(int64_t cents)
{
    // The private constructor checks nothing, so code that calls it directly must have ruled this
    // value out first.
    if (cents == std::numeric_limits<int64_t>::min())
        outOfRange();
    return Money(cents);
}

std::optional<Money> Money::parse(QStringView text)
{
    const QStringView t = text.trimmed();
    qsizetype i = 0;
    const bool negative = i < t.size() && t.at(i) == u'-';
    if (negative)
        ++i;
    const auto digitAt = [&t](qsizetype k) { return k < t.size() && t.at(k) >= u'0' && t.at(k) <= u'9'; };
    if (!digitAt(i))
        return std::nullopt;
    int64_t whole = 0;
    for (; digitAt(i); ++i) {
        // The digits build up as a positive number and the sign is applied at the very end, so one
        // overflow check serves both signs.
        if (__builtin_mul_overflow(whole, int64_t(10), &whole)
            || __builtin_add_overflow(whole, int64_t(t.at(i).unicode() - u'0'), &whole))
            return std::nullopt;
    }
    int64_t fraction = 0;
    if (i < t.size()) {
        if (t.at(i) != u'.')
            return std::nullopt;
        ++i;
        int decimals = 0;
        // More than two decimals is refused at the third, before the fraction can grow.
        for (; digitAt(i); ++i, ++decimals) {
            if (decimals == 2)
                return std::nullopt;
            fraction = fraction * 10 + (t.at(i).unicode() - u'0');
        }
        // Refuses "12." for its missing decimals and "12.5x" for what follows them.
        if (i != t.size() || decimals == 0 || decimals > 2)
            return std::nullopt;
        if (decimals == 1)
            fraction *= 10;
    }
    int64_t cents = 0;
    // The whole part can fit by itself and still overflow once multiplied by 100.
    if (__builtin_mul_overflow(whole, int64_t(100), &cents) || __builtin_add_overflow(cents, fraction, &cents))
        return std::nullopt;
    return Money(negative ? -cents : cents);
}

std::optional<Money> Money::fromAmount(long double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    // 2^63 is exact in a long double; the rounded value must stay strictly inside ±2^63.
    constexpr long double kLimit = 9223372036854775808.0L;
    const long double r = std::roundl(value * 100.0L);
    // The range must be tested before the cast, because converting an out-of-range floating-point
    // value to an integer is undefined.
    if (!(r > -kLimit && r < kLimit))
        return std::nullopt;
    return Money(static_cast<int64_t>(r));
}

std::optional<Money> Money::fromVariant(const Variant& value, const FormatSettings& fs)
{
    switch (value.type()) {
    case VarType::Null:
    case VarType::Array:
        return std::nullopt;
    case VarType::Currency: {
        // Four decimals to two, halves away from zero, with no detour through a float.
        const int64_t scaled = value.rawCurrency().scaled;
        // Division truncates toward zero and the remainder keeps the sign: 12350 gives 123 and 50,
        // hence 124, while -12350 gives -123 and -50, hence -124.
        int64_t cents = scaled / 100;
        const int64_t rest = scaled % 100;
        if (rest >= 50)
            ++cents;
        else if (rest <= -50)
            --cents;
        return Money(cents);
    }
    case VarType::Text: {
        long double v = 0;
        if (!tryStrToFloat(value.rawText(), v, fs))
            return std::nullopt;
        return fromAmount(v);
    }
    default:
        try {
            return fromAmount(value.toExtended(fs));
        } catch (const Exception&) {
            return std::nullopt;
        }
    }
}

std::optional<Money> Money::plus(Money other) const
{
    int64_t r = 0;
    // Adding -1 to -kMaxCents reaches INT64_MIN without a machine overflow, so that result needs
    // its own test.
    if (__builtin_add_overflow(m_cents, other.m_cents, &r) || r == std::numeric_limits<int64_t>::min())
        return std::nullopt;
    return Money(r);
}

std::optional<Money> Money::minus(Money other) const
{
    return plus(-other);
}

bool Money::tryAdd(Money other)
{
    const std::optional<Money> r = plus(other);
    if (r)
        *this = *r;
    return r.has_value();
}

Money& Money::operator+=(Money other)
{
    const std::optional<Money> r = plus(other);
    if (!r)
        outOfRange();
    return *this = *r;
}

Money& Money::operator-=(Money other)
{
    return *this += -other;
}

QString Money::toText() const
{
    // The sign is written separately because -5 / 100 is 0 and would lose it; here 5 gives "0" and
    // a padded "05", so "-0.05".
    const uint64_t mag = m_cents < 0 ? uint64_t(-m_cents) : uint64_t(m_cents);
    return QStringLiteral("%1%2.%3")
        .arg(m_cents < 0 ? QStringLiteral("-") : QString())
        .arg(mag / 100)
        .arg(mag % 100, 2, 10, QLatin1Char('0'));
}

QString Money::format(const FormatSettings& fs) const
{
    const uint64_t mag = m_cents < 0 ? uint64_t(-m_cents) : uint64_t(m_cents);
    return (m_cents < 0 ? QStringLiteral("-") : QString()) + groupedDigits(mag / 100, fs.thousandSeparator)
           + fs.decimalSeparator + QStringLiteral("%1").arg(mag % 100, 2, 10, QLatin1Char('0'));
}

}  // namespace rtl
