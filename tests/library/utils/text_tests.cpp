// Fixed-length texts, date patterns and Spanish month names.

#include "library/utils/gnutils.h"
#include "rtl/formatsettings.h"
#include "testutil.h"

#include <gtest/gtest.h>

using lib::GnUtils;

namespace {

// The length of the text picks one of three paths. A shorter text is filled, on the left for 'D'
// and on the right for 'I'; a longer one is cut, with 'D' dropping the end and 'I' the beginning;
// a text of the right length is returned as it is. Only the code of the path taken is looked at.
// An unknown or lower-case code gives an empty text, not the original, so a wrong code loses the
// data without an error. Zero and negative lengths also end up empty.
TEST(GnUtilsText, CorregirLongitud)
{
    const struct {
        const char* name;
        int16_t n;
        const char* texto;
        // A '?' in the table marks a code that must have no influence on that row.
        char trunc, relleno, just;
        const char* want;
    } cases[] = {
        {"fill on the left", 5, "abc", '?', '0', 'D', "00abc"},
        {"fill on the right", 5, "abc", '?', ' ', 'I', "abc  "},
        {"cut keeps the first", 2, "12345", 'D', '?', '?', "12"},
        {"cut keeps the last", 2, "12345", 'I', '?', '?', "45"},
        {"right length, codes ignored", 3, "abc", '?', '?', '?', "abc"},
        {"zero length", 0, "abc", 'D', '?', '?', ""},
        {"negative length, cut right", -1, "abc", 'D', '?', '?', ""},
        {"negative length, cut left", -2, "abc", 'I', '?', '?', ""},
        {"lower-case justification", 4, "abc", '?', '0', 'd', ""},
        {"lower-case cut", 2, "abc", 'i', '?', 'D', ""},
        {"unknown cut code", 2, "abc", 'X', '?', 'D', ""},
        {"empty text filled", 3, "", 'D', 'x', 'D', "xxx"},
        {"only the cut code matters when too long", 2, "abc", 'D', '?', 'X', "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GnUtils::CorregirLongitud(c.n, QString::fromLatin1(c.texto), QLatin1Char(c.trunc),
                                            QLatin1Char(c.relleno), QLatin1Char(c.just)),
                  QString::fromLatin1(c.want));
    }
    // Lengths count characters, not bytes.
    EXPECT_EQ(
        GnUtils::CorregirLongitud(6, QStringLiteral("añoñ"), QLatin1Char('D'), QLatin1Char('*'), QLatin1Char('D')),
        QStringLiteral("**añoñ"));
    // The two characters kept take three bytes in UTF-8, so a cut that counted bytes would keep
    // only the last one.
    EXPECT_EQ(
        GnUtils::CorregirLongitud(2, QStringLiteral("añoñ"), QLatin1Char('I'), QLatin1Char('*'), QLatin1Char('D')),
        QStringLiteral("oñ"));
}

// Pattern letters work in either case, and the finished text comes out in lower case as a whole,
// quoted literals included: "Año" is written "año" and the afternoon mark is "pm". Minutes are
// asked for with nn here, while mm next to yyyy gives the month.
TEST(GnUtilsText, FormatearFecha)
{
    // Day, month and minute have one digit, so missing zero padding shows, and hour 14 tells the
    // 24-hour clock from the 12-hour one.
    const rtl::TDateTime f = utiltest::dt(2024, 3, 5, 14, 7);
    const struct {
        const char* pattern;
        const char* want;
    } cases[] = {
        {"DD/MM/YYYY HH:NN", "05/03/2024 14:07"},
        {"h:nn AM/PM", "2:07 pm"},
        {"yyyymmddhhnnss", "20240305140700"},
        {"YYYY \"Año\"", "2024 año"},
    };
    for (const auto& region : {rtl::FormatSettings::englishUS(), rtl::FormatSettings::spanishColombia()}) {
        rtl::ScopedFormatSettings scope(region);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.pattern);
            EXPECT_EQ(GnUtils::FormatearFecha(f, QString::fromUtf8(c.pattern)), QString::fromUtf8(c.want));
        }
    }
    // The regional separators replace / and :.
    rtl::FormatSettings puntos = rtl::FormatSettings::englishUS();
    // In a pattern, / and : are placeholders and not literal characters. A separator that differs
    // from both proves that they are replaced.
    puntos.dateSeparator = QLatin1Char('.');
    puntos.timeSeparator = QLatin1Char('.');
    rtl::ScopedFormatSettings scope(puntos);
    EXPECT_EQ(GnUtils::FormatearFecha(f, QStringLiteral("DD/MM/YYYY HH:NN")), QStringLiteral("05.03.2024 14.07"));
}

// Only an upper-case 'C' asks for the full name. Any other character tried here, a lower-case 'c'
// included, gives the first three letters. Months outside 1 to 12 give an empty text and no error,
// so the caller has to notice the gap.
TEST(GnUtilsText, NombreMes)
{
    const struct {
        int16_t mes;
        char tipo;
        const char* want;
    } cases[] = {
        {1, 'C', "ENERO"},      {1, 'c', "ENE"},   {2, 'C', "FEBRERO"},  {3, 'C', "MARZO"},      {4, 'C', "ABRIL"},
        {5, 'C', "MAYO"},       {6, 'C', "JUNIO"}, {7, 'C', "JULIO"},    {8, 'C', "AGOSTO"},     {8, 'A', "AGO"},
        {9, 'C', "SEPTIEMBRE"}, {9, 'X', "SEP"},   {10, 'C', "OCTUBRE"}, {11, 'C', "NOVIEMBRE"}, {11, ' ', "NOV"},
        {12, 'C', "DICIEMBRE"}, {12, 'X', "DIC"},  {0, 'C', ""},         {13, 'C', ""},          {-1, 'X', ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mes << ' ' << c.tipo);
        EXPECT_EQ(GnUtils::NombreMes(c.mes, QLatin1Char(c.tipo)), QString::fromLatin1(c.want));
    }
}

}  // namespace
