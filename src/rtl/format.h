#pragma once
// Text <-> number and text <-> date conversions, number patterns, date-time patterns, the general
// 15-digit number form and printf-style formats, with the semantics of the host runtime.

#include "rtl/datetime.h"
#include "rtl/formatsettings.h"

#include <QString>
#include <cstdint>
#include <initializer_list>

namespace rtl {

class Variant;

// Number pattern ("0", "#,##0.00", "0.00E+00", "pos;neg;zero", quoted text); halves away from zero.
QString formatFloat(const QString& pattern, long double value, const FormatSettings& fs = formatSettings());
// General form: up to 15 significant digits, no grouping, trailing zeros dropped, regional decimal
// separator; scientific notation outside the range the runtime writes plainly.
QString floatToStr(long double value, const FormatSettings& fs = formatSettings());
// Date-time pattern (d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz am/pm a/p ampm / : c
// "quoted" 'quoted'); letters read without regard to case.
QString formatDateTime(const QString& pattern, TDateTime dt, const FormatSettings& fs = formatSettings());

// Decimal text of an integer: a minus sign when negative, no grouping.
QString intToStr(int64_t v);

// Float forms of the runtime's FloatToStrF: general (shortest, `precision` significant digits,
// exponent of at least `digits` digits), exponent ("d.dddE+ddd": `precision` significant digits,
// exponent of at least `digits` digits), fixed and number (`digits` decimals, number with thousands
// grouping; more than `precision` integer digits fall back to the general form), currency (number
// with `digits` decimals placed with the currency symbol and format). Halves away from zero;
// `precision` is taken in 1..18, `digits` in 0..18 (0..4 for exponents).
enum class FloatFormat { General, Exponent, Fixed, Number, Currency };
QString floatToStrF(long double value, FloatFormat format, int precision, int digits,
                    const FormatSettings& fs = formatSettings());

// Text to number by the regional settings; surrounding blanks allowed. Throws EConvertError
// "'<text>' no es un valor de coma flotante válido".
long double strToFloat(const QString& s, const FormatSettings& fs = formatSettings());
bool tryStrToFloat(const QString& s, long double& out, const FormatSettings& fs = formatSettings());
// Decimal (or $hex) integer; throws EConvertError "'<text>' no es un valor entero válido".
int32_t strToInt(const QString& s);
int64_t strToInt64(const QString& s);
bool tryStrToInt(const QString& s, int32_t& out);
bool tryStrToInt64(const QString& s, int64_t& out);

// Text to date with the short date format's order and the regional date separator (an optional
// time after the date for strToDateTime). Throws EConvertError "'<text>' no es una fecha válida"
// (resp. "... valid date and time", "... valid time").
TDateTime strToDate(const QString& s, const FormatSettings& fs = formatSettings());
TDateTime strToDateTime(const QString& s, const FormatSettings& fs = formatSettings());
TDateTime strToTime(const QString& s, const FormatSettings& fs = formatSettings());
bool tryStrToDate(const QString& s, TDateTime& out, const FormatSettings& fs = formatSettings());
bool tryStrToDateTime(const QString& s, TDateTime& out, const FormatSettings& fs = formatSettings());

// The default text of a date-time value: short date, then the long time when the time is not 0.
QString dateTimeToStr(TDateTime dt, const FormatSettings& fs = formatSettings());

// printf-style format of the runtime: %d %u %x %e %f %g %n %m %s %p with [index:][-][width][.prec];
// throws EConvertError "Format '<fmt>' no es válido o no corresponde al argumento".
QString format(const QString& fmt, std::initializer_list<Variant> args, const FormatSettings& fs = formatSettings());

}  // namespace rtl
