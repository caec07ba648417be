// Date codec: day numbers, the Gregorian leap-year rule, rounding to milliseconds, invalid parts.

#include "rtl/datetime.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <ctime>
#include <thread>

#include <array>
#include <limits>

using namespace rtl;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

struct Ymd {
    int y, m, d;
};

Ymd split(TDateTime dt)
{
    uint16_t y = 0, m = 0, d = 0;
    decodeDate(dt, y, m, d);
    return {y, m, d};
}

}  // namespace

TEST(DateCodec, KnownDayNumbers)
{
    struct Case {
        int y, m, d;
        double day;
    } cases[] = {
        {1899, 12, 30, 0},   {1899, 12, 31, 1},  {1900, 1, 1, 2},         {1900, 3, 1, 61},   {2000, 1, 1, 36526},
        {2024, 3, 5, 45356}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465}, {1899, 12, 29, -1}, {2100, 3, 1, 73110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << '-' << c.m << '-' << c.d);
        EXPECT_EQ(encodeDate(c.y, c.m, c.d), c.day);
        const Ymd back = split(c.day);
        EXPECT_EQ(back.y, c.y);
        EXPECT_EQ(back.m, c.m);
        EXPECT_EQ(back.d, c.d);
    }
}

TEST(DateCodec, RoundTripsEveryDayOfFourCenturies)
{
    // 1900-01-01 .. 2300-12-31 covers both kinds of century year and the leap days in between.
    for (double day = 2; day <= 146463; ++day) {
        const Ymd d = split(day);
        ASSERT_EQ(encodeDate(d.y, d.m, d.d), day) << d.y << '-' << d.m << '-' << d.d;
    }
}

TEST(DateCodec, LeapYears)
{
    struct Case {
        int year;
        bool leap;
    } cases[] = {{1900, false}, {2000, true}, {2023, false}, {2024, true}, {2100, false}, {2400, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(isLeapYear(c.year), c.leap) << c.year;
        EXPECT_EQ(daysInMonth(c.year, 2), c.leap ? 29 : 28) << c.year;
        TDateTime out = 0;
        EXPECT_EQ(tryEncodeDate(c.year, 2, 29, out), c.leap) << c.year;
    }
    EXPECT_EQ(daysInMonth(2023, 0), 0);
    EXPECT_EQ(daysInMonth(2023, 13), 0);
}

TEST(DateCodec, InvalidDatesRaiseTheEncodeError)
{
    struct Case {
        int y, m, d;
    } cases[] = {{2023, 2, 29}, {1900, 2, 29}, {2100, 2, 29}, {2023, 4, 31}, {2023, 13, 1}, {2023, 0, 1},
                 {2023, 1, 0},  {0, 1, 1},     {10000, 1, 1}, {2023, 6, 32}, {2023, -1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << '-' << c.m << '-' << c.d);
        try {
            encodeDate(c.y, c.m, c.d);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Argumento no válido para codificar una fecha"));
        }
    }
}

TEST(TimeCodec, EncodeAndInvalidParts)
{
    EXPECT_DOUBLE_EQ(encodeTime(12, 0, 0, 0), 0.5);
    EXPECT_DOUBLE_EQ(encodeTime(6, 0, 0, 0), 0.25);
    EXPECT_DOUBLE_EQ(encodeTime(23, 59, 59, 999), 86399999.0 / kMsPerDay);
    struct Case {
        int h, n, s, ms;
    } bad[] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}, {0, 0, 0, -1}};
    for (const auto& c : bad) {
        SCOPED_TRACE(testing::Message() << c.h << ':' << c.n << ':' << c.s << '.' << c.ms);
        try {
            encodeTime(c.h, c.n, c.s, c.ms);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Argumento no válido para codificar una hora"));
        }
    }
}

TEST(TimeCodec, DecodeRoundsToTheNearestMillisecond)
{
    uint16_t h = 0, n = 0, s = 0, ms = 0;
    // 10:15:59.800 built from parts does not come back as .799 from binary noise.
    decodeTime(encodeTime(10, 15, 59, 800), h, n, s, ms);
    EXPECT_EQ((std::array<int, 4>{h, n, s, ms}), (std::array<int, 4>{10, 15, 59, 800}));
    // A fraction of a millisecond before midnight rounds into the next day, not to hour 24.
    const TDateTime late = encodeDate(2023, 12, 31) + 86399999.6 / kMsPerDay;
    decodeTime(late, h, n, s, ms);
    EXPECT_EQ((std::array<int, 4>{h, n, s, ms}), (std::array<int, 4>{0, 0, 0, 0}));
    const Ymd d = split(late);
    EXPECT_EQ((std::array<int, 3>{d.y, d.m, d.d}), (std::array<int, 3>{2024, 1, 1}));
}

TEST(DateCodec, NegativeDayNumbersCountTheTimeForward)
{
    // -1.25: the day before 1899-12-30 (date part toward zero), 06:00 (time part absolute).
    const TDateTime dt = encodeDateTime(1899, 12, 29, 6, 0, 0, 0);
    EXPECT_DOUBLE_EQ(dt, -1.25);
    uint16_t y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
    decodeDateTime(dt, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array<int, 5>{y, m, d, h, n}), (std::array<int, 5>{1899, 12, 29, 6, 0}));
    // Just before midnight of 29 Dec 1899 rounds forward to 30 Dec, as for positive numbers.
    decodeDateTime(-1.9999999999, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array<int, 5>{y, m, d, h, n}), (std::array<int, 5>{1899, 12, 30, 0, 0}));
    decodeDateTime(-0.5, y, m, d, h, n, s, ms);
    EXPECT_EQ((std::array<int, 5>{y, m, d, h, n}), (std::array<int, 5>{1899, 12, 30, 12, 0}));
}

TEST(DateCodec, OutOfRangeValuesDecodeAsZero)
{
    for (double v : {1e300, -1e300, 2958466.0, -693594.5, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
        const Ymd d = split(v);
        EXPECT_EQ((std::array<int, 3>{d.y, d.m, d.d}), (std::array<int, 3>{0, 0, 0})) << v;
        EXPECT_EQ(dayOfWeek(v), 0) << v;
    }
}

TEST(DateCodec, WeekdaysAndParts)
{
    EXPECT_EQ(dayOfWeek(0), 7);                         // 1899-12-30 was a Saturday
    EXPECT_EQ(dayOfWeek(encodeDate(2024, 3, 5)), 3);    // Tuesday
    EXPECT_EQ(dayOfWeek(encodeDate(2023, 12, 31)), 1);  // Sunday
    EXPECT_DOUBLE_EQ(dateOf(45356.75), 45356.0);
    EXPECT_DOUBLE_EQ(timeOf(45356.75), 0.75);
}

TEST(DateCodec, DateTimeTextPadsEveryPart)
{
    const struct {
        TDateTime value;
        const char* pattern;
        const char* text;
    } cases[] = {
        {encodeDateTime(2024, 3, 5, 7, 8, 9, 45), "%1-%2-%3 %4:%5:%6.%7", "2024-03-05 07:08:09.045"},
        {encodeDateTime(987, 12, 31, 23, 59, 59, 999), "%1%2%3T%4:%5:%6%7", "09871231T23:59:59999"},
        {0, "%3/%2/%1", "30/12/1899"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dateTimeText(c.value, QString::fromLatin1(c.pattern)), QString::fromLatin1(c.text)) << c.pattern;
}

TEST(DateCodec, NowAndTodayAgree)
{
    const TDateTime t = today();
    const TDateTime n = now();
    EXPECT_EQ(timeOf(t), 0.0);
    // Runs across midnight only by a hair; allow the next day.
    EXPECT_GE(n, t);
    EXPECT_LT(n, t + 2);
}

TEST(DateCodec, NowIsTheLocalTimeOfDayOnEveryThread)
{
    // A zone far from UTC (UTC+05:30, written as a POSIX rule so no zone files are needed), so a
    // now() that forgot the local offset cannot pass on a machine that runs on UTC.
    const QByteArray savedTz = qgetenv("TZ");
    qputenv("TZ", "XST-5:30");
    tzset();
    const double second = 1.0 / 86400.0;
    double ours = 0, utcNow = 0;
    // A new thread starts without a cached offset.
    std::thread t([&] {
        ours = now();
        const QDateTime u = QDateTime::currentDateTimeUtc();
        utcNow = encodeDateTime(u.date().year(), u.date().month(), u.date().day(), u.time().hour(), u.time().minute(),
                                u.time().second(), u.time().msec());
    });
    t.join();
    if (savedTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedTz);
    tzset();
    EXPECT_NEAR(ours - utcNow, 5.5 / 24.0, 2 * second);
}
