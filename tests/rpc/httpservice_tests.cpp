// The HTTP service: which thread serves a request, quick answers on the I/O thread, a client that
// leaves mid-request, streamed bodies.
#include "rpc/httpservice.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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

// A plain TCP connection to the service, for requests httplib would not send (cut short).
class RawClient {
public:
    explicit RawClient(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    bool connected() const { return m_connected; }
    bool send(const std::string& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The body of the reply (Content-Length framed), "" when the connection ends first.
    std::string reply()
    {
        std::string got;
        char buf[4096];
        for (;;) {
            const size_t head = got.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t cl = got.find("Content-Length: ");
                const size_t length = cl < head ? std::stoul(got.substr(cl + 16)) : 0;
                if (got.size() >= head + 4 + length)
                    return got.substr(head + 4, length);
            }
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return std::string();
            got.append(buf, size_t(n));
        }
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    bool m_connected = false;
};

// What the streamed handler saw of one request.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false, whole = false, waiting = false;
    std::string body;
    int pieces = 0;
    bool waitEnded()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return ended; });
    }
    bool waitWaiting()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return waiting; });
    }
};

// A service whose "/stream" requests are read by their handler as they arrive; "/early" is
// streamed too but answered without reading the body; anything else is read whole.
class StreamingService {
public:
    StreamingService() : http(rpc::HttpServiceOptions{})
    {
        http.route = [](const rpc::HttpExchange&) -> std::variant<int, rpc::HttpReply> { return 0; };
        http.streams = [](const rpc::HttpExchange& x) { return x.target != "/whole"; };
        http.handle = [this](rpc::HttpExchange& x) {
            rpc::HttpReply r;
            r.contentType = "text/plain";
            if (x.target == "/early") {
                r.body = "early";
                return r;
            }
            if (!x.bodyStream) {
                r.body = "whole:" + std::to_string(x.body.size());
                return r;
            }
            std::string body, piece;
            int pieces = 0;
            {
                std::lock_guard<std::mutex> lock(seen.m);
                seen.waiting = true;
            }
            seen.cv.notify_all();
            while (x.bodyStream->next(piece)) {
                body += piece;
                ++pieces;
            }
            const bool whole = x.bodyStream->whole();
            {
                std::lock_guard<std::mutex> lock(seen.m);
                seen.ended = true;
                seen.whole = whole;
                seen.body = body;
                seen.pieces = pieces;
            }
            seen.cv.notify_all();
            r.body = std::to_string(body.size());
            return r;
        };
        port = http.bind();
        loop = std::thread([this] { http.run(); });
    }
    ~StreamingService() { end(); }
    void end()
    {
        if (loop.joinable()) {
            http.stop();
            loop.join();
        }
    }
    rpc::HttpService http;
    Seen seen;
    int port = 0;
    std::thread loop;
};

TEST(HttpServiceStream, AStreamedBodyReachesItsHandlerWholeAndItsReplyComesAfterIt)
{
    StreamingService service;
    std::string body(3 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 23);
    httplib::Client c("127.0.0.1", service.port);
    c.set_keep_alive(true);
    auto r = c.Post("/stream", body, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(body.size()));
    ASSERT_TRUE(service.seen.waitEnded());
    EXPECT_TRUE(service.seen.whole);
    EXPECT_TRUE(service.seen.body == body);
    EXPECT_GT(service.seen.pieces, 1);
    // A handler that answers before reading: its reply waits for the body, and the connection
    // goes on with the next request.
    for (const char* target : {"/early", "/whole"}) {
        auto e = c.Post(target, body, "application/octet-stream");
        ASSERT_TRUE(e) << target;
        EXPECT_EQ(e->body, std::string(target) == "/early" ? "early" : "whole:" + std::to_string(body.size()));
    }
}

TEST(HttpServiceStream, ABodyCutShortOrAStoppedServiceEndsTheHandlersRead)
{
    const std::string head = "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
    {
        StreamingService service;
        RawClient raw(service.port);
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send(head + std::string(5000, 'x')));
        raw.close();
        ASSERT_TRUE(service.seen.waitEnded());
        EXPECT_FALSE(service.seen.whole);
        EXPECT_EQ(service.seen.body.size(), 5000u);
    }
    {
        // The client stays connected without sending the rest: stopping the service ends the
        // handler's wait (a service that never stopped would hang the test).
        StreamingService service;
        RawClient raw(service.port);
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send(head + std::string(10, 'x')));
        ASSERT_TRUE(service.seen.waitWaiting());
        service.end();
        ASSERT_TRUE(service.seen.waitEnded());
        EXPECT_FALSE(service.seen.whole);
    }
}

// A streamed service whose handler takes nothing until let go, with a small bound on the bytes a
// body may hold waiting: "/early" answers without taking, anything else is read to its end once
// let go ("/await" first waits for the body's end without taking any of it).
class BoundedService {
public:
    static constexpr size_t kBound = 256 << 10;
    explicit BoundedService(int requestSeconds = 30) : http(options(requestSeconds))
    {
        http.route = [](const rpc::HttpExchange&) -> std::variant<int, rpc::HttpReply> { return 0; };
        http.streams = [](const rpc::HttpExchange&) { return true; };
        http.handle = [this](rpc::HttpExchange& x) {
            rpc::HttpReply r;
            r.contentType = "text/plain";
            if (x.target == "/early") {
                r.body = "early";
                return r;
            }
            std::unique_lock<std::mutex> lock(m);
            stream = x.bodyStream;
            cv.notify_all();
            if (x.target == "/await") {
                lock.unlock();
                const bool whole = x.bodyStream->awaitEnd();
                lock.lock();
                ended = true;
                endedWhole = whole;
                cv.notify_all();
            }
            cv.wait(lock, [this] { return letGo; });
            lock.unlock();
            std::string piece, got;
            while (x.bodyStream->next(piece))
                got += piece;
            lock.lock();
            body = std::move(got);
            r.body = x.bodyStream->whole() ? "whole" : "cut";
            return r;
        };
        port = http.bind();
        loop = std::thread([this] { http.run(); });
    }
    ~BoundedService()
    {
        go();
        http.stop();
        loop.join();
    }
    void go()
    {
        std::lock_guard<std::mutex> lock(m);
        letGo = true;
        cv.notify_all();
    }
    // The stream of the request in its handler, once it is there.
    std::shared_ptr<rpc::HttpBodyStream> waitStream()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [this] { return stream != nullptr; });
        return stream;
    }
    bool waitEnded()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return ended; });
    }

    rpc::HttpService http;
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<rpc::HttpBodyStream> stream;
    bool letGo = false, ended = false, endedWhole = false;
    std::string body;
    int port = 0;
    std::thread loop;

private:
    static rpc::HttpServiceOptions options(int requestSeconds)
    {
        rpc::HttpServiceOptions o;
        o.streamBufferBytes = kBound;
        o.maxBodyBytes = 64 << 20;
        o.requestSeconds = requestSeconds;
        return o;
    }
};

// 32 MB, far more than the bound and the sockets' buffers hold together.
std::string largeBody()
{
    std::string body(32 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char('a' + (i * 7 + i / 4099) % 26);
    return body;
}

// While its handler takes nothing, a request holds at most the bound of its body (the socket is
// not read, so the sender waits); once the handler takes, the rest comes and the whole body
// arrives intact. A handler that answers without taking gets its reply out all the same.
TEST(HttpServiceStream, AHandlerThatTakesNothingHoldsAtMostTheBoundOfItsBody)
{
    BoundedService service;
    const std::string body = largeBody();
    std::atomic<size_t> sent{0};
    std::optional<httplib::Result> answer, early;
    std::thread client([&] {
        httplib::Client c("127.0.0.1", service.port);
        c.set_keep_alive(true);
        c.set_write_timeout(60, 0);
        c.set_read_timeout(60, 0);
        const auto provide = [&](size_t offset, size_t length, httplib::DataSink& sink) {
            const size_t n = std::min<size_t>(length, 64 << 10);
            sink.write(body.data() + offset, n);
            sent += n;
            return true;
        };
        answer = c.Post("/stream", body.size(), provide, "application/octet-stream");
        early = c.Post("/early", body, "application/octet-stream");
    });
    const std::shared_ptr<rpc::HttpBodyStream> stream = service.waitStream();
    ASSERT_TRUE(stream);
    // Until the read stops at the bound, or (had it no bound) the whole body has been sent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stream->paused() && sent < body.size() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(stream->paused());
    EXPECT_LT(sent.load(), body.size()) << "the sender was never made to wait";
    EXPECT_GE(stream->buffered(), BoundedService::kBound);
    EXPECT_LE(stream->buffered(), BoundedService::kBound + (256 << 10)) << "more than the bound and one read";
    service.go();
    client.join();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->body, "whole");
    EXPECT_TRUE(service.body == body) << "the body arrived changed: " << service.body.size() << " bytes";
    ASSERT_TRUE(early && *early);
    EXPECT_EQ((*early)->body, "early");
}

// A read stopped at the bound still ends at the request's deadline: the handler sees the body
// cut short (and no worker waits for it for ever).
TEST(HttpServiceStream, ARequestWaitingForItsHandlerStillEndsAtItsDeadline)
{
    BoundedService service(1);
    const std::string body = largeBody();
    std::thread client([&] {
        httplib::Client c("127.0.0.1", service.port);
        c.set_write_timeout(60, 0);
        c.Post("/await", body, "application/octet-stream");
    });
    ASSERT_TRUE(service.waitEnded()) << "the body's end never came";
    EXPECT_FALSE(service.endedWhole);
    service.go();
    client.join();
}

// A reply body read in pieces: `size` bytes of a pattern, or (`failAt`) a read that fails there.
class PatternBody : public rpc::HttpReplyBody {
public:
    PatternBody(size_t size, size_t failAt = SIZE_MAX) : m_size(size), m_failAt(failAt) {}
    static char at(size_t i) { return char('A' + (i * 31 + i / 777) % 26); }
    std::uint64_t size() const override { return m_size; }
    bool read(std::string& piece, std::size_t max) override
    {
        if (m_at >= m_failAt)
            return false;
        piece.resize(std::min(max, m_size - m_at));
        for (char& c : piece)
            c = at(m_at++);
        return true;
    }

private:
    size_t m_size, m_failAt, m_at = 0;
};

// A reply read in pieces goes out whole, with its size, and the connection goes on with the
// next request; one whose pieces cannot all be read ends its connection (the client sees it short).
TEST(HttpServiceReply, AReplyReadInPiecesArrivesWholeOrEndsItsConnection)
{
    constexpr size_t kSize = 3 << 20;
    rpc::HttpService http(rpc::HttpServiceOptions{});
    http.route = [](const rpc::HttpExchange&) -> std::variant<int, rpc::HttpReply> { return 0; };
    http.handle = [&](rpc::HttpExchange& x) {
        rpc::HttpReply r;
        r.contentType = "text/plain";
        if (x.target == "/pieces")
            r.stream = std::make_shared<PatternBody>(kSize);
        else if (x.target == "/failing")
            r.stream = std::make_shared<PatternBody>(kSize, kSize / 2);
        else
            r.body = "small";
        return r;
    };
    const int port = http.bind();
    std::thread loop([&] { http.run(); });
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    auto whole = c.Get("/pieces");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    ASSERT_EQ(whole->body.size(), kSize);
    size_t wrong = 0;
    for (size_t i = 0; i < kSize; ++i)
        wrong += whole->body[i] != PatternBody::at(i);
    EXPECT_EQ(wrong, 0u);
    auto next = c.Get("/small");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "small");
    auto failing = c.Get("/failing");
    EXPECT_FALSE(failing && failing->body.size() == kSize) << "a reply that could not be read came whole";
    auto after = c.Get("/small");
    ASSERT_TRUE(after) << "a new connection is served";
    EXPECT_EQ(after->body, "small");
    http.stop();
    loop.join();
}

// A graceful stop: the request in progress is answered (closing its connection) and run()
// returns; a new connection is refused from the start of the stop. With no time left, run()
// returns at once and says what it cut short.
TEST(HttpServiceStop, ARequestInProgressIsAnsweredAndNoNewConnectionIsTaken)
{
    for (const int grace : {60, 0}) {
        SCOPED_TRACE(grace);
        auto http = std::make_unique<rpc::HttpService>(rpc::HttpServiceOptions{});
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, release = false;
        http->route = [](const rpc::HttpExchange&) -> std::variant<int, rpc::HttpReply> { return 0; };
        http->handle = [&](rpc::HttpExchange&) {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            rpc::HttpReply r;
            r.body = "hecho";
            return r;
        };
        const int port = http->bind();
        std::thread loop([&] { http->run(); });
        std::optional<httplib::Response> answer;  // none when no answer came
        std::thread client([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            if (auto r = c.Post("/", "x", "text/plain"))
                answer = *r;
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return entered; });
        }
        http->drain(grace);
        if (grace == 0) {
            loop.join();
            EXPECT_EQ(http->cutShort(), 1) << "the request was still in its handler";
            {
                std::lock_guard<std::mutex> lock(m);
                release = true;
            }
            cv.notify_all();
            http.reset();
            client.join();
            EXPECT_FALSE(answer) << "its answer had nowhere to go";
            continue;
        }
        // The listening socket closes as the stop begins.
        bool refused = false;
        for (int i = 0; i < 500 && !refused; ++i) {
            RawClient probe(port);
            refused = !probe.connected();
            if (!refused)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(refused) << "a new connection was still taken";
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        client.join();
        loop.join();
        ASSERT_TRUE(answer) << "the request in progress got its answer";
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "hecho");
        EXPECT_EQ(answer->get_header_value("Connection"), "close");
        EXPECT_EQ(http->cutShort(), 0);
    }
}

// A quick hook answers on the I/O thread whether the body came with its head or after it;
// what it passes on reaches the worker's handler.
TEST(HttpServiceQuick, SmallRequestsAreAnsweredByTheQuickHookAndTheRestByTheHandler)
{
    rpc::HttpServiceOptions o;
    o.pools = {{1, 0}};
    rpc::HttpService http(o);
    std::mutex m;
    std::set<std::thread::id> quickThreads, workerThreads;
    http.route = [](const rpc::HttpExchange&) -> std::variant<int, rpc::HttpReply> { return 0; };
    http.quick = [&](rpc::HttpExchange& x) -> std::optional<rpc::HttpReply> {
        if (x.body != "quick")
            return std::nullopt;
        std::lock_guard<std::mutex> lock(m);
        quickThreads.insert(std::this_thread::get_id());
        rpc::HttpReply r;
        r.body = "q:" + x.body;
        return r;
    };
    http.handle = [&](rpc::HttpExchange& x) {
        std::lock_guard<std::mutex> lock(m);
        workerThreads.insert(std::this_thread::get_id());
        rpc::HttpReply r;
        r.body = "w:" + x.body;
        return r;
    };
    const int port = http.bind();
    std::thread loop([&] { http.run(); });
    const struct {
        const char* name;
        std::string body;
        bool bodyApart;  // the body sent after the head, in a write of its own
        std::string answer;
    } cases[] = {
        {"quick, whole", "quick", false, "q:quick"},
        {"quick, body after the head", "quick", true, "q:quick"},
        {"passed on", "other", false, "w:other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(port);
        ASSERT_TRUE(raw.connected());
        const std::string head =
            "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
        if (c.bodyApart) {
            ASSERT_TRUE(raw.send(head));
            std::this_thread::yield();
            ASSERT_TRUE(raw.send(c.body));
        } else {
            ASSERT_TRUE(raw.send(head + c.body));
        }
        EXPECT_EQ(raw.reply(), c.answer);
    }
    http.stop();
    loop.join();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(workerThreads.size(), 1u);
    EXPECT_EQ(quickThreads.count(*workerThreads.begin()), 0u) << "a quick answer was made on the worker";
}

// A client that closes its connection while a worker has its request: the handler is told, the
// slot comes back, and the next client is served instead of told "busy".
TEST(HttpServicePool, AClientThatLeavesMidRequestGivesItsSlotBack)
{
    rpc::HttpServiceOptions o;
    o.pools = {{1, 0}};
    rpc::HttpService http(o);
    std::mutex m;
    std::condition_variable cv;
    bool started = false, sawGone = false;
    http.route = [](const rpc::HttpExchange&) -> std::variant<int, rpc::HttpReply> { return 0; };
    http.handle = [&](rpc::HttpExchange& x) {
        rpc::HttpReply r;
        if (x.target == "/hold") {
            {
                std::lock_guard<std::mutex> lock(m);
                started = true;
            }
            cv.notify_all();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!x.clientGone && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> lock(m);
            sawGone = x.clientGone;
            cv.notify_all();
        }
        return r;
    };
    const int port = http.bind();
    std::thread loop([&] { http.run(); });
    {
        RawClient raw(port);
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
    }
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return sawGone; }))
            << "the handler was not told that its client left";
    }
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/next", "x", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    http.stop();
    loop.join();
}

}  // namespace
