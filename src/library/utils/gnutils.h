#pragma once
// Calendar arithmetic (real and commercial calendar), time of day and stopwatches, rounding and
// numeric formatting, and fixed-layout text helpers of the library data module. The data module
// TDtmGnLibre derives from GnUtils so that these are its methods.

#include "rtl/datetime.h"
#include "rtl/variant.h"

#include <QChar>
#include <QString>
#include <array>
#include <cstdint>

namespace lib {

// Rounding mode of GnUtils::RedondearValor (numeric values are part of the contract).
enum TTipoRedondeo : int {
    trNormal = 0,     // to the nearest multiple, halves up
    trPorArriba = 1,  // up to the next multiple
    trPorAbajo = 2,   // down to the multiple below
};

// A pair of variants: index 0 the lower bound of a range, index 1 the upper bound.
using TArrayVar = std::array<rtl::Variant, 2>;

// Stateless utility operations. Every member is static, so the class carries no data and derived
// classes (the library data module) gain the operations without any layout cost. The only state is
// the table of five stopwatch slots, held once per loaded library in gnutils.cpp.
class GnUtils {
public:
    // ---- Calendar arithmetic --------------------------------------------------------------

    // Days between two dates. pStTipoDeCalentario: its first character selects the calendar,
    // "A" real (whole days without sign, plus one), "C" commercial (30-day months, 360-day
    // years, end of February rule); any other character, or an empty text, gives 0.
    // Result wraps as 16-bit signed.
    static int16_t DiasEntre(rtl::TDateTime pDTFechaIni, rtl::TDateTime pDTFechaFin,
                             const QString& pStTipoDeCalentario);
    // As DiasEntre, but "A" keeps the sign (end - start + 1, truncated) and "C" only turns a
    // start day of 31 into 30.
    static int16_t DiasEntreConsol(rtl::TDateTime pDTFechaIni, rtl::TDateTime pDTFechaFin,
                                   const QString& pStTipoDeCalentario);
    // End-of-month rule of the commercial calendar: in February the last day (29 in a year
    // EsBisiesto counts as leap, else 28) becomes 30; in other months 31 becomes 30.
    // Only pWoDay may change.
    static void ValidarLimFecCalCom(uint16_t& pWoYear, uint16_t& pWoMonth, uint16_t& pWoDay);
    // Start-day rule of the commercial calendar: a day of 31 becomes 30. Only pWoDay may change.
    static void ValidarLimFecCalComInic(uint16_t& pWoYear, uint16_t& pWoMonth, uint16_t& pWoDay);
    // Builds a date at midnight from a month that may lie outside 1..12 (moved into the year
    // before or after) and a day clamped to the month's end (29/30/31 February -> 28 or 29,
    // 31 -> 30 in 30-day months). Throws rtl::EConvertError for a date the codec rejects.
    static rtl::TDateTime EncodeDateC(int16_t pSmAno, int16_t pSmMes, int16_t pSmDia);
    // Adds pSmCantidad units to pTDFecha (one day more first when pBoAjusteUnDia). pChUnidad,
    // any case: "D" days, "S" weeks (time of day kept), "M" months, "A"/"Y" years (midnight).
    // Throws rtl::Exception "Unidad de Tiempo inválida para la función SumaAFecha" otherwise.
    static rtl::TDateTime SumaAFecha(int16_t pSmCantidad, QChar pChUnidad, rtl::TDateTime pTDFecha,
                                     bool pBoAjusteUnDia);
    // As SumaAFecha; with unit "D" and pChTipoCalen "C" every 31st day met from the base to the
    // target (both included) adds one more day, so that 31st days do not count.
    static rtl::TDateTime SumaAFechaComerc(int16_t pSmCantidad, QChar pChUnidad, rtl::TDateTime pTDFecha,
                                           bool pBoAjusteUnDia, QChar pChTipoCalen);
    // Year, month (1..12) and day of the month of a date; the time of day is ignored.
    static uint16_t Year(rtl::TDateTime pTDFecha);
    static uint16_t Month(rtl::TDateTime pTDFecha);
    static uint16_t Day(rtl::TDateTime pTDFecha);
    // 1 January, 31 December, first and real last day of the month of pDTFecha, at midnight.
    static rtl::TDateTime EneroPrimero(rtl::TDateTime pDTFecha);
    static rtl::TDateTime DiciembreUltimo(rtl::TDateTime pDTFecha);
    static rtl::TDateTime PrimerDiaDelMes(rtl::TDateTime pDTFecha);
    static rtl::TDateTime UltimoDiaDelMes(rtl::TDateTime pDTFecha);
    // The library's leap-year rule: divisible by 4, century years included.
    static bool EsBisiesto(uint16_t Year);

    // ---- Time and stopwatch ---------------------------------------------------------------

    // Stopwatch pByCronometro (1..5). pChAccion "I" stores the current moment and returns it;
    // "R" returns the time elapsed since the last start, in days (the whole current date-time
    // for a stopwatch never started). Throws rtl::Exception "Accion inválida para la función
    // Cronometro" for any other action, and "Número de cronómetro inválido para la función
    // Cronometro: <n>" for a number outside 1..5; a rejected call changes no slot.
    static rtl::TDateTime Cronometro(uint8_t pByCronometro, QChar pChAccion);
    // Cronometro(pByCronometro, "I") without its result.
    static void IniciarCronometro(uint8_t pByCronometro);
    // Cronometro(pByCronometro, "R"): the elapsed duration in days.
    static rtl::TDateTime GetTiempoCronometro(uint8_t pByCronometro);
    // Adds pSmCantidad hours ("H"), minutes ("M"), seconds ("S") or milliseconds ("L"), any
    // case, to the time of day of pTDTiempo; other units add nothing. Parts carry upward, and a
    // negative amount borrows downward. Result is a time of day (date part 0); throws
    // rtl::EConvertError when the hour leaves 0..23.
    static rtl::TDateTime SumaATiempo(int16_t pSmCantidad, QChar pChUnidad, rtl::TDateTime pTDTiempo);
    // The duration from pDtHorInic to pDtHorFina as "<d>D:<h>H:<m>M:<s>S." (whole milliseconds,
    // truncated; negative durations give negative parts).
    static QString TimeEllapsed(rtl::TDateTime pDtHorInic, rtl::TDateTime pDtHorFina);

    // ---- Rounding and numeric formatting --------------------------------------------------

    // Rounds to a multiple of 10^pSmPotenciaDiez (2 hundreds, -2 hundredths); a fraction of at
    // least one half rounds up, negative numbers are cut toward zero.
    static long double RedondearFloat(long double pExNumero, int16_t pSmPotenciaDiez);
    // Rounds to a multiple of pNumeroDeRedondeo by pTipoRedondeo; whole multiples and negative
    // amounts come back unrounded. Throws rtl::EZeroDivide (rtl::EInvalidOp for 0 / 0) when the
    // unit is 0.
    static long double RedondearValor(long double pNumeroARedondear, int32_t pNumeroDeRedondeo,
                                      TTipoRedondeo pTipoRedondeo);
    // Rounds to two decimals, rounding up when the third decimal (itself rounded from the digits
    // after it) is 5 or more.
    static long double RedondearVenez(long double pExNumero);
    // Writes pExNumero with the number pattern pStFormato and reads it back (rounding to the
    // pattern's decimals, halves away from zero). Throws rtl::EConvertError when the written
    // text is not a number (grouping or literal text in the pattern).
    static long double FormatearFloat(const QString& pStFormato, long double pExNumero);
    // Value written with the pattern Format when EsNumero(Value), else Default written with it.
    static QString FormatFloatDef(const QString& Format, const rtl::Variant& Value, long double Default);
    // The general number text of PExValFlot with its first comma turned into a full stop.
    static QString FStFormatearFlotante(long double PExValFlot);
    // pExNumero with exactly pSmDecimales decimals (halves away from zero, carrying into the
    // integer digits), separated by pStSeparador (nothing when empty); the sign is written once.
    // pSmDecimales of 0 or less writes the number rounded to a whole number, no separator.
    static QString FormatearNumero(long double pExNumero, const QString& pStSeparador, int16_t pSmDecimales);
    // True when pVrNumero converts to a number (Empty counts as 0; Null does not convert).
    static bool EsNumero(const rtl::Variant& pVrNumero);
    // True when pVrFecha converts to a date-time; only variant conversion errors count as
    // false, any other failure reaches the caller.
    static bool EsFecha(const rtl::Variant& pVrFecha);
    // Overlap of [pVrRango1Izq, pVrRango1Der] and [pVrRango2Izq, pVrRango2Der] under the variant
    // ordering: (larger lower bound, smaller upper bound), or (Null, Null) when empty. Throws the
    // variant comparison error for bounds that cannot be compared.
    static TArrayVar IntersecRangNum(const rtl::Variant& pVrRango1Izq, const rtl::Variant& pVrRango1Der,
                                     const rtl::Variant& pVrRango2Izq, const rtl::Variant& pVrRango2Der);

    // ---- Text formatting ------------------------------------------------------------------

    // Brings pStCadena to exactly pSmLongitud characters. Too long: pChTruncamiento "D" keeps
    // the first, "I" the last characters. Too short: pChJustificacion "D" fills with pChRelleno
    // on the left, "I" on the right. Any other code (lower case included), or a negative
    // length, gives an empty text.
    static QString CorregirLongitud(int16_t pSmLongitud, const QString& pStCadena, QChar pChTruncamiento,
                                    QChar pChRelleno, QChar pChJustificacion);
    // pTDFecha written with the date-time pattern pStFormato turned to lower case first.
    static QString FormatearFecha(rtl::TDateTime pTDFecha, const QString& pStFormato);
    // Spanish month name in upper case: full ("ENERO") when pChTipo is "C", else the
    // three-letter abbreviation ("ENE"); empty for a month outside 1..12.
    static QString NombreMes(int16_t pSmMes, QChar pChTipo);
};

}  // namespace lib
