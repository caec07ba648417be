#pragma once
// Date-time values as OLE Automation day numbers: days since 1899-12-30 00:00, the fraction the
// time of day. Gregorian calendar with the full leap-year rule.

#include <QString>
#include <QStringView>
#include <cstdint>

namespace rtl {

using TDateTime = double;

constexpr double kMsPerDay = 86400000.0;

bool isLeapYear(int year);             // Gregorian: /4 except /100 unless /400
int daysInMonth(int year, int month);  // 28..31; 0 for a month outside 1..12

// Builds a date at midnight; throws EConvertError "Argumento no válido para codificar una fecha" for a
// year outside 1..9999, a month outside 1..12 or a day outside the month.
TDateTime encodeDate(int year, int month, int day);
bool tryEncodeDate(int year, int month, int day, TDateTime& out);
// Builds a time of day (date part 0); throws EConvertError "Argumento no válido para codificar una hora"
// for hour >= 24, minute >= 60, second >= 60 or ms >= 1000 (or any negative part).
TDateTime encodeTime(int hour, int minute, int second, int ms);
bool tryEncodeTime(int hour, int minute, int second, int ms, TDateTime& out);
TDateTime encodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms);

// Reads the ISO text databases give for dates: "yyyy-MM-dd", optionally 'T' or ' ' and
// "HH:mm[:ss[.fraction]]" (milliseconds kept), and a zone suffix that is ignored (the values are
// wall-clock moments). False for anything else or an invalid date or time.
bool tryParseIsoDateTime(QStringView text, TDateTime& out);

void decodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day);
// Time of day rounded to the nearest millisecond (as the host runtime does).
void decodeTime(TDateTime dt, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& ms);
void decodeDateTime(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& hour, uint16_t& minute,
                    uint16_t& second, uint16_t& ms);
// `pattern` with the parts of dt in place of %1 (the year, 4 digits), %2 to %6 (month, day,
// hours, minutes, seconds, 2 digits each) and %7 (milliseconds, 3 digits), zero-padded.
QString dateTimeText(TDateTime dt, const QString& pattern);
int dayOfWeek(TDateTime dt);  // 1 = Sunday .. 7 = Saturday

TDateTime dateOf(TDateTime dt);  // midnight of the same day
TDateTime timeOf(TDateTime dt);  // time of day only
TDateTime now();                 // local date and time, millisecond resolution
TDateTime today();               // local date at midnight

}  // namespace rtl
