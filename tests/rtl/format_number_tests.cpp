// Number patterns, the general 15-digit form and the float forms, under both regional settings.

#include "rtl/format.h"

#include <gtest/gtest.h>

#include <limits>

using namespace rtl;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// One number pattern, a value and the text expected under each setting. The pattern may hold up to
// three sections split by semicolons: positive, negative and zero.
struct PatternCase {
    const char* pattern;
    // Literals without the L suffix are rounded to double first and then widened, so the suffix is
    // part of the case. The double nearest 1.015 lies slightly below it, yet "0.00" must still
    // give 1.02, while 2.3449999999999999L must stay at 2.34.
    long double value;
    const char* us;  // englishUS
    const char* co;  // spanishColombia
};

// The cast to double affects only the printed name of the case. With the stream's default six
// digits, 2.345 and 2.3449999999999999L read alike in a failure message.
void PrintTo(const PatternCase& c, std::ostream* os)
{
    *os << '"' << c.pattern << "\" " << static_cast<double>(c.value);
}

// Stateless fixture shared by the reference, rounding and layout tables, which differ only in
// their cases.
class NumberPattern : public testing::TestWithParam<PatternCase> {};

// The pattern is the same in both calls: its comma and dot are placeholders for grouping and
// decimals, and the settings decide which characters are written.
TEST_P(NumberPattern, WritesUnderBothSettings)
{
    const PatternCase& c = GetParam();
    EXPECT_EQ(formatFloat(QString::fromUtf8(c.pattern), c.value, FormatSettings::englishUS()), QString::fromUtf8(c.us));
    EXPECT_EQ(formatFloat(QString::fromUtf8(c.pattern), c.value, FormatSettings::spanishColombia()),
              QString::fromUtf8(c.co));
}

// The runtime's reference table of patterns against 1234, -1234, 0.5 and 0.
INSTANTIATE_TEST_SUITE_P(
    ReferenceTable, NumberPattern,
    testing::Values(
        PatternCase{"", 1234, "1234", "1234"}, PatternCase{"", -1234, "-1234", "-1234"},
        PatternCase{"", 0.5, "0.5", "0,5"}, PatternCase{"", 0, "0", "0"}, PatternCase{"0", 1234, "1234", "1234"},
        PatternCase{"0", -1234, "-1234", "-1234"}, PatternCase{"0", 0.5, "1", "1"}, PatternCase{"0", 0, "0", "0"},
        PatternCase{"0.00", 1234, "1234.00", "1234,00"}, PatternCase{"0.00", -1234, "-1234.00", "-1234,00"},
        PatternCase{"0.00", 0.5, "0.50", "0,50"}, PatternCase{"0.00", 0, "0.00", "0,00"},
        PatternCase{"#.##", 1234, "1234", "1234"}, PatternCase{"#.##", -1234, "-1234", "-1234"},
        PatternCase{"#.##", 0.5, ".5", ",5"}, PatternCase{"#.##", 0, "", ""},
        PatternCase{"#,##0.00", 1234, "1,234.00", "1.234,00"}, PatternCase{"#,##0.00", -1234, "-1,234.00", "-1.234,00"},
        PatternCase{"#,##0.00", 0.5, "0.50", "0,50"}, PatternCase{"#,##0.00", 0, "0.00", "0,00"},
        PatternCase{"#,##0.00;(#,##0.00)", 1234, "1,234.00", "1.234,00"},
        PatternCase{"#,##0.00;(#,##0.00)", -1234, "(1,234.00)", "(1.234,00)"},
        PatternCase{"#,##0.00;(#,##0.00)", 0.5, "0.50", "0,50"}, PatternCase{"#,##0.00;(#,##0.00)", 0, "0.00", "0,00"},
        PatternCase{"#,##0.00;;Zero", 1234, "1,234.00", "1.234,00"},
        PatternCase{"#,##0.00;;Zero", -1234, "-1,234.00", "-1.234,00"},
        PatternCase{"#,##0.00;;Zero", 0.5, "0.50", "0,50"}, PatternCase{"#,##0.00;;Zero", 0, "Zero", "Zero"},
        PatternCase{"0.000E+00", 1234, "1.234E+03", "1,234E+03"},
        PatternCase{"0.000E+00", -1234, "-1.234E+03", "-1,234E+03"},
        PatternCase{"0.000E+00", 0.5, "5.000E-01", "5,000E-01"}, PatternCase{"0.000E+00", 0, "0.000E+00", "0,000E+00"},
        PatternCase{"#.###E-0", 1234, "1.234E3", "1,234E3"}, PatternCase{"#.###E-0", -1234, "-1.234E3", "-1,234E3"},
        PatternCase{"#.###E-0", 0.5, "5E-1", "5E-1"}, PatternCase{"#.###E-0", 0, "0E0", "0E0"}));

// Halves away from zero on the decimal digits, at the pattern's last decimal.
INSTANTIATE_TEST_SUITE_P(
    Rounding, NumberPattern,
    testing::Values(PatternCase{"0.00", 2.345, "2.35", "2,35"}, PatternCase{"0.00", -2.345, "-2.35", "-2,35"},
                    PatternCase{"0.00", 2.345L, "2.35", "2,35"}, PatternCase{"0.00", 0.125, "0.13", "0,13"},
                    PatternCase{"0.00", 12.375, "12.38", "12,38"}, PatternCase{"0", 2.5, "3", "3"},
                    PatternCase{"0", -2.5, "-3", "-3"}, PatternCase{"0", 1.4999999, "1", "1"},
                    PatternCase{"0.00", 9.995, "10.00", "10,00"}, PatternCase{"0.00", 999.999, "1000.00", "1000,00"},
                    PatternCase{"#,##0", 999999.5, "1,000,000", "1.000.000"},
                    PatternCase{"0.00", 0.004, "0.00", "0,00"}, PatternCase{"0.00", 0.005, "0.01", "0,01"},
                    // A negative value that only rounds to zero carries no minus sign; an explicit negative
                    // section stays in use unless there is a zero section.
                    PatternCase{"0.00", -0.004, "0.00", "0,00"}, PatternCase{"#,##0.00;;cero", -0.004, "cero", "cero"},
                    PatternCase{"0.00;(0.00)", -0.004, "(0.00)", "(0,00)"},
                    PatternCase{"0.00;(0.00);nada", -0.004, "nada", "nada"},
                    PatternCase{";(0.00)", -2, "(2.00)", "(2,00)"},
                    // Doubles round on the decimal number they hold, extended values on their 18 digits.
                    PatternCase{"0.00", 9.995, "10.00", "10,00"}, PatternCase{"0.00", 1.015, "1.02", "1,02"},
                    PatternCase{"0.00", 2.3449999999999999L, "2.34", "2,34"},
                    PatternCase{"0.000", 1.0005L, "1.001", "1,001"}, PatternCase{"0", 0.3, "0", "0"},
                    PatternCase{"#", 0.3, "", ""}));

// Digits beyond the pattern's places are kept, so "000" writes 12345 in full, and padding zeros
// are grouped too: 5 under "0,000" gives 0,005. An automatic minus goes before leading literals,
// as in -$5.00, but an explicit negative section must bring its own. The integer places of an
// exponent pattern set the scaling: 1234 under "00.0E+0" becomes 12.34 times 10 to the 2, written
// 12.3E+2. Rounding may raise the exponent: 9.6 under "0E+0" becomes 10, hence 1E+1.
INSTANTIATE_TEST_SUITE_P(
    Layout, NumberPattern,
    testing::Values(
        PatternCase{"00#", 5, "005", "005"}, PatternCase{"000", 12345, "12345", "12345"},
        PatternCase{"#,##0", 1234567, "1,234,567", "1.234.567"}, PatternCase{"#,##0", 123, "123", "123"},
        PatternCase{"0,000", 5, "0,005", "0.005"},
        PatternCase{"#,##0.00", -1234567.891, "-1,234,567.89", "-1.234.567,89"}, PatternCase{"0.0#", 1.5, "1.5", "1,5"},
        PatternCase{"0.0#", 1.25, "1.25", "1,25"}, PatternCase{"0.0#", 1, "1.0", "1,0"},
        PatternCase{"0.", 1.5, "2", "2"}, PatternCase{"#.00", 0.05, ".05", ",05"},
        PatternCase{"0.00", 1e17, "100000000000000000.00", "100000000000000000,00"},
        PatternCase{"00-00", 1234, "12-34", "12-34"}, PatternCase{"'$'#,##0.00", -5, "-$5.00", "-$5,00"},
        PatternCase{"\"Total: \"0", 42, "Total: 42", "Total: 42"}, PatternCase{"0 'a;b'", 7, "7 a;b", "7 a;b"},
        PatternCase{"0.00 \"kg\";-0.00 \"kg\"", -1.5, "-1.50 kg", "-1,50 kg"}, PatternCase{"abc", 5, "abc", "abc"},
        PatternCase{"abc", -5, "-abc", "-abc"}, PatternCase{"0.00E+00", 123456789, "1.23E+08", "1,23E+08"},
        PatternCase{"0.00e-00", 0.000123, "1.23e-04", "1,23e-04"}, PatternCase{"00.0E+0", 1234, "12.3E+2", "12,3E+2"},
        PatternCase{"0E+0", 9.6, "1E+1", "1E+1"},
        // Values of 1e18 and above do not fit plain notation: the general form.
        PatternCase{"#,##0.00", 1e18, "1E18", "1E18"}, PatternCase{"0", 1.5e20, "1.5E20", "1,5E20"},
        PatternCase{"0.00", 123456789012345678.0L, "123456789012345678.00", "123456789012345678,00"}));

// These values have no digits to lay out, so the pattern's decimals are ignored and fixed words
// are written; only the infinity carries a sign here.
TEST(NumberPattern, NotANumberAndInfinitiesUseTheGeneralForm)
{
    const auto fs = FormatSettings::englishUS();
    EXPECT_EQ(formatFloat(QStringLiteral("0.00"), std::numeric_limits<long double>::quiet_NaN(), fs),
              QStringLiteral("NAN"));
    EXPECT_EQ(formatFloat(QStringLiteral("0.00"), std::numeric_limits<long double>::infinity(), fs),
              QStringLiteral("INF"));
    EXPECT_EQ(formatFloat(QStringLiteral("0.00"), -std::numeric_limits<long double>::infinity(), fs),
              QStringLiteral("-INF"));
}

TEST(NumberPattern, UsesTheProcessWideSettingsByDefault)
{
    // The object needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the two calls that pass no settings.
    ScopedFormatSettings scope(FormatSettings::spanishColombia());
    EXPECT_EQ(formatFloat(QStringLiteral("#,##0.00"), 1234.5), QStringLiteral("1.234,50"));
    EXPECT_EQ(floatToStr(0.5), QStringLiteral("0,5"));
}

// Only the US text is stored, because the test derives the Colombian one from it.
struct GeneralCase {
    long double value;
    const char* us;
};

class GeneralForm : public testing::TestWithParam<GeneralCase> {};

// The default text of a number keeps at most 15 significant digits, has no grouping and drops
// trailing zeros.
TEST_P(GeneralForm, FifteenSignificantDigits)
{
    const GeneralCase& c = GetParam();
    EXPECT_EQ(floatToStr(c.value, FormatSettings::englishUS()), QString::fromUtf8(c.us));
    QString co = QString::fromUtf8(c.us);
    // Swapping every dot is correct only because the general form has no thousands separators, so
    // a dot can only be the decimal one. A grouped text such as 1,234.5 would come out wrong.
    co.replace(QLatin1Char('.'), QLatin1Char(','));
    EXPECT_EQ(floatToStr(c.value, FormatSettings::spanishColombia()), co);
}

// The cases sit on both sides of each switch in notation: 999999999999999 still fits 15 digits
// while 1e15 turns to 1E15, and 0.0001 stays plain while 0.00001 becomes 1E-5. Rounding to 15
// digits also hides the binary noise of 0.1 + 0.2. The value 1e4000L exceeds the range of a
// double, so it passes only if the number is not narrowed on the way and long double has a wider
// range.
INSTANTIATE_TEST_SUITE_P(
    Values, GeneralForm,
    testing::Values(GeneralCase{0, "0"}, GeneralCase{-0.0L, "0"}, GeneralCase{1, "1"}, GeneralCase{-1234.5, "-1234.5"},
                    GeneralCase{0.1, "0.1"}, GeneralCase{0.1 + 0.2, "0.3"}, GeneralCase{1.0 / 3, "0.333333333333333"},
                    GeneralCase{2.0 / 3, "0.666666666666667"}, GeneralCase{1234567.125, "1234567.125"},
                    GeneralCase{123456789012345, "123456789012345"}, GeneralCase{999999999999999.4, "999999999999999"},
                    GeneralCase{1e15, "1E15"}, GeneralCase{1.5e20, "1.5E20"}, GeneralCase{-2.5e-7, "-2.5E-7"},
                    GeneralCase{0.0001, "0.0001"}, GeneralCase{0.00001, "1E-5"},
                    GeneralCase{0.000123456, "0.000123456"}, GeneralCase{1e300, "1E300"}, GeneralCase{1e-300, "1E-300"},
                    GeneralCase{1e4000L, "1E4000"}));

// One call of floatToStrF with its two numeric arguments and the text expected under each setting.
struct FloatFormCase {
    long double value;
    FloatFormat format;
    // Their meaning depends on the format. For Fixed, Number and Currency, digits counts the
    // decimals; for Exponent, precision counts significant digits and digits pads the exponent. So
    // 1234.5 with 15 and 3 gives 1.23450000000000E+003.
    int precision, digits;
    const char* us;
    const char* co;
};

// Separate from NumberPattern because these forms are chosen by an enum value and two counts
// instead of a pattern.
class FloatForms : public testing::TestWithParam<FloatFormCase> {};

TEST_P(FloatForms, Write)
{
    const FloatFormCase& c = GetParam();
    EXPECT_EQ(floatToStrF(c.value, c.format, c.precision, c.digits, FormatSettings::englishUS()),
              QString::fromUtf8(c.us));
    EXPECT_EQ(floatToStrF(c.value, c.format, c.precision, c.digits, FormatSettings::spanishColombia()),
              QString::fromUtf8(c.co));
}

// Rounding comes before grouping and sign: -999.5 without decimals becomes -1,000, and -0.001 with
// two decimals loses its minus. A value with more integer digits than the precision falls back to
// the exponent notation, as 1e20 does under Fixed with 15. For negative currency the settings
// choose the layout as well as the separators: parentheses for US, a leading minus for Colombia.
INSTANTIATE_TEST_SUITE_P(
    Forms, FloatForms,
    testing::Values(FloatFormCase{1234.5, FloatFormat::Fixed, 18, 2, "1234.50", "1234,50"},
                    FloatFormCase{-0.001, FloatFormat::Fixed, 18, 2, "0.00", "0,00"},
                    FloatFormCase{2.5, FloatFormat::Fixed, 18, 0, "3", "3"},
                    FloatFormCase{1234567.891, FloatFormat::Number, 18, 2, "1,234,567.89", "1.234.567,89"},
                    FloatFormCase{-999.5, FloatFormat::Number, 18, 0, "-1,000", "-1.000"},
                    FloatFormCase{1234.5, FloatFormat::Exponent, 15, 3, "1.23450000000000E+003",
                                  "1,23450000000000E+003"},
                    FloatFormCase{-0.00015, FloatFormat::Exponent, 3, 2, "-1.50E-04", "-1,50E-04"},
                    FloatFormCase{0, FloatFormat::Exponent, 4, 3, "0.000E+000", "0,000E+000"},
                    FloatFormCase{123456, FloatFormat::General, 3, 0, "1.23E5", "1,23E5"},
                    FloatFormCase{1e20, FloatFormat::Fixed, 15, 2, "1E20", "1E20"},
                    FloatFormCase{1234.5, FloatFormat::Currency, 18, 2, "$1,234.50", "$ 1.234,50"},
                    FloatFormCase{-1234.5, FloatFormat::Currency, 18, 2, "($1,234.50)", "-$ 1.234,50"}));

}  // namespace
