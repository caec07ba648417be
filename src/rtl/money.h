#pragma once
// The one money type: an exact whole number of cents with checked parse, format and arithmetic.

#include "rtl/formatsettings.h"

#include <QString>
#include <QStringView>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

namespace rtl {

class Variant;

// An amount in cents. The range is symmetric (±9 223 372 036 854 775 807 cents), so that negation
// and absolute value never overflow; every operation that would leave it refuses instead of
// wrapping.
class Money {
public:
    static constexpr int64_t kMaxCents = std::numeric_limits<int64_t>::max();

    constexpr Money() = default;
    // Throws EIntOverflow "Importe fuera de rango" for the one value outside the range (INT64_MIN).
    static Money fromCents(int64_t cents);
    // Plain decimal text as documents carry it: blanks around, an optional '-', digits, and
    // optionally '.' with one or two decimals ("12", "-3.75", "0.5"). Nothing for anything else
    // (a '+', exponents, group or other separators, three decimals) or for an amount out of range.
    static std::optional<Money> parse(QStringView text);
    // A number from the database, rounded to the cent with halves away from zero; nothing for NaN,
    // infinity or an amount out of range.
    static std::optional<Money> fromAmount(long double value);
    // A variant's numeric value: Currency exactly (halves of a cent away from zero), other numbers
    // as fromAmount, texts by the regional settings; nothing when it is no number or out of range.
    static std::optional<Money> fromVariant(const Variant& value, const FormatSettings& fs = formatSettings());

    constexpr int64_t cents() const { return m_cents; }
    constexpr bool isNegative() const { return m_cents < 0; }
    constexpr Money abs() const { return Money(m_cents < 0 ? -m_cents : m_cents); }
    constexpr Money operator-() const { return Money(-m_cents); }
    friend constexpr auto operator<=>(Money, Money) = default;

    // Sum and difference, or nothing when the result leaves the range.
    std::optional<Money> plus(Money other) const;
    std::optional<Money> minus(Money other) const;
    // Adds `other` in place; false, leaving the amount as it was, when the sum would leave the range.
    bool tryAdd(Money other);
    // The same, throwing EIntOverflow "Importe fuera de rango" instead of answering nothing.
    Money& operator+=(Money other);
    Money& operator-=(Money other);
    friend Money operator+(Money a, Money b) { return a += b; }
    friend Money operator-(Money a, Money b) { return a -= b; }

    // Decimal text with '.' and two decimals, no grouping ("1250000.00", "-0.05"): what documents
    // carry and parse() reads back.
    QString toText() const;
    // The amount as a user reads it: thousands grouped and the regional separators
    // ("1.250.000,00" under Spanish settings, "-0.05").
    QString format(const FormatSettings& fs = formatSettings()) const;

private:
    constexpr explicit Money(int64_t cents) : m_cents(cents) {}
    int64_t m_cents = 0;
};

}  // namespace rtl
