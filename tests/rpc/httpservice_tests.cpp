// The HTTP service's worker pool: which thread serves a request.
#include "rpc/httpservice.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <set>
#include <thread>

namespace {

// Requests sent one after another are served by one worker: each worker holds a database
// connection, caches and an allocator arena of its own, so waking the workers in turn would make
// a single client's calls build up one of each per worker of the pool.
TEST(HttpServicePool, RequestsOneAfterAnotherMeetTheSameWorker)
{
    rpc::HttpServiceOptions o;
    o.pools = {{8, 0}};
    rpc::HttpService http(o);
    std::mutex m;
    std::set<std::thread::id> served;
    http.route = [](const rpc::HttpExchange&) -> std::variant<int, rpc::HttpReply> { return 0; };
    http.handle = [&](rpc::HttpExchange&) {
        std::lock_guard<std::mutex> lock(m);
        served.insert(std::this_thread::get_id());
        return rpc::HttpReply{};
    };
    const int port = http.bind();
    std::thread loop([&] { http.run(); });
    for (bool keepAlive : {true, false}) {
        served.clear();
        for (int i = 0; i < 12; ++i) {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(keepAlive);
            auto r = c.Post("/", "x", "text/plain");
            ASSERT_TRUE(r) << "request " << i;
            EXPECT_EQ(r->status, 200);
        }
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(served.size(), 1u) << (keepAlive ? "keep-alive" : "new connections");
    }
    http.stop();
    loop.join();
}

}  // namespace
