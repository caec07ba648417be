// Date-time patterns and the default date-time text, under both regional settings.

#include "rtl/format.h"

#include <gtest/gtest.h>

using namespace rtl;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// One pattern and the text it must give for the same instant under each regional setting. The
// strings are UTF-8 bytes and become QString only in the test body.
struct DateCase {
    const char* pattern;
    const char* us;
    const char* co;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DateCase.
void PrintTo(const DateCase& c, std::ostream* os)
{
    *os << '"' << c.pattern << '"';
}

// Tuesday 5 March 2024, 14:07:09.045.
const TDateTime kSample = encodeDateTime(2024, 3, 5, 14, 7, 9, 45);

// The plain TEST entries below can reuse this name because instantiated cases are registered under
// a prefix, as in Letters/DatePattern.
class DatePattern : public testing::TestWithParam<DateCase> {};

// Both calls format the same fixed instant, so a difference between the two results can come only
// from the settings.
TEST_P(DatePattern, WritesTheSample)
{
    const DateCase& c = GetParam();
    EXPECT_EQ(formatDateTime(QString::fromUtf8(c.pattern), kSample, FormatSettings::englishUS()),
              QString::fromUtf8(c.us));
    EXPECT_EQ(formatDateTime(QString::fromUtf8(c.pattern), kSample, FormatSettings::spanishColombia()),
              QString::fromUtf8(c.co));
}

// Day 5, month 3, minute 7 and second 9 have one digit, so d and dd give 5 and 05; the hour is 14,
// so h and hh look the same here. The empty pattern must give the same text as c.
INSTANTIATE_TEST_SUITE_P(
    Letters, DatePattern,
    testing::Values(DateCase{"d", "5", "5"}, DateCase{"dd", "05", "05"}, DateCase{"ddd", "Tue", "mar"},
                    DateCase{"dddd", "Tuesday", "martes"}, DateCase{"ddddd", "3/5/2024", "05/03/2024"},
                    DateCase{"dddddd", "Tuesday, March 5, 2024", "martes, 5 de marzo de 2024"}, DateCase{"m", "3", "3"},
                    DateCase{"mm", "03", "03"}, DateCase{"mmm", "Mar", "mar"}, DateCase{"mmmm", "March", "marzo"},
                    DateCase{"y", "24", "24"}, DateCase{"yy", "24", "24"}, DateCase{"yyyy", "2024", "2024"},
                    DateCase{"h", "14", "14"}, DateCase{"hh", "14", "14"}, DateCase{"n", "7", "7"},
                    DateCase{"nn", "07", "07"}, DateCase{"s", "9", "9"}, DateCase{"ss", "09", "09"},
                    DateCase{"z", "45", "45"}, DateCase{"zzz", "045", "045"},
                    DateCase{"c", "3/5/2024 2:07:09 PM", "05/03/2024 2:07:09 p. m."},
                    DateCase{"t", "2:07 PM", "2:07 p. m."}, DateCase{"tt", "2:07:09 PM", "2:07:09 p. m."},
                    DateCase{"", "3/5/2024 2:07:09 PM", "05/03/2024 2:07:09 p. m."}, DateCase{"aaa", "Tue", "mar"},
                    DateCase{"aaaa", "Tuesday", "martes"}));

// In "mm/dd hh:nn mm" the last mm follows nn, not hh, so it is the month again: 03. Quoted text is
// not read as a pattern, so 'am/pm' leaves the hour at 14. Unlike am/pm, ampm takes its marker
// from the settings: PM or p. m.
INSTANTIATE_TEST_SUITE_P(
    Combinations, DatePattern,
    testing::Values(DateCase{"yyyymmddhhnnss", "20240305140709", "20240305140709"},
                    DateCase{"dd/mm/yyyy hh:nn:ss", "05/03/2024 14:07:09", "05/03/2024 14:07:09"},
                    DateCase{"DD/MM/YYYY HH:NN", "05/03/2024 14:07", "05/03/2024 14:07"},
                    // m right after h or hh means minutes, elsewhere the month.
                    DateCase{"h:m", "14:7", "14:7"}, DateCase{"hh:mm", "14:07", "14:07"},
                    DateCase{"hh mm", "14 07", "14 07"}, DateCase{"d mm", "5 03", "5 03"},
                    DateCase{"mm/dd hh:nn mm", "03/05 14:07 03", "03/05 14:07 03"},
                    // The marker is written in the pattern's own letter case and makes the clock 12-hour.
                    DateCase{"h:nn am/pm", "2:07 pm", "2:07 pm"}, DateCase{"h:nn AM/PM", "2:07 PM", "2:07 PM"},
                    DateCase{"h:nn Am/Pm", "2:07 Pm", "2:07 Pm"}, DateCase{"hh:nn a/p", "02:07 p", "02:07 p"},
                    DateCase{"h:nn ampm", "2:07 PM", "2:07 p. m."}, DateCase{"h 'am/pm'", "14 am/pm", "14 am/pm"},
                    DateCase{"'day' d", "day 5", "day 5"}, DateCase{"\"at\" h\"h\"", "at 14h", "at 14h"},
                    DateCase{"dd-mmm-yy", "05-Mar-24", "05-mar-24"},
                    DateCase{"dddd d \"de\" mmmm", "Tuesday 5 de March", "martes 5 de marzo"},
                    DateCase{"x q # [yyyy]", "x q # [2024]", "x q # [2024]"},
                    DateCase{"'unterminated", "unterminated", "unterminated"}));

// Hours 0 and 12 are both written as 12, so only the marker tells them apart.
TEST(DatePattern, TwelveHourClockAtMidnightAndNoon)
{
    const auto fs = FormatSettings::englishUS();
    EXPECT_EQ(formatDateTime(QStringLiteral("h:nn am/pm"), encodeTime(0, 30, 0, 0), fs), QStringLiteral("12:30 am"));
    EXPECT_EQ(formatDateTime(QStringLiteral("h:nn am/pm"), encodeTime(12, 0, 0, 0), fs), QStringLiteral("12:00 pm"));
    EXPECT_EQ(formatDateTime(QStringLiteral("h:nn am/pm"), encodeTime(11, 59, 0, 0), fs), QStringLiteral("11:59 am"));
}

TEST(DatePattern, WorkedExampleOfTheLowerCasedPattern)
{
    // Lower-casing "h:nn AM/PM" before formatting gives a lower-case marker.
    const TDateTime dt = encodeDateTime(2024, 3, 5, 14, 7, 0, 0);
    // One expected text serves both settings, since the marker comes from the pattern and both use
    // / and : as separators.
    for (const auto& fs : {FormatSettings::englishUS(), FormatSettings::spanishColombia()}) {
        EXPECT_EQ(formatDateTime(QStringLiteral("h:nn AM/PM").toLower(), dt, fs), QStringLiteral("2:07 pm"));
        EXPECT_EQ(formatDateTime(QStringLiteral("DD/MM/YYYY HH:NN").toLower(), dt, fs),
                  QStringLiteral("05/03/2024 14:07"));
    }
}

// A / or : in a pattern stands for the separator held in the settings, not for itself.
TEST(DatePattern, SeparatorsComeFromTheSettings)
{
    auto fs = FormatSettings::spanishColombia();
    fs.dateSeparator = QLatin1Char('-');
    fs.timeSeparator = QLatin1Char('.');
    EXPECT_EQ(formatDateTime(QStringLiteral("dd/mm/yyyy hh:nn"), kSample, fs), QStringLiteral("05-03-2024 14.07"));
}

// encodeDate gives a whole day number with no time part, so the text stops after the date.
TEST(DatePattern, MidnightWritesNoTimeInTheDefaultText)
{
    EXPECT_EQ(dateTimeToStr(encodeDate(2024, 3, 5), FormatSettings::englishUS()), QStringLiteral("3/5/2024"));
    EXPECT_EQ(dateTimeToStr(encodeDate(2024, 3, 5), FormatSettings::spanishColombia()), QStringLiteral("05/03/2024"));
}

// The short date names itself and c, which uses the short date again. In the result the bar is
// literal text and the space is the one c puts between date and time, both empty here.
TEST(DatePattern, SelfNamingRegionalFormatsStopExpanding)
{
    auto fs = FormatSettings::englishUS();
    fs.shortDateFormat = QStringLiteral("ddddd|c");
    fs.longTimeFormat = QStringLiteral("tt");
    // Expanded one level deep: the inner names write nothing.
    EXPECT_EQ(formatDateTime(QStringLiteral("ddddd"), kSample, fs), QStringLiteral("| "));
}

// Day 1e12 is far past 9999-12-31. Numeric fields write padded zeros and the names write nothing,
// which leaves two literal spaces at the end.
TEST(DatePattern, OutOfRangeValuesWriteZeros)
{
    EXPECT_EQ(formatDateTime(QStringLiteral("yyyy-mm-dd mmm ddd"), 1e12, FormatSettings::englishUS()),
              QStringLiteral("0000-00-00  "));
}

TEST(DatePattern, MillisecondsRoundAsAWhole)
{
    // 23:59:59.9996 is the next midnight, not 23:59:59 with 1000 ms.
    const TDateTime dt = encodeDate(2023, 12, 31) + 86399999.6 / kMsPerDay;
    // The time rounds up to a full day of 86400000 ms, and the carry has to reach the year too.
    EXPECT_EQ(formatDateTime(QStringLiteral("yyyy-mm-dd hh:nn:ss.zzz"), dt, FormatSettings::englishUS()),
              QStringLiteral("2024-01-01 00:00:00.000"));
}

}  // namespace
