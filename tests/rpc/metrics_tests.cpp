// rpc::metrics: the text format of the families, the bound on label sets, label escaping.

#include "rpc/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace rpc::metrics;

// Five observations of one label set are traced through the buckets, each counting all values up
// to its le: 0.0005 gives 1 at 0.001, the two 0.003 bring 0.005 to 3, and 0.2 brings 0.25 to 4.
// The 5000 lies above 1800, so it shows only in +Inf, which has to equal the count.
TEST(Metrics, HistogramBucketsAreCumulativeAndCountTheObservations)
{
    HistogramFamily h("orv_t_seconds", "prueba", "method", "outcome", 8);
    for (double s : {0.0005, 0.003, 0.003, 0.2, 5000.0})
        h.observe("Progreso", "ok", s);
    std::string out;
    h.write(out);
    // Each expected line keeps its newline, so a count of 1 cannot match the start of 10. The sum
    // needs eight significant digits; rounded to six it would read 5000.21.
    for (const char* line : {
             "# TYPE orv_t_seconds histogram\n",
             "orv_t_seconds_bucket{method=\"Progreso\",outcome=\"ok\",le=\"0.001\"} 1\n",
             "orv_t_seconds_bucket{method=\"Progreso\",outcome=\"ok\",le=\"0.0025\"} 1\n",
             "orv_t_seconds_bucket{method=\"Progreso\",outcome=\"ok\",le=\"0.005\"} 3\n",
             "orv_t_seconds_bucket{method=\"Progreso\",outcome=\"ok\",le=\"0.25\"} 4\n",
             "orv_t_seconds_bucket{method=\"Progreso\",outcome=\"ok\",le=\"1800\"} 4\n",
             "orv_t_seconds_bucket{method=\"Progreso\",outcome=\"ok\",le=\"+Inf\"} 5\n",
             "orv_t_seconds_count{method=\"Progreso\",outcome=\"ok\"} 5\n",
             "orv_t_seconds_sum{method=\"Progreso\",outcome=\"ok\"} 5000.2065\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST(Metrics, LabelSetsStayBoundedAndValuesAreEscaped)
{
    // With a bound of 3, the first three names keep series of their own and g, h and i fall
    // together into "otro", whose count is therefore 3.
    HistogramFamily h("orv_t_seconds", "prueba", "method", "outcome", 3);
    CounterFamily c("orv_t_total", "prueba", "status", 3);
    // Outside text: every name a new one, and names that would break the format.
    const std::vector<std::string> names{"a\"b", "c\\d", "e\nf", "g", "h", "i"};
    for (const std::string& n : names) {
        h.observe(n, "error", 0.01);
        c.add(n);
    }
    std::string hs, cs;
    h.write(hs);
    c.write(cs);
    EXPECT_NE(hs.find("method=\"a\\\"b\""), std::string::npos) << hs;
    EXPECT_NE(hs.find("method=\"c\\\\d\""), std::string::npos) << hs;
    EXPECT_NE(hs.find("method=\"e\\nf\""), std::string::npos) << hs;
    EXPECT_NE(hs.find("_count{method=\"otro\",outcome=\"error\"} 3\n"), std::string::npos) << hs;
    EXPECT_NE(cs.find("orv_t_total{status=\"otro\"} 3\n"), std::string::npos) << cs;
    EXPECT_EQ(hs.find("method=\"g\""), std::string::npos) << hs;
    EXPECT_EQ(cs.find("status=\"i\""), std::string::npos) << cs;
}

TEST(Metrics, CountsFromManyThreadsAllArrive)
{
    CounterFamily c("orv_t_total", "prueba", "status", 8);
    HistogramFamily h("orv_t_seconds", "prueba", "method", "outcome", 8);
    std::vector<std::thread> threads;
    // Four of the eight threads have an odd t, so each status gets 4 x 10000 = 40000, while all
    // eight share one histogram series: 80000.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) {
                c.add(t % 2 ? "aceptado" : "rechazado");
                h.observe("procesar", "ok", 0.002);
            }
        });
    // The totals are exact only once every thread has finished, so the joins come before the
    // writes.
    for (auto& t : threads)
        t.join();
    std::string out;
    // Both families append to the same string; a write that replaced its contents would lose the
    // counter's lines.
    c.write(out);
    h.write(out);
    EXPECT_NE(out.find("orv_t_total{status=\"aceptado\"} 40000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("orv_t_total{status=\"rechazado\"} 40000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("orv_t_seconds_count{method=\"procesar\",outcome=\"ok\"} 80000\n"), std::string::npos) << out;
}
