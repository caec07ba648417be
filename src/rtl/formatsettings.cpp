// Regional settings: the two fixed sets the tests use, the set read from a QLocale, and the
// process-wide set.

#include "rtl/formatsettings.h"

namespace rtl {

namespace {

// Turns a QLocale date or time format into the runtime's pattern letters: the locale's date
// (time) separator becomes '/' (':') so that the regional separator is written, minutes become
// 'n' so that they never read as a month, AP/ap become AMPM, the time zone is dropped, and quoted
// text is kept quoted.
QString convertQtFormat(const QString& f, QChar dateSep, QChar timeSep)
{
    QString out;
    out.reserve(f.size() + 4);
    for (qsizetype i = 0; i < f.size(); ++i) {
        const QChar c = f.at(i);
        if (c == QLatin1Char('\'')) {
            // Qt quotes with ' and doubles it for a literal quote.
            if (i + 1 < f.size() && f.at(i + 1) == QLatin1Char('\'')) {
                out += QStringLiteral("\"'\"");
                ++i;
                continue;
            }
            QString text;
            ++i;
            while (i < f.size()) {
                if (f.at(i) == QLatin1Char('\'')) {
                    if (i + 1 < f.size() && f.at(i + 1) == QLatin1Char('\'')) {
                        text += QLatin1Char('\'');
                        i += 2;
                        continue;
                    }
                    break;
                }
                text += f.at(i++);
            }
            out += QLatin1Char('"') + text + QLatin1Char('"');
            continue;
        }
        switch (c.unicode()) {
        case 'd':
        case 'M':
        case 'y':
        case 'h':
        case 's':
        case 'z':
            out += c;
            break;
        case 'H':
            out += QLatin1Char('h');
            break;
        case 'm':
            out += QLatin1Char('n');
            break;
        case 'A':
        case 'a':
            out += QStringLiteral("AMPM");
            if (i + 1 < f.size() && (f.at(i + 1) == QLatin1Char('P') || f.at(i + 1) == QLatin1Char('p')))
                ++i;
            break;
        case 't':
            while (out.endsWith(QLatin1Char(' ')))
                out.chop(1);
            while (i + 1 < f.size() && f.at(i + 1) == QLatin1Char('t'))
                ++i;
            break;
        default:
            if (c == dateSep)
                out += QLatin1Char('/');
            else if (c == timeSep)
                out += QLatin1Char(':');
            else if (c.isLetter())
                out += QLatin1Char('"') + c + QLatin1Char('"');
            else
                out += c;
        }
    }
    return out.trimmed();
}

// The first character of a format that is neither a pattern letter nor quoted: its separator.
QChar firstSeparator(const QString& f, QChar fallback)
{
    bool quoted = false;
    for (const QChar c : f) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && !c.isLetterOrNumber() && !c.isSpace())
            return c;
    }
    return fallback;
}

// Reads the runtime's money codes from the way the locale writes 1 and -1.
void currencyFromLocale(const QLocale& locale, FormatSettings& fs)
{
    fs.currencyString = locale.currencySymbol();
    if (fs.currencyString.isEmpty())
        return;
    auto shape = [&](double v) {
        QString s = locale.toCurrencyString(v);
        s.replace(fs.currencyString, QStringLiteral("$"));
        s.replace(QChar(0x00A0), QLatin1Char(' '));
        s.replace(QChar(0x202F), QLatin1Char(' '));
        QString t;
        bool inNumber = false;
        for (const QChar c : s) {
            if (c.isDigit()
                || ((c == locale.decimalPoint().front() || c == locale.groupSeparator().front()) && inNumber)) {
                if (!inNumber)
                    t += QLatin1Char('1');
                inNumber = true;
            } else {
                inNumber = false;
                t += c;
            }
        }
        return t;
    };
    static const char* const kPos[] = {"$1", "1$", "$ 1", "1 $"};
    static const char* const kNeg[] = {"($1)", "-$1",  "$-1",  "$1-",  "(1$)", "-1$",  "1-$",   "1$-",
                                       "-1 $", "-$ 1", "1 $-", "$ 1-", "$ -1", "1- $", "($ 1)", "(1 $)"};
    const QString pos = shape(1.0);
    for (int i = 0; i < 4; ++i)
        if (pos == QLatin1String(kPos[i]))
            fs.currencyFormat = i;
    const QString neg = shape(-1.0);
    fs.negCurrFormat = 1;
    for (int i = 0; i < 16; ++i)
        if (neg == QLatin1String(kNeg[i]))
            fs.negCurrFormat = i;
    const QString one = locale.toCurrencyString(1.0);
    const qsizetype dot = one.lastIndexOf(locale.decimalPoint());
    int decimals = 0;
    if (dot >= 0)
        for (qsizetype i = dot + 1; i < one.size() && one.at(i).isDigit(); ++i)
            ++decimals;
    fs.currencyDecimals = decimals;
}

template <size_t N>
void fill(std::array<QString, N>& a, std::initializer_list<const char*> names)
{
    size_t i = 0;
    for (const char* n : names)
        a[i++] = QString::fromUtf8(n);
}

FormatSettings& globalSettings()
{
    // Initialised once, on first use, even when several threads ask at the same time.
    static FormatSettings settings = FormatSettings::fromLocale(QLocale::system());
    return settings;
}

}  // namespace

FormatSettings FormatSettings::fromLocale(const QLocale& locale)
{
    FormatSettings fs = englishUS();
    // The C locale (no regional settings configured: services, containers, CI) has a short date
    // with month names that no date reader takes back; it gets the en-US set instead.
    if (locale.language() == QLocale::C)
        return fs;
    const QString dp = locale.decimalPoint();
    const QString gs = locale.groupSeparator();
    if (!dp.isEmpty())
        fs.decimalSeparator = dp.front();
    if (!gs.isEmpty())
        fs.thousandSeparator = gs.front();
    const QString qShortDate = locale.dateFormat(QLocale::ShortFormat);
    const QString qShortTime = locale.timeFormat(QLocale::ShortFormat);
    fs.dateSeparator = firstSeparator(qShortDate, QLatin1Char('/'));
    fs.timeSeparator = firstSeparator(qShortTime, QLatin1Char(':'));
    fs.shortDateFormat = convertQtFormat(qShortDate, fs.dateSeparator, fs.timeSeparator);
    fs.longDateFormat = convertQtFormat(locale.dateFormat(QLocale::LongFormat), fs.dateSeparator, fs.timeSeparator);
    fs.shortTimeFormat = convertQtFormat(qShortTime, fs.dateSeparator, fs.timeSeparator);
    fs.longTimeFormat = convertQtFormat(locale.timeFormat(QLocale::LongFormat), fs.dateSeparator, fs.timeSeparator);
    fs.timeAMString = locale.amText();
    fs.timePMString = locale.pmText();
    for (int m = 1; m <= 12; ++m) {
        fs.shortMonthNames[m - 1] = locale.monthName(m, QLocale::ShortFormat);
        fs.longMonthNames[m - 1] = locale.monthName(m, QLocale::LongFormat);
    }
    for (int d = 1; d <= 7; ++d) {
        const size_t i = d % 7;  // Qt counts from Monday = 1 to Sunday = 7; ours from Sunday = 0
        fs.shortDayNames[i] = locale.dayName(d, QLocale::ShortFormat);
        fs.longDayNames[i] = locale.dayName(d, QLocale::LongFormat);
    }
    currencyFromLocale(locale, fs);
    return fs;
}

FormatSettings FormatSettings::englishUS()
{
    // The member defaults are the en-US set.
    return FormatSettings();
}

FormatSettings FormatSettings::spanishColombia()
{
    FormatSettings fs;
    fs.decimalSeparator = QLatin1Char(',');
    fs.thousandSeparator = QLatin1Char('.');
    fs.dateSeparator = QLatin1Char('/');
    fs.timeSeparator = QLatin1Char(':');
    fs.shortDateFormat = QStringLiteral("dd/MM/yyyy");
    fs.longDateFormat = QStringLiteral("dddd, d \"de\" MMMM \"de\" yyyy");
    fs.shortTimeFormat = QStringLiteral("h:mm AMPM");
    fs.longTimeFormat = QStringLiteral("h:mm:ss AMPM");
    fs.timeAMString = QStringLiteral("a. m.");
    fs.timePMString = QStringLiteral("p. m.");
    fill(fs.shortMonthNames, {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"});
    fill(fs.longMonthNames, {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
                             "octubre", "noviembre", "diciembre"});
    fill(fs.shortDayNames, {"dom", "lun", "mar", "mié", "jue", "vie", "sáb"});
    fill(fs.longDayNames, {"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"});
    fs.currencyString = QStringLiteral("$");
    fs.currencyFormat = 2;
    fs.negCurrFormat = 9;
    fs.currencyDecimals = 2;
    return fs;
}

const FormatSettings& formatSettings()
{
    return globalSettings();
}

void setFormatSettings(const FormatSettings& fs)
{
    globalSettings() = fs;
}

ScopedFormatSettings::ScopedFormatSettings(const FormatSettings& fs) : m_saved(formatSettings())
{
    setFormatSettings(fs);
}

ScopedFormatSettings::~ScopedFormatSettings()
{
    setFormatSettings(m_saved);
}

}  // namespace rtl
