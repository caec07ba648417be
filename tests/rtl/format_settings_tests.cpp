// Regional settings read from a QLocale, the fixed sets, and the process-wide set.

#include "rtl/format.h"
#include "rtl/variant.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace rtl;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The sample tells neighbouring patterns apart: hour 14 reads as 2 PM on a 12-hour clock, month 3
// and day 5 differ so that a swapped order shows, and the one-digit values reveal padding with
// zeros.
const TDateTime kSample = encodeDateTime(2024, 3, 5, 14, 7, 9, 0);

TEST(FormatSettingsFromLocale, SpanishColombia)
{
    const FormatSettings fs = FormatSettings::fromLocale(QLocale(QLocale::Spanish, QLocale::Colombia));
    EXPECT_EQ(fs.decimalSeparator, QLatin1Char(','));
    EXPECT_EQ(fs.thousandSeparator, QLatin1Char('.'));
    EXPECT_EQ(fs.dateSeparator, QLatin1Char('/'));
    EXPECT_EQ(fs.timeSeparator, QLatin1Char(':'));
    EXPECT_EQ(fs.longMonthNames[0], QStringLiteral("enero"));
    EXPECT_EQ(fs.longMonthNames[11], QStringLiteral("diciembre"));
    // Day names start with Sunday at index 0 and end with Saturday at 6, whereas QLocale numbers
    // its days from Monday 1 to Sunday 7, so a plain copy in Qt's order would fail here.
    EXPECT_EQ(fs.longDayNames[0], QStringLiteral("domingo"));
    EXPECT_EQ(fs.longDayNames[6], QStringLiteral("sábado"));
    // The expected text is asked of QLocale and not written out, because the Spanish AM mark
    // depends on the locale data that comes with Qt.
    EXPECT_EQ(fs.timeAMString, QLocale(QLocale::Spanish, QLocale::Colombia).amText());
    // The locale's short date order and letters survive the conversion to pattern letters.
    EXPECT_EQ(formatDateTime(fs.shortDateFormat, kSample, fs),
              QLocale(QLocale::Spanish, QLocale::Colombia).toString(QDate(2024, 3, 5), QLocale::ShortFormat));
    EXPECT_EQ(formatDateTime(QStringLiteral("mmmm"), kSample, fs), QStringLiteral("marzo"));
    // In the pattern the comma and the dot are fixed placeholders; the characters written come
    // from the settings, so 1234.5 becomes 1.234,50 here.
    EXPECT_EQ(formatFloat(QStringLiteral("#,##0.00"), 1234.5, fs), QStringLiteral("1.234,50"));
    // Text in the locale's short date reads back with the same settings.
    EXPECT_EQ(strToDate(dateTimeToStr(encodeDate(2024, 3, 5), fs), fs), encodeDate(2024, 3, 5));
}

TEST(FormatSettingsFromLocale, EnglishUnitedStates)
{
    const QLocale l(QLocale::English, QLocale::UnitedStates);
    const FormatSettings fs = FormatSettings::fromLocale(l);
    EXPECT_EQ(fs.decimalSeparator, QLatin1Char('.'));
    EXPECT_EQ(fs.thousandSeparator, QLatin1Char(','));
    EXPECT_EQ(fs.timeAMString, QStringLiteral("AM"));
    EXPECT_EQ(fs.timePMString, QStringLiteral("PM"));
    EXPECT_EQ(fs.shortMonthNames[2], QStringLiteral("Mar"));
    EXPECT_EQ(formatDateTime(fs.shortDateFormat, kSample, fs), l.toString(QDate(2024, 3, 5), QLocale::ShortFormat));
    // Qt's "h:mm AP" (and its time zone letter) become a 12-hour pattern with minutes.
    EXPECT_EQ(formatDateTime(fs.shortTimeFormat, kSample, fs), l.toString(QTime(14, 7, 9), QLocale::ShortFormat));
    EXPECT_EQ(formatDateTime(QStringLiteral("tt"), kSample, fs), QStringLiteral("2:07:09 PM"));
    EXPECT_EQ(format(QStringLiteral("%m"), {1234.5}, fs), l.toCurrencyString(1234.5));
}

TEST(FormatSettingsFromLocale, GermanDotsAsDateSeparator)
{
    const QLocale l(QLocale::German, QLocale::Germany);
    const FormatSettings fs = FormatSettings::fromLocale(l);
    EXPECT_EQ(fs.dateSeparator, QLatin1Char('.'));
    EXPECT_EQ(formatDateTime(fs.shortDateFormat, kSample, fs), l.toString(QDate(2024, 3, 5), QLocale::ShortFormat));
    EXPECT_EQ(strToDate(QStringLiteral("05.03.2024"), fs), encodeDate(2024, 3, 5));
    // The lambda only gives the output variable a scope of its own; what counts is the returned
    // false, since slashes do not separate dates once the dot does.
    EXPECT_FALSE([&] {
        TDateTime d = 0;
        return tryStrToDate(QStringLiteral("05/03/2024"), d, fs);
    }());
}

TEST(FormatSettingsFromLocale, TheCLocaleGivesTheEnglishSet)
{
    const FormatSettings fs = FormatSettings::fromLocale(QLocale::c());
    EXPECT_EQ(fs.shortDateFormat, QStringLiteral("M/d/yyyy"));
    EXPECT_EQ(fs.currencyString, QStringLiteral("$"));
    // Its default text reads back as the same date and time.
    const QString text = dateTimeToStr(kSample, fs);
    EXPECT_EQ(text, QStringLiteral("3/5/2024 2:07:09 PM"));
    // A TDateTime is a floating-point number, so a moment rebuilt from its text is compared with a
    // tolerance of a few last digits and not for exact equality.
    EXPECT_DOUBLE_EQ(strToDateTime(text, fs), kSample);
}

TEST(FormatSettingsGlobal, ScopedSettingsRestoreTheEarlierOnes)
{
    // Held by value: a reference to the process-wide set would change along with it, and the
    // checks at the end would compare the set with itself.
    const FormatSettings before = formatSettings();
    {
        ScopedFormatSettings co(FormatSettings::spanishColombia());
        EXPECT_EQ(formatSettings().decimalSeparator, QLatin1Char(','));
        {
            ScopedFormatSettings us(FormatSettings::englishUS());
            EXPECT_EQ(floatToStr(1.5), QStringLiteral("1.5"));
        }
        // The end of the inner scope has to bring back the Colombian set that was in force when it
        // began, not the set from before both scopes.
        EXPECT_EQ(floatToStr(1.5), QStringLiteral("1,5"));
        EXPECT_EQ(strToDate(QStringLiteral("05/03/2024")), encodeDate(2024, 3, 5));
    }
    EXPECT_EQ(formatSettings().decimalSeparator, before.decimalSeparator);
    EXPECT_EQ(formatSettings().shortDateFormat, before.shortDateFormat);
}

TEST(FormatSettingsFixed, DefaultConstructedIsTheEnglishSet)
{
    const FormatSettings plain;
    // 5 March 2024 is a Tuesday; four letters give the full name and three the short one, for days
    // and months alike.
    EXPECT_EQ(formatDateTime(QStringLiteral("dddd mmmm ddd mmm"), kSample, plain),
              QStringLiteral("Tuesday March Tue Mar"));
    EXPECT_EQ(formatDateTime(QStringLiteral("c"), kSample, plain), QStringLiteral("3/5/2024 2:07:09 PM"));
}

}  // namespace
