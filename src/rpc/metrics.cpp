// Prometheus text format: bounded label sets, atomic counts.

#include "rpc/metrics.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

namespace rpc::metrics {

namespace {

// Ten significant digits at most and no trailing zeros: 0.25 gives "0.25", 1234567890123 gives
// "1.23456789e+12". Infinities are handled first because printf would spell them "inf".
std::string number(double v)
{
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Goes once before the samples of a metric. The help text is copied unescaped, so it must not
// contain a line break.
void header(std::string& out, std::string_view name, std::string_view help, std::string_view type)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

constexpr std::string_view kOther = "otro";

}  // namespace

// These three characters would otherwise end the quoted value or its line, or be read as an
// escape: a"b is written a\"b.
std::string escapeLabel(std::string_view value)
{
    std::string s;
    s.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            s += "\\\\";
        else if (c == '"')
            s += "\\\"";
        else if (c == '\n')
            s += "\\n";
        else
            s += c;
    }
    return s;
}

void writeSingle(std::string& out, std::string_view name, std::string_view help, std::string_view type, double value)
{
    header(out, name, help, type);
    out.append(name).append(" ").append(number(value)).append("\n");
}

// The extra last slot takes values above the highest bound. No total is stored; write() derives it
// from the buckets.
struct HistogramFamily::Series {
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};  // per bucket, not cumulative
    std::atomic<std::uint64_t> sumNanos{0};
};

HistogramFamily::HistogramFamily(std::string name, std::string help, std::string label1, std::string label2,
                                 std::size_t maxKeys)
    : m_name(std::move(name)), m_help(std::move(help)), m_label1(std::move(label1)), m_label2(std::move(label2)),
      m_maxKeys(maxKeys)
{}

// Defined here, where Series is complete, because destroying the map's unique_ptrs needs the full
// type.
HistogramFamily::~HistogramFamily() = default;

// The returned reference is used after the lock is released. That holds because each Series has
// its own heap allocation and nothing here erases an entry.
HistogramFamily::Series& HistogramFamily::series(std::string_view value1, std::string_view value2)
{
    std::string key;
    key.reserve(value1.size() + value2.size() + 1);
    // The NUL keeps the pairs ("ab", "c") and ("a", "bc") apart. write() splits at the first NUL,
    // so value1 must not contain one.
    key.append(value1).append(1, '\0').append(value2);
    {
        std::shared_lock lock(m_mutex);
        if (auto it = m_series.find(key); it != m_series.end())
            return *it->second;
    }
    std::unique_lock lock(m_mutex);
    // Another thread may have added the key between the two locks.
    if (auto it = m_series.find(key); it != m_series.end())
        return *it->second;
    // Only the first label is folded into kOther. The map can therefore still grow past m_maxKeys,
    // by one series per distinct value2, so value2 should come from a small set.
    if (m_series.size() >= m_maxKeys) {
        key.assign(kOther).append(1, '\0').append(value2);
        if (auto it = m_series.find(key); it != m_series.end())
            return *it->second;
    }
    return *m_series.emplace(std::move(key), std::make_unique<Series>()).first->second;
}

void HistogramFamily::observe(std::string_view value1, std::string_view value2, double seconds)
{
    Series& s = series(value1, value2);
    std::size_t i = 0;
    // Bounds are inclusive, as "le" requires: a value equal to a bound stays in that bucket.
    while (i < kBuckets.size() && seconds > kBuckets[i])
        ++i;
    s.buckets[i].fetch_add(1, std::memory_order_relaxed);
    // Whole nanoseconds allow an integer fetch_add: 0.0025 s adds 2500000. Negative durations add
    // nothing to the sum.
    s.sumNanos.fetch_add(std::uint64_t(std::llround(std::max(seconds, 0.0) * 1e9)), std::memory_order_relaxed);
}

// The shared lock keeps new series out but not running observe() calls, so the sum may include an
// observation the buckets miss, or the reverse.
void HistogramFamily::write(std::string& out) const
{
    header(out, m_name, m_help, "histogram");
    std::shared_lock lock(m_mutex);
    for (const auto& [key, s] : m_series) {
        const std::size_t cut = key.find('\0');
        const std::string labels = m_label1 + "=\"" + escapeLabel(std::string_view(key).substr(0, cut)) + "\","
                                   + m_label2 + "=\"" + escapeLabel(std::string_view(key).substr(cut + 1)) + "\"";
        // Read each bucket once, so that the cumulative counts and the total agree.
        std::uint64_t cumulative = 0;
        // Stored counts 3, 1, 0, 2 are written as 3, 4, 4, 6, and the final 6 is also the _count.
        for (std::size_t i = 0; i <= kBuckets.size(); ++i) {
            cumulative += s->buckets[i].load(std::memory_order_relaxed);
            const std::string le = i < kBuckets.size() ? number(kBuckets[i]) : "+Inf";
            out.append(m_name).append("_bucket{").append(labels).append(",le=\"").append(le).append("\"} ");
            out.append(std::to_string(cumulative)).append("\n");
        }
        out.append(m_name).append("_sum{").append(labels).append("} ");
        out.append(number(double(s->sumNanos.load(std::memory_order_relaxed)) / 1e9)).append("\n");
        out.append(m_name).append("_count{").append(labels).append("} ").append(std::to_string(cumulative));
        out.append("\n");
    }
}

CounterFamily::CounterFamily(std::string name, std::string help, std::string label, std::size_t maxKeys)
    : m_name(std::move(name)), m_help(std::move(help)), m_label(std::move(label)), m_maxKeys(maxKeys)
{}

// A known value needs only the shared lock, so concurrent calls do not block each other.
void CounterFamily::add(std::string_view value, std::uint64_t n)
{
    {
        std::shared_lock lock(m_mutex);
        if (auto it = m_counts.find(value); it != m_counts.end()) {
            it->second->fetch_add(n, std::memory_order_relaxed);
            return;
        }
    }
    std::unique_lock lock(m_mutex);
    auto it = m_counts.find(value);
    if (it == m_counts.end()) {
        // With a limit of 2 and "a" and "b" present, "c" creates the kOther entry and a later "d"
        // adds to it, while "a" and "b" keep their own counts.
        const std::string_view key = m_counts.size() >= m_maxKeys ? kOther : value;
        it = m_counts.find(key);
        if (it == m_counts.end())
            it = m_counts.emplace(std::string(key), std::make_unique<std::atomic<std::uint64_t>>(0)).first;
    }
    it->second->fetch_add(n, std::memory_order_relaxed);
}

// Before the first add() only the header lines are written.
void CounterFamily::write(std::string& out) const
{
    header(out, m_name, m_help, "counter");
    std::shared_lock lock(m_mutex);
    for (const auto& [value, count] : m_counts) {
        out.append(m_name).append("{").append(m_label).append("=\"").append(escapeLabel(value)).append("\"} ");
        out.append(std::to_string(count->load(std::memory_order_relaxed))).append("\n");
    }
}

}  // namespace rpc::metrics
