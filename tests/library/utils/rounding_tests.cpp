// Rounding rules, number-to-text conversions, number and date tests and range intersection.

#include "library/utils/gnutils.h"
#include "rtl/errors.h"
#include "rtl/formatsettings.h"
#include "testutil.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using lib::GnUtils;
using utiltest::nearExtended;

namespace {

// potencia is the power of ten of the place that is kept: 0 keeps units, 3 thousands, -2
// hundredths. With 3, 12500 is 12.5 thousands, the half goes up to 13, and the result is 13000.
// The expected values fit adding a half and then cutting toward zero, so negatives do not mirror
// positives: -2.7 + 0.5 = -2.2, which is cut to -2, where the nearest unit would be -3.
TEST(GnUtilsRounding, RedondearFloat)
{
    const struct {
        const char* name;
        long double x;
        int16_t potencia;
        long double want;
    } cases[] = {
        {"half up at units", 1234.5L, 0, 1235.0L},
        {"2.5 to units", 2.5L, 0, 3.0L},
        {"0.5 to units", 0.5L, 0, 1.0L},
        {"just under a half", 1.4999999L, 0, 1.0L},
        {"to thousands, down", 12345.6L, 3, 12000.0L},
        {"to thousands, half", 12500.0L, 3, 13000.0L},
        {"to hundredths", 2.345L, -2, 2.35L},
        {"exact half hundredth", 0.125L, -2, 0.13L},
        {"negative cut toward zero", -2.7L, 0, -2.0L},
        {"negative half cut toward zero", -2.5L, 0, -2.0L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared with a tolerance because results such as 2.35 have no exact binary form, so the
        // last bits may differ from those of the literal.
        EXPECT_TRUE(nearExtended(GnUtils::RedondearFloat(c.x, c.potencia), c.want));
    }
}

// Here unidad is the step itself and not a power of ten, so any whole number will do: 1234575 / 50
// = 24691.5 steps, which trNormal takes to 24692, giving 1234600. An exact multiple is left alone
// even by trPorArriba. Negative amounts are returned as they came, so a caller that needs them
// rounded has to deal with the sign first.
TEST(GnUtilsRounding, RedondearValor)
{
    using lib::trNormal;
    using lib::trPorAbajo;
    using lib::trPorArriba;
    const struct {
        const char* name;
        long double x;
        int32_t unidad;
        lib::TTipoRedondeo tipo;
        long double want;
    } cases[] = {
        {"normal down", 1234.5L, 100, trNormal, 1200.0L},
        {"normal half up", 1250.0L, 100, trNormal, 1300.0L},
        {"up", 1201.0L, 100, trPorArriba, 1300.0L},
        {"down", 1299.0L, 100, trPorAbajo, 1200.0L},
        {"a multiple stays when rounding up", 1200.0L, 100, trPorArriba, 1200.0L},
        {"normal to thousands", 2499.99L, 1000, trNormal, 2000.0L},
        {"normal to fifties", 1234575.0L, 50, trNormal, 1234600.0L},
        {"down to units", 0.75L, 1, trPorAbajo, 0.0L},
        {"negative comes back unrounded (normal)", -1250.0L, 100, trNormal, -1250.0L},
        {"negative comes back unrounded (up)", -1201.0L, 100, trPorArriba, -1201.0L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(nearExtended(GnUtils::RedondearValor(c.x, c.unidad, c.tipo), c.want));
    }
    // The mode values are stored by callers; their order is part of the contract.
    EXPECT_EQ(static_cast<int>(trNormal), 0);
    EXPECT_EQ(static_cast<int>(trPorArriba), 1);
    EXPECT_EQ(static_cast<int>(trPorAbajo), 2);
}

// A step of zero is reported by the division itself, and the error depends on the amount: 5 / 0 is
// a division by zero, while 0 / 0 has no defined result and is an invalid operation. Code that
// guards against a zero step by catching errors has to expect both types.
TEST(GnUtilsRounding, RedondearValorByZeroFails)
{
    try {
        GnUtils::RedondearValor(5.0L, 0, lib::trNormal);
        // Reached only if the call returns normally. An exception of another type is not caught
        // here and fails the test through the framework.
        ADD_FAILURE() << "no error";
    } catch (const rtl::EZeroDivide& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Floating point division by zero"));
    }
    try {
        GnUtils::RedondearValor(0.0L, 0, lib::trPorArriba);
        ADD_FAILURE() << "no error";
    } catch (const rtl::EInvalidOp& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid floating point operation"));
    }
}

// Positive amounts are rounded in two steps: first the third decimal is settled from the digits
// behind it, then that decimal decides the cents. In 1.2346 the third decimal is 4.6, which
// becomes 5, so the result is 1.24 although the nearest cent is 1.23. A tie in the first step goes
// to the even digit: 1.2345 has 4.5, which becomes 4 and ends as 1.23. Negative amounts go to two
// decimals in one step, so -1.2346 gives -1.23.
TEST(GnUtilsRounding, RedondearVenez)
{
    const struct {
        const char* name;
        long double x;
        long double want;
    } cases[] = {
        {"third decimal 4", 1.2344L, 1.23L},
        {"third decimal 4.5 ties to even", 1.2345L, 1.23L},
        {"third decimal 4.6", 1.2346L, 1.24L},
        {"third decimal 4.9 rounds to 5", 1.2249L, 1.23L},
        {"third decimal 5", 1.235L, 1.24L},
        {"tiny amount", 0.0049L, 0.01L},
        {"carry into the units", 10.995L, 11.0L},
        {"many decimals", 12.3456789L, 12.35L},
        {"one decimal", 1.2L, 1.2L},
        {"negative, no look at the third decimal", -1.2346L, -1.23L},
        {"negative rounds to two decimals", -1.2354L, -1.24L},
        {"negative half away from zero", -1.235L, -1.24L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(nearExtended(GnUtils::RedondearVenez(c.x), c.want));
    }
}

// Fixture for the functions whose text depends on the regional settings. Its two regions differ in
// the decimal separator, a full stop for en-US and a comma for es-CO, so a function that mixes the
// current settings with a fixed separator fails in one of them.
class GnUtilsFormatting : public ::testing::Test {
protected:
    struct Region {
        const char* name;
        rtl::FormatSettings fs;
    };
    const Region regions[2] = {{"en-US", rtl::FormatSettings::englishUS()},
                               {"es-CO", rtl::FormatSettings::spanishColombia()}};
};

// The number is written with the pattern and the text is read back, so the pattern decides the
// precision: 2.345 with "0.00" becomes the text 2.35 and then the number 2.35. Under es-CO the
// text in between has a comma, so writing and reading must use the same settings. Halves go away
// from zero on both sides, unlike RedondearFloat, which gives -2 for -2.5.
TEST_F(GnUtilsFormatting, FormatearFloatRoundsThroughThePattern)
{
    for (const auto& r : regions) {
        SCOPED_TRACE(r.name);
        rtl::ScopedFormatSettings scope(r.fs);
        EXPECT_TRUE(nearExtended(GnUtils::FormatearFloat(QStringLiteral("0.00"), 2.345L), 2.35L));
        EXPECT_TRUE(nearExtended(GnUtils::FormatearFloat(QStringLiteral("0.00"), -2.345L), -2.35L));
        EXPECT_TRUE(nearExtended(GnUtils::FormatearFloat(QStringLiteral("0"), 1234.5L), 1235.0L));
    }
}

// Patterns that put more than digits, sign and decimal separator into the text cannot be read
// back. "#,##0.00" turns 1234.5 into 1,234.50, and the thousands separator makes the conversion
// fail. The message quotes the formatted text and not the original number, which shows that the
// error arises in the reading step.
TEST_F(GnUtilsFormatting, FormatearFloatFailsWhenTheTextIsNoNumber)
{
    // One region is fixed here because the expected messages contain its separators.
    rtl::ScopedFormatSettings scope(rtl::FormatSettings::englishUS());
    const struct {
        const char* pattern;
        const char* message;
    } cases[] = {
        {"#,##0.00", "'1,234.50' no es un valor de coma flotante válido"},
        {"\"$\"0.00", "'$1234.50' no es un valor de coma flotante válido"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        try {
            GnUtils::FormatearFloat(QString::fromUtf8(c.pattern), 1234.5L);
            ADD_FAILURE() << "no error";
        } catch (const rtl::EConvertError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        }
    }
}

// The default stands in for whatever cannot be read as a number: other text, null or an array. It
// passes through the same pattern as a real value, so 1.5 comes back as "1.50" and the caller
// cannot tell from the text which of the two was used. 2.125 is exact in binary, so it is a true
// half and shows the rule: it goes to 2.13, away from zero.
TEST_F(GnUtilsFormatting, FormatFloatDef)
{
    const struct {
        const char* name;
        rtl::Variant value;
        long double def;
        const char* us;
        const char* co;
    } cases[] = {
        {"text that is no number", rtl::Variant("abc"), 0.0L, "0.00", "0,00"},
        {"null", rtl::Variant::null(), 0.0L, "0.00", "0,00"},
        {"integer", rtl::Variant(3), 0.0L, "3.00", "3,00"},
        {"default is formatted too", rtl::Variant("abc"), 1.5L, "1.50", "1,50"},
        {"double rounds half away", rtl::Variant(2.125), 0.0L, "2.13", "2,13"},
        {"array", rtl::Variant::arrayOf(2), 7.0L, "7.00", "7,00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            rtl::ScopedFormatSettings scope(rtl::FormatSettings::englishUS());
            EXPECT_EQ(GnUtils::FormatFloatDef(QStringLiteral("0.00"), c.value, c.def), QString::fromLatin1(c.us));
        }
        {
            rtl::ScopedFormatSettings scope(rtl::FormatSettings::spanishColombia());
            EXPECT_EQ(GnUtils::FormatFloatDef(QStringLiteral("0.00"), c.value, c.def), QString::fromLatin1(c.co));
        }
    }
    // Text is read by the regional settings: "2,5" is a number only where the comma is decimal.
    rtl::ScopedFormatSettings scope(rtl::FormatSettings::spanishColombia());
    EXPECT_EQ(GnUtils::FormatFloatDef(QStringLiteral("0.00"), rtl::Variant("2,5"), 0.0L), QStringLiteral("2,50"));
}

// The decimal mark must not follow the region: under es-CO, 1234.5 still gets a full stop. The
// text has no thousands separator and no padding, so -7.0 is written "-7". 0.1 has no exact binary
// form, so getting "0.1" also requires that the digits of the representation error are not
// written.
TEST_F(GnUtilsFormatting, FStFormatearFlotanteAlwaysWritesAFullStop)
{
    for (const auto& r : regions) {
        SCOPED_TRACE(r.name);
        rtl::ScopedFormatSettings scope(r.fs);
        EXPECT_EQ(GnUtils::FStFormatearFlotante(1234.5L), QStringLiteral("1234.5"));
        EXPECT_EQ(GnUtils::FStFormatearFlotante(0.1L), QStringLiteral("0.1"));
        EXPECT_EQ(GnUtils::FStFormatearFlotante(-7.0L), QStringLiteral("-7"));
    }
}

TEST(GnUtilsNumberText, FormatearNumero)
{
    const struct {
        const char* name;
        long double x;
        const char* sep;
        // The rows with 18, 20 and 25 decimals cover counts where the scaled value may no longer
        // fit a 64-bit integer: 0.5 with 25 decimals would be 5 followed by 24 zeros.
        int16_t decimales;
        const char* want;
    } cases[] = {
        {"two decimals, comma", 12.05L, ",", 2, "12,05"},
        {"trailing zero written", 12.7L, ",", 2, "12,70"},
        {"no separator", 12.0L, "", 2, "1200"},
        {"half away from zero", 12.375L, ".", 2, "12.38"},
        {"leading zeros of the decimals", 0.05L, ",", 3, "0,050"},
        {"longer separator", 3.14159L, " y ", 3, "3 y 142"},
        {"rounding carries into the integer", 12.999L, ",", 2, "13,00"},
        {"carry from 0.999", 0.9999L, ".", 3, "1.000"},
        {"negative, sign once", -12.5L, ",", 2, "-12,50"},
        {"negative below one", -0.25L, ".", 2, "-0.25"},
        {"negative carry", -9.996L, ".", 2, "-10.00"},
        {"negative rounding to zero has no sign", -0.001L, ",", 2, "0,00"},
        {"no decimals rounds half away", 12.5L, ",", 0, "13"},
        {"no decimals, negative", -12.5L, ",", 0, "-13"},
        {"negative count of decimals", 12.4L, ",", -1, "12"},
        {"no decimals, negative rounding to zero", -0.4L, ",", 0, "0"},
        {"integer part beyond 64 bits", 1e20L, ".", 2, "100000000000000000000.00"},
        {"18 decimals still scaled", 0.125L, ".", 18, "0.125000000000000000"},
        {"more decimals than the type carries", 0.5L, ".", 25, "0.5000000000000000000000000"},
        {"a tiny value keeps its digits", 1e-20L, ",", 25, "0,0000000000000000000100000"},
        {"many decimals, negative", -2.25L, ",", 20, "-2,25000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GnUtils::FormatearNumero(c.x, QString::fromUtf8(c.sep), c.decimales), QString::fromUtf8(c.want));
    }
}

TEST(GnUtilsNumberText, FormatearNumeroExtremes)
{
    // The largest count of decimals gives exactly that many digits, without overflow.
    const QString largo = GnUtils::FormatearNumero(0.5L, QStringLiteral("."), 32767);
    // The 2 stands for the leading 0 and the separator. 32767 is also the largest int16_t, so
    // adding to the count in that type would overflow.
    EXPECT_EQ(largo.size(), 2 + 32767);
    EXPECT_TRUE(largo.startsWith(QStringLiteral("0.5000")));
    EXPECT_EQ(largo.count(QLatin1Char('0')), 32767);  // the leading 0 and 32766 decimal zeros

    // Neither value has digits to write, so the call must raise an error and not return a text.
    for (long double bad :
         {std::numeric_limits<long double>::quiet_NaN(), std::numeric_limits<long double>::infinity()}) {
        try {
            GnUtils::FormatearNumero(bad, QStringLiteral(","), 2);
            ADD_FAILURE() << "no error";
        } catch (const rtl::EInvalidOp& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid floating point operation"));
        }
    }
}

// The two tests overlap on purpose: a number is also a date, since dates are held as day numbers,
// and a date is also a number. Only text can separate them, as "3/5/2024" does. An empty variant
// passes both tests while null passes neither, so callers must not treat the two alike.
TEST(GnUtilsValueTests, EsNumeroAndEsFecha)
{
    rtl::ScopedFormatSettings scope(rtl::FormatSettings::englishUS());
    const struct {
        const char* name;
        rtl::Variant value;
        bool numero;
        bool fecha;
    } cases[] = {
        {"empty", rtl::Variant(), true, true},
        {"null", rtl::Variant::null(), false, false},
        {"integer", rtl::Variant(3), true, true},
        {"double", rtl::Variant(45000.5), true, true},
        {"date", rtl::Variant::fromDate(45000.25), true, true},
        {"text of a date", rtl::Variant("3/5/2024"), false, true},
        {"text that is neither", rtl::Variant("abc"), false, false},
        {"array", rtl::Variant::arrayOf(1), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GnUtils::EsNumero(c.value), c.numero);
        EXPECT_EQ(GnUtils::EsFecha(c.value), c.fecha);
    }
    // Text is read by the regional settings' decimal separator.
    EXPECT_TRUE(GnUtils::EsNumero(rtl::Variant("123")));
    EXPECT_TRUE(GnUtils::EsNumero(rtl::Variant(" 12.5 ")));
    // These settings take over while the English ones are still in scope, so from here on the
    // comma is the decimal mark. In "12,5x" the start is a valid number, but the text has to be
    // numeric as a whole.
    rtl::ScopedFormatSettings co(rtl::FormatSettings::spanishColombia());
    EXPECT_TRUE(GnUtils::EsNumero(rtl::Variant("12,5")));
    EXPECT_FALSE(GnUtils::EsNumero(rtl::Variant("12,5x")));
}

// The result runs from the larger of the two lower bounds to the smaller of the two upper bounds,
// and both ends are null if these cross. For 1 to 10 and 5 to 20 that gives 5 and 10; 1 to 5 and 5
// to 9 still share the single value 5. Bounds are not put in order first: 10 to 1 against 5 to 20
// gives low 10 and high 1, so there is no overlap. Numeric text is compared as a number but handed
// back as text.
TEST(GnUtilsValueTests, IntersecRangNum)
{
    const rtl::Variant n = rtl::Variant::null();
    const struct {
        const char* name;
        rtl::Variant a1, b1, a2, b2;
        rtl::Variant low, high;
    } cases[] = {
        {"overlap", 1, 10, 5, 20, 5, 10},
        {"touching", 1, 5, 5, 9, 5, 5},
        {"apart", 1, 4, 5, 9, n, n},
        {"order of the ranges does not matter", 5, 20, 1, 10, 5, 10},
        {"one inside the other", 1, 100, 20, 30, 20, 30},
        {"bounds are used as passed", 10, 1, 5, 20, n, n},
        {"reals", 1.5, 2.5, 2.25, 3.0, 2.25, 2.5},
        {"numeric text against numbers", "7", 10, 5, 20, "7", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const lib::TArrayVar r = GnUtils::IntersecRangNum(c.a1, c.b1, c.a2, c.b2);
        // The bounds come back as they were passed, kind included.
        EXPECT_TRUE(r[0].identical(c.low));
        EXPECT_TRUE(r[1].identical(c.high));
    }
    // Text that is no number cannot be compared with the other bounds, so the error reaches the
    // caller and no empty range is returned.
    EXPECT_THROW(GnUtils::IntersecRangNum(rtl::Variant("abc"), 10, 5, 20), rtl::EVariantInvalidOpError);
    // Null is refused as a bound although it is what the function returns for ranges that lie
    // apart. Such a result therefore has to be checked before it is used as a range in another
    // call.
    EXPECT_THROW(GnUtils::IntersecRangNum(n, 10, 5, 20), rtl::EVariantError);
}

}  // namespace
