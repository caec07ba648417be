// Calendar arithmetic: day counts in the real and commercial calendar, the month-aware date
// builder, date additions, month and year boundaries, and the library's leap-year rule.

#include "library/utils/gnutils.h"
#include "rtl/errors.h"
#include "testutil.h"

#include <gtest/gtest.h>

using lib::GnUtils;
using utiltest::dt;

namespace {

// Pins the results of the GnUtils date functions with tables of cases, each run in a loop that
// names the failing row. Two calendars meet here: a commercial one with 30-day months, chosen by
// the kind "C", and the real one, chosen by "A". The library also has its own leap-year rule,
// which disagrees with the date codec for years such as 2100, and several rows exist to show which
// of the two a function follows. Rows of this type hold one span and the count expected from each
// of two functions that mostly agree.
struct DayCountCase {
    const char* name;
    rtl::TDateTime ini;
    rtl::TDateTime fin;
    // Text and not a single character, so that an empty kind and a whole word can be tried.
    const char* kind;
    int16_t diasEntre;
    int16_t diasEntreConsol;
};

TEST(GnUtilsCalendar, DayCounts)
{
    // Both ends count. For "C" a month has 30 days, so 28 Feb to 31 Mar 2023 is 30 + 30 - 28 + 1 =
    // 33: the end day 31 becomes 30, while the start stays at 28. For "A" the same span is 31 real
    // days plus one, 32. A kind that does not begin with a capital C or A gives 0.
    const DayCountCase cases[] = {
        {"C: January 2024", dt(2024, 1, 1), dt(2024, 1, 31), "C", 30, 30},
        {"C: 31 Jan to end of Feb 2023", dt(2023, 1, 31), dt(2023, 2, 28), "C", 31, 31},
        {"C: February 2023", dt(2023, 2, 1), dt(2023, 2, 28), "C", 30, 30},
        {"C: February 2024 to the 29th", dt(2024, 2, 1), dt(2024, 2, 29), "C", 30, 30},
        {"C: February 2024 to the 28th", dt(2024, 2, 1), dt(2024, 2, 28), "C", 28, 28},
        {"C: end of Feb to 31 Mar", dt(2023, 2, 28), dt(2023, 3, 31), "C", 33, 33},
        {"A: end of Feb to 31 Mar", dt(2023, 2, 28), dt(2023, 3, 31), "A", 32, 32},
        {"C: 31 Jan to 31 Mar", dt(2023, 1, 31), dt(2023, 3, 31), "C", 61, 61},
        {"C: whole year to 31 Dec", dt(2023, 1, 1), dt(2023, 12, 31), "C", 360, 360},
        {"C: whole year to 30 Dec", dt(2023, 1, 1), dt(2023, 12, 30), "C", 360, 360},
        {"C: same day", dt(2023, 3, 15), dt(2023, 3, 15), "C", 1, 1},
        {"C: end before start", dt(2023, 3, 31), dt(2023, 3, 1), "C", -28, -28},
        {"C: Feb end case 2023-2024", dt(2023, 2, 28), dt(2024, 2, 28), "C", 360, 362},
        {"C: Feb end case 2024-2025", dt(2024, 2, 29), dt(2025, 2, 27), "C", 360, 361},
        {"C: not the Feb end case", dt(2023, 2, 28), dt(2024, 2, 27), "C", 360, 360},
        {"C: start with a time is not the Feb end case", dt(2023, 2, 28, 12), dt(2024, 2, 28), "C", 361, 361},
        {"A: later start with a time", dt(2023, 3, 10, 12), dt(2023, 3, 5), "A", 6, -4},
        {"A: later end with a time", dt(2023, 3, 5), dt(2023, 3, 10, 12), "A", 6, 6},
        {"only the first character counts", dt(2024, 1, 1), dt(2024, 1, 31), "Comercial", 30, 30},
        {"lower-case c is no kind", dt(2024, 1, 1), dt(2024, 1, 31), "c", 0, 0},
        {"lower-case a is no kind", dt(2024, 1, 1), dt(2024, 1, 31), "a", 0, 0},
        {"unknown kind", dt(2024, 1, 1), dt(2024, 1, 31), "X", 0, 0},
        {"empty kind", dt(2024, 1, 1), dt(2024, 1, 31), "", 0, 0},
        // 73 050 days do not fit 16 bits: the count wraps (73 050 - 65 536).
        {"A: wraps as 16-bit", dt(1900, 1, 1), dt(2100, 1, 1), "A", 7514, 7514},
        // 360 * 100 + 1 = 36 001 wraps to 36 001 - 65 536.
        {"C: wraps as 16-bit", dt(2000, 1, 1), dt(2100, 1, 1), "C", -29535, -29535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString kind = QString::fromUtf8(c.kind);
        // For kind "A" the sign is lost: from noon on 10 March back to 5 March there are 5 whole
        // days, plus one, 6. Kind "C" keeps it, as the -28 shows. In the two February-end rows
        // this function gives 360, where the plain commercial count from 28 Feb 2023 to 28 Feb
        // 2024 would be 360 + 28 - 28 + 1 = 361.
        EXPECT_EQ(GnUtils::DiasEntre(c.ini, c.fin, kind), c.diasEntre);
        // Keeps the sign in both kinds, so the backward span above gives -5 + 1 = -4. It also
        // parts from DiasEntre in the February-end rows, with 362 and 361.
        EXPECT_EQ(GnUtils::DiasEntreConsol(c.ini, c.fin, kind), c.diasEntreConsol);
    }
}

// One date and the day that each of two rules turns it into, the first for any limit and the
// second for the start of a span.
struct DayRuleCase {
    const char* name;
    uint16_t year, month, day;
    uint16_t validar;      // day after ValidarLimFecCalCom
    uint16_t validarInic;  // day after ValidarLimFecCalComInic
};

TEST(GnUtilsCalendar, CommercialDayRules)
{
    // Both rules bring a 31 down to 30. They differ on the last day of February, which the first
    // lifts to 30 and the second leaves alone. 28 Feb 2024 is not the last day, so neither touches
    // it.
    const DayRuleCase cases[] = {
        {"28 Feb of a common year", 2023, 2, 28, 30, 28},
        {"28 Feb of a leap year", 2024, 2, 28, 28, 28},
        {"29 Feb of a leap year", 2024, 2, 29, 30, 29},
        {"29 Feb of 2100 (leap for the library)", 2100, 2, 29, 30, 29},
        {"31 of a long month", 2023, 3, 31, 30, 30},
        {"30 stays", 2023, 4, 30, 30, 30},
        {"an ordinary day stays", 2023, 7, 15, 15, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The functions change their arguments in place, so they work on copies and the row keeps
        // its original values for the checks.
        uint16_t y = c.year, m = c.month, d = c.day;
        GnUtils::ValidarLimFecCalCom(y, m, d);
        EXPECT_EQ(d, c.validar);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(m, c.month);
        // Restores the date for the second rule. Without it, 28 Feb 2023 would arrive as day 30
        // and the expected 28 could not come out.
        y = c.year, m = c.month, d = c.day;
        GnUtils::ValidarLimFecCalComInic(y, m, d);
        EXPECT_EQ(d, c.validarInic);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(m, c.month);
    }
}

// The century exception of the real calendar is not applied: 1900 and 2100 count as leap.
// Functions that build dates through this rule can ask for a 29 Feb that does not exist.
TEST(GnUtilsCalendar, LeapYearRuleCountsEveryFourthYear)
{
    const struct {
        uint16_t year;
        bool leap;
    } cases[] = {{2024, true}, {2023, false}, {2000, true}, {1900, true}, {2100, true}, {2022, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(GnUtils::EsBisiesto(c.year), c.leap);
    }
}

TEST(GnUtilsCalendar, EncodeDateC)
{
    // Months outside 1 to 12 carry into the year: 13 is January of the next one, 0 is December of
    // the one before, and -12 lies twelve months earlier still, December 2021. A day up to 31 that
    // the month lacks is cut to its last day, so 31 April becomes the 30th.
    const struct {
        const char* name;
        int16_t y, m, d;
        rtl::TDateTime want;
    } cases[] = {
        {"30 Feb of a common year", 2023, 2, 30, dt(2023, 2, 28)},
        {"31 Feb of a leap year", 2024, 2, 31, dt(2024, 2, 29)},
        {"29 Feb of a common year", 2023, 2, 29, dt(2023, 2, 28)},
        {"31 Apr", 2023, 4, 31, dt(2023, 4, 30)},
        {"month 13", 2023, 13, 5, dt(2024, 1, 5)},
        {"month 0", 2023, 0, 31, dt(2022, 12, 31)},
        {"month -12", 2023, -12, 1, dt(2021, 12, 1)},
        {"month 25", 2023, 25, 1, dt(2025, 1, 1)},
        {"plain date", 2023, 7, 31, dt(2023, 7, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GnUtils::EncodeDateC(c.y, c.m, c.d), c.want);
    }
}

TEST(GnUtilsCalendar, EncodeDateCPassesImpossibleDatesToTheCodec)
{
    // Limits of the day correction: 32 and 0 are not brought into range. For 30 Feb 2100 the day
    // is cut to 29 by the library's rule, and the codec then refuses that date.
    const struct {
        const char* name;
        int16_t y, m, d;
    } cases[] = {
        {"day 32", 2023, 6, 32},
        {"day 0", 2023, 6, 0},
        {"29 Feb 2100 chosen by the library rule", 2100, 2, 30},
        {"year 0", 0, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Called inside a try block because the message is checked as well as the type.
            // Reaching the next line means no error was raised.
            GnUtils::EncodeDateC(c.y, c.m, c.d);
            ADD_FAILURE() << "no error";
        } catch (const rtl::EConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Argumento no válido para codificar una fecha"));
        }
    }
}

// Shared by the plain and the commercial addition tests, the latter adding a kind to each row.
struct AddCase {
    const char* name;
    int16_t cantidad;
    char unidad;
    rtl::TDateTime fecha;
    // Asks for one extra day: 5 days from 1 March with it set end on 7 March, not on the 6th.
    bool ajuste;
    rtl::TDateTime want;
};

TEST(GnUtilsCalendar, SumaAFecha)
{
    // Month and year steps keep the day where the target month has it and otherwise use its last
    // day, and they drop the time. Weeks and days are plain day counts that keep it: 2 weeks from
    // 1 March at 06:00 give 15 March at 06:00. For 30 January plus a month with the adjustment, 28
    // February and not 1 March shows that no day is added after the month step.
    const AddCase cases[] = {
        {"month after 31 Jan 2023", 1, 'M', dt(2023, 1, 31), false, dt(2023, 2, 28)},
        {"month after 31 Jan 2024", 1, 'M', dt(2024, 1, 31), false, dt(2024, 2, 29)},
        {"month before 31 Mar", -1, 'M', dt(2023, 3, 31), false, dt(2023, 2, 28)},
        {"month after 31 Aug", 1, 'M', dt(2023, 8, 31), false, dt(2023, 9, 30)},
        {"13 months", 13, 'M', dt(2023, 1, 15), false, dt(2024, 2, 15)},
        {"-1 month over the year", -1, 'm', dt(2023, 1, 15), false, dt(2022, 12, 15)},
        {"year after 29 Feb (A)", 1, 'A', dt(2024, 2, 29), false, dt(2025, 2, 28)},
        {"year after 29 Feb (y)", 1, 'y', dt(2024, 2, 29), false, dt(2025, 2, 28)},
        {"month after 30 Jan with the one-day adjustment", 1, 'M', dt(2023, 1, 30), true, dt(2023, 2, 28)},
        {"2 weeks keep the time", 2, 'S', dt(2023, 3, 1, 6), false, dt(2023, 3, 15, 6)},
        {"weeks in lower case", -1, 's', dt(2023, 3, 15, 6), false, dt(2023, 3, 8, 6)},
        {"a month drops the time", 1, 'M', dt(2023, 3, 1, 6), false, dt(2023, 4, 1)},
        {"days keep the time and the adjustment", 5, 'd', dt(2023, 3, 1, 6), true, dt(2023, 3, 7, 6)},
        {"negative days", -31, 'D', dt(2023, 3, 1), false, dt(2023, 1, 29)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GnUtils::SumaAFecha(c.cantidad, QLatin1Char(c.unidad), c.fecha, c.ajuste), c.want);
    }
}

// For kind "C" in days, a 31st within the span adds one day, the start date included. 25 January
// plus 10 is 4 February, and passing 31 January makes it the 5th. With 0 days, 31 January itself
// still moves to 1 February.
TEST(GnUtilsCalendar, SumaAFechaComerc)
{
    const struct {
        AddCase add;
        // Letter case matters here, unlike in the unit: a lower-case c gives the plain addition.
        char tipo;
    } cases[] = {
        {{"31 Jan lies in the span", 10, 'D', dt(2023, 1, 25), false, dt(2023, 2, 5)}, 'C'},
        {{"lower-case kind adds plainly", 10, 'D', dt(2023, 1, 25), false, dt(2023, 2, 4)}, 'c'},
        {{"unit letter case is ignored", 10, 'd', dt(2023, 1, 25), false, dt(2023, 2, 5)}, 'C'},
        {{"zero days on a 31st", 0, 'D', dt(2023, 1, 31), false, dt(2023, 2, 1)}, 'C'},
        {{"negative days examine nothing", -10, 'D', dt(2023, 1, 31), false, dt(2023, 1, 21)}, 'C'},
        {{"the added day is not examined again", 61, 'D', dt(2023, 1, 1), false, dt(2023, 3, 4)}, 'C'},
        {{"one-day adjustment lands on a 31st", 1, 'D', dt(2023, 1, 30), true, dt(2023, 2, 2)}, 'C'},
        {{"time of day stays", 30, 'D', dt(2023, 1, 31, 12), false, dt(2023, 3, 3, 12)}, 'C'},
        {{"months add as SumaAFecha", 1, 'M', dt(2023, 1, 31), false, dt(2023, 2, 28)}, 'C'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.add.name);
        EXPECT_EQ(GnUtils::SumaAFechaComerc(c.add.cantidad, QLatin1Char(c.add.unidad), c.add.fecha, c.add.ajuste,
                                            QLatin1Char(c.tipo)),
                  c.add.want);
    }
}

TEST(GnUtilsCalendar, AdditionErrors)
{
    // One text serves both functions: the commercial one reports a bad unit with the message that
    // names SumaAFecha.
    const QString unidadInvalida = QStringLiteral("Unidad de Tiempo inválida para la función SumaAFecha");
    for (char u : {'x', 'H', ' '}) {
        SCOPED_TRACE(u);
        try {
            GnUtils::SumaAFecha(1, QLatin1Char(u), dt(2023, 1, 1), false);
            ADD_FAILURE() << "no error";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.message(), unidadInvalida);
        }
        try {
            GnUtils::SumaAFechaComerc(1, QLatin1Char(u), dt(2023, 1, 1), false, QLatin1Char('C'));
            ADD_FAILURE() << "no error";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.message(), unidadInvalida);
        }
    }
    // The library counts 2100 as leap, so the month addition asks the codec for 29 Feb 2100.
    EXPECT_THROW(GnUtils::SumaAFecha(1, QLatin1Char('M'), dt(2100, 1, 31), false), rtl::EConvertError);
}

TEST(GnUtilsCalendar, PartsAndBoundaries)
{
    // The afternoon hour is there so that the boundary cases below also show the time being
    // dropped.
    const rtl::TDateTime f = dt(2024, 2, 10, 15);
    EXPECT_EQ(GnUtils::Year(f), 2024);
    EXPECT_EQ(GnUtils::Month(f), 2);
    EXPECT_EQ(GnUtils::Day(f), 10);
    // One millisecond before midnight must still be the 10th, so the day is not rounded up.
    EXPECT_EQ(GnUtils::Day(dt(2024, 2, 10, 23, 59, 59, 999)), 10);

    // The four functions share one signature, so a row can carry a pointer to the one it tests.
    // The February 2100 row expects the 28th: here the end of the month follows the real calendar
    // and not the library's leap-year rule.
    const struct {
        const char* name;
        rtl::TDateTime (*op)(rtl::TDateTime);
        rtl::TDateTime fecha;
        rtl::TDateTime want;
    } cases[] = {
        {"first of January", &GnUtils::EneroPrimero, f, dt(2024, 1, 1)},
        {"last of December", &GnUtils::DiciembreUltimo, f, dt(2024, 12, 31)},
        {"first of the month", &GnUtils::PrimerDiaDelMes, f, dt(2024, 2, 1)},
        {"last of February, leap", &GnUtils::UltimoDiaDelMes, f, dt(2024, 2, 29)},
        {"last of February, common", &GnUtils::UltimoDiaDelMes, dt(2023, 2, 1), dt(2023, 2, 28)},
        {"last of December", &GnUtils::UltimoDiaDelMes, dt(2023, 12, 5), dt(2023, 12, 31)},
        {"last of a 30-day month", &GnUtils::UltimoDiaDelMes, dt(2023, 4, 30, 8), dt(2023, 4, 30)},
        // These two would fail if built as "next month minus one day" through the library rule.
        {"last of January 2100", &GnUtils::UltimoDiaDelMes, dt(2100, 1, 30), dt(2100, 1, 31)},
        {"last of December 9999", &GnUtils::UltimoDiaDelMes, dt(9999, 12, 15), dt(9999, 12, 31)},
        {"last of February 2100", &GnUtils::UltimoDiaDelMes, dt(2100, 2, 10), dt(2100, 2, 28)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(c.fecha), c.want);
    }
}

}  // namespace
