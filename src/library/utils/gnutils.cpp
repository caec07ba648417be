// Calendar, time, rounding and text utilities of the library data module.

#include "library/utils/gnutils.h"

#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/text.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace lib {

namespace {

// One table per loaded library, zero at load: slot i-1 holds the last start of stopwatch i.
std::array<rtl::TDateTime, 5> g_cronometros{};

const QString kUnidadInvalida = QStringLiteral("Unidad de Tiempo inválida para la función SumaAFecha");
const QString kAccionInvalida = QStringLiteral("Accion inválida para la función Cronometro");

// Upper-cases only the ASCII letters, as the runtime's text rules do.
QChar upperAscii(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') ? QChar(char16_t(u - (u'a' - u'A'))) : c;
}

// Truncates toward zero into a 64-bit integer. Values that are not finite or do not fit are
// outside every contract here; they give 0 or the nearest bound instead of undefined behaviour.
int64_t truncToInt64(long double v)
{
    if (std::isnan(v))
        return 0;
    const long double t = std::trunc(v);
    if (t >= 9223372036854775807.0L)
        return std::numeric_limits<int64_t>::max();
    if (t <= -9223372036854775808.0L)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
}

// The result kind of the day counts: arithmetic modulo 2^16, as a 16-bit signed value.
int16_t wrap16(int64_t v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu));
}

// 10 raised to `p` by repeated multiplication, negative powers as the reciprocal, so that every
// power up to 10^27 (and its reciprocal, rounded once) is as exact as long double allows.
long double intPower10(int p)
{
    long double r = 1.0L;
    long double base = 10.0L;
    unsigned n = static_cast<unsigned>(p < 0 ? -p : p);
    while (n != 0) {
        if (n & 1u)
            r *= base;
        base *= base;
        n >>= 1;
    }
    return p < 0 ? 1.0L / r : r;
}

// Whole digits of a non-negative whole long double, exactly, however large.
QString wholeDigits(long double v)
{
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.0Lf", v);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf)
        return QString::fromLatin1(buf, n);
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), "%.0Lf", v);
    return QString::fromLatin1(big.data(), n);
}

// The decimal expansion of a non-negative value with `decimales` digits after the point, rounded
// from its exact binary value. The point is whatever the C library writes (locale dependent).
QString fixedDigits(long double v, int decimales)
{
    const int n = std::snprintf(nullptr, 0, "%.*Lf", decimales, v);
    if (n <= 0)
        return QString();
    std::string buf(static_cast<size_t>(n), '\0');
    std::snprintf(buf.data(), buf.size() + 1, "%.*Lf", decimales, v);
    return QString::fromLatin1(buf.data(), n);
}

// Up to this many decimals 10^n is exact in long double and the scaled fraction stays far inside
// the range where whole numbers are exact, so FormatearNumero can scale and round.
constexpr int16_t kMaxDecimalesEscalados = 18;

void decode(rtl::TDateTime dt, uint16_t& y, uint16_t& m, uint16_t& d)
{
    rtl::decodeDate(dt, y, m, d);
}

// The commercial day count shared by DiasEntre and DiasEntreConsol; `consol` selects the start-day
// rule (only 31 becomes 30) of the consolidated variant.
int16_t diasComerciales(rtl::TDateTime ini, rtl::TDateTime fin, bool consol)
{
    uint16_t y1, m1, d1, y2, m2, d2;
    decode(ini, y1, m1, d1);
    decode(fin, y2, m2, d2);
    const bool febrero =
        m1 == 2 && m2 == 2 && GnUtils::UltimoDiaDelMes(ini) == ini && GnUtils::UltimoDiaDelMes(fin + 1.0) == fin + 1.0;
    int64_t extra = 1;
    if (febrero) {
        ++d2;
        extra = 0;
        if (consol)
            GnUtils::ValidarLimFecCalComInic(y1, m1, d1);
        else
            GnUtils::ValidarLimFecCalCom(y1, m1, d1);
        GnUtils::ValidarLimFecCalCom(y2, m2, d2);
    } else {
        if (consol)
            GnUtils::ValidarLimFecCalComInic(y1, m1, d1);
        else if (m1 != 2)
            GnUtils::ValidarLimFecCalCom(y1, m1, d1);
        GnUtils::ValidarLimFecCalCom(y2, m2, d2);
    }
    return wrap16(360 * (int64_t(y2) - y1) + 30 * (int64_t(m2) - m1) + (int64_t(d2) - d1) + extra);
}

// Floor division and remainder, so that a part below zero borrows from the next larger part.
void carry(int& small, int& big, int base)
{
    int q = small / base;
    int r = small % base;
    if (r < 0) {
        r += base;
        --q;
    }
    small = r;
    big += q;
}

}  // namespace

// ---- Calendar arithmetic ------------------------------------------------------------------

int16_t GnUtils::DiasEntre(rtl::TDateTime pDTFechaIni, rtl::TDateTime pDTFechaFin, const QString& pStTipoDeCalentario)
{
    if (pStTipoDeCalentario.isEmpty())
        return 0;
    const QChar tipo = pStTipoDeCalentario.at(0);
    if (tipo == QLatin1Char('A'))
        return wrap16(truncToInt64(std::fabs(static_cast<long double>(pDTFechaFin) - pDTFechaIni)) + 1);
    if (tipo == QLatin1Char('C'))
        return diasComerciales(pDTFechaIni, pDTFechaFin, false);
    return 0;
}

int16_t GnUtils::DiasEntreConsol(rtl::TDateTime pDTFechaIni, rtl::TDateTime pDTFechaFin,
                                 const QString& pStTipoDeCalentario)
{
    if (pStTipoDeCalentario.isEmpty())
        return 0;
    const QChar tipo = pStTipoDeCalentario.at(0);
    if (tipo == QLatin1Char('A'))
        return wrap16(truncToInt64(static_cast<long double>(pDTFechaFin) - pDTFechaIni + 1.0L));
    if (tipo == QLatin1Char('C'))
        return diasComerciales(pDTFechaIni, pDTFechaFin, true);
    return 0;
}

void GnUtils::ValidarLimFecCalCom(uint16_t& pWoYear, uint16_t& pWoMonth, uint16_t& pWoDay)
{
    if (pWoMonth == 2) {
        if (EsBisiesto(pWoYear)) {
            if (pWoDay == 29)
                pWoDay = 30;
        } else if (pWoDay == 28) {
            pWoDay = 30;
        }
    } else if (pWoDay == 31) {
        pWoDay = 30;
    }
}

void GnUtils::ValidarLimFecCalComInic(uint16_t& /*pWoYear*/, uint16_t& /*pWoMonth*/, uint16_t& pWoDay)
{
    if (pWoDay == 31)
        pWoDay = 30;
}

rtl::TDateTime GnUtils::EncodeDateC(int16_t pSmAno, int16_t pSmMes, int16_t pSmDia)
{
    const int paso = pSmMes > 0 ? 1 : -1;
    int16_t ano = pSmAno;
    int16_t mes = pSmMes;
    int16_t dia = pSmDia;
    while (mes < 1 || mes > 12) {
        ano = static_cast<int16_t>(ano + paso);
        mes = static_cast<int16_t>(mes - 12 * paso);
    }
    if (mes == 2) {
        if (dia >= 29 && dia <= 31)
            dia = EsBisiesto(static_cast<uint16_t>(ano)) ? 29 : 28;
    } else if ((mes == 4 || mes == 6 || mes == 9 || mes == 11) && dia == 31) {
        dia = 30;
    }
    return rtl::encodeDate(ano, mes, dia);
}

rtl::TDateTime GnUtils::SumaAFecha(int16_t pSmCantidad, QChar pChUnidad, rtl::TDateTime pTDFecha, bool pBoAjusteUnDia)
{
    const rtl::TDateTime base = pBoAjusteUnDia ? pTDFecha + 1.0 : pTDFecha;
    const char16_t unidad = upperAscii(pChUnidad).unicode();
    switch (unidad) {
    case u'D':
        return base + pSmCantidad;
    case u'S':
        return base + 7.0 * pSmCantidad;
    case u'M':
    case u'A':
    case u'Y': {
        uint16_t y, m, d;
        decode(base, y, m, d);
        if (unidad == u'M')
            return EncodeDateC(static_cast<int16_t>(y), static_cast<int16_t>(m + pSmCantidad), static_cast<int16_t>(d));
        return EncodeDateC(static_cast<int16_t>(y + pSmCantidad), static_cast<int16_t>(m), static_cast<int16_t>(d));
    }
    default:
        throw rtl::Exception(kUnidadInvalida);
    }
}

rtl::TDateTime GnUtils::SumaAFechaComerc(int16_t pSmCantidad, QChar pChUnidad, rtl::TDateTime pTDFecha,
                                         bool pBoAjusteUnDia, QChar pChTipoCalen)
{
    if (upperAscii(pChUnidad) != QLatin1Char('D') || pChTipoCalen != QLatin1Char('C'))
        return SumaAFecha(pSmCantidad, pChUnidad, pTDFecha, pBoAjusteUnDia);
    const rtl::TDateTime base = pBoAjusteUnDia ? pTDFecha + 1.0 : pTDFecha;
    const rtl::TDateTime destino = base + pSmCantidad;
    // Each 31st day met on the way adds a day, so that the commercial month keeps 30 days.
    int dias31 = 0;
    for (int i = 0; base + i <= destino; ++i) {
        if (Day(base + i) == 31)
            ++dias31;
    }
    return destino + dias31;
}

uint16_t GnUtils::Year(rtl::TDateTime pTDFecha)
{
    uint16_t y, m, d;
    decode(pTDFecha, y, m, d);
    return y;
}

uint16_t GnUtils::Month(rtl::TDateTime pTDFecha)
{
    uint16_t y, m, d;
    decode(pTDFecha, y, m, d);
    return m;
}

uint16_t GnUtils::Day(rtl::TDateTime pTDFecha)
{
    uint16_t y, m, d;
    decode(pTDFecha, y, m, d);
    return d;
}

rtl::TDateTime GnUtils::EneroPrimero(rtl::TDateTime pDTFecha)
{
    return rtl::encodeDate(Year(pDTFecha), 1, 1);
}

rtl::TDateTime GnUtils::DiciembreUltimo(rtl::TDateTime pDTFecha)
{
    return rtl::encodeDate(Year(pDTFecha), 12, 31);
}

rtl::TDateTime GnUtils::PrimerDiaDelMes(rtl::TDateTime pDTFecha)
{
    uint16_t y, m, d;
    decode(pDTFecha, y, m, d);
    return rtl::encodeDate(y, m, 1);
}

rtl::TDateTime GnUtils::UltimoDiaDelMes(rtl::TDateTime pDTFecha)
{
    // Taken from the codec's own month length rather than "first of next month minus one": that
    // detour builds the next month through the library's leap rule and would fail for late January
    // of 2100 (29 February does not exist there) and for December 9999.
    uint16_t y, m, d;
    decode(pDTFecha, y, m, d);
    return rtl::encodeDate(y, m, rtl::daysInMonth(y, m));
}

bool GnUtils::EsBisiesto(uint16_t Year)
{
    return (Year & 3u) == 0;
}

// ---- Time and stopwatch -------------------------------------------------------------------

rtl::TDateTime GnUtils::Cronometro(uint8_t pByCronometro, QChar pChAccion)
{
    const bool iniciar = pChAccion == QLatin1Char('I');
    if (!iniciar && pChAccion != QLatin1Char('R'))
        throw rtl::Exception(kAccionInvalida);
    if (pByCronometro < 1 || pByCronometro > g_cronometros.size())
        throw rtl::Exception(
            QStringLiteral("Número de cronómetro inválido para la función Cronometro: %1").arg(pByCronometro));
    rtl::TDateTime& slot = g_cronometros[pByCronometro - 1u];
    const rtl::TDateTime ahora = rtl::now();
    if (iniciar) {
        slot = ahora;
        return ahora;
    }
    return ahora - slot;
}

void GnUtils::IniciarCronometro(uint8_t pByCronometro)
{
    Cronometro(pByCronometro, QLatin1Char('I'));
}

rtl::TDateTime GnUtils::GetTiempoCronometro(uint8_t pByCronometro)
{
    return Cronometro(pByCronometro, QLatin1Char('R'));
}

rtl::TDateTime GnUtils::SumaATiempo(int16_t pSmCantidad, QChar pChUnidad, rtl::TDateTime pTDTiempo)
{
    uint16_t h16, m16, s16, ms16;
    rtl::decodeTime(pTDTiempo, h16, m16, s16, ms16);
    int h = h16, m = m16, s = s16, ms = ms16;
    switch (upperAscii(pChUnidad).unicode()) {
    case u'H':
        h += pSmCantidad;
        break;
    case u'M':
        m += pSmCantidad;
        break;
    case u'S':
        s += pSmCantidad;
        break;
    case u'L':
        ms += pSmCantidad;
        break;
    default:
        break;
    }
    carry(ms, s, 1000);
    carry(s, m, 60);
    carry(m, h, 60);
    return rtl::encodeTime(h, m, s, ms);
}

QString GnUtils::TimeEllapsed(rtl::TDateTime pDtHorInic, rtl::TDateTime pDtHorFina)
{
    // The product is kept in extended precision and truncated, so a difference a fraction of a
    // millisecond short of a whole second shows the second before.
    const long double dias = static_cast<long double>(pDtHorFina) - static_cast<long double>(pDtHorInic);
    const int64_t ms = truncToInt64(dias * 86400000.0L);
    const int64_t d = ms / 86400000;
    const int64_t h = (ms - d * 86400000) / 3600000;
    const int64_t m = (ms - d * 86400000 - h * 3600000) / 60000;
    const int64_t s = (ms - d * 86400000 - h * 3600000 - m * 60000) / 1000;
    return QStringLiteral("%1D:%2H:%3M:%4S.").arg(d).arg(h).arg(m).arg(s);
}

// ---- Rounding and numeric formatting ------------------------------------------------------

long double GnUtils::RedondearFloat(long double pExNumero, int16_t pSmPotenciaDiez)
{
    const long double escala = intPower10(pSmPotenciaDiez);
    const long double q = pExNumero / escala;
    const long double entero = std::trunc(q);
    const long double r = (q - entero) >= 0.5L ? entero + 1.0L : entero;
    return r * escala;
}

long double GnUtils::RedondearValor(long double pNumeroARedondear, int32_t pNumeroDeRedondeo,
                                    TTipoRedondeo pTipoRedondeo)
{
    if (pNumeroDeRedondeo == 0) {
        if (pNumeroARedondear == 0.0L || std::isnan(pNumeroARedondear))
            throw rtl::EInvalidOp(QStringLiteral("Invalid floating point operation"));
        throw rtl::EZeroDivide(QStringLiteral("Floating point division by zero"));
    }
    const double q = static_cast<double>(pNumeroARedondear / pNumeroDeRedondeo);
    const double entero = std::trunc(q);
    const double fraccion = q - entero;
    double r = q;
    if (fraccion > 0.0) {
        switch (pTipoRedondeo) {
        case trNormal:
            r = fraccion >= 0.5 ? entero + 1.0 : entero;
            break;
        case trPorArriba:
            r = entero + 1.0;
            break;
        case trPorAbajo:
            r = entero;
            break;
        }
    }
    return static_cast<long double>(pNumeroDeRedondeo) * r;
}

long double GnUtils::RedondearVenez(long double pExNumero)
{
    long double x = pExNumero;
    const long double t = std::trunc(x);
    long double c = (x - t) * 100.0L;
    const double f = static_cast<double>(c - std::trunc(c));
    // The third decimal is rounded from a double product, ties to even: 1.2345 keeps 1.23.
    const double producto = f * 10.0;
    const double d = std::nearbyint(producto);
    if (d >= 5.0) {
        c = std::trunc(c) + 1.0L;
        x = t + c / 100.0L;
    }
    const long double y = x * intPower10(2);
    const long double ey = std::trunc(y);
    return (ey + std::trunc((y - ey) * 2.0L)) / 100.0L;
}

long double GnUtils::FormatearFloat(const QString& pStFormato, long double pExNumero)
{
    return rtl::strToFloat(rtl::formatFloat(pStFormato, pExNumero));
}

QString GnUtils::FormatFloatDef(const QString& Format, const rtl::Variant& Value, long double Default)
{
    if (EsNumero(Value))
        return rtl::formatFloat(Format, Value.toExtended());
    return rtl::formatFloat(Format, Default);
}

QString GnUtils::FStFormatearFlotante(long double PExValFlot)
{
    QString s = rtl::floatToStr(PExValFlot);
    const qsizetype coma = s.indexOf(QLatin1Char(','));
    if (coma >= 0)
        s[coma] = QLatin1Char('.');
    return s;
}

QString GnUtils::FormatearNumero(long double pExNumero, const QString& pStSeparador, int16_t pSmDecimales)
{
    if (!std::isfinite(pExNumero))
        throw rtl::EInvalidOp(QStringLiteral("Invalid floating point operation"));
    const bool negativo = pExNumero < 0.0L;
    const long double a = std::fabs(pExNumero);
    QString entero;
    QString decimales;
    if (pSmDecimales <= 0) {
        entero = wholeDigits(std::round(a));  // halves away from zero
    } else if (pSmDecimales <= kMaxDecimalesEscalados) {
        long double parteEntera = std::trunc(a);
        decimales = wholeDigits(std::round((a - parteEntera) * intPower10(pSmDecimales)));
        if (decimales.size() > pSmDecimales) {
            // The fraction rounded up to a whole unit: carry it into the integer digits.
            parteEntera += 1.0L;
            decimales = decimales.mid(1);
        }
        entero = wholeDigits(parteEntera);
        decimales = CorregirLongitud(pSmDecimales, decimales, QLatin1Char('D'), QLatin1Char('0'), QLatin1Char('D'));
    } else {
        // More decimals than a long double carries: 10^n is no longer exact and the scaled
        // fraction leaves the integer range, so the exact decimal expansion is rounded instead.
        const QString texto = fixedDigits(a, pSmDecimales);
        qsizetype punto = 0;
        while (punto < texto.size() && texto.at(punto).isDigit())
            ++punto;
        entero = texto.left(punto);
        decimales = texto.mid(punto + 1);
    }
    QString texto = entero;
    if (!decimales.isEmpty()) {
        texto += pStSeparador;
        texto += decimales;
    }
    // The sign is written once, and only for a value that does not round to zero.
    const auto soloCeros = [](const QString& s) { return s.count(QLatin1Char('0')) == s.size(); };
    if (negativo && !(soloCeros(entero) && soloCeros(decimales)))
        texto.prepend(QLatin1Char('-'));
    return texto;
}

bool GnUtils::EsNumero(const rtl::Variant& pVrNumero)
{
    try {
        (void)pVrNumero.toDouble();
        return true;
    } catch (...) {
        return false;
    }
}

bool GnUtils::EsFecha(const rtl::Variant& pVrFecha)
{
    try {
        (void)pVrFecha.toDate();
        return true;
    } catch (const rtl::EVariantError&) {
        return false;
    }
}

TArrayVar GnUtils::IntersecRangNum(const rtl::Variant& pVrRango1Izq, const rtl::Variant& pVrRango1Der,
                                   const rtl::Variant& pVrRango2Izq, const rtl::Variant& pVrRango2Der)
{
    const rtl::Variant& bajo = pVrRango1Izq > pVrRango2Izq ? pVrRango1Izq : pVrRango2Izq;
    const rtl::Variant& alto = pVrRango1Der < pVrRango2Der ? pVrRango1Der : pVrRango2Der;
    if (bajo <= alto)
        return TArrayVar{bajo, alto};
    return TArrayVar{rtl::Variant::null(), rtl::Variant::null()};
}

// ---- Text formatting ----------------------------------------------------------------------

QString GnUtils::CorregirLongitud(int16_t pSmLongitud, const QString& pStCadena, QChar pChTruncamiento,
                                  QChar pChRelleno, QChar pChJustificacion)
{
    const qsizetype largo = pStCadena.size();
    const qsizetype n = pSmLongitud;
    if (n == largo)
        return pStCadena;
    if (n < 0)
        return QString();
    if (n < largo) {
        if (pChTruncamiento == QLatin1Char('D'))
            return pStCadena.left(n);
        if (pChTruncamiento == QLatin1Char('I'))
            return pStCadena.right(n);
        return QString();
    }
    const QString relleno(n - largo, pChRelleno);
    if (pChJustificacion == QLatin1Char('D'))
        return relleno + pStCadena;
    if (pChJustificacion == QLatin1Char('I'))
        return pStCadena + relleno;
    return QString();
}

QString GnUtils::FormatearFecha(rtl::TDateTime pTDFecha, const QString& pStFormato)
{
    return rtl::formatDateTime(rtl::lowerCase(pStFormato), pTDFecha);
}

QString GnUtils::NombreMes(int16_t pSmMes, QChar pChTipo)
{
    static const std::array<const char*, 12> kNombres = {"ENERO",      "FEBRERO", "MARZO",     "ABRIL",
                                                         "MAYO",       "JUNIO",   "JULIO",     "AGOSTO",
                                                         "SEPTIEMBRE", "OCTUBRE", "NOVIEMBRE", "DICIEMBRE"};
    if (pSmMes < 1 || pSmMes > 12)
        return QString();
    const QString nombre = QString::fromLatin1(kNombres[static_cast<size_t>(pSmMes - 1)]);
    return pChTipo == QLatin1Char('C') ? nombre : nombre.left(3);
}

}  // namespace lib
