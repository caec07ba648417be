// Variant: conversions between the kinds under two regional settings, arrays, comparison.

#include "rtl/errors.h"
#include "rtl/formatsettings.h"
#include "rtl/variant.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <limits>
#include <thread>

using namespace rtl;

namespace {

// Spanish (Colombia): decimal comma, thousands point, day first.
FormatSettings spanish()
{
    FormatSettings fs = FormatSettings::spanishColombia();
    return fs;
}

// English (United States): decimal point, thousands comma, month first.
FormatSettings english()
{
    FormatSettings fs = FormatSettings::englishUS();
    return fs;
}

// Kind and exact payload of a variant, independent of any formatting.
std::string repr(const Variant& v)
{
    // The kind name goes first, so two equal numbers of different kinds differ here: Variant(1)
    // gives "Integer:1" and Variant(1.0) gives "Double:1". Empty and Null add nothing after the
    // colon.
    QString s = varTypeName(v.type()) + u':';
    // The raw accessors raise on a wrong kind (see VariantRaw below), so a kind has to be paired
    // with its own accessor. A new kind without a case lands in the default branch and is read
    // with rawInt().
    switch (v.type()) {
    case VarType::Empty:
    case VarType::Null:
        break;
    case VarType::Single:
    case VarType::Double:
    case VarType::Date:
        // Shortest digits that read back to the same double, with a decimal point under both
        // settings. A Date prints as its day number, so 5 March 2024 is "Date:45356". A Single is
        // widened first, so 0.1f would show the extra digits of its binary value rather than
        // "0.1".
        s += QString::number(double(v.rawReal()), 'g', QLocale::FloatingPointShortest);
        break;
    case VarType::Currency:
        s += v.rawCurrency().toDecimalText();
        break;
    case VarType::Boolean:
        // Tests for non-zero instead of printing the number, because the stored payload of True is
        // 1 while its conversion to Integer gives -1.
        s += v.rawInt() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case VarType::Text:
        s += v.rawText();
        break;
    case VarType::U8:
        // U8 needs the unsigned accessor: rawInt() shows the largest 64-bit value as -1.
        s += QString::number(v.rawUInt());
        break;
    case VarType::Array:
        // Just the element count. "Array:3" says nothing about the elements, so tests that care
        // about them call repr() on the elements themselves.
        s += QString::number(v.size());
        break;
    default:
        // The remaining integer kinds, signed or up to 32 bits unsigned, fit in a signed 64-bit
        // value, so one accessor serves them.
        s += QString::number(v.rawInt());
        break;
    }
    return s.toStdString();
}

// The converted value, or the class and message of the error the conversion raised.
std::string convert(const Variant& v, VarType target, const FormatSettings& fs)
{
    // Handlers are tried from top to bottom, so the general Exception stays last; placed first, it
    // would catch whatever derives from it and hide the class. The prefix turns the class into
    // part of the compared text: "cast: " for a source that cannot be read as the target,
    // "overflow: " for a number outside its range.
    try {
        return repr(v.asType(target, fs));
    } catch (const EVariantTypeCastError& e) {
        return "cast: " + e.message().toStdString();
    } catch (const EVariantOverflowError& e) {
        return "overflow: " + e.message().toStdString();
    } catch (const Exception& e) {
        // No row expects this prefix. An error of another class therefore shows up as a plain
        // mismatch that carries its message.
        return "error: " + e.message().toStdString();
    }
}

// One row feeds two tests, one for each regional setting. Rows where the settings should not
// matter repeat the same expected text, which also checks that the region does not leak into the
// result.
struct ConvCase {
    // Becomes the last part of the test name, so it must be unique in the table and use letters,
    // digits and underscores alone; GoogleTest refuses other names.
    const char* name;
    Variant input;
    VarType target;
    // Holds what convert() returns: a repr() text or a prefixed error message. The comparison is
    // with a std::string, so it goes by content and not by pointer.
    const char* spanish;  // expected under Spanish (Colombia)
    const char* english;  // expected under English (United States)
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ConvCase. Without it a failure would list the bytes of the struct.
void PrintTo(const ConvCase& c, std::ostream* os)
{
    *os << c.name;
}

// The same text for each source and target, unlike the cast message, which names both kinds.
const char* const kOverflow = "overflow: Desbordamiento de variante";

// Text is read with the decimal sign of the settings and no other: "7,6" gives 8 under Spanish and
// a cast error under English, and "7.6" does the reverse. Dates depend on the order too:
// "05/03/2024" is 5 March (45356) under Spanish and 3 May (45415) under English, 59 days later.
std::vector<ConvCase> conversionCases()
{
    // NaN has no integer counterpart, and the table expects an overflow for it, not a cast error.
    // The cast error is left for kinds and texts that cannot be read as the target at all.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Currency counts ten-thousandths, so fromScaled(25000) is 2.5 and goes to 2, while 35000 is
    // 3.5 and goes to 4. In the other direction 1.03125 is 10312.5 units and becomes 1.0312, and
    // 1.09375 is 10937.5 units and becomes 1.0938; both are exact in binary, so they are true
    // halves. The literal 9223372036854775807.0 rounds to 2^63 as a double, one past the largest
    // Int64, hence its overflow. True to Byte is 255, the low eight bits of -1.
    return {
        // Empty and Null
        {"empty_to_int", Variant(), VarType::I4, "Integer:0", "Integer:0"},
        {"empty_to_text", Variant(), VarType::Text, "String:", "String:"},
        {"empty_to_bool", Variant(), VarType::Boolean, "Boolean:false", "Boolean:false"},
        {"empty_to_date", Variant(), VarType::Date, "Date:0", "Date:0"},
        {"empty_to_currency", Variant(), VarType::Currency, "Currency:0", "Currency:0"},
        {"null_to_double", Variant::null(), VarType::Double,
         "cast: No es posible convertir una variante de tipo (Null) al tipo (Double)",
         "cast: No es posible convertir una variante de tipo (Null) al tipo (Double)"},
        {"null_to_text", Variant::null(), VarType::Text,
         "cast: No es posible convertir una variante de tipo (Null) al tipo (String)",
         "cast: No es posible convertir una variante de tipo (Null) al tipo (String)"},
        {"null_to_date", Variant::null(), VarType::Date,
         "cast: No es posible convertir una variante de tipo (Null) al tipo (Date)",
         "cast: No es posible convertir una variante de tipo (Null) al tipo (Date)"},
        {"null_to_bool", Variant::null(), VarType::Boolean,
         "cast: No es posible convertir una variante de tipo (Null) al tipo (Boolean)",
         "cast: No es posible convertir una variante de tipo (Null) al tipo (Boolean)"},
        {"null_stays_null", Variant::null(), VarType::Null, "Null:", "Null:"},
        {"null_to_empty", Variant::null(), VarType::Empty, "Empty:", "Empty:"},

        // Text to integers
        {"text_leading_zeros", Variant("0012"), VarType::I4, "Integer:12", "Integer:12"},
        {"text_blanks", Variant(" 42\t"), VarType::I4, "Integer:42", "Integer:42"},
        {"text_comma_decimal", Variant("7,6"), VarType::I4, "Integer:8",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Integer)"},
        {"text_point_decimal", Variant("7.6"), VarType::I4,
         "cast: No es posible convertir una variante de tipo (String) al tipo (Integer)", "Integer:8"},
        {"text_half_to_even", Variant("2,5"), VarType::I2, "Smallint:2",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Smallint)"},
        {"text_empty_to_int", Variant(""), VarType::I4,
         "cast: No es posible convertir una variante de tipo (String) al tipo (Integer)",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Integer)"},
        {"text_int64_max", Variant("9223372036854775807"), VarType::I8, "Int64:9223372036854775807",
         "Int64:9223372036854775807"},
        {"text_uint64_max", Variant("18446744073709551615"), VarType::U8, "UInt64:18446744073709551615",
         "UInt64:18446744073709551615"},
        {"text_int64_too_big", Variant("9223372036854775808"), VarType::I8, kOverflow, kOverflow},
        {"text_negative_to_byte", Variant("-1"), VarType::U1, kOverflow, kOverflow},

        // Reals to integers: halves to even, range checked
        {"double_rounds_up", Variant(7.6), VarType::I4, "Integer:8", "Integer:8"},
        {"double_half_even_down", Variant(2.5), VarType::I4, "Integer:2", "Integer:2"},
        {"double_half_even_up", Variant(3.5), VarType::I4, "Integer:4", "Integer:4"},
        {"double_negative_half", Variant(-2.5), VarType::I4, "Integer:-2", "Integer:-2"},
        {"double_too_big", Variant(1e10), VarType::I4, kOverflow, kOverflow},
        {"double_nan", Variant(nan), VarType::I4, kOverflow, kOverflow},
        {"double_to_int64_edge", Variant(9223372036854775807.0), VarType::I8, kOverflow, kOverflow},
        {"currency_half_even", Variant(Currency::fromScaled(25000)), VarType::I4, "Integer:2", "Integer:2"},
        {"currency_half_even_up", Variant(Currency::fromScaled(35000)), VarType::I4, "Integer:4", "Integer:4"},
        {"date_to_int", Variant::fromDate(45000.75), VarType::I4, "Integer:45001", "Integer:45001"},

        // Integers between kinds
        {"int_to_byte_overflow", Variant(300), VarType::U1, kOverflow, kOverflow},
        {"int_to_byte_negative", Variant(-1), VarType::U1, kOverflow, kOverflow},
        {"int_to_byte_max", Variant(255), VarType::U1, "Byte:255", "Byte:255"},
        {"int_to_shortint_min", Variant(-128), VarType::I1, "ShortInt:-128", "ShortInt:-128"},
        {"int_to_shortint_low", Variant(-129), VarType::I1, kOverflow, kOverflow},
        {"uint64_to_int64", Variant::fromU8(std::numeric_limits<uint64_t>::max()), VarType::I8, kOverflow, kOverflow},
        {"int64_to_uint64", Variant::fromI8(-1), VarType::U8, kOverflow, kOverflow},
        {"word_to_longword", Variant::fromU2(65535), VarType::U4, "LongWord:65535", "LongWord:65535"},

        // Boolean: True is -1 (COM's VARIANT_TRUE)
        {"true_to_int", Variant(true), VarType::I4, "Integer:-1", "Integer:-1"},
        {"true_to_byte", Variant(true), VarType::U1, "Byte:255", "Byte:255"},
        {"true_to_double", Variant(true), VarType::Double, "Double:-1", "Double:-1"},
        {"true_to_currency", Variant(true), VarType::Currency, "Currency:-1", "Currency:-1"},
        {"false_to_int", Variant(false), VarType::I4, "Integer:0", "Integer:0"},
        {"true_to_text", Variant(true), VarType::Text, "String:True", "String:True"},
        {"false_to_text", Variant(false), VarType::Text, "String:False", "String:False"},

        // Text to Boolean
        {"text_true_lower", Variant("true"), VarType::Boolean, "Boolean:true", "Boolean:true"},
        {"text_false_upper", Variant("FALSE"), VarType::Boolean, "Boolean:false", "Boolean:false"},
        {"text_zero_to_bool", Variant("0"), VarType::Boolean, "Boolean:false", "Boolean:false"},
        {"text_fraction_to_bool", Variant("0,5"), VarType::Boolean, "Boolean:true",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Boolean)"},
        {"text_yes_to_bool", Variant("yes"), VarType::Boolean,
         "cast: No es posible convertir una variante de tipo (String) al tipo (Boolean)",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Boolean)"},
        {"number_to_bool", Variant(0.25), VarType::Boolean, "Boolean:true", "Boolean:true"},
        {"zero_to_bool", Variant(0.0), VarType::Boolean, "Boolean:false", "Boolean:false"},

        // Text to reals
        {"text_not_number", Variant("abc"), VarType::Double,
         "cast: No es posible convertir una variante de tipo (String) al tipo (Double)",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Double)"},
        {"text_regional_decimal", Variant("1234,5"), VarType::Double, "Double:1234.5",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Double)"},
        {"text_us_decimal", Variant("1234.5"), VarType::Double,
         "cast: No es posible convertir una variante de tipo (String) al tipo (Double)", "Double:1234.5"},
        {"double_to_single_overflow", Variant(1e300), VarType::Single, kOverflow, kOverflow},

        // Numbers to text
        {"double_to_text", Variant(1234.5), VarType::Text, "String:1234,5", "String:1234.5"},
        {"double_sum_to_text", Variant(0.1 + 0.2), VarType::Text, "String:0,3", "String:0.3"},
        {"single_to_text", Variant::fromSingle(0.1f), VarType::Text, "String:0,1", "String:0.1"},
        {"int_to_text", Variant(-42), VarType::Text, "String:-42", "String:-42"},
        {"uint64_to_text", Variant::fromU8(std::numeric_limits<uint64_t>::max()), VarType::Text,
         "String:18446744073709551615", "String:18446744073709551615"},
        {"currency_to_text", Variant(Currency::fromScaled(123456)), VarType::Text, "String:12,3456", "String:12.3456"},
        {"currency_whole_to_text", Variant(Currency::fromScaled(-30000)), VarType::Text, "String:-3", "String:-3"},

        // Currency: exact from text, halves to even
        {"text_to_currency_rounds", Variant("12,345678"), VarType::Currency, "Currency:12.3457",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Currency)"},
        {"text_to_currency_half_even_down", Variant("0,00005"), VarType::Currency, "Currency:0",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Currency)"},
        {"text_to_currency_half_even_up", Variant("0,00015"), VarType::Currency, "Currency:0.0002",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Currency)"},
        {"text_to_currency_large", Variant("922337203685477.5807"), VarType::Currency,
         "cast: No es posible convertir una variante de tipo (String) al tipo (Currency)",
         "Currency:922337203685477.5807"},
        {"double_to_currency_half_down", Variant(1.03125), VarType::Currency, "Currency:1.0312", "Currency:1.0312"},
        {"double_to_currency_half_up", Variant(1.09375), VarType::Currency, "Currency:1.0938", "Currency:1.0938"},
        {"double_tenth_to_currency", Variant(0.1), VarType::Currency, "Currency:0.1", "Currency:0.1"},
        {"double_to_currency_overflow", Variant(1e20), VarType::Currency, kOverflow, kOverflow},
        {"int_to_currency", Variant(5), VarType::Currency, "Currency:5", "Currency:5"},
        {"currency_to_double", Variant(Currency::fromScaled(123456)), VarType::Double, "Double:12.3456",
         "Double:12.3456"},

        // Dates
        {"double_to_date", Variant(45000.5), VarType::Date, "Date:45000.5", "Date:45000.5"},
        {"double_to_date_out_of_range", Variant(3e6), VarType::Date, kOverflow, kOverflow},
        {"date_to_double", Variant::fromDate(45356.25), VarType::Double, "Double:45356.25", "Double:45356.25"},
        {"text_to_date_order", Variant("05/03/2024"), VarType::Date, "Date:45356", "Date:45415"},
        {"text_to_date_day_31", Variant("31/12/2024"), VarType::Date, "Date:45657",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Date)"},
        {"text_not_date", Variant("mañana"), VarType::Date,
         "cast: No es posible convertir una variante de tipo (String) al tipo (Date)",
         "cast: No es posible convertir una variante de tipo (String) al tipo (Date)"},
        {"date_to_text", Variant::fromDate(45356), VarType::Text, "String:05/03/2024", "String:3/5/2024"},

        // Arrays
        {"array_to_int", Variant::arrayOf(2), VarType::I4,
         "cast: No es posible convertir una variante de tipo (Array) al tipo (Integer)",
         "cast: No es posible convertir una variante de tipo (Array) al tipo (Integer)"},
        {"array_to_text", Variant::arrayOf(1), VarType::Text,
         "cast: No es posible convertir una variante de tipo (Array) al tipo (String)",
         "cast: No es posible convertir una variante de tipo (Array) al tipo (String)"},
        {"int_to_array", Variant(1), VarType::Array,
         "cast: No es posible convertir una variante de tipo (Integer) al tipo (Array)",
         "cast: No es posible convertir una variante de tipo (Integer) al tipo (Array)"},
        {"array_stays_array", Variant::arrayOf(3), VarType::Array, "Array:3", "Array:3"},
    };
}

// Holds no state: the settings travel as an argument to convert(), so these tests do not depend on
// the process-wide ones nor on the order they run in.
class VariantConversion : public testing::TestWithParam<ConvCase> {};

TEST_P(VariantConversion, UnderSpanishColombia)
{
    const ConvCase& c = GetParam();
    EXPECT_EQ(convert(c.input, c.target, spanish()), c.spanish);
}

TEST_P(VariantConversion, UnderEnglishUS)
{
    const ConvCase& c = GetParam();
    EXPECT_EQ(convert(c.input, c.target, english()), c.english);
}

// Names the tests after the rows instead of their index, as in
// Kinds/VariantConversion.UnderEnglishUS/text_point_decimal. The Kinds prefix also keeps them
// apart from the plain TEST of the same suite name below.
INSTANTIATE_TEST_SUITE_P(Kinds, VariantConversion, testing::ValuesIn(conversionCases()),
                         [](const testing::TestParamInfo<ConvCase>& i) { return std::string(i.param.name); });

TEST(VariantConversion, UsesProcessWideSettingsByDefault)
{
    // The two calls below pass no settings, so they depend on the ones installed here. It has to
    // be a named object: a temporary would be destroyed at the end of this statement, before the
    // calls run.
    ScopedFormatSettings scope(spanish());
    EXPECT_DOUBLE_EQ(Variant("2,5").toDouble(), 2.5);
    EXPECT_EQ(Variant(2.5).toText(), QStringLiteral("2,5"));
}

// ---------------------------------------------------------------------------------------------

TEST(Currency, DecimalTextRoundTrip)
{
    struct Case {
        const char* text;
        // Value times 10000, the exact integer that is stored: "12.5" is 125000.
        int64_t scaled;
        // The normal form, which may differ from the input: a plus sign is dropped, a missing
        // leading zero is added, and digits past the fourth decimal are gone.
        const char* back;
    };
    // "0.00005" is exactly half a unit and goes to the even neighbour 0, whereas "0.000051" is
    // just above the half and becomes 1 unit. The last two rows are the ends of the 64-bit range;
    // the negative end is one unit larger in magnitude, so reading the digits as a positive number
    // and negating them afterwards would not fit.
    const Case cases[] = {
        {"12.5", 125000, "12.5"},
        {"-0.0001", -1, "-0.0001"},
        {"+3", 30000, "3"},
        {".5", 5000, "0.5"},
        {"0.00005", 0, "0"},
        {"0.000051", 1, "0.0001"},
        {"922337203685477.5807", std::numeric_limits<int64_t>::max(), "922337203685477.5807"},
        {"-922337203685477.5808", std::numeric_limits<int64_t>::min(), "-922337203685477.5808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Currency v = Currency::fromDecimalText(QString::fromUtf8(c.text));
        // The stored integer is checked apart from the printed text, so a failure tells whether
        // reading or writing went wrong.
        EXPECT_EQ(v.scaled, c.scaled);
        EXPECT_EQ(v.toDecimalText().toStdString(), c.back);
    }
}

TEST(Currency, DecimalTextErrors)
{
    // This form is stricter than text in a Variant: it takes no blanks, no exponent and no decimal
    // comma, whatever the region.
    const char* invalid[] = {"", "abc", "1.2.3", "-", "1,5", " 1", "1e3"};
    for (const char* t : invalid) {
        SCOPED_TRACE(t);
        // A try block instead of EXPECT_THROW, because the message is checked as well as the
        // class.
        try {
            Currency::fromDecimalText(QString::fromUtf8(t));
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("'%1' no es un valor monetario válido").arg(QString::fromUtf8(t)));
        }
    }
    // One ten-thousandth above the maximum. The text is well formed, so the error is an overflow
    // and not the EConvertError of the malformed texts above.
    EXPECT_THROW(Currency::fromDecimalText(QStringLiteral("922337203685477.5808")), EVariantOverflowError);
    // Far more digits than 64 bits hold, so the overflow has to be noticed while reading; a sum
    // that wrapped around could land back in range.
    EXPECT_THROW(Currency::fromDecimalText(QStringLiteral("99999999999999999999999999")), EVariantOverflowError);
}

TEST(Currency, FromDoubleRange)
{
    EXPECT_EQ(Currency::fromDouble(-1.5L).scaled, -15000);
    // The value itself would fit in 64 bits, but scaled by 10000 it is 1e19, above the limit of
    // about 9.22e18. The range applies to the scaled number.
    EXPECT_THROW(Currency::fromDouble(1e15L), EVariantOverflowError);
    EXPECT_THROW(Currency::fromDouble(std::numeric_limits<long double>::infinity()), EVariantOverflowError);
}

// ---------------------------------------------------------------------------------------------

TEST(VariantArray, CopyIsAValueCopy)
{
    Variant a = Variant::arrayOf(2);
    a[0] = Variant(1);
    Variant b = a;
    b[0] = Variant("changed");
    // elements() gives access to the stored sequence itself, so this grows b. The copy must be
    // independent in length as well as in content, which the size checks below confirm.
    b.elements().push_back(Variant(3));
    EXPECT_EQ(repr(a[0]), "Integer:1");
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(repr(b[0]), "String:changed");
    EXPECT_EQ(b.size(), 3u);
}

TEST(VariantArray, NestedArraysAreCopiedToo)
{
    Variant inner = Variant::array({Variant(1), Variant(2)});
    // Placing inner in the list copies it, so outer holds its own nested array. The last check of
    // this test relies on that.
    Variant outer = Variant::array({inner});
    Variant copy = outer;
    // Writes through two index steps into the nested array. A copy that duplicated just the outer
    // level would change outer[0][1] as well.
    copy[0][1] = Variant(20);
    EXPECT_EQ(repr(outer[0][1]), "Integer:2");
    EXPECT_EQ(repr(copy[0][1]), "Integer:20");
    EXPECT_EQ(repr(inner[1]), "Integer:2");
}

TEST(VariantArray, CopiesHandedToAnotherThreadStayIndependent)
{
    // The run hands its input array to the worker thread, which changes its own copy.
    Variant input = Variant::array({Variant(1), Variant("a")});
    // Sized before the threads start: each worker writes its own element and the vector does not
    // reallocate, so no lock is needed.
    std::vector<Variant> results(4);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < results.size(); ++t) {
        // input is captured by value, so each closure gets its copy here, on the main thread.
        // results is captured by reference and must outlive the workers; t is captured by value
        // because the loop goes on changing it.
        workers.emplace_back([&results, input, t]() mutable {
            for (int i = 0; i < 1000; ++i) {
                // A fresh copy in each of the 1000 rounds, made while the other workers do the
                // same. Storage shared between copies would have many chances to show a foreign
                // value.
                Variant mine = input;
                // Different for each thread and round: thread 2 writes 2000 to 2999, so a value
                // from another thread is recognisable.
                mine[0] = Variant(int(t) * 1000 + i);
                results[t] = mine;
            }
        });
    }
    // Joining comes before the checks, because the results may be read once the writers have
    // ended. A std::thread destroyed while still joinable would also end the process.
    for (std::thread& w : workers)
        w.join();
    // The workers wrote to copies of copies, so the array of the main thread still has its first
    // value.
    EXPECT_EQ(repr(input[0]), "Integer:1");
    for (size_t t = 0; t < results.size(); ++t)
        EXPECT_EQ(results[t][0].toI4(), int(t) * 1000 + 999);
}

TEST(VariantArray, IndexAndKindErrors)
{
    Variant a = Variant::arrayOf(2);
    // The const reference selects the const index operator; the non-const one is exercised by the
    // assignment further down.
    const Variant& ca = a;
    try {
        (void)ca[2];
        ADD_FAILURE() << "index 2 accepted";
    } catch (const EVariantBadIndexError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Índice de variante o de matriz fuera de los límites"));
    }
    // The index raises instead of growing the array; adding elements goes through elements().
    EXPECT_THROW(a[5] = Variant(1), EVariantBadIndexError);
    Variant n(5);
    try {
        (void)n.size();
        ADD_FAILURE() << "size of a number";
    } catch (const EVariantError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Operación no válida con variantes"));
    }
    EXPECT_THROW(n[0], EVariantError);
    // Zero elements still make an array, so size() answers 0 here instead of raising as it does
    // for the number above.
    EXPECT_EQ(Variant::arrayOf(0).size(), 0u);
}

TEST(VariantArray, IdenticalComparesKindAndValue)
{
    // identical() is stricter than compare(): it converts nothing. Integer 1 and Smallint 1 differ
    // here, and so do Variant(1) and Variant(1.0), which the comparison table below takes as
    // equal.
    const Variant a = Variant::array({Variant(1), Variant("x"), Variant::null()});
    EXPECT_TRUE(a.identical(Variant::array({Variant(1), Variant("x"), Variant::null()})));
    EXPECT_FALSE(a.identical(Variant::array({Variant::fromI2(1), Variant("x"), Variant::null()})));
    EXPECT_FALSE(a.identical(Variant::array({Variant(1), Variant("X"), Variant::null()})));
    EXPECT_FALSE(Variant(1).identical(Variant(1.0)));
    // Unlike the == of floating point, where NaN differs from itself, two NaN payloads count as
    // identical.
    EXPECT_TRUE(Variant(std::nan("")).identical(Variant(std::nan(""))));
}

TEST(VariantRaw, WrongKindIsAnInvalidOperation)
{
    // Raw accessors read the payload and do not convert, so the text "1" is no integer to them
    // even though a conversion would accept it.
    EXPECT_THROW(Variant("1").rawInt(), EVariantInvalidOpError);
    EXPECT_THROW(Variant(1).rawText(), EVariantInvalidOpError);
    EXPECT_THROW(Variant(1).rawReal(), EVariantInvalidOpError);
    // The payload of True is 1; the -1 appears when it is converted to a number.
    EXPECT_EQ(Variant(true).rawInt(), 1);
    // The same 64 bits read as signed. Code that needs the value of a U8 has to use rawUInt().
    EXPECT_EQ(Variant::fromU8(std::numeric_limits<uint64_t>::max()).rawInt(), -1);
}

// ---------------------------------------------------------------------------------------------

// Expected relation: "<", "=", ">", "null" (not equal, ordering raises), "raise" (no comparison).
struct CmpCase {
    const char* name;
    Variant a;
    Variant b;
    // Must be spelled exactly: Relation treats a text that is none of the other four as ">".
    const char* rel;
};

std::vector<CmpCase> comparisonCases()
{
    // 2^53 + 1 is 9007199254740993, which a double cannot hold; turning it into one would give
    // 9007199254740992 and a false "=". Two texts compare character by character, so "10" is below
    // "9", but against the number 9 the text "10" is read as a number and is greater. Empty takes
    // the part of its partner, as 0 or as an empty text, while Null equals nothing but Null.
    return {
        {"int_double_equal", Variant(1), Variant(1.0), "="},
        {"int_currency", Variant(2), Variant(Currency::fromScaled(15000)), ">"},
        {"currency_double_tenth", Variant(Currency::fromScaled(1000)), Variant(0.1), "="},
        {"int64_beyond_double", Variant::fromI8((int64_t(1) << 53) + 1), Variant(9007199254740992.0), ">"},
        {"uint64_vs_negative", Variant::fromU8(std::numeric_limits<uint64_t>::max()), Variant::fromI8(-1), ">"},
        {"date_vs_int", Variant::fromDate(45000), Variant(45000), "="},
        {"date_order", Variant::fromDate(45000.5), Variant::fromDate(45000.25), ">"},
        {"numeric_text_vs_number", Variant("10"), Variant(9), ">"},
        {"regional_text_vs_number", Variant("1,5"), Variant(1.5), "="},
        {"text_tenth_vs_double", Variant("0,1"), Variant(0.1), "="},
        {"text_vs_int64_exact", Variant("9007199254740993"), Variant::fromI8((int64_t(1) << 53) + 1), "="},
        {"texts_ordinal", Variant("10"), Variant("9"), "<"},
        {"texts_case_sensitive", Variant("abc"), Variant("ABC"), ">"},
        {"texts_equal", Variant("Año"), Variant("Año"), "="},
        {"text_not_number", Variant("abc"), Variant(1), "raise"},
        {"number_vs_text_not_number", Variant(1), Variant("1x"), "raise"},
        {"text_date_vs_date", Variant("05/03/2024"), Variant::fromDate(45356), "="},
        {"empty_vs_zero", Variant(), Variant(0), "="},
        {"empty_vs_empty_text", Variant(), Variant(""), "="},
        {"empty_vs_negative", Variant(), Variant(-1), ">"},
        {"empty_vs_text", Variant(), Variant("a"), "<"},
        {"empty_vs_false", Variant(), Variant(false), "="},
        {"null_vs_null", Variant::null(), Variant::null(), "="},
        {"null_vs_number", Variant::null(), Variant(1), "null"},
        {"number_vs_null", Variant(1), Variant::null(), "null"},
        {"null_vs_empty", Variant::null(), Variant(), "null"},
        {"true_vs_false", Variant(true), Variant(false), ">"},
        {"true_vs_minus_one", Variant(true), Variant(-1), "="},
        {"text_true_vs_true", Variant("TRUE"), Variant(true), "="},
        {"array_vs_number", Variant::arrayOf(1), Variant(1), "raise"},
    };
}

void PrintTo(const CmpCase& c, std::ostream* os)
{
    *os << c.name;
}

class VariantComparison : public testing::TestWithParam<CmpCase> {
protected:
    // Built before the test body and destroyed after it, for each row. The comparison operators
    // have no place for a settings argument, and rows such as "1,5" against 1.5 need the decimal
    // comma.
    ScopedFormatSettings m_settings{spanish()};
};

TEST_P(VariantComparison, Relation)
{
    const CmpCase& c = GetParam();
    // A std::string, so the == tests below compare characters and not the addresses of literals.
    const std::string rel = c.rel;
    if (rel == "raise") {
        try {
            compare(c.a, c.b);
            ADD_FAILURE() << "compared";
        } catch (const EVariantInvalidOpError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Operación no válida con variantes"));
        }
        // Equality raises too when the values cannot be compared. This is the difference from the
        // Null rows, where == simply answers false.
        EXPECT_THROW((void)(c.a == c.b), EVariantInvalidOpError);
        return;
    }
    // Null against another value is unequal in both operators, but has no order, so compare() and
    // < raise.
    if (rel == "null") {
        EXPECT_FALSE(c.a == c.b);
        EXPECT_TRUE(c.a != c.b);
        EXPECT_THROW(compare(c.a, c.b), EVariantInvalidOpError);
        EXPECT_THROW((void)(c.a < c.b), EVariantInvalidOpError);
        return;
    }
    // compare() has to return exactly -1, 0 or 1, not just a number with the right sign.
    const int expected = rel == "<" ? -1 : (rel == "=" ? 0 : 1);
    EXPECT_EQ(compare(c.a, c.b), expected);
    // Swapping the operands must flip the sign, so a row covers both directions: Integer 2 against
    // Currency 1.5 gives 1, and the reverse gives -1.
    EXPECT_EQ(compare(c.b, c.a), -expected);
    EXPECT_EQ(c.a == c.b, expected == 0);
    EXPECT_EQ(c.a < c.b, expected < 0);
    EXPECT_EQ(c.a >= c.b, expected >= 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VariantComparison, testing::ValuesIn(comparisonCases()),
                         [](const testing::TestParamInfo<CmpCase>& i) { return std::string(i.param.name); });

TEST(VariantComparison, RegionalSettingsDecideTextNumbers)
{
    // The settings passed as third argument decide how the text is read. Under Spanish "1.5" is no
    // number, and comparing reports that as an invalid operation, whereas asType() reports a cast
    // error.
    EXPECT_EQ(compare(Variant("1.5"), Variant(1.5), english()), 0);
    EXPECT_THROW(compare(Variant("1.5"), Variant(1.5), spanish()), EVariantInvalidOpError);
}

}  // namespace
