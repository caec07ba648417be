#pragma once
// The application server's figures for GET /metrics: calls by method and outcome with their
// latency, sign-in failures and lock-out refusals (all counted where the request line is
// logged), runs by their final status (counted where the run's row is ended), and the gauges read
// when /metrics is asked for. One instance a process.

#include <QString>

#include <string>

namespace server {

class ServerMetrics {
public:
    static ServerMetrics& process();

    // One answered request: `method` as the request line names it ("session", "signout", "http",
    // a method name), `errorCode` 0 or the JSON-RPC error code, `seconds` its latency.
    void answered(const QString& method, int errorCode, double seconds);
    // A run's row was ended with this status ("aceptado", "rechazado", ...).
    void runEnded(const QString& status);

    // The Prometheus text: the families above, then the gauges given.
    std::string text(int openConnections, long long activeSessions, bool databaseUp) const;

    ServerMetrics();
    ~ServerMetrics();

private:
    struct Families;
    Families* m;
};

}  // namespace server
