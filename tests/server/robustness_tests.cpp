// The server under hostile or heavy use: clients that die in the middle of a request, slow
// clients, many clients at once; the connection's thread rule; HTTPS with certificate checks;
// settings refused before serving.
#include "server_fixture.h"

#include "rpc/jsonrpc.h"
#include "server/appserver.h"
#include "server/settings.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

using namespace servertest;
using rtl::Variant;

namespace {

// The whole text must leave in one send; a short count fails the test. MSG_NOSIGNAL turns a write
// to a socket the server has already closed into an error return, where the default SIGPIPE would
// end the test program. The ASSERT leaves this helper, not the calling test, which goes on with
// the failure recorded.
void sendText(int fd, const std::string& s)
{
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// The server's gauge of open HTTP connections (its /metrics), the one that asks included; -1
// when it cannot be read.
int openConnections(int port)
{
    // A new client for each reading, so the reading opens its own connection and counts itself: an
    // otherwise idle server gives 1, not 0.
    httplib::Client cli("127.0.0.1", port);
    const auto res = cli.Get("/metrics");
    if (!res || res->status != 200)
        return -1;
    // The leading newline ties the match to the start of a line, so a comment line that mentions
    // the gauge is passed over; the trailing space keeps out longer names that begin the same way.
    // With "\norv_server_connections 3\n" in the body, atoi starts at the 3 and stops at the line
    // end.
    const std::string name = "\norv_server_connections ";
    const size_t at = res->body.find(name);
    return at == std::string::npos ? -1 : std::atoi(res->body.c_str() + at + name.size());
}

// Makes one cheap call and checks that a date comes back. An rtl::Exception is recorded here with
// its message, so the caller's EXPECT_TRUE adds a second failure that shows where the call was
// made.
bool serverAnswers(rpc::SDCOMConnection& c)
{
    std::vector<Variant> none;
    try {
        return call(c, QStringLiteral("buscarfechaservidor"), none).type() == rtl::VarType::Date;
    } catch (const rtl::Exception& e) {
        ADD_FAILURE() << e.message().toStdString();
        return false;
    }
}

TEST(Robustness, ClientKilledInTheMiddleOfARequest)
{
    // Signed in before the other clients misbehave, so the last check shows that a session already
    // open outlives them.
    auto c = adminConnection();
    // A client process that sends half a request and is killed (SIGKILL) while the server waits
    // for the rest. The child only makes system calls.
    const std::string half = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n{\"jsonrpc\":";
    // Like the text above, the port is fetched before the fork, because the child of a program
    // with several threads should not allocate memory or take locks. The text announces 500 bytes
    // of body and carries 11, which leaves the server waiting for 489 more.
    const int port = env().server->port();
    int sent[2];  // the child tells through it that its half request has gone out
    ASSERT_EQ(::pipe(sent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test framework, or the remaining tests would run twice.
    // It stays in pause with its socket open until the SIGKILL; _exit would skip the exit handlers
    // and buffers inherited from the parent.
    if (child == 0) {
        // If connecting or sending fails, nothing is written to the pipe and the child still
        // pauses, so the parent learns of it when its poll runs out.
        const int fd = rawSocket(port);
        if (fd >= 0 && ::send(fd, half.data(), half.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(half.size()))
            (void)!::write(sent[1], "s", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(sent[1]);
    // Same thing in-process, for shells without /dev/tcp: a socket closed mid-body.
    for (int i = 0; i < 8; ++i) {
        // These eight sockets are closed while the killed client's request may still be pending.
        // Each one announces 1000 bytes of body and sends 17.
        const int fd = rawSocket(env().server->port());
        ASSERT_GE(fd, 0);
        sendText(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                     "1000\r\n\r\n{\"jsonrpc\":\"2.0\",");
        ::close(fd);
    }
    // Waits up to 30 seconds for the child's byte, because killing it earlier could mean that no
    // request was under way. The parent has closed its own write end, so a child that dies early
    // shows up as end of file: poll returns 1, read returns 0 and halfSent is false.
    pollfd told{sent[0], POLLIN, 0};
    char byte = 0;
    const bool halfSent = ::poll(&told, 1, 30000) == 1 && ::read(sent[0], &byte, 1) == 1;
    ::close(sent[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked after the kill and the waitpid, so a failure here leaves no child process behind.
    EXPECT_TRUE(halfSent) << "the child never sent its half request";
    EXPECT_TRUE(serverAnswers(*c));
}

TEST(Robustness, SlowClientDoesNotHoldOthersUp)
{
    auto c = adminConnection();
    // The slow client has a socket of its own, apart from the signed-in connection whose calls
    // must go on being answered.
    const int fd = rawSocket(env().server->port());
    ASSERT_GE(fd, 0);
    {
        // A joining thread: a failed assertion below still ends it before the socket closes.
        std::jthread slow([fd](std::stop_token stop) {
            // The blank line that ends the headers is left out, so the request stays incomplete
            // even after its last byte. At one byte every 50 ms, the 49 bytes take about 2.5
            // seconds.
            const std::string req = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
            // The stop request is looked at before each byte, so leaving the scope waits for about
            // one 50 ms pause and not for the rest of the text.
            for (size_t i = 0; i < req.size() && !stop.stop_requested(); ++i) {
                ::send(fd, req.data() + i, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(serverAnswers(*c));
    }
    ::close(fd);
}

TEST(Robustness, ThirtyTwoClientsAtOnce)
{
    constexpr int kClients = 32;
    std::atomic<int> failures{0}, calls{0};
    // Signed in before the clients start: a failure here leaves no thread behind. The clients
    // are joining threads, so that a failure or an exception below still waits for each of them.
    auto mine = adminConnection();
    // Declared after the counters and the connection, so it is destroyed first: if the test leaves
    // early, the threads are joined while the variables they hold by reference still exist.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&] {
            // An exception that leaves a thread's function ends the whole program, so it is turned
            // into a counted failure here.
            try {
                auto c = adminConnection();  // created on this thread: it belongs to it
                for (int i = 0; i < 15; ++i) {
                    std::vector<Variant> none;
                    if (call(*c, QStringLiteral("buscarfechaservidor"), none).type() != rtl::VarType::Date)
                        ++failures;
                    // Counts calls that returned, even with a wrong type; one that throws skips
                    // this line and the client's remaining calls. A total below 480 therefore
                    // means that some client stopped early.
                    ++calls;
                }
                // After the plain calls, each client also opens a data set through a provider, and
                // must get both rows of the table.
                data::ProviderRequest r;
                r.provider = QStringLiteral("DtsPTemporal");
                r.commandText = QStringLiteral("select * from gn_paise");
                if (c->openProvider(r).rows.size() != 2)
                    ++failures;
            } catch (const std::exception& e) {
                ++failures;
                std::fprintf(stderr, "client failed: %s\n", e.what());
            }
        });
    // Runs while the clients are at work, so the connection made first is also used under load.
    EXPECT_TRUE(serverAnswers(*mine));
    // The totals below are final only once every client has ended, so the join cannot be left to
    // the destructors.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(calls.load(), kClients * 15);
    EXPECT_TRUE(serverAnswers(*mine));
}

TEST(Robustness, BusyServerAnswersBusyInsteadOfWaiting)
{
    // A server of its own, with room for one call, so that the limit does not affect the shared
    // one.
    ServerProcess one({QStringLiteral("--max-concurrent"), QStringLiteral("1")});
    // Signs in once to get a session token; the raw posts below all carry it, so they need no
    // sign-in of their own.
    auto c = connection(one.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    c->connect();
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"buscarfechaservidor","params":[]})";
    // Calls from six clients at once on a one-call server: each is served or told "busy" at once.
    std::atomic<int> busy{0}, ok{0};
    std::vector<std::jthread> ts;
    for (int i = 0; i < 6; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                RawReply r = rawPost(one.port(), "/rpc", body, platformHeaders(c->sessionToken()));
                // Status, error code and text must all match for a reply to count as busy. Any
                // other reply goes into neither counter and makes the total below fall short.
                if (r.status == 503 && r.errorCode == rpc::kBusy
                    && r.errorMessage == QStringLiteral("Servidor ocupado: se atienden 1 solicitudes a la vez"))
                    ++busy;
                else if (r.status == 200)
                    ++ok;
            }
        });
    for (auto& t : ts)
        t.join();
    // How many calls collide depends on timing, so no number of busy replies is required, just one
    // served call. The sum is exact: 6 clients × 20 posts = 120.
    EXPECT_GE(ok.load(), 1);
    EXPECT_EQ(ok.load() + busy.load(), 120);
}

TEST(Connection, BelongsToTheThreadThatMadeIt)
{
    auto c = adminConnection();
    // Written by the other thread and read after the join, which orders the two without a lock. If
    // the call were let through, the text would stay empty and the comparison would fail.
    std::string error;
    std::jthread other([&] {
        try {
            std::vector<Variant> none;
            call(*c, QStringLiteral("buscarfechaservidor"), none);
        } catch (const rtl::Exception& e) {
            error = e.message().toStdString();
        }
    });
    other.join();
    EXPECT_EQ(error, "La conexión al servidor de aplicaciones se usó desde un hilo que no es el suyo");
    // The refused call must leave the connection usable on the thread that made it.
    EXPECT_TRUE(serverAnswers(*c));
}

TEST(Connection, SurvivesTheServerClosingAnIdleConnection)
{
    // The server drops a keep-alive connection after its idle time (5 s shipped, 1 s here); the
    // progress tracker calls every 10 seconds, so the next call must reconnect on its own.
    ServerProcess quick({QStringLiteral("--keep-alive"), QStringLiteral("1")});
    auto c = connection(quick.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    c->connect();
    EXPECT_TRUE(serverAnswers(*c));
    // The checks compare with this count and not with a fixed number, so it does not matter how
    // many connections signing in took.
    const int before = c->connectionsOpened();
    EXPECT_TRUE(serverAnswers(*c));
    EXPECT_EQ(c->connectionsOpened(), before) << "a call right after another reuses its connection";
    // The close is seen in the server's connection gauge: down to the one that reads it. The
    // reading that saw it is the one checked: a second reading may still count the first one's
    // connection, which the server lets go only after it answered.
    QDeadlineTimer deadline(30000);
    // While the idle connection is open the gauge reads 2: that one and the one asking. A failed
    // reading gives -1, which also keeps the loop going until the deadline.
    int open = -1;
    while ((open = openConnections(quick.port())) != 1 && !deadline.hasExpired())
        QThread::msleep(50);
    // Fatal, because the reconnection count below means nothing unless the server really dropped
    // the connection.
    ASSERT_EQ(open, 1) << "the server never closed the idle connection";
    EXPECT_TRUE(serverAnswers(*c));
    // Exactly one more: the call succeeded by opening a single new connection, without the caller
    // doing anything.
    EXPECT_EQ(c->connectionsOpened(), before + 1) << "the call after the idle close reconnected";
}

TEST(Connection, ComputerNameAndPortResolution)
{
    rpc::SDCOMConnection c;
    // A name may carry a scheme, a port and a trailing slash. The brackets around an IPv6 address
    // separate its own colons from the one before the port, so "[::1]:9002" gives host "::1" and
    // port 9002.
    const struct {
        const char* name;
        const char* host;
        int port;
    } cases[] = {
        {"", "127.0.0.1", rpc::kDefaultServerPort},
        {"srv-nomina", "srv-nomina", rpc::kDefaultServerPort},
        {"srv-nomina:9001", "srv-nomina", 9001},
        {"https://srv-nomina:9443/", "srv-nomina", 9443},
        {"[::1]:9002", "::1", 9002},
    };
    // A value left in the environment would replace the default port that the first two rows
    // expect.
    qunsetenv("ORV_SERVER_PORT");
    // One object goes through all the rows, so a port taken from one name must not linger when the
    // next is set.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        c.setComputerName(QString::fromLatin1(t.name));
        EXPECT_EQ(c.effectiveHost(), QString::fromLatin1(t.host));
        EXPECT_EQ(c.effectivePort(), t.port);
    }
    // With no port in the name, the environment variable comes before the default, and a port set
    // explicitly comes before the variable: 9100 first, then 9200.
    c.setComputerName(QString());
    qputenv("ORV_SERVER_PORT", "9100");
    EXPECT_EQ(c.effectivePort(), 9100);
    c.setPort(9200);
    EXPECT_EQ(c.effectivePort(), 9200);
    // The environment belongs to the whole test program; left set, the variable could redirect
    // connections made by later tests.
    qunsetenv("ORV_SERVER_PORT");
}

TEST(Connection, UnreachableServerFailsWithinTheConnectTimeout)
{
    auto c = connection(1, QStringLiteral("ADMIN"), env().demoPassword, kCompany);  // nothing listens on port 1
    // Bounds the attempt to two seconds on systems where the connection is not refused at once.
    c->setConnectTimeoutMs(2000);
    try {
        c->connect();
        ADD_FAILURE() << "connected to nothing";
    } catch (const rtl::ERemoteError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Servidor de aplicaciones 127.0.0.1:1: no fue posible conectar"));
    }
    // A failed attempt must not leave the object reporting itself as connected.
    EXPECT_FALSE(c->connected());
}

TEST(Tls, HttpsWithACheckedCertificate)
{
    const QString dir = env().dir->path();
    const QString cert = dir + QStringLiteral("/server.crt"), key = dir + QStringLiteral("/server.key");
    QProcess ssl;
    // The certificate signs itself, so the same file can serve as the client's authority file
    // below. The address is given as a subjectAltName because the client connects by IP, and
    // -nodes leaves the key without a passphrase, which the server could not be asked for.
    ssl.start(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                          QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                                          QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                                          QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                                          QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    // Covers a missing openssl program, a run of over a minute and an error status; the test is
    // then skipped, not failed.
    if (!ssl.waitForFinished(60000) || ssl.exitCode() != 0)
        GTEST_SKIP() << "openssl could not make a test certificate";
    ServerProcess tls({QStringLiteral("--cert"), cert, QStringLiteral("--key"), key});
    auto trusted = connection(tls.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    trusted->setUseTls(true);
    trusted->setCaCertFile(cert);
    trusted->connect();
    EXPECT_TRUE(serverAnswers(*trusted));
    // Same server and user, but no authority file, and TLS is chosen by the https scheme in the
    // name instead of setUseTls. The expected text speaks of the certificate, which tells this
    // refusal apart from a plain failure to connect.
    auto untrusted = connection(tls.port(), QStringLiteral("ADMIN"), env().demoPassword, kCompany);
    untrusted->setComputerName(QStringLiteral("https://127.0.0.1:%1").arg(tls.port()));
    try {
        untrusted->connect();
        ADD_FAILURE() << "accepted a certificate nobody vouches for";
    } catch (const rtl::ERemoteError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Servidor de aplicaciones 127.0.0.1:%1: el certificado del servidor no es válido")
                      .arg(tls.port()));
    }
}

TEST(Settings, RefusedBeforeServing)
{
    const struct {
        const char* name;
        QStringList args;
        const char* error;
    } cases[] = {
        {"non_loopback_plain",
         {QStringLiteral("--address"), QStringLiteral("0.0.0.0")},
         "La dirección 0.0.0.0 no es local: se necesita un certificado y una clave (--cert, --key) o la opción "
         "explícita --insecure"},
        {"cert_without_key",
         {QStringLiteral("--cert"), QStringLiteral("/nonexistent.crt")},
         "HTTPS necesita el certificado y la clave (--cert y --key)"},
        {"unknown_flag", {QStringLiteral("--turbo")}, "Opción desconocida: --turbo"},
        {"password_on_command_line",
         {QStringLiteral("--db-password"), QStringLiteral("x")},
         "--db-password no se acepta en la línea de órdenes: use el archivo de configuración, un archivo o la variable "
         "de entorno"},
        {"bad_port",
         {QStringLiteral("--port"), QStringLiteral("70000")},
         "Valor no válido para --port: 70000 (se espera un entero entre 0 y 65535)"},
        {"plain_http_to_another_host",
         {QStringLiteral("--accounting-url"), QStringLiteral("http://10.1.2.3:8421/documents")},
         "El servicio contable http://10.1.2.3:8421/documents no es local: use https:// o la opción explícita "
         "--insecure"},
    };
    // Settings and command start afresh for each row, so an option from one row cannot cause or
    // hide the error of another.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        server::ServerSettings s;
        server::ServerCommand cmd;
        try {
            // The error may come from reading the arguments or from validating the result; the
            // table fixes the text and not the step that raises it.
            server::applyArguments(t.args, s, cmd);
            server::validateSettings(s);
            ADD_FAILURE() << "accepted";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.message().toStdString(), t.error);
        }
    }
    // The address refused in the first row is accepted once --insecure is given, so the option
    // really lifts the refusal.
    server::ServerSettings s;
    server::ServerCommand cmd;
    server::applyArguments({QStringLiteral("--address"), QStringLiteral("0.0.0.0"), QStringLiteral("--insecure")}, s,
                           cmd);
    EXPECT_NO_THROW(server::validateSettings(s));
    // The executable refuses too, with the message on standard error and a failure status.
    QString out;
    EXPECT_EQ(runServerCommand({QStringLiteral("--address"), QStringLiteral("10.1.2.3"), QStringLiteral("--port"),
                                QStringLiteral("0")},
                               &out),
              2);
    EXPECT_TRUE(out.contains(QStringLiteral("no es local"))) << out.toStdString();

    // Start-up failures the system or Qt describe are told in Spanish, not in their English texts.
    const struct {
        const char* name;
        QStringList args;
        QString expected, english;
    } failures[] = {
        {"port in use",
         {QStringLiteral("--port"), QString::number(env().server->port())},
         QStringLiteral("No fue posible escuchar en 127.0.0.1:%1: la dirección ya está en uso")
             .arg(env().server->port()),
         QStringLiteral("Address already in use")},
        {"database folder missing",
         {QStringLiteral("--db-driver"), QStringLiteral("SQLite"), QStringLiteral("--database"),
          QStringLiteral("/nonexistent/orvalo.db")},
         QStringLiteral("No es posible conectar con la base de datos /nonexistent/orvalo.db: "),
         QStringLiteral("Error opening database")},
    };
    // The first case takes the port that the shared server is already listening on. The second
    // expects just the start of the message, up to the colon, since the reason after it may vary;
    // the English text must be missing from the output in both.
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(runServerCommand(f.args, &out), 2);
        EXPECT_TRUE(out.contains(f.expected)) << out.toStdString();
        EXPECT_FALSE(out.contains(f.english)) << out.toStdString();
    }
}

// The connection's tuning values of the settings file are checked at start: a value the
// database's connections would refuse stops the server before it serves.
TEST(Settings, DatabaseTuningFromTheSettingsFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The refused numbers lie just outside the range or are no number at all: 9 where 0 to 8 is
    // allowed, and a word where 0 to 1024 is. The 0 shows that the lower bound is included.
    const struct {
        const char* driver;
        const char* key;
        const char* value;
        const char* error;  // empty: accepted
    } cases[] = {
        {"SQLite", "SORT_THREADS", "2", ""},
        {"SQLite", "SORT_THREADS", "9", "[Database] Valor no válido de SORT_THREADS: «9» (un número entero de 0 a 8)"},
        {"PG", "PARALLEL_WORKERS", "0", ""},
        {"PG", "PARALLEL_WORKERS", "cuatro",
         "[Database] Valor no válido de PARALLEL_WORKERS: «cuatro» (un número entero de 0 a 1024)"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.key) + "=" + t.value);
        // Every row writes the same file, so it is truncated first; otherwise the tail of a longer
        // earlier text could remain. It must be closed before it is read, or the text might still
        // sit in the buffer.
        const QString path = dir.filePath(QStringLiteral("server.ini"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("[Database]\nDriver=%1\nDATABASE=x\n%2=%3\n").arg(t.driver, t.key, t.value).toUtf8());
        f.close();
        server::ServerSettings s;
        server::readSettingsFile(path, s);
        // Reading keeps the value exactly as written, even "9" or "cuatro"; the refusal comes from
        // validateSettings.
        EXPECT_EQ(s.dbParams.value(QString::fromLatin1(t.key)), QString::fromLatin1(t.value));
        try {
            server::validateSettings(s);
            // Reached when nothing was thrown, so the row must expect no error. A row that should
            // pass but throws fails in the handler, where its message is compared with the empty
            // text.
            EXPECT_STREQ(t.error, "") << "accepted";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.message().toStdString(), t.error);
        }
    }
}

TEST(Settings, AddUserCommandHashesThePassword)
{
    QString out;
    const QString pwFile = env().dir->filePath(QStringLiteral("pw.txt"));
    QFile f(pwFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file ends in a newline, while the sign-in below uses the password without it: the line
    // end must not become part of the password.
    f.write("desde.archivo.1\n");
    f.close();
    ASSERT_EQ(runServerCommand({QStringLiteral("--add-user"), QStringLiteral("lector"), QStringLiteral("--company"),
                                QStringLiteral("2"), QStringLiteral("--password-file"), pwFile},
                               &out),
              0)
        << out.toStdString();
    // The code was given in lower case and is looked up in upper case, so the command must have
    // converted it before storing.
    const auto rows = queryDirect(QStringLiteral("SELECT PAS_HASH FROM GN_USUAR WHERE COD_USUA = 'LECTOR'"));
    ASSERT_EQ(rows.size(), 1u);
    // The stored text must carry the Argon2id prefix and no part of the password as typed.
    EXPECT_TRUE(rows[0][0].toText().startsWith(QStringLiteral("$argon2id$"))) << rows[0][0].toText().toStdString();
    EXPECT_FALSE(rows[0][0].toText().contains(QStringLiteral("desde.archivo")));
    // Signing in through the shared server proves that the stored hash matches the password and
    // that the user belongs to company 2.
    auto c = connection(env().server->port(), QStringLiteral("LECTOR"), QStringLiteral("desde.archivo.1"), 2);
    EXPECT_NO_THROW(c->connect());
    EXPECT_EQ(runServerCommand({QStringLiteral("--add-user"), QStringLiteral("x"), QStringLiteral("--company"),
                                QStringLiteral("9"), QStringLiteral("--password-file"), pwFile},
                               &out),
              2);
    EXPECT_TRUE(out.contains(QStringLiteral("La empresa 9 no existe"))) << out.toStdString();
    // A user code names folders: only a plain path component is accepted.
    for (const char* bad : {"../EVIL", "..", "A/B", ".", "A\\B"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(runServerCommand({QStringLiteral("--add-user"), QString::fromLatin1(bad), QStringLiteral("--company"),
                                    QStringLiteral("1"), QStringLiteral("--password-file"), pwFile},
                                   &out),
                  2);
        EXPECT_TRUE(out.contains(QStringLiteral("no es válido: solo letras, dígitos, '_' y '-'"))) << out.toStdString();
    }
}

}  // namespace

namespace {

TEST(Limits, AStatementPastTheCallTimeOrWhoseClientLeftIsStopped)
{
    // The recursion has no end condition, and COUNT has to read every row before it can return
    // one, so the statement must be stopped from outside.
    const QString endless =
        QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
    const struct {
        const char* name;
        int callSeconds;
        bool clientGone;
        const char* message;
    } cases[] = {
        {"past the call time", 1, false, "La llamada excedió el tiempo máximo de 1 s"},
        {"client gone", 600, true, "El cliente cerró la conexión antes de la respuesta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PostgreSQL ends a statement at its statement_timeout only: a client that left frees
        // its slot, not the statement.
        if (c.clientGone && env().database->driverName() == QLatin1String("PG"))
            continue;
        // The application object runs inside the test, on the shared database and without HTTP, so
        // the client's departure can be simulated with a flag.
        server::ServerSettings s;
        s.dbDriver = env().database->driverName();
        s.dbParams = env().database->params();
        s.callSeconds = c.callSeconds;
        server::AppServer app(s);
        // Already set before the statement starts in the second case. The limit there is 600
        // seconds, so it is the flag that ends the call.
        const std::atomic<bool> gone{c.clientGone};
        {
            // The deadline covers calls made while it exists, so it is created before the
            // statement runs; the inner block removes it before the next call gets its own.
            server::CallDeadline deadline(app, &gone);
            try {
                app.run(endless, {}, true);
                ADD_FAILURE() << "the endless statement returned";
            } catch (const rpc::RpcError& e) {
                // Both cases carry the same error code; the message is what tells the time limit
                // from the departed client.
                EXPECT_EQ(e.code(), rpc::kTimeout);
                EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
            }
        }
        // The connection serves the next call.
        server::CallDeadline next(app);
        EXPECT_EQ(app.run(QStringLiteral("SELECT COUNT(*) FROM GN_EMPRE"), {}, true)->field(0).toI4(), 2);
    }
}

// The run database holds the password hashes: a file left open to others is made the server
// user's alone when an instance starts.
TEST(RunDatabase, AnInstanceMakesAnOpenDatabaseFileItsUsersAloneAtStart)
{
    if (env().database->driverName() != QLatin1String("SQLite"))
        GTEST_SKIP() << "a file database only";
    // chmod and stat take the name as bytes in the file system's encoding, which encodeName
    // produces.
    const QByteArray file = QFile::encodeName(env().database->params().value(QStringLiteral("DATABASE")));
    ASSERT_EQ(::chmod(file.constData(), 0644), 0);
    ServerProcess started;
    // A port above zero shows that the instance has come up, so the permissions are read after its
    // start-up work and not in the middle of it.
    ASSERT_GT(started.port(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.constData(), &st), 0);
    // The mask drops the file type bits that st_mode also holds: 0100600 becomes 0600, read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
