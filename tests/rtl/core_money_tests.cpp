// Money: the boundaries of the checked parse, the two text forms, rounding of database numbers
// and checked sums.

#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/money.h"
#include "rtl/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using rtl::Money;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kRefused = std::numeric_limits<int64_t>::min();  // marks a row parse() refuses

struct ParseRow {
    const char* name;
    const char* text;
    int64_t cents;
};

const ParseRow kParseRows[] = {
    {"whole", "12", 1200},
    {"one decimal", "12.5", 1250},
    {"two decimals", "12.05", 1205},
    {"negative", "-3.75", -375},
    {"blanks around", " 7.00 ", 700},
    {"one cent", "0.01", 1},
    {"negative zero", "-0", 0},
    {"leading zeros beyond 19 digits", "0000000000000000000012.50", 1250},
    {"largest amount", "92233720368547758.07", kMax},
    {"smallest amount", "-92233720368547758.07", -kMax},
    {"one cent above the largest", "92233720368547758.08", kRefused},
    // The lowest 64-bit value has no positive counterpart: refused to keep the range symmetric.
    {"the lowest 64-bit value", "-92233720368547758.08", kRefused},
    // Overflowed a signed accumulator to -3 875 820 019 684 212 636 cents before the range check.
    {"19 nines, negative", "-9999999999999999999", kRefused},
    {"19 nines", "9999999999999999999", kRefused},
    {"19 digits fit an int64 but not in cents", "1000000000000000000", kRefused},
    {"2^64 wraps to zero unchecked", "18446744073709551616", kRefused},
    {"plus sign", "+5", kRefused},
    {"double minus", "--5", kRefused},
    {"sign alone", "-", kRefused},
    {"blank after the sign", "- 5", kRefused},
    {"trailing sign", "5-", kRefused},
    {"group separator", "1,000.00", kRefused},
    {"Spanish separators", "1.000,00", kRefused},
    {"decimal comma", "12,5", kRefused},
    {"blank as group separator", "1 000", kRefused},
    {"apostrophe as group separator", "1'000", kRefused},
    {"two points", "5..0", kRefused},
    {"three decimals", "12.345", kRefused},
    // Overflowed the fraction's accumulator before the count of decimals was checked.
    {"twenty decimals", "1.00000000000000000000", kRefused},
    {"thirty nines as decimals", "1.999999999999999999999999999999", kRefused},
    {"exponent", "1e3", kRefused},
    {"empty", "", kRefused},
    {"no whole part", ".5", kRefused},
    {"no decimals after the point", "5.", kRefused},
    {"letters", "abc", kRefused},
    {"hexadecimal", "0x10", kRefused},
    {"not a number", "NaN", kRefused},
    {"Arabic-Indic digits", "\xd9\xa1\xd9\xa2", kRefused},
};

}  // namespace

TEST(Money, ParseBoundaries)
{
    for (const ParseRow& row : kParseRows) {
        const std::optional<Money> m = Money::parse(QString::fromUtf8(row.text));
        if (row.cents == kRefused) {
            EXPECT_FALSE(m.has_value()) << row.name << ": " << m->cents();
            continue;
        }
        ASSERT_TRUE(m.has_value()) << row.name;
        EXPECT_EQ(m->cents(), row.cents) << row.name;
        // What toText() writes, parse() reads back to the same cents.
        EXPECT_EQ(Money::parse(m->toText()), m) << row.name;
    }
}

TEST(Money, TextForms)
{
    const rtl::FormatSettings en = rtl::FormatSettings::englishUS();
    const rtl::FormatSettings es = rtl::FormatSettings::spanishColombia();
    rtl::FormatSettings ungrouped = en;
    ungrouped.thousandSeparator = QChar();
    struct Row {
        int64_t cents;
        const char* text;
        const char* en;
        const char* es;
    } rows[] = {
        {0, "0.00", "0.00", "0,00"},
        {-5, "-0.05", "-0.05", "-0,05"},
        {99999, "999.99", "999.99", "999,99"},
        {100000, "1000.00", "1,000.00", "1.000,00"},
        {125000000, "1250000.00", "1,250,000.00", "1.250.000,00"},
        {-123456, "-1234.56", "-1,234.56", "-1.234,56"},
        {kMax, "92233720368547758.07", "92,233,720,368,547,758.07", "92.233.720.368.547.758,07"},
        {-kMax, "-92233720368547758.07", "-92,233,720,368,547,758.07", "-92.233.720.368.547.758,07"},
    };
    for (const Row& r : rows) {
        const Money m = Money::fromCents(r.cents);
        EXPECT_EQ(m.toText(), QString::fromLatin1(r.text)) << r.cents;
        EXPECT_EQ(m.format(en), QString::fromLatin1(r.en)) << r.cents;
        EXPECT_EQ(m.format(es), QString::fromLatin1(r.es)) << r.cents;
    }
    EXPECT_EQ(Money::fromCents(125000000).format(ungrouped), "1250000.00");
    // Where a float still holds the cents exactly, the grouped form is the pattern "#,##0.00" the
    // window showed before.
    for (int64_t c : {int64_t(0), int64_t(-1), int64_t(50), int64_t(123456789), int64_t(-98765432101)})
        EXPECT_EQ(Money::fromCents(c).format(es), rtl::formatFloat("#,##0.00", c / 100.0L, es)) << c;
}

TEST(Money, FromDatabaseNumbers)
{
    const rtl::FormatSettings es = rtl::FormatSettings::spanishColombia();
    struct Row {
        const char* name;
        rtl::Variant value;
        int64_t cents;
    } rows[] = {
        {"double", rtl::Variant(100.5), 10050},
        {"a third of a cent rounds down", rtl::Variant(0.003), 0},
        {"half a cent away from zero", rtl::Variant(0.005), 1},
        {"negative half a cent away from zero", rtl::Variant(-0.005), -1},
        {"integer", rtl::Variant(int64_t(42)), 4200},
        {"currency exactly", rtl::Variant(rtl::Currency::fromScaled(123450)), 1235},
        {"negative currency", rtl::Variant(rtl::Currency::fromScaled(-123450)), -1235},
        {"currency just under half a cent", rtl::Variant(rtl::Currency::fromScaled(123449)), 1234},
        {"largest currency", rtl::Variant(rtl::Currency::fromScaled(kMax)), kMax / 100},
        {"regional text", rtl::Variant(QStringLiteral("1234,5")), 123450},
        {"beyond the range", rtl::Variant(1e17), kRefused},
        {"infinity", rtl::Variant(std::numeric_limits<double>::infinity()), kRefused},
        {"not a number", rtl::Variant(std::nan("")), kRefused},
        {"null", rtl::Variant::null(), kRefused},
        {"text that is no number", rtl::Variant(QStringLiteral("doce")), kRefused},
    };
    for (const Row& r : rows) {
        const std::optional<Money> m = Money::fromVariant(r.value, es);
        if (r.cents == kRefused) {
            EXPECT_FALSE(m.has_value()) << r.name;
        } else {
            ASSERT_TRUE(m.has_value()) << r.name;
            EXPECT_EQ(m->cents(), r.cents) << r.name;
        }
    }
}

TEST(Money, SumsRefuseToLeaveTheRange)
{
    const Money max = Money::fromCents(kMax);
    const Money cent = Money::fromCents(1);
    EXPECT_FALSE(max.plus(cent).has_value());
    EXPECT_FALSE((-max).minus(cent).has_value());  // would be the lowest 64-bit value
    EXPECT_EQ(max.plus(-max), Money());
    EXPECT_EQ(max.minus(cent)->cents(), kMax - 1);
    EXPECT_EQ((-max).abs(), max);

    Money sum = Money::fromCents(kMax - 1);
    sum += cent;
    EXPECT_EQ(sum, max);
    try {
        sum += cent;
        FAIL() << "the sum left the range";
    } catch (const rtl::EIntOverflow& e) {
        EXPECT_EQ(e.message(), "Importe fuera de rango");
    }
    EXPECT_EQ(sum, max);  // a refused sum leaves the amount as it was
    EXPECT_FALSE(sum.tryAdd(cent));
    EXPECT_EQ(sum, max);
    EXPECT_TRUE(sum.tryAdd(-cent));
    EXPECT_EQ(sum.cents(), kMax - 1);
    EXPECT_THROW(Money::fromCents(std::numeric_limits<int64_t>::min()), rtl::EIntOverflow);
}
