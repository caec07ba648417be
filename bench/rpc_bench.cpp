// Wire-protocol benchmarks, each against a baseline measured in the same run:
//  - buscarfechaservidor through the connection component and the application server, with 1
//    and 32 concurrent clients, against a bare cpp-httplib handler that answers a fixed JSON body;
//  - the entries provider answering ~200 000 grouped rows end to end (server query, encoding,
//    transfer, decoding, loading into the client dataset) against the same statement run directly
//    with QSqlQuery on the same SQLite file.
#include "data/dataset.h"
#include "rpc/connection.h"
#include "rtl/datetime.h"
#include "server/appserver.h"
#include "server/allowlist.h"
#include "server/httpserver.h"
#include "server/settings.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Shared by the user registered in the server and by each client that signs in, so the two must
// stay the same.
const char* kPassword = "bench.Clave-1";

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Runs the database tool to its end, for at most ten minutes, with its error output passed
// through. A tool that doesn't start, runs out of time or exits with another code than 0 gives
// false.
bool tool(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(ORV_DB_TOOL), args);
    return p.waitForFinished(600000) && p.exitCode() == 0;
}

// Returns a connection that is already open and belongs to the caller. The address, identity, user
// and company are all set before connect().
std::unique_ptr<rpc::SDCOMConnection> client(int port)
{
    auto c = std::make_unique<rpc::SDCOMConnection>();
    c->setComputerName(QStringLiteral("127.0.0.1:%1").arg(port));
    c->setServerGUID(QString::fromLatin1(rpc::kServerGuid));
    c->setServerName(QString::fromLatin1(rpc::kServerName));
    c->setUser(QStringLiteral("BENCH"));
    c->setPassword(QString::fromLatin1(kPassword));
    c->setCompany(1);
    c->connect();
    return c;
}

// Calls per second and mean latency of `clients` threads each running `calls` calls of `one`.
template <typename MakeCaller>
std::pair<double, double> measure(int clients, int calls, MakeCaller make)
{
    std::vector<std::thread> ts;
    // The first latch opens once each thread has built its caller and made one call, the second
    // then releases them together. Connection set-up therefore stays out of the figures.
    std::latch ready(clients);
    std::latch go(1);
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. The slots are read after the joins.
    std::vector<double> busy(static_cast<size_t>(clients));
    for (int t = 0; t < clients; ++t)
        ts.emplace_back([&, t] {
            // Made inside the thread, so that no two threads share a connection.
            auto caller = make();
            caller();  // warm the connection
            ready.count_down();
            go.wait();
            const auto t0 = Clock::now();
            for (int i = 0; i < calls; ++i)
                caller();
            busy[static_cast<size_t>(t)] = seconds(t0, Clock::now());
        });
    ready.wait();
    // Read before the latch opens, so the wall time covers the calls of every thread.
    const auto t0 = Clock::now();
    go.count_down();
    for (auto& t : ts)
        t.join();
    const double wall = seconds(t0, Clock::now());
    // Each thread's busy time is divided by its calls, then averaged over the threads. Throughput
    // uses the wall time instead: 32 clients with 1000 calls each in 2 s give 16000 per second.
    double latency = 0;
    for (double b : busy)
        latency += b / calls;
    return {clients * calls / wall, latency / clients};
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Set before the database tool is started, since child processes inherit the environment.
    qputenv("ORVALO_ROOT", dir.path().toUtf8());
    const QString db = dir.filePath(QStringLiteral("bench.db"));
    const int entries = argc > 1 ? atoi(argv[1]) : 205000;
    // The demo step runs only if the schema was created, because || stops at the first failure.
    if (!tool({QStringLiteral("create"), QStringLiteral("--driver"), QStringLiteral("SQLite"),
               QStringLiteral("--database"), db})
        || !tool({QStringLiteral("demo"), QStringLiteral("--driver"), QStringLiteral("SQLite"),
                  QStringLiteral("--database"), db, QStringLiteral("--entries"), QString::number(entries),
                  QStringLiteral("--date"), QStringLiteral("2026-11-30")})) {
        std::fprintf(stderr, "bench_rpc: the demo database could not be made\n");
        return 1;
    }
    server::ServerSettings s;
    // Port 0 asks for a free port, and bind() below returns the one that the clients use.
    s.port = 0;
    s.dbParams[QStringLiteral("DATABASE")] = db;
    // Far above the roughly 200 000 rows of the provider test, so the row limit does not come into
    // play.
    s.maxRows = 10000000;
    s.maxBodyBytes = 64 * 1024 * 1024;
    server::AppServer appServer(s);
    appServer.addUser(QStringLiteral("BENCH"), QString::fromLatin1(kPassword), 1);
    server::HttpServer http(appServer);
    // An empty sink, so that writing log lines does not add to the measured calls.
    http.logLine = [](const QString&) {};
    const int port = http.bind();
    std::thread serving([&] { http.run(); });

    // The bare handler: same library, same socket options, a fixed answer.
    httplib::Server bare;
    bare.set_tcp_nodelay(true);
    // A single client sends 5001 requests over its connection, counting the warm-up. A lower limit
    // would close the connection midway and charge reconnects to the baseline.
    bare.set_keep_alive_max_count(1000000);
    // In this library a kept-alive connection occupies a worker, so the pool must be larger than
    // the 32 clients or some would wait for a thread.
    bare.new_task_queue = [] { return new httplib::ThreadPool(136); };
    const std::string fixed = R"({"jsonrpc":"2.0","id":1,"result":{"return":{"t":"date","v":46356.5},"params":[]}})";
    bare.Post("/rpc",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(fixed, "application/json"); });
    const int barePort = bare.bind_to_any_port("127.0.0.1");
    std::thread bareServing([&] { bare.listen_after_bind(); });

    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"buscarfechaservidor","params":[]})";
    auto makeBare = [&] {
        auto c = std::make_shared<httplib::Client>("127.0.0.1", barePort);
        c->set_tcp_nodelay(true);
        c->set_keep_alive(true);
        return [c, &request] {
            auto r = c->Post("/rpc", request, "application/json");
            // A failed call can return quickly and would flatter the figures, so the benchmark
            // aborts.
            if (!r || r->status != 200)
                std::abort();
        };
    };
    auto makeOurs = [&] {
        // The connection opens here, before the thread reports ready. The returned closure shares
        // ownership and keeps it alive for all of its calls.
        std::shared_ptr<rpc::SDCOMConnection> c = client(port);
        return [c] {
            if (c->appServer().call(QStringLiteral("buscarfechaservidor"), {}).type() != rtl::VarType::Date)
                std::abort();
        };
    };
    for (int clients : {1, 32}) {
        // One client makes 5000 calls in all, 32 clients make 32000. The bare handler and the
        // server are measured one after the other, so their loads do not overlap.
        const int calls = clients == 1 ? 5000 : 1000;
        const auto b = measure(clients, calls, makeBare);
        const auto o = measure(clients, calls, makeOurs);
        std::printf("buscarfechaservidor_latency_%dc_us=%.1f ratio=%.2f target=<=2 (bare %.1f us)\n", clients,
                    o.second * 1e6, o.second / b.second, b.second * 1e6);
        // Ratio: bare throughput over ours, so lower is better here too.
        std::printf("buscarfechaservidor_throughput_%dc_per_s=%.0f ratio=%.2f target=<=2 (bare %.0f/s)\n", clients,
                    o.first, b.first / o.first, b.first);
    }

    // Provider answer end to end vs the statement run directly.
    const QString text = server::entriesStatement();
    // The named parameters become positional ones in a copy, and the provider request below keeps
    // the original text. The values must then be bound in the order of the placeholders, company
    // first and date second.
    const QString driverText = QString(text)
                                   .replace(QStringLiteral(":PSMCOD_EMPR"), QStringLiteral("?"))
                                   .replace(QStringLiteral(":PDTFEC_PROC"), QStringLiteral("?"));
    size_t directRows = 0;
    double direct = 1e9;
    {
        QSqlDatabase q = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench_direct"));
        q.setDatabaseName(db);
        q.open();
        for (int rep = 0; rep < 3; ++rep) {
            const auto t0 = Clock::now();
            QSqlQuery sql(q);
            // Rows are read once in order, so the driver need not cache those already passed.
            sql.setForwardOnly(true);
            sql.prepare(driverText);
            sql.addBindValue(1);
            sql.addBindValue(QStringLiteral("2026-11-30T00:00:00.000"));
            sql.exec();
            size_t n = 0;
            const int cols = sql.record().count();
            while (sql.next()) {
                // Every column is fetched, because stepping through the rows alone would leave out
                // the cost of extracting their values.
                for (int c = 0; c < cols; ++c)
                    (void)sql.value(c);
                ++n;
            }
            direct = std::min(direct, seconds(t0, Clock::now()));
            directRows = n;
        }
    }
    // Qt wants no connection object or query left in use when a connection is removed, which is
    // why both live in the block that ends above.
    QSqlDatabase::removeDatabase(QStringLiteral("bench_direct"));
    auto c = client(port);
    c->setCallTimeoutMs(600000);
    data::ProviderRequest r;
    r.provider = QStringLiteral("DtsPNmIxtal");
    r.commandText = text;
    data::Param p1, p2;
    p1.name = QStringLiteral("PSMCOD_EMPR");
    p1.dataType = data::FieldType::SmallInt;
    p1.value = rtl::Variant::fromI2(1);
    p2.name = QStringLiteral("PDTFEC_PROC");
    p2.dataType = data::FieldType::DateTime;
    // The same company and day as in the direct query, so both sides answer for the same entries.
    p2.value = rtl::Variant::fromDate(rtl::encodeDate(2026, 11, 30));
    r.params = {p1, p2};
    double ours = 1e9;
    size_t rows = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = Clock::now();
        data::ProviderAnswer a = c->openProvider(r);
        // Counted before the answer is moved into the dataset, after which it can no longer be
        // relied on. The count then proves that the dataset took in every row.
        rows = a.rows.size();
        data::ClientDataSet ds;
        ds.loadFrom(std::move(a));
        ours = std::min(ours, seconds(t0, Clock::now()));
        if (static_cast<size_t>(ds.recordCount()) != rows)
            std::abort();
    }
    std::printf(
        "DtsPNmIxtal_%zu_rows_end_to_end_ms=%.0f ratio=%.2f target=<=3 (direct QSqlQuery %.0f ms, %zu rows direct)\n",
        rows, ours * 1e3, ours / direct, direct * 1e3, directRows);

    // Each server is stopped before its thread is joined, otherwise the join would wait forever.
    // Both joins are needed, as destroying a running std::thread ends the program.
    bare.stop();
    bareServing.join();
    http.stop();
    serving.join();
    return 0;
}
