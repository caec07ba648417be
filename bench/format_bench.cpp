// Formats one million values with a number pattern and with two date-time patterns, each timed
// against the nearest plain formatting of the standard library in the same run (std::to_chars
// with two fixed decimals; gmtime_r + strftime), and reads one million ISO date-time texts against
// Qt's parser. Prints `name=<figure> ratio=<value> target=<=N` (or `target=>=N`).

#include "rtl/datetime.h"
#include "rtl/format.h"

#include <QDateTime>
#include <QStringList>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

using namespace rtl;

namespace {

constexpr int kCount = 1000000;
constexpr int kRounds = 3;  // best of three, so one descheduled round does not decide

template <class F>
double bestSeconds(F&& f)
{
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best)
            best = s;
    }
    return best;
}

void report(const char* name, double ours, double base)
{
    // Figure: nanoseconds per value; ratio: ours over the plain C library baseline (lower is better).
    std::printf("%s_ns_per_value=%.1f ratio=%.2f target=<=5\n", name, ours * 1e9 / kCount, ours / base);
    std::printf("# %s: baseline %.1f ns per value\n", name, base * 1e9 / kCount);
}

}  // namespace

int main()
{
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<long long> cents(-1000000000LL, 1000000000LL);
    std::vector<double> amounts(kCount);
    for (double& a : amounts)
        a = static_cast<double>(cents(rng)) / 100.0;
    // Seconds between 2000 and 2030, as Unix times and as day numbers.
    std::uniform_int_distribution<long long> secs(946684800LL, 1893456000LL);
    std::vector<time_t> unix(kCount);
    std::vector<TDateTime> days(kCount);
    for (int i = 0; i < kCount; ++i) {
        unix[i] = static_cast<time_t>(secs(rng));
        days[i] = 25569.0 + static_cast<double>(unix[i]) / 86400.0;
    }
    const FormatSettings fs = FormatSettings::englishUS();
    size_t sink = 0;

    const double toChars = bestSeconds([&] {
        char buf[64];
        for (double a : amounts) {
            auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, 2);
            sink += static_cast<size_t>(r.ptr - buf);
        }
    });
    const double pattern = bestSeconds([&] {
        const QString p = QStringLiteral("#,##0.00");
        for (double a : amounts)
            sink += static_cast<size_t>(formatFloat(p, a, fs).size());
    });
    report("format_float_grouped_2dec", pattern, toChars);

    auto strftimeRun = [&](const char* f) {
        return bestSeconds([&] {
            char buf[64];
            struct tm tm {};
            for (time_t t : unix) {
                gmtime_r(&t, &tm);
                sink += std::strftime(buf, sizeof buf, f, &tm);
            }
        });
    };
    auto patternRun = [&](const QString& p) {
        return bestSeconds([&] {
            for (TDateTime d : days)
                sink += static_cast<size_t>(formatDateTime(p, d, fs).size());
        });
    };
    report("format_datetime_compact", patternRun(QStringLiteral("yyyymmddhhnnss")), strftimeRun("%Y%m%d%H%M%S"));
    report("format_datetime_dmy_hms", patternRun(QStringLiteral("dd/mm/yyyy hh:nn:ss")),
           strftimeRun("%d/%m/%Y %H:%M:%S"));
    // Reading the ISO date-time texts SQLite hands back: our reader against Qt's two parsers.
    QStringList isoTexts;
    isoTexts.reserve(kCount);
    for (time_t t : unix)
        isoTexts << QDateTime::fromSecsSinceEpoch(t, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const double isoOurs = bestSeconds([&] {
        for (const QString& t : isoTexts) {
            TDateTime d = 0;
            sink += tryParseIsoDateTime(t, d) ? static_cast<size_t>(d) : 0;
        }
    });
    const double isoQtDateTime = bestSeconds([&] {
        for (const QString& t : isoTexts)
            sink += static_cast<size_t>(QDateTime::fromString(t, Qt::ISODateWithMs).time().second());
    });
    const double isoQtDateAndTime = bestSeconds([&] {
        for (const QString& t : isoTexts)
            sink += static_cast<size_t>(QDate::fromString(QStringView(t).left(10), Qt::ISODate).day()
                                        + QTime::fromString(QStringView(t).mid(11), Qt::ISODateWithMs).second());
    });
    std::printf("iso_datetime_read_ns_per_value=%.1f ratio=%.3f target=<=1.0\n", isoOurs * 1e9 / kCount,
                isoOurs / isoQtDateTime);
    std::printf("# iso_datetime_read: QDateTime::fromString %.1f ns, QDate + QTime::fromString %.1f ns per value\n",
                isoQtDateTime * 1e9 / kCount, isoQtDateAndTime * 1e9 / kCount);
    std::printf("# checksum %zu\n", sink);
    return 0;
}
