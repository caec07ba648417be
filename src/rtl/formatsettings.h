#pragma once
// Regional settings: separators, date formats, month and weekday names, AM/PM texts. Filled from
// the system locale at first use; tests set explicit values.

#include <QChar>
#include <QLocale>
#include <QString>
#include <array>

namespace rtl {

struct FormatSettings {
    QChar decimalSeparator = QLatin1Char('.');
    QChar thousandSeparator = QLatin1Char(',');
    QChar dateSeparator = QLatin1Char('/');
    QChar timeSeparator = QLatin1Char(':');
    QString shortDateFormat = QStringLiteral("M/d/yyyy");
    QString longDateFormat = QStringLiteral("dddd, MMMM d, yyyy");
    QString shortTimeFormat = QStringLiteral("h:mm AMPM");
    QString longTimeFormat = QStringLiteral("h:mm:ss AMPM");
    QString timeAMString = QStringLiteral("AM");
    QString timePMString = QStringLiteral("PM");
    // A default-constructed set holds the English names, like englishUS().
    std::array<QString, 12> shortMonthNames = {  // index 0 = January
        QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"), QStringLiteral("Apr"),
        QStringLiteral("May"), QStringLiteral("Jun"), QStringLiteral("Jul"), QStringLiteral("Aug"),
        QStringLiteral("Sep"), QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    std::array<QString, 12> longMonthNames = {
        QStringLiteral("January"), QStringLiteral("February"), QStringLiteral("March"),
        QStringLiteral("April"),   QStringLiteral("May"),      QStringLiteral("June"),
        QStringLiteral("July"),    QStringLiteral("August"),   QStringLiteral("September"),
        QStringLiteral("October"), QStringLiteral("November"), QStringLiteral("December")};
    std::array<QString, 7> shortDayNames = {  // index 0 = Sunday
        QStringLiteral("Sun"), QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"),
        QStringLiteral("Thu"), QStringLiteral("Fri"), QStringLiteral("Sat")};
    std::array<QString, 7> longDayNames = {
        QStringLiteral("Sunday"),   QStringLiteral("Monday"), QStringLiteral("Tuesday"), QStringLiteral("Wednesday"),
        QStringLiteral("Thursday"), QStringLiteral("Friday"), QStringLiteral("Saturday")};
    // Money (printf-style %m): symbol, its place (0 "$1", 1 "1$", 2 "$ 1", 3 "1 $") and decimals.
    QString currencyString = QStringLiteral("$");
    int currencyFormat = 0;
    // Place of symbol and sign for negative amounts, the runtime's codes 0..15 (0 "($1)", 1 "-$1").
    int negCurrFormat = 0;
    int currencyDecimals = 2;
    // Two-digit years read as text fall into the 100 years starting this many years before the
    // current year (0: the current century).
    int twoDigitYearCenturyWindow = 50;

    static FormatSettings fromLocale(const QLocale& locale);
    static FormatSettings englishUS();        // en-US: '.', ',', M/d/yyyy
    static FormatSettings spanishColombia();  // es-CO: ',', '.', dd/MM/yyyy
};

// The process-wide settings the conversions use when none are passed.
const FormatSettings& formatSettings();
void setFormatSettings(const FormatSettings& fs);

// Sets the process-wide settings for a scope and restores the earlier ones (tests).
class ScopedFormatSettings {
public:
    explicit ScopedFormatSettings(const FormatSettings& fs);
    ~ScopedFormatSettings();
    ScopedFormatSettings(const ScopedFormatSettings&) = delete;
    ScopedFormatSettings& operator=(const ScopedFormatSettings&) = delete;

private:
    FormatSettings m_saved;
};

}  // namespace rtl
