// The application server's metrics families (rpc/metrics.h) and where they are counted.

#include "server/metrics.h"

#include "rpc/jsonrpc.h"
#include "rpc/metrics.h"

#include <atomic>

namespace server {

// Counts answered requests and ended runs, and writes them with the gauges as one text for a
// scrape. One `ServerMetrics` serves the process through `process()`; its counts sit in
// `Families`, defined here so the header needs no metrics types. `answered` and `runEnded` only
// add to them. `text` reads them without resetting, while the gauges come from its caller at that
// moment and are not kept.
struct ServerMetrics::Families {
    // Method names come from clients (late-bound): at most 128 pairs, the rest fold into "otro".
    rpc::metrics::HistogramFamily calls{"orv_server_request_duration_seconds",
                                        "Solicitudes atendidas por método y resultado, y su duración", "method",
                                        "outcome", 128};
    rpc::metrics::CounterFamily runs{"orv_server_runs_total", "Ejecuciones terminadas por estado final", "status", 32};
    std::atomic<std::uint64_t> signInFailures{0};
    std::atomic<std::uint64_t> lockouts{0};
};

ServerMetrics& ServerMetrics::process()
{
    // Built on the first call; the language makes that initialization happen once even when
    // threads race to it.
    static ServerMetrics metrics;
    return metrics;
}

ServerMetrics::ServerMetrics() : m(new Families) {}

ServerMetrics::~ServerMetrics()
{
    delete m;
}

void ServerMetrics::answered(const QString& method, int errorCode, double seconds)
{
    // An empty name would give an empty label, so it becomes "-". The cut to 64 characters bounds
    // the label a client can create. `name` must outlive the `string_view` made from it below.
    const QByteArray name = method.isEmpty() ? QByteArrayLiteral("-") : method.left(64).toUtf8();
    m->calls.observe(std::string_view(name.constData(), std::size_t(name.size())), errorCode == 0 ? "ok" : "error",
                     seconds);
    // Sign-ins are counted twice: a "session" answered with `kUnauthorized` adds one to the
    // "error" outcome above and one to `signInFailures`. Other error codes of a session stay in
    // the first count only.
    if (method == QLatin1String("session")) {
        if (errorCode == rpc::kUnauthorized)
            m->signInFailures.fetch_add(1, std::memory_order_relaxed);
        else if (errorCode == rpc::kLockedOut)
            m->lockouts.fetch_add(1, std::memory_order_relaxed);
    }
}

void ServerMetrics::runEnded(const QString& status)
{
    const QByteArray s = status.left(32).toUtf8();
    m->runs.add(std::string_view(s.constData(), std::size_t(s.size())));
}

std::string ServerMetrics::text(int openConnections, long long activeSessions, bool databaseUp) const
{
    std::string out;
    out.reserve(16384);
    m->calls.write(out);
    m->runs.write(out);
    rpc::metrics::writeSingle(out, "orv_server_signin_failures_total",
                              "Inicios de sesión rechazados por usuario o contraseña incorrectos", "counter",
                              double(m->signInFailures.load(std::memory_order_relaxed)));
    rpc::metrics::writeSingle(out, "orv_server_signin_lockouts_total",
                              "Inicios de sesión rechazados porque el usuario o la dirección estaban bloqueados",
                              "counter", double(m->lockouts.load(std::memory_order_relaxed)));
    rpc::metrics::writeSingle(out, "orv_server_connections", "Conexiones HTTP abiertas ahora", "gauge",
                              openConnections);
    // A negative count leaves the gauge out of the text, whereas 0 is written as a real figure.
    if (activeSessions >= 0)
        rpc::metrics::writeSingle(out, "orv_server_sessions_active",
                                  "Sesiones activas en la base de datos (todas las instancias)", "gauge",
                                  double(activeSessions));
    rpc::metrics::writeSingle(out, "orv_server_database_up", "1 si la base de datos responde", "gauge",
                              databaseUp ? 1 : 0);
    return out;
}

}  // namespace server
