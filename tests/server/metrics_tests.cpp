// GET /health, /health/live and /metrics of a server of its own: the counts follow the requests
// answered (sign-ins, failures, lock-outs), the probes count nothing, and promtool accepts the text.

#include "server_fixture.h"

#include "../support/promtool.h"

#include <gtest/gtest.h>
#include <httplib.h>

using namespace servertest;

namespace {

std::string get(int port, const char* path, int* status = nullptr)
{
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto res = cli.Get(path);
    if (status)
        *status = res ? res->status : 0;
    return res ? res->body : std::string();
}

std::string signIn(const std::string& user, const std::string& password)
{
    return R"({"user":")" + user + R"(","password":")" + password + R"(","company":1})";
}

}  // namespace

TEST(Probes, HealthAndMetricsFollowTheRequestsAnswered)
{
    ServerProcess server;
    ASSERT_GT(server.port(), 0);
    for (const char* path : {"/health", "/health/live"}) {
        int status = 0;
        EXPECT_EQ(get(server.port(), path, &status), "ok\n") << path;
        EXPECT_EQ(status, 200) << path;
    }

    EXPECT_EQ(rawPost(server.port(), "/session", signIn("ADMIN", env().demoPassword.toStdString()), {}).status, 200);
    // Five failures in a row lock the user and the address; the sixth attempt meets the lock.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rawPost(server.port(), "/session", signIn("OTRO", "equivocada"), {}).status, 401);
    EXPECT_EQ(rawPost(server.port(), "/session", signIn("OTRO", "equivocada"), {}).status, 429);
    EXPECT_EQ(rawPost(server.port(), "/rpc", "{}", {}).status, 401);

    int status = 0;
    const std::string text = get(server.port(), "/metrics", &status);
    EXPECT_EQ(status, 200);
    for (const char* line : {
             "orv_server_request_duration_seconds_count{method=\"session\",outcome=\"ok\"} 1\n",
             "orv_server_request_duration_seconds_count{method=\"session\",outcome=\"error\"} 6\n",
             "orv_server_request_duration_seconds_bucket{method=\"session\",outcome=\"ok\",le=\"+Inf\"} 1\n",
             "orv_server_signin_failures_total 5\n",
             "orv_server_signin_lockouts_total 1\n",
             "orv_server_sessions_active ",
             "orv_server_database_up 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The call refused for want of a token is counted (no method read: "-"); probes are not counted.
    EXPECT_NE(text.find("_count{method=\"-\",outcome=\"error\"} 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("health"), std::string::npos) << text;
    if (const auto verdict = orvtest::promtoolCheck(text)) {
        EXPECT_EQ(verdict->first, 0) << verdict->second << "\n" << text;
    }
}
