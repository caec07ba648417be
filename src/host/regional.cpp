// Regional settings from the host's settings.

#include "host/regional.h"

#include "rtl/messages.h"

#include <QLocale>
#include <QSettings>

namespace host {

// Turns the host's settings into regional formats, starting from es-CO values. A locale name Qt
// knows replaces that base, and the optional keys are then laid over the result.
// applyHostFormatSettings publishes the formats and derives Qt's default locale from the same key,
// so both readers of that key need the same fallback.
rtl::FormatSettings hostFormatSettings(const QSettings& settings)
{
    const QString name =
        settings.value(QStringLiteral("Regional/Locale"), QStringLiteral("es_CO")).toString().trimmed();
    rtl::FormatSettings fs = rtl::FormatSettings::spanishColombia();
    const QLocale locale(name);
    const bool esCO = name.compare(QLatin1String("es_CO"), Qt::CaseInsensitive) == 0
                      || name.compare(QLatin1String("es-CO"), Qt::CaseInsensitive) == 0;
    // QLocale turns a name it does not know into the C locale, so such a name keeps the es-CO
    // base.
    if (!esCO && !name.isEmpty() && locale.language() != QLocale::C)
        fs = rtl::FormatSettings::fromLocale(locale);
    // An absent key or a value such as ",," leaves the separator fs already holds, which may be
    // the named locale's.
    auto oneChar = [&](const char* key, QChar& out) {
        const QString v = settings.value(QString::fromLatin1(key)).toString();
        if (v.size() == 1)
            out = v.front();
    };
    oneChar("Regional/DecimalSeparator", fs.decimalSeparator);
    oneChar("Regional/ThousandSeparator", fs.thousandSeparator);
    oneChar("Regional/DateSeparator", fs.dateSeparator);
    const QString date = settings.value(QStringLiteral("Regional/ShortDateFormat")).toString().trimmed();
    if (!date.isEmpty())
        fs.shortDateFormat = date;
    // Tested by presence, not content, so an empty value can remove the currency symbol.
    if (settings.contains(QStringLiteral("Regional/CurrencyString")))
        fs.currencyString = settings.value(QStringLiteral("Regional/CurrencyString")).toString();
    return fs;
}

QLocale hostLocale(const QSettings& settings)
{
    const QLocale locale(
        settings.value(QStringLiteral("Regional/Locale"), QStringLiteral("es_CO")).toString().trimmed());
    return locale.language() == QLocale::C ? QLocale(QLocale::Spanish, QLocale::Colombia) : locale;
}

bool applyHostFormatSettings(const QSettings& settings)
{
    rtl::setFormatSettings(hostFormatSettings(settings));
    const QLocale locale = hostLocale(settings);
    QLocale::setDefault(locale);
    return rtl::installQtTranslation(locale);
}

}  // namespace host
