#pragma once
// An event-driven HTTP/1.1 (and HTTPS) server on Boost.Beast/Asio shared by the application
// server and the accounting receiver: a few I/O threads hold every connection, a deadline covers
// each request's head and body, idle persistent connections are closed, connections per client
// address are capped, and the work runs on bounded worker pools (full pool = "busy" at once).
// The head of a request is checked on a worker before its body is read (with the body, in one
// hand-over, when both came together); small requests may be answered on the I/O thread itself.
// A request whose client closes while a worker has it gives its pool slot back at once.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rpc {

// The body of a request as it arrives, for a handler that reads it while it comes (see
// HttpService::streams). The service adds the pieces; the handler takes them. Thread-safe.
// The pieces waiting to be taken are bounded: once they reach `bound` bytes the service stops
// reading the request's socket (the sender waits) until the handler has taken half of them.
class HttpBodyStream {
public:
    // `onRoom` is called (on the taking thread, without the lock) when a read stopped at the
    // bound may go on.
    explicit HttpBodyStream(std::size_t bound = SIZE_MAX, std::function<void()> onRoom = nullptr);

    // Handler side: waits for the next piece (moved into `piece`); false once the body ended
    // (then whole() tells whether all of it arrived).
    bool next(std::string& piece);
    // The same, waiting at most `idle` for a piece: false with `idled` set when none came.
    bool next(std::string& piece, std::chrono::milliseconds idle, bool& idled);
    bool whole() const;
    // Handler side: waits until the body ended (all of it read, taken or not): whether whole.
    // A body larger than the bound ends only while some thread takes its pieces.
    bool awaitEnd();
    std::uint64_t announced = 0;  // the length the head announced (0 when it did not)
    // The bytes read and not yet taken, and whether reading waits for the handler now.
    std::size_t buffered() const;
    bool paused() const;

    // Service side: adds a piece; false when the bound is reached (read nothing more until
    // onRoom). Once the body ended, pieces are dropped.
    bool add(std::string piece);
    void end(bool whole);
    // Service side: the handler has returned: the pieces waiting are dropped, and a read that
    // waited for room goes on (the rest of the body is read and dropped).
    void release();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_pieces;
    const std::size_t m_bound;
    const std::function<void()> m_onRoom;
    std::size_t m_buffered = 0;
    bool m_ended = false, m_whole = false, m_paused = false;
};

// A request as the handlers see it.
struct HttpExchange {
    std::string method;                                        // "POST", "GET", ...
    std::string target;                                        // path and query, "/rpc"
    std::string peer;                                          // client address, "127.0.0.1"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;                                          // empty until the head check passed
    std::shared_ptr<HttpBodyStream> bodyStream;                // instead of `body`, for a streamed request
    std::any state;                                            // what the head check leaves for the handler
    // Turns true when the client closes its connection while a worker has the request: nobody
    // waits for the reply any more (a handler may stop early; its reply is dropped).
    std::atomic<bool> clientGone{false};
    // The value of a header (name in lower case), "" when absent.
    const std::string& header(const std::string& lowerName) const;
};

// The body of a reply sent in pieces as it is read (one too large to be held whole).
class HttpReplyBody {
public:
    virtual ~HttpReplyBody() = default;
    virtual std::uint64_t size() const = 0;
    // The next piece, at most `max` bytes, into `piece`; false when it cannot be read (the
    // connection then closes: the client sees an answer shorter than announced).
    virtual bool read(std::string& piece, std::size_t max) = 0;
};

struct HttpReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Instead of `body`: sent with its size as Content-Length, piece by piece (on the I/O thread,
    // so its reads must be quick: a file, not a network).
    std::shared_ptr<HttpReplyBody> stream;
};

// Refusals the service decides itself; the owner words them (see HttpService::refusal).
enum class HttpRefusal {
    BodyTooLarge,     // 413
    Busy,             // 503: the pool is full
    TooManyFromPeer,  // 503: the client address holds too many connections
    Malformed,        // 400
};

struct HttpServiceOptions {
    std::string address = "127.0.0.1";
    int port = 0;                   // 0 = any free port
    std::string certFile, keyFile;  // both set = HTTPS
    std::uint64_t maxBodyBytes = 8u << 20;
    int requestSeconds = 30;   // from the first byte of a request to its last
    int keepAliveSeconds = 5;  // an idle connection waits this long for its next request
    int writeSeconds = 1800;   // to send one answer to a slow reader
    int maxPerAddress = 256;   // connections at once from one client address
    // The bytes of a streamed body read and not yet taken by its handler (see HttpBodyStream):
    // beyond them the request's socket is not read until the handler takes some.
    std::size_t streamBufferBytes = 4u << 20;
    int ioThreads = 2;
    // Worker pools: threads, and requests that may wait for a thread (beyond both: "busy").
    struct Pool {
        int threads = 16;
        int queue = 0;
    };
    std::vector<Pool> pools{Pool{}};
    bool handleSignals = false;  // SIGINT and SIGTERM end run() (programs, not tests)
    // With handleSignals: the first SIGINT or SIGTERM stops gracefully (see drain()) within this
    // many seconds, a second one at once; 0 = at once.
    int stopSeconds = 0;
    // Called once when a graceful stop begins, with the requests in progress then.
    std::function<void(int inProgress)> onStopping;
};

class HttpService {
public:
    explicit HttpService(HttpServiceOptions options);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // On an I/O thread, from the head alone (it must not block): the pool that serves the
    // request, or a reply that refuses it without reading its body.
    std::function<std::variant<int, HttpReply>(const HttpExchange&)> route;
    // On a worker of the chosen pool, before the body is read: a reply refuses the request (its
    // body is never read and the connection closes); nullopt lets it go on. Optional.
    std::function<std::optional<HttpReply>(HttpExchange&)> checkHead;
    // On a worker of the chosen pool, with the whole body.
    std::function<HttpReply(HttpExchange&)> handle;
    // On an I/O thread, once the whole body has arrived (most small requests come whole with
    // their head): a reply answers the request there and then, with no worker and no slot of a
    // pool, so it must be brief and never block; nullopt sends the request on to its pool
    // (checkHead, then handle). checkHead is not called before it: it makes its own checks.
    // Optional; not for streamed requests.
    std::function<std::optional<HttpReply>(HttpExchange&)> quick;
    // On an I/O thread, from the head alone: whether `handle` reads this request's body while
    // it arrives (from HttpExchange::bodyStream) instead of once it is whole. Such a handler
    // takes its worker as soon as the head is read, for as long as the body takes (within the
    // request's deadline); its reply is sent once the body has been read to its end. Optional.
    std::function<bool(const HttpExchange&)> streams;
    // The reply of a refusal of the service itself (`pool` for Busy; `peer` the client address,
    // as HttpExchange::peer).
    std::function<HttpReply(HttpRefusal, int pool, const std::string& peer)> refusal;

    // Binds the address (throws rtl::Exception with the reason); answers the port.
    int bind();
    // Serves until stop() (or SIGINT/SIGTERM with handleSignals); returns once every worker ended.
    void run();
    // Thread-safe (not from a signal handler: see handleSignals).
    void stop();
    // A graceful stop: no new connection is accepted, the requests in progress are served and
    // their answers sent (each closing its connection), then run() returns; at the latest after
    // `grace`, when run() returns with the rest cut short. Thread-safe.
    void drain(int graceSeconds);
    // After run(): the requests still in progress when it returned (their handlers may still be
    // running: the program should then end without waiting for them).
    int cutShort() const;
    int port() const { return m_port; }
    // Connections open now (for tests and the load check).
    int openConnections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace rpc
