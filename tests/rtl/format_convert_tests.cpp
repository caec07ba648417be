// Text read back as numbers and dates, and the printf-style format, with their error messages.

#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/variant.h"

#include <gtest/gtest.h>

#include <functional>

using namespace rtl;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The message of the EConvertError that `f` raises, or "<no error>".
QString convertErrorOf(const std::function<void()>& f)
{
    // Catches EConvertError alone. An exception of another class leaves this function and fails
    // the test that called it.
    try {
        f();
    } catch (const EConvertError& e) {
        return e.message();
    }
    // Returned instead of an empty text, so that a conversion which wrongly succeeds reads clearly
    // in the failure message.
    return QStringLiteral("<no error>");
}

// Defined at namespace scope because the case tables below hold references to these two objects
// instead of copies.
const FormatSettings kUS = FormatSettings::englishUS();
const FormatSettings kCO = FormatSettings::spanishColombia();

TEST(StrToFloat, ReadsWithTheRegionalDecimalSeparator)
{
    struct Case {
        const char* text;
        const FormatSettings& fs;
        long double value;
    } cases[] = {
        {"1.5", kUS, 1.5L},
        {" 1.5 ", kUS, 1.5L},
        {"-1.5e3", kUS, -1500},
        {"+2", kUS, 2},
        {"1.", kUS, 1},
        {".5", kUS, 0.5L},
        {"2E-2", kUS, 0.02L},
        {"1,5", kCO, 1.5L},
        {"-0,25", kCO, -0.25L},
        {"\t7\n", kUS, 7},
        {"1e-5000", kUS, 0},
        {"007", kUS, 7},
        {"1234567.125", kUS, 1234567.125L},
    };
    for (const auto& c : cases) {
        // A value no row expects, so a call that reports success without writing its result is
        // noticed.
        long double v = -99;
        EXPECT_TRUE(tryStrToFloat(QString::fromUtf8(c.text), v, c.fs)) << c.text;
        // Exact equality, which is why the expected fractions are long double literals: 0.02
        // without the L would be a different number. "1e-5000" is too small to represent and is
        // accepted as 0, while "1e99999" in the next test is refused.
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(StrToFloat, RejectsWithTheRuntimeMessage)
{
    // Thousands separators are refused even where they fit the region, as in "1,234.5" under
    // English. Blanks may surround a number but not split it.
    struct Case {
        const char* text;
        const FormatSettings& fs;
    } cases[] = {{"", kUS},        {" ", kUS},       {"abc", kUS}, {"1,5", kUS}, {"1.5", kCO},
                 {"1,234.5", kUS}, {"1.234,5", kCO}, {"1e", kUS},  {"1e+", kUS}, {"--1", kUS},
                 {"1.5x", kUS},    {"1e99999", kUS}, {".", kUS},   {"-", kUS},   {"1 000", kUS}};
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        long double v = -99;
        EXPECT_FALSE(tryStrToFloat(text, v, c.fs)) << c.text;
        // Callers may keep a default in the variable and ignore a failed read, so failure must not
        // write to it.
        EXPECT_EQ(v, -99) << "the output stays untouched: " << c.text;
        EXPECT_EQ(convertErrorOf([&] { strToFloat(text, c.fs); }),
                  QLatin1Char('\'') + text + QStringLiteral("' no es un valor de coma flotante válido"));
    }
}

TEST(StrToFloat, ReadsBackTheGeneralForm)
{
    for (const auto* fs : {&kUS, &kCO})
        for (long double v : {0.1L, -1234.5L, 1e-7L, 1.5e20L, 123456789012345.0L, 0.000123456L}) {
            const QString text = floatToStr(v, *fs);
            // Both sides are narrowed to double, so digits that the text drops beyond that
            // precision do not count as a difference.
            EXPECT_EQ(static_cast<double>(strToFloat(text, *fs)), static_cast<double>(v)) << text.toStdString();
        }
}

TEST(StrToInt, DecimalAndHexadecimal)
{
    struct Case {
        const char* text;
        // Wider than the 32-bit result, which is widened for the comparison; the same number must
        // come out of both functions.
        int64_t value;
    } cases[] = {{"123", 123},
                 {"-123", -123},
                 {"+7", 7},
                 {"  42", 42},
                 {"$FF", 255},
                 {"$ff", 255},
                 {"0x10", 16},
                 {"x1F", 31},
                 {"-$10", -16},
                 {"$FFFFFFFF", -1},
                 {"$7FFFFFFF", 2147483647},
                 {"2147483647", 2147483647},
                 {"-2147483648", -2147483647 - 1},
                 {"0", 0}};
    // Hexadecimal digits fill the bits of the result, so "$FFFFFFFF" sets all 32 and reads as -1.
    // The lowest value in the table is written as -2147483647 - 1 because 2147483648 does not fit
    // in an int.
    for (const auto& c : cases) {
        int32_t v = 0;
        EXPECT_TRUE(tryStrToInt(QString::fromUtf8(c.text), v)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(strToInt(QString::fromUtf8(c.text)), c.value) << c.text;
    }
    EXPECT_EQ(strToInt64(QStringLiteral("9223372036854775807")), INT64_MAX);
    EXPECT_EQ(strToInt64(QStringLiteral("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(strToInt64(QStringLiteral("$FFFFFFFFFFFFFFFF")), -1);
    // The same digits that give -1 in 32 bits stay positive here, since the sign bit of a 64-bit
    // number is not reached.
    EXPECT_EQ(strToInt64(QStringLiteral("$FFFFFFFF")), 4294967295LL);
    EXPECT_EQ(strToInt64(QStringLiteral("3000000000")), 3000000000LL);
}

TEST(StrToInt, RejectsWithTheRuntimeMessage)
{
    // Blanks are accepted before the number ("  42" above) but not after it ("12 "). "2147483648"
    // and "-2147483649" lie one step outside the 32-bit range, and "$100000000" needs a 33rd bit.
    for (const char* t : {"", " ", "12 ", "1.5", "abc", "$", "$G", "$100000000", "2147483648", "-2147483649", "1e3",
                          "--1", "0x", "+"}) {
        const QString text = QString::fromUtf8(t);
        int32_t v = 0;
        EXPECT_FALSE(tryStrToInt(text, v)) << t;
        EXPECT_EQ(convertErrorOf([&] { strToInt(text); }),
                  QLatin1Char('\'') + text + QStringLiteral("' no es un valor entero válido"));
    }
    // One step past either end of the 64-bit range, and a hexadecimal text that needs a 65th bit.
    for (const char* t : {"9223372036854775808", "-9223372036854775809", "$10000000000000000"}) {
        const QString text = QString::fromUtf8(t);
        EXPECT_EQ(convertErrorOf([&] { strToInt64(text); }),
                  QLatin1Char('\'') + text + QStringLiteral("' no es un valor entero válido"));
    }
}

TEST(StrToDate, FollowsTheShortDateOrder)
{
    // Changing the short date pattern alone is enough to give a third order, year first, which
    // neither region has.
    auto ymd = FormatSettings::englishUS();
    ymd.shortDateFormat = QStringLiteral("yyyy/mm/dd");
    struct Case {
        const char* text;
        const FormatSettings& fs;
        int y, m, d;
    } cases[] = {
        {"3/5/2024", kUS, 2024, 3, 5},
        {"05/03/2024", kCO, 2024, 3, 5},
        {" 5/3/2024 ", kCO, 2024, 3, 5},
        {"2024/03/05", ymd, 2024, 3, 5},
        {"29/02/2024", kCO, 2024, 2, 29},
        {"05/03/2024/", kCO, 2024, 3, 5},
        {"5 / 3 / 2024", kCO, 2024, 3, 5},
        {"01/01/0024", kCO, 24, 1, 1},
        // Two-digit years fall into the century window that starts 50 years before today.
        {"05/03/24", kCO, 2024, 3, 5},
        {"05/03/05", kCO, 2005, 3, 5},
        {"05/03/99", kCO, 1999, 3, 5},
    };
    for (const auto& c : cases) {
        TDateTime d = 0;
        EXPECT_TRUE(tryStrToDate(QString::fromUtf8(c.text), d, c.fs)) << c.text;
        // Whole days are exact in a floating-point date, so plain equality will do; the tests with
        // a time of day use EXPECT_DOUBLE_EQ.
        EXPECT_EQ(d, encodeDate(c.y, c.m, c.d)) << c.text;
    }
    // Day and month alone: the current year.
    uint16_t y = 0, m = 0, d = 0;
    decodeDate(today(), y, m, d);
    EXPECT_EQ(strToDate(QStringLiteral("05/03"), kCO), encodeDate(y, 3, 5));
}

TEST(StrToDate, RejectsWithTheRuntimeMessage)
{
    // Parts that do not fit are not swapped: "13/5/2024" under English asks for month 13 and
    // fails. The calendar is checked as well, so 31 February fails, and so does 29 February 2100,
    // a century year that is not a leap year. Separators other than the slash, zero parts and a
    // time after the date are refused too.
    struct Case {
        const char* text;
        const FormatSettings& fs;
    } cases[] = {{"", kCO},           {" ", kCO},          {"abc", kCO},         {"31/02/2024", kCO},
                 {"05-03-2024", kCO}, {"05.03.2024", kCO}, {"05/03/2024x", kCO}, {"05/03/2024 10:00", kCO},
                 {"12345/1/1", kCO},  {"2/30/2024", kUS},  {"13/5/2024", kUS},   {"00/01/2024", kCO},
                 {"05/03/0000", kCO}, {"2/29/2100", kUS}};
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(convertErrorOf([&] { strToDate(text, c.fs); }),
                  QLatin1Char('\'') + text + QStringLiteral("' no es una fecha válida"));
    }
    // The form puts its own text before the conversion message.
    EXPECT_EQ(QStringLiteral("Formato o fecha no válida por favor verifique,")
                  + convertErrorOf([] { strToDate(QStringLiteral(" "), kCO); }),
              QStringLiteral("Formato o fecha no válida por favor verifique,' ' no es una fecha válida"));
}

TEST(StrToDateTime, DateWithOptionalTime)
{
    struct Case {
        const char* text;
        const FormatSettings& fs;
        TDateTime value;
    } cases[] = {
        {"05/03/2024 14:07", kCO, encodeDateTime(2024, 3, 5, 14, 7, 0, 0)},
        {"05/03/2024 2:07 p. m.", kCO, encodeDateTime(2024, 3, 5, 14, 7, 0, 0)},
        {"05/03/2024 2:07 PM", kCO, encodeDateTime(2024, 3, 5, 14, 7, 0, 0)},
        {"3/5/2024 2:07:09 PM", kUS, encodeDateTime(2024, 3, 5, 14, 7, 9, 0)},
        {"3/5/2024 12:30 am", kUS, encodeDateTime(2024, 3, 5, 0, 30, 0, 0)},
        {"3/5/2024", kUS, encodeDate(2024, 3, 5)},
        {"14:07", kUS, encodeTime(14, 7, 0, 0)},
    };
    for (const auto& c : cases) {
        // 0 would be a valid answer, midnight with no date, so the starting value is -1.
        TDateTime d = -1;
        EXPECT_TRUE(tryStrToDateTime(QString::fromUtf8(c.text), d, c.fs)) << c.text;
        EXPECT_DOUBLE_EQ(d, c.value) << c.text;
    }
    // 13 is refused with "p. m." because the marker calls for a 12-hour clock; hour 25 and
    // leftover text fail as well.
    for (const char* t : {"05/03/2024 25:00", "05/03/2024 14:07 x", "05/03/2024 13:00 p. m.", "x"}) {
        const QString text = QString::fromUtf8(t);
        EXPECT_EQ(convertErrorOf([&] { strToDateTime(text, kCO); }),
                  QLatin1Char('\'') + text + QStringLiteral("' no es una fecha y hora válida"));
    }
}

TEST(StrToDateTime, ReadsBackTheDefaultText)
{
    // Includes a date without time and a time one second after midnight, so the text must read
    // back correctly whether the time part is zero or nearly so.
    for (const auto* fs : {&kUS, &kCO})
        for (TDateTime v : {encodeDateTime(2024, 3, 5, 14, 7, 9, 0), encodeDateTime(1999, 12, 31, 0, 0, 1, 0),
                            encodeDate(2024, 2, 29), encodeDateTime(2030, 1, 1, 12, 0, 0, 0)}) {
            const QString text = dateTimeToStr(v, *fs);
            EXPECT_DOUBLE_EQ(strToDateTime(text, *fs), v) << text.toStdString();
        }
}

TEST(StrToTime, ClockTexts)
{
    // Digits after the seconds are a decimal fraction, not a count of milliseconds: ".5" is 500 ms
    // and ".123" is 123 ms. On the 12-hour clock 12 AM is 0 and 12:15 pm stays 12:15. A lone "7"
    // is an hour.
    struct Case {
        const char* text;
        TDateTime value;
    } cases[] = {{"14:07:09", encodeTime(14, 7, 9, 0)},       {"2:07 PM", encodeTime(14, 7, 0, 0)},
                 {"PM 2:07", encodeTime(14, 7, 0, 0)},        {"12:00 AM", 0},
                 {"12:15 pm", encodeTime(12, 15, 0, 0)},      {"10:00:00.5", encodeTime(10, 0, 0, 500)},
                 {"10:00:00.123", encodeTime(10, 0, 0, 123)}, {"7", encodeTime(7, 0, 0, 0)}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(strToTime(QString::fromUtf8(c.text), kUS), c.value) << c.text;
    // Hours with a marker run from 1 to 12, so "0:30 PM" and "13:00 AM" fail. A fourth decimal is
    // refused instead of being rounded.
    for (const char* t : {"25:00", "10:60", "0:30 PM", "13:00 AM", "", "10:00:00.1234", "10:", "10:00 x"}) {
        const QString text = QString::fromUtf8(t);
        EXPECT_EQ(convertErrorOf([&] { strToTime(text, kUS); }),
                  QLatin1Char('\'') + text + QStringLiteral("' no es una hora válida"));
    }
}

struct FormatCase {
    const char* fmt;
    // At most four arguments, the largest count that the run lambda below passes on.
    std::vector<Variant> args;
    const char* us;
    const char* co;
};

TEST(Format, PrintfConversions)
{
    // Precision means digits for %d, without the sign (-7 becomes "-007"), but significant digits
    // for %e, so three give "1.50". An index moves the position: after "%0:s" a plain "%s" takes
    // argument 1, which gives "b a b" and leaves "c" unused. A star takes its width or precision
    // from the list before the value itself. In "%.0n" the half in -1234.5 goes away from zero, to
    // -1,235.
    const FormatCase cases[] = {
        {"%d", {42}, "42", "42"},
        {"%.3d", {7}, "007", "007"},
        {"%.3d", {-7}, "-007", "-007"},
        {"%.3d", {12345}, "12345", "12345"},
        {"%5d|%-5d|", {42, 42}, "   42|42   |", "   42|42   |"},
        {"%d", {int64_t{-9223372036854775807LL - 1}}, "-9223372036854775808", "-9223372036854775808"},
        {"%s%s_%s%s", {"a", "b", "c", "d"}, "ab_cd", "ab_cd"},
        {"%x %.4x %x", {255, 255, -1}, "FF 00FF FFFFFFFF", "FF 00FF FFFFFFFF"},
        {"%u", {-1}, "4294967295", "4294967295"},
        {"%e", {1234.5}, "1.23450000000000E+003", "1,23450000000000E+003"},
        {"%.3e", {-0.00015}, "-1.50E-004", "-1,50E-004"},
        {"%.2f", {3.14159}, "3.14", "3,14"},
        {"%f", {2.345}, "2.35", "2,35"},
        {"%f", {7}, "7.00", "7,00"},
        {"%g", {0.5}, "0.5", "0,5"},
        {"%n", {1234567.891}, "1,234,567.89", "1.234.567,89"},
        {"%.0n", {-1234.5}, "-1,235", "-1.235"},
        {"%m", {1234.5}, "$1,234.50", "$ 1.234,50"},
        {"%m", {-1234.5}, "($1,234.50)", "-$ 1.234,50"},
        {"%s", {5}, "5", "5"},
        {"%s", {2.5}, "2.5", "2,5"},
        {"%1:s %0:s %s", {"a", "b", "c"}, "b a b", "b a b"},
        {"%*d|%-*d|", {4, 7, 3, 8}, "   7|8  |", "   7|8  |"},
        {"%.*f", {1, 2.25}, "2.3", "2,3"},
        {"100%%", {}, "100%", "100%"},
        {"%5.2s|", {"abcdef"}, "   ab|", "   ab|"},
        {"%p", {255}, "00000000000000FF", "00000000000000FF"},
        {"plain", {}, "plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        auto run = [&](const FormatSettings& fs) {
            // The fixed argument lists of the table, up to four arguments.
            const auto& a = c.args;
            // The length of a braced list is fixed in the source, so an argument count known at
            // run time needs a call of its own for each size.
            switch (a.size()) {
            case 0:
                return format(QString::fromUtf8(c.fmt), {}, fs);
            case 1:
                return format(QString::fromUtf8(c.fmt), {a[0]}, fs);
            case 2:
                return format(QString::fromUtf8(c.fmt), {a[0], a[1]}, fs);
            case 3:
                return format(QString::fromUtf8(c.fmt), {a[0], a[1], a[2]}, fs);
            // Reads four elements, so a row that lands here must have them; a fifth would be left
            // out of the call without notice.
            default:
                return format(QString::fromUtf8(c.fmt), {a[0], a[1], a[2], a[3]}, fs);
            }
        };
        EXPECT_EQ(run(kUS), QString::fromUtf8(c.us));
        EXPECT_EQ(run(kCO), QString::fromUtf8(c.co));
    }
}

TEST(Format, InvalidOrIncompatibleArguments)
{
    // Arguments are not converted to suit the letter: the text "1.5" is no number for %f, 2.5 is
    // no integer for %d and True is refused by %x. Null has no text for %s. An unknown letter, a
    // format that ends too early and an enormous width get the same message.
    struct Case {
        const char* fmt;
        Variant arg;
    } cases[] = {{"%d", Variant("abc")},  {"%d", Variant(2.5)},       {"%x", Variant(true)}, {"%f", Variant("1.5")},
                 {"%s", Variant::null()}, {"%z", Variant(1)},         {"abc%", Variant(1)},  {"%5", Variant(1)},
                 {"%*d", Variant("x")},   {"%999999999d", Variant(1)}};
    for (const auto& c : cases) {
        const QString fmt = QString::fromUtf8(c.fmt);
        EXPECT_EQ(convertErrorOf([&] { format(fmt, {c.arg}, kUS); }),
                  QStringLiteral("El formato '") + fmt
                      + QStringLiteral("' no es válido o no corresponde al argumento"));
    }
    // A missing argument has its own message, whether the list runs out, as here, or an explicit
    // index points past its end, as below.
    EXPECT_EQ(convertErrorOf([] { format(QStringLiteral("%d %d"), {1}, kUS); }),
              QStringLiteral("Falta un argumento para el formato '%d %d'"));
    EXPECT_EQ(convertErrorOf([] { format(QStringLiteral("%3:d"), {1}, kUS); }),
              QStringLiteral("Falta un argumento para el formato '%3:d'"));
}

}  // namespace
