#pragma once
// The host's regional settings (short date format, separators, currency): read from the host's
// own settings, never from the process locale, so that a date typed in the window means the same
// on every machine.

#include "rtl/formatsettings.h"

class QSettings;

namespace host {

// The regional settings the host's settings describe, group "Regional": "Locale" (a locale name,
// default "es_CO": dd/MM/yyyy, ',' decimal, '.' thousands, "$") and, each optional,
// "ShortDateFormat" (a runtime date pattern such as dd/MM/yyyy), "DecimalSeparator",
// "ThousandSeparator", "DateSeparator" (one character each) and "CurrencyString". An unknown
// locale name or a separator that is not one character is left at the es-CO value.
rtl::FormatSettings hostFormatSettings(const QSettings& settings);

// Makes hostFormatSettings(settings) the process-wide regional settings.
void applyHostFormatSettings(const QSettings& settings);

}  // namespace host
