#pragma once
// The host's regional settings (short date format, separators, currency): read from the host's
// own settings, never from the process locale, so that a date typed in the window means the same
// on every machine.

#include "rtl/formatsettings.h"

class QLocale;
class QSettings;

namespace host {

// The regional settings the host's settings describe, group "Regional": "Locale" (a locale name,
// default "es_CO": dd/MM/yyyy, ',' decimal, '.' thousands, "$") and, each optional,
// "ShortDateFormat" (a runtime date pattern such as dd/MM/yyyy), "DecimalSeparator",
// "ThousandSeparator", "DateSeparator" (one character each) and "CurrencyString". An unknown
// locale name or a separator that is not one character is left at the es-CO value.
rtl::FormatSettings hostFormatSettings(const QSettings& settings);

// Makes hostFormatSettings(settings) the process-wide regional settings, the locale of
// "Regional/Locale" Qt's default locale, and installs Qt's own translations for that language
// (qtbase_<language>.qm of Qt's translations folder, from Debian's qt6-translations-l10n), so the
// buttons, file dialogs, input boxes and print preview Qt draws speak the host's language. False
// when no translation of that language is found (Qt's texts then stay in English).
bool applyHostFormatSettings(const QSettings& settings);

// The locale "Regional/Locale" names (es_CO when unset or unknown).
QLocale hostLocale(const QSettings& settings);

}  // namespace host
