#pragma once
// Counters and latency histograms written in the Prometheus text format (0.0.4) for GET /metrics:
// atomic counts, label sets bounded per family, cheap to update from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace rpc::metrics {

// Upper bounds of the latency buckets, in seconds (a call of a few milliseconds up to a whole run).
inline constexpr std::array<double, 16> kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                 0.5,   1,      2.5,   5,    10,    60,   300, 1800};

// A family of histograms over two labels ("method", "outcome"). At most `maxKeys` distinct label
// pairs are kept; further ones are counted under the first label "otro", so outside text can
// never grow the family without bound.
class HistogramFamily {
public:
    HistogramFamily(std::string name, std::string help, std::string label1, std::string label2, std::size_t maxKeys);
    ~HistogramFamily();
    void observe(std::string_view value1, std::string_view value2, double seconds);
    // The family's # HELP, # TYPE and sample lines.
    void write(std::string& out) const;

private:
    struct Series;
    Series& series(std::string_view value1, std::string_view value2);
    std::string m_name, m_help, m_label1, m_label2;
    std::size_t m_maxKeys;
    mutable std::shared_mutex m_mutex;
    std::map<std::string, std::unique_ptr<Series>, std::less<>> m_series;  // key: value1 '\0' value2
};

// A family of counters over one label, bounded as HistogramFamily.
class CounterFamily {
public:
    CounterFamily(std::string name, std::string help, std::string label, std::size_t maxKeys);
    void add(std::string_view value, std::uint64_t n = 1);
    void write(std::string& out) const;

private:
    std::string m_name, m_help, m_label;
    std::size_t m_maxKeys;
    mutable std::shared_mutex m_mutex;
    std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>, std::less<>> m_counts;
};

// One sample without labels, with its # HELP and # TYPE lines (`type` "counter" or "gauge").
void writeSingle(std::string& out, std::string_view name, std::string_view help, std::string_view type, double value);
// A label value with \\, \" and line breaks escaped.
std::string escapeLabel(std::string_view value);

// The Content-Type of the text format.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace rpc::metrics
