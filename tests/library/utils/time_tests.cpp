// Stopwatches, time-of-day addition and the elapsed-time text.

#include "library/utils/gnutils.h"
#include "rtl/errors.h"
#include "testutil.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

using lib::GnUtils;
using utiltest::dt;

namespace {

// One millisecond as a fraction of a day, the unit of date-times: 24 * 60 * 60 * 1000 = 86400000.
constexpr double kMs = 1.0 / 86400000.0;

// Starting with 'I' stores the current moment in the slot and returns it, so it must lie between
// the two clock readings around the call. Reading gives the time since that stored moment.
TEST(GnUtilsStopwatch, StartThenReadGivesTheElapsedDays)
{
    const rtl::TDateTime antes = rtl::now();
    const rtl::TDateTime inicio = GnUtils::Cronometro(2, QLatin1Char('I'));
    const rtl::TDateTime despues = rtl::now();
    EXPECT_GE(inicio, antes);
    EXPECT_LE(inicio, despues);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const rtl::TDateTime transcurrido = GnUtils::GetTiempoCronometro(2);
    const rtl::TDateTime fin = rtl::now();
    // A duration in days, not a moment: at least the sleep, at most the time since the start.
    EXPECT_GE(transcurrido, 25 * kMs);
    EXPECT_LE(transcurrido, fin - inicio + kMs);

    // Reading leaves the slot alone; IniciarCronometro restarts it.
    EXPECT_GE(GnUtils::Cronometro(2, QLatin1Char('R')), transcurrido);
    GnUtils::IniciarCronometro(2);
    // After the restart the reading begins near zero again, so it must be smaller than the earlier
    // one, which already contained the whole sleep.
    EXPECT_LT(GnUtils::GetTiempoCronometro(2), transcurrido);
}

// The slots outlive a single test, so the tests here use different numbers: 2, 3 and 4. A reading
// is the current moment minus the stored start; with a start of zero that leaves the moment
// itself, a large day number where a caller might expect zero.
TEST(GnUtilsStopwatch, NeverStartedReadsTheCurrentMoment)
{
    // Stopwatch 3 is started by no test of this binary, so its slot is still zero.
    const rtl::TDateTime antes = rtl::now();
    const rtl::TDateTime leido = GnUtils::GetTiempoCronometro(3);
    const rtl::TDateTime despues = rtl::now();
    EXPECT_GE(leido, antes);
    EXPECT_LE(leido, despues);
}

// Slot 4 is started first and then used for the calls with a bad action, so a call that touched
// the slot before checking its arguments would show in the last reading. Actions are
// case-sensitive: 'i' and 'r' are refused just like 'X'.
TEST(GnUtilsStopwatch, RejectedCallsChangeNoSlot)
{
    const rtl::TDateTime inicio = GnUtils::Cronometro(4, QLatin1Char('I'));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    const QString accionInvalida = QStringLiteral("Accion inválida para la función Cronometro");
    for (char accion : {'X', 'i', 'r', ' '}) {
        SCOPED_TRACE(accion);
        try {
            GnUtils::Cronometro(4, QLatin1Char(accion));
            ADD_FAILURE() << "no error";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.message(), accionInvalida);
        }
    }
    // Both sides of the valid numbers are tried, and 255 is the largest value the uint8_t
    // parameter can hold. Each number is refused for both actions, and the message names it.
    for (int numero : {0, 6, 255}) {
        SCOPED_TRACE(numero);
        for (char accion : {'I', 'R'}) {
            try {
                GnUtils::Cronometro(static_cast<uint8_t>(numero), QLatin1Char(accion));
                ADD_FAILURE() << "no error";
            } catch (const rtl::Exception& e) {
                EXPECT_EQ(e.message(),
                          QStringLiteral("Número de cronómetro inválido para la función Cronometro: %1").arg(numero));
            }
        }
    }
    // The two shorthand functions have to refuse bad numbers just as Cronometro does.
    EXPECT_THROW(GnUtils::IniciarCronometro(0), rtl::Exception);
    EXPECT_THROW(GnUtils::GetTiempoCronometro(6), rtl::Exception);

    // Still measured from the first start.
    const rtl::TDateTime transcurrido = GnUtils::GetTiempoCronometro(4);
    // Had a rejected call restarted slot 4, the time of the sleep would be missing here.
    EXPECT_GE(transcurrido, 25 * kMs);
    EXPECT_LE(transcurrido, rtl::now() - inicio + kMs);
}

// The expected clock parts of a result, compared one by one so that a failure names the part that
// is wrong.
struct Hms {
    int h, m, s, ms;
};

// The amount is added to the part named by the unit, and the excess moves up: 59.800 s plus 1500
// ms is 61.300 s, so 10:15:59.800 becomes 10:16:01.300. Negative amounts borrow the same way, and
// taking 1 ms from 10:00 reaches through all parts to 09:59:59.999. Units work in either case, and
// an unknown one adds nothing and raises no error.
TEST(GnUtilsTime, SumaATiempo)
{
    const struct {
        const char* name;
        int16_t cantidad;
        char unidad;
        rtl::TDateTime tiempo;
        Hms want;
    } cases[] = {
        {"minutes carry into the hour", 90, 'm', dt(2023, 5, 2, 10, 15), {11, 45, 0, 0}},
        {"milliseconds carry twice", 1500, 'L', dt(2023, 5, 2, 10, 15, 59, 800), {10, 16, 1, 300}},
        {"seconds", 45, 's', dt(2023, 5, 2, 10, 15, 30), {10, 16, 15, 0}},
        {"unknown unit adds nothing", 5, 'X', dt(2023, 5, 2, 10, 15), {10, 15, 0, 0}},
        {"hours, date dropped", 3, 'h', dt(2023, 12, 31, 8), {11, 0, 0, 0}},
        {"negative minutes borrow from the hour", -10, 'M', rtl::encodeTime(10, 5, 0, 0), {9, 55, 0, 0}},
        {"negative millisecond borrows through", -1, 'L', rtl::encodeTime(10, 0, 0, 0), {9, 59, 59, 999}},
        {"negative seconds", -90, 'S', rtl::encodeTime(10, 0, 30, 0), {9, 59, 0, 0}},
        {"negative hours", -10, 'H', rtl::encodeTime(10, 0, 0, 0), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rtl::TDateTime r = GnUtils::SumaATiempo(c.cantidad, QLatin1Char(c.unidad), c.tiempo);
        // A result from 0 up to but not including 1 is a pure time of day. This is what shows that
        // the date of the input was dropped.
        EXPECT_GE(r, 0.0);
        EXPECT_LT(r, 1.0);
        uint16_t h, m, s, ms;
        rtl::decodeTime(r, h, m, s, ms);
        EXPECT_EQ(h, c.want.h);
        EXPECT_EQ(m, c.want.m);
        EXPECT_EQ(s, c.want.s);
        EXPECT_EQ(ms, c.want.ms);
    }
}

// Nothing wraps around midnight. 23:30 plus 40 minutes would be hour 24, and 00:05 minus 10
// minutes would need an hour below 0; neither can be encoded as a time, so the call fails. Callers
// that may cross midnight have to handle the date themselves.
TEST(GnUtilsTime, SumaATiempoOutsideTheDayFails)
{
    const struct {
        const char* name;
        int16_t cantidad;
        char unidad;
        rtl::TDateTime tiempo;
    } cases[] = {
        {"an hour past 23", 1, 'H', rtl::encodeTime(23, 10, 0, 0)},
        {"minutes past midnight", 40, 'M', rtl::encodeTime(23, 30, 0, 0)},
        {"borrowing below midnight", -10, 'M', rtl::encodeTime(0, 5, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            GnUtils::SumaATiempo(c.cantidad, QLatin1Char(c.unidad), c.tiempo);
            ADD_FAILURE() << "no error";
        } catch (const rtl::EConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Argumento no válido para codificar una hora"));
        }
    }
}

// The difference is split into days, hours, minutes and seconds, each cut toward zero and carrying
// its own sign. From 09:30:00.500 back to 08:00 is minus 1 h 30 min 0.5 s, written "-1H:-30M:0S",
// where a part of zero shows no sign. The rows with 500 ms keep the seconds away from a whole
// value, where a tiny error in the day fraction would change the text.
TEST(GnUtilsTime, TimeEllapsed)
{
    // 08:00 is a third of a day, which has no exact binary form. That is why a difference that
    // looks like a whole hour can come out slightly short.
    const rtl::TDateTime ocho = dt(2023, 3, 1, 8);
    const struct {
        const char* name;
        rtl::TDateTime ini;
        rtl::TDateTime fin;
        const char* want;
    } cases[] = {
        {"same day", ocho, dt(2023, 3, 1, 9, 30, 15, 500), "0D:1H:30M:15S."},
        {"over days", ocho, dt(2023, 3, 3, 10, 5, 7, 500), "2D:2H:5M:7S."},
        {"backwards", dt(2023, 3, 1, 9, 30, 0, 500), ocho, "0D:-1H:-30M:0S."},
        {"backwards over days", dt(2023, 3, 3, 12), dt(2023, 3, 1, 6), "-2D:-6H:0M:0S."},
        {"equal moments", ocho, ocho, "0D:0H:0M:0S."},
        // A start a fraction of a millisecond after 08:00 leaves the hour short by that fraction:
        // the milliseconds are truncated, so the text shows the second before.
        // The day numbers of 08:00 and 09:00 on a 2023 date differ by a little less than an hour.
        {"08:00 to 09:00 in 2023 falls short", ocho, dt(2023, 3, 1, 9), "0D:0H:59M:59S."},
        {"truncated to whole milliseconds", std::nextafter(ocho, 1e9), dt(2023, 3, 1, 9), "0D:0H:59M:59S."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GnUtils::TimeEllapsed(c.ini, c.fin), QString::fromLatin1(c.want));
    }
}

}  // namespace
