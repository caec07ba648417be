// Event-driven HTTP/1.1 server on Boost.Beast/Asio.
// Qt's keyword macros (signals, slots) would rename Asio's members; the errors header brings Qt in.
#define QT_NO_KEYWORDS
#include "rpc/httpservice.h"

#include "rtl/errors.h"
#include "rtl/syserror.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <cerrno>
#include <sys/socket.h>

namespace rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpBodyStream::HttpBodyStream(std::size_t bound, std::function<void()> onRoom)
    : m_bound(std::max<std::size_t>(1, bound)), m_onRoom(std::move(onRoom))
{}

bool HttpBodyStream::next(std::string& piece)
{
    bool idled = false;
    return next(piece, std::chrono::milliseconds::max(), idled);
}

bool HttpBodyStream::next(std::string& piece, std::chrono::milliseconds idle, bool& idled)
{
    bool room = false;
    idled = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto ready = [this] { return !m_pieces.empty() || m_ended; };
        if (idle == std::chrono::milliseconds::max())
            m_wake.wait(lock, ready);
        else if (!m_wake.wait_for(lock, idle, ready))
            idled = true;
        if (m_pieces.empty())
            return false;
        piece = std::move(m_pieces.front());
        m_pieces.pop_front();
        m_buffered -= piece.size();
        // Half the bound taken before the read goes on: one wake-up of the I/O thread for many
        // pieces, not one each.
        if (m_paused && m_buffered <= m_bound / 2) {
            m_paused = false;
            room = true;
        }
    }
    if (room && m_onRoom)
        m_onRoom();
    return true;
}

// Waits for the end without taking any piece, so unread pieces stay queued. The result is true
// only if the body was read to its last byte.
bool HttpBodyStream::awaitEnd()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_ended; });
    return m_whole;
}

bool HttpBodyStream::whole() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended && m_whole;
}

std::size_t HttpBodyStream::buffered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffered;
}

bool HttpBodyStream::paused() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paused;
}

bool HttpBodyStream::add(std::string piece)
{
    bool room = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ended)
            return true;
        m_buffered += piece.size();
        m_pieces.push_back(std::move(piece));
        m_paused = m_buffered >= m_bound;
        room = !m_paused;
    }
    m_wake.notify_all();  // the reader and a handler waiting for the end
    return room;
}

void HttpBodyStream::end(bool whole)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first end counts. After end(true), the end(false) that follows the handler's return
        // changes nothing, and whole() stays true.
        if (m_ended)
            return;
        m_ended = true;
        m_whole = whole;
    }
    m_wake.notify_all();
}

void HttpBodyStream::release()
{
    bool room = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_ended) {
            m_ended = true;
            m_whole = false;
        }
        m_pieces.clear();
        m_buffered = 0;
        room = std::exchange(m_paused, false);
    }
    m_wake.notify_all();
    if (room && m_onRoom)
        m_onRoom();
}

// `lowerName` must be in lower case already, since names are stored that way and compared exactly.
// Of a repeated header the first value is returned; for a missing one, a static empty string, so
// the reference stays valid.
const std::string& HttpExchange::header(const std::string& lowerName) const
{
    static const std::string none;
    for (const auto& h : headers)
        if (h.first == lowerName)
            return h.second;
    return none;
}

namespace {

// A fixed number of threads and a bounded wait: a task is refused (false) when every thread has
// one and the wait is full, so that work never piles up behind a full pool.
// Idle workers wait on a stack: the one that finished last takes the next task, so a client that
// calls one request after another keeps meeting the same thread (and the database connection,
// caches and allocator arena that thread holds) instead of waking every thread of the pool in
// turn, each then holding a connection and memory of its own.
class WorkerPool {
public:
    // The limit covers running and waiting tasks together: with 4 threads and a queue of 10, 14
    // tasks are accepted and the next is refused. Fewer than one thread counts as one, a negative
    // queue as none.
    WorkerPool(int threads, int queue) : m_limit(std::max(1, threads) + std::max(0, queue))
    {
        // Every worker is on the idle stack before any thread runs, so the order is the same
        // from the first request on.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < std::max(1, threads); ++i) {
            Worker& w = m_workers.emplace_back();
            w.idle = true;
            m_idle.push_back(&w);
            // The thread first blocks on m_mutex in loop(), held until the constructor is done, so
            // it does not meet a half-filled idle stack.
            w.thread = std::thread([this, &w] { loop(w); });
        }
    }
    ~WorkerPool() { stop(); }

    // `task` answers what to do once its slot is free again (the hand-back to the I/O thread),
    // so that the next step of the same request never finds its own slot still taken.
    using Task = std::function<std::function<void()>()>;
    // A task's place in the count of tasks at work; giveBack() frees it before the task ends.
    struct Slot {
        bool free = false;  // guarded by the pool's mutex
    };
    bool submit(Task task, std::shared_ptr<Slot> slot = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_inFlight >= m_limit)
            return false;
        ++m_inFlight;
        m_queue.push_back({std::move(task), std::move(slot)});
        if (!m_idle.empty()) {
            Worker* w = m_idle.back();
            m_idle.pop_back();
            w->idle = false;
            w->cv.notify_one();
        }
        return true;
    }

    // The task of `slot` no longer counts (its client has gone): a new task may take its place
    // at once, and runs on the first thread that is free.
    void giveBack(const std::shared_ptr<Slot>& slot)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (slot && !slot->free) {
            slot->free = true;
            --m_inFlight;
        }
    }

    // Lets the workers empty the queue, then joins them, so it blocks for as long as the accepted
    // tasks take. A repeated call finds no joinable thread and returns. A worker must not call it,
    // as it would be joining itself.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            for (Worker& w : m_workers)
                w.cv.notify_one();
        }
        for (Worker& w : m_workers)
            if (w.thread.joinable())
                w.thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::condition_variable cv;
        bool idle = false;  // on the idle stack (submit() takes it off)
    };

    void loop(Worker& self)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // A worker on the idle stack runs only once submit() takes it off (or to end the
            // queue when the pool stops), so the task goes to the worker submit() chose.
            while (!m_stopping && (self.idle || m_queue.empty())) {
                if (!self.idle) {
                    self.idle = true;
                    m_idle.push_back(&self);
                }
                self.cv.wait(lock, [&] { return m_stopping || !self.idle; });
            }
            if (self.idle) {
                self.idle = false;
                m_idle.erase(std::find(m_idle.begin(), m_idle.end(), &self));
            }
            if (m_queue.empty())
                return;
            Queued job = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            std::function<void()> after;
            try {
                after = job.task();
            } catch (...) {
            }
            job.task = nullptr;
            lock.lock();
            if (!job.slot || !job.slot->free)
                --m_inFlight;
            if (job.slot)
                job.slot->free = true;
            // Idle again before the hand-back: the request's next step, or the client's next
            // request, then finds this worker first.
            if (!m_stopping && m_queue.empty()) {
                self.idle = true;
                m_idle.push_back(&self);
            }
            lock.unlock();
            if (after)
                after();
            lock.lock();
        }
    }

    struct Queued {
        Task task;
        std::shared_ptr<Slot> slot;
    };
    const int m_limit;
    std::mutex m_mutex;
    std::deque<Queued> m_queue;
    std::deque<Worker> m_workers;  // never moves: the threads hold their own entry
    std::vector<Worker*> m_idle;   // the last one pushed is woken first
    int m_inFlight = 0;
    bool m_stopping = false;
};

}  // namespace

struct HttpService::Impl {
    HttpServiceOptions opt;
    HttpService* owner = nullptr;
    // Declared before the I/O context: connections, destroyed with it, still count down here.
    std::mutex peersMutex;
    std::map<std::string, int> peers;
    std::atomic<int> open{0};
    // Requests from their first byte until their answer is written (or the connection ends),
    // and whether a graceful stop is going on: when the last one ends then, run() returns.
    std::atomic<int> busy{0};
    std::atomic<bool> draining{false};
    std::atomic<bool> loopEnded{false};  // run()'s loop returned: connections only end now
    std::atomic<int> cutShort{0};
    std::vector<std::unique_ptr<WorkerPool>> pools;
    // One event loop per I/O thread, each run by its thread alone (no lock of a shared loop,
    // no wake-up of another thread per event); connections are dealt to them in turn. The
    // first also holds the acceptor and the signals. The others are declared first so that they
    // outlive it: the acceptor's pending accept holds a socket made on the loop it deals the next
    // connection to, and that socket ends only when the first loop's operations are destroyed.
    std::vector<std::unique_ptr<asio::io_context>> moreIoc;
    asio::io_context ioc{1};
    size_t nextIoc = 0;
    std::optional<asio::ssl::context> ssl;
    // The acceptor's handlers and its closing at a graceful stop run on one strand.
    asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
    tcp::acceptor acceptor{acceptStrand};
    asio::signal_set signals{ioc};
    asio::steady_timer drainDeadline{ioc};

    // Bodies being read by their handlers: ended (as cut short) when the service stops, so
    // that no worker waits for a piece that will never come.
    std::mutex streamsMutex;
    std::vector<std::weak_ptr<HttpBodyStream>> streams;

    // Streams are ended first, since a worker blocked in next() or awaitEnd() would keep the join
    // in stop() waiting. All this happens before the members are destroyed, so no worker can still
    // post to the I/O context when it goes.
    ~Impl()
    {
        endStreams();
        for (auto& p : pools)
            p->stop();
    }
    void track(const std::shared_ptr<HttpBodyStream>& s)
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        // Streams of finished requests are swept out at each new one, which keeps the list from
        // growing with the number of requests served.
        streams.erase(std::remove_if(streams.begin(), streams.end(), [](const auto& w) { return w.expired(); }),
                      streams.end());
        streams.push_back(s);
    }
    void endStreams()
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        for (const auto& w : streams)
            if (auto s = w.lock())
                s->end(false);
        streams.clear();
    }

    void accept();
    void drain(int graceSeconds);
    void waitSignal();
    // A request has begun, or ended (its answer written or its connection gone).
    void begun() { ++busy; }
    void ended()
    {
        if (--busy == 0 && draining && !loopEnded)
            ioc.stop();
    }
    void leave(const std::string& peer)
    {
        std::lock_guard<std::mutex> lock(peersMutex);
        auto it = peers.find(peer);
        if (it != peers.end() && --it->second <= 0)
            peers.erase(it);
        --open;
    }
    HttpReply refusal(HttpRefusal r, int pool, const std::string& peer)
    {
        if (owner->refusal)
            return owner->refusal(r, pool, peer);
        HttpReply reply;
        reply.contentType = "text/plain; charset=utf-8";
        reply.status = r == HttpRefusal::BodyTooLarge ? 413 : r == HttpRefusal::Malformed ? 400 : 503;
        reply.body = r == HttpRefusal::BodyTooLarge ? "cuerpo demasiado grande"
                     : r == HttpRefusal::Malformed  ? "solicitud HTTP no válida"
                                                    : "servidor ocupado";
        return reply;
    }
};

namespace {

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(HttpService::Impl& impl, tcp::socket&& socket, std::string peer)
        : m_impl(impl), m_stream(makeStream(impl, std::move(socket))), m_pauseTimer(lowest().get_executor()),
          m_peer(std::move(peer))
    {}
    ~Connection()
    {
        endRequest();
        m_impl.leave(m_peer);
    }

    void start()
    {
        if constexpr (kTls) {
            // The deadline covers the TLS handshake, so that a client which connects and then
            // stays silent does not hold its place indefinitely.
            lowest().expires_after(std::chrono::seconds(m_impl.opt.requestSeconds));
            m_stream.async_handshake(asio::ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec)
                                             return self->close();
                                         self->waitNext();
                                     });
        } else {
            waitNext();
        }
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    static Stream makeStream(HttpService::Impl& impl, tcp::socket&& s)
    {
        if constexpr (kTls)
            return Stream(std::move(s), *impl.ssl);
        else
            return Stream(std::move(s));
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(m_stream); }

    // The request in progress is counted from its first byte to its answer (for a graceful stop).
    void beginRequest()
    {
        if (!m_counted) {
            m_counted = true;
            m_impl.begun();
        }
    }
    void endRequest()
    {
        if (m_counted) {
            m_counted = false;
            m_impl.ended();
        }
    }

    // Waits, at most the keep-alive time, for the first byte of the next request; during a
    // graceful stop the connection closes instead.
    void waitNext()
    {
        if (m_impl.draining)
            return close();
        m_parser.emplace();
        m_parser->body_limit(m_impl.opt.maxBodyBytes);
        m_parser->header_limit(64 * 1024);
        m_exchange = std::make_shared<HttpExchange>();
        if (m_buffer.size() > 0)
            return readHead();
        lowest().expires_after(std::chrono::seconds(m_impl.opt.keepAliveSeconds));
        m_stream.async_read_some(m_buffer.prepare(16 * 1024),
                                 [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                     if (ec)
                                         return self->close();
                                     self->m_buffer.commit(n);
                                     self->readHead();
                                 });
    }

    // The head, then the body, must arrive before one deadline from the request's first byte.
    void readHead()
    {
        beginRequest();
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_impl.opt.requestSeconds);
        lowest().expires_at(m_deadline);
        http::async_read_header(
            m_stream, m_buffer, *m_parser, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec == http::error::body_limit)
                    return self->send(self->m_impl.refusal(HttpRefusal::BodyTooLarge, 0, self->m_peer), true);
                if (ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::connection_reset
                    || ec == asio::error::operation_aborted || ec == http::error::end_of_stream)
                    return self->close();
                if (ec)
                    return self->send(self->m_impl.refusal(HttpRefusal::Malformed, 0, self->m_peer), true);
                self->takeBufferedBody();
                self->onHead();
            });
    }

    // A body that came whole with its head (most small requests) is parsed at once, so that
    // the request can be handled in one step.
    void takeBufferedBody()
    {
        const auto length = m_parser->content_length();
        if (m_parser->is_done() || !length || m_buffer.size() < *length)
            return;
        beast::error_code ec;
        const std::size_t used = m_parser->put(m_buffer.data(), ec);
        if (!ec)
            m_buffer.consume(used);
    }

    void onHead()
    {
        const auto& req = m_parser->get();
        HttpExchange& x = *m_exchange;
        x.method = std::string(req.method_string());
        x.target = std::string(req.target());
        x.peer = m_peer;
        for (const auto& f : req) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            x.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        m_version = req.version();
        m_keepAlive = req.keep_alive();
        std::variant<int, HttpReply> route = 0;
        try {
            if (m_impl.owner->route)
                route = m_impl.owner->route(x);
        } catch (...) {
            return send(m_impl.refusal(HttpRefusal::Malformed, 0, m_peer), true);
        }
        if (auto* reply = std::get_if<HttpReply>(&route))
            return send(std::move(*reply), !m_parser->is_done());
        m_pool = std::clamp(std::get<int>(route), 0, static_cast<int>(m_impl.pools.size()) - 1);
        try {
            m_streamed = m_impl.owner->streams && m_impl.owner->streams(x);
        } catch (...) {
            return send(m_impl.refusal(HttpRefusal::Malformed, 0, m_peer), true);
        }
        // The body came with the head: one hand-over (or none) for the head's check and the call.
        if (m_parser->is_done() && !m_streamed)
            return dispatch(!m_impl.owner->checkHead);
        if (!m_impl.owner->checkHead)
            return readBody();
        auto self = this->shared_from_this();
        const bool queued = m_impl.pools[static_cast<size_t>(m_pool)]->submit([self]() -> std::function<void()> {
            std::optional<HttpReply> refused;
            try {
                refused = self->m_impl.owner->checkHead(*self->m_exchange);
            } catch (...) {
                refused = self->m_impl.refusal(HttpRefusal::Malformed, self->m_pool, self->m_peer);
            }
            return [self, refused = std::move(refused)]() mutable {
                asio::post(self->lowest().get_executor(), [self, refused = std::move(refused)]() mutable {
                    if (refused)
                        return self->send(std::move(*refused), !self->m_parser->is_done());
                    self->readBody();
                });
            };
        });
        if (!queued)
            send(m_impl.refusal(HttpRefusal::Busy, m_pool, m_peer), !m_parser->is_done());
    }

    void readBody()
    {
        if (m_streamed)
            return streamBody();
        if (m_parser->is_done())
            return dispatch(true);
        const auto& req = m_parser->get();
        const auto expect = req[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            m_continue.emplace(http::status::continue_, m_version);
            return http::async_write(m_stream, *m_continue,
                                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                         if (ec)
                                             return self->close();
                                         self->readRestOfBody();
                                     });
        }
        readRestOfBody();
    }

    // The handler's reply to the exchange; a handler that throws gets a plain 500.
    HttpReply handled()
    {
        try {
            return m_impl.owner->handle(*m_exchange);
        } catch (...) {
            return internalError();
        }
    }

    // A streamed request: its handler starts now and takes the body's pieces as they are read.
    void streamBody()
    {
        // Room again for a read that stopped at the bound: it goes on, on this connection's thread.
        std::weak_ptr<Connection> weak = this->shared_from_this();
        auto stream = std::make_shared<HttpBodyStream>(m_impl.opt.streamBufferBytes,
                                                       [weak, executor = lowest().get_executor(), id = ++m_streamId] {
                                                           asio::post(executor, [weak, id] {
                                                               if (auto self = weak.lock())
                                                                   self->resume(id);
                                                           });
                                                       });
        if (const auto length = m_parser->content_length())
            stream->announced = *length;
        m_exchange->bodyStream = stream;
        m_impl.track(stream);
        m_reading = true;
        m_reply.reset();
        auto self = this->shared_from_this();
        const bool queued =
            m_impl.pools[static_cast<size_t>(m_pool)]->submit([self, stream]() -> std::function<void()> {
                HttpReply reply = self->handled();
                // A handler may see the body cut short only when the service stops or the
                // connection fails: its reply then has nowhere to go. What it did not take is
                // read and dropped, so that its reply goes out once the body has been read.
                stream->release();
                return [self, reply = std::move(reply)]() mutable {
                    asio::post(self->lowest().get_executor(), [self, reply = std::move(reply)]() mutable {
                        self->m_reply = std::move(reply);
                        self->replyOnceRead();
                    });
                };
            });
        if (!queued) {
            m_reading = false;
            stream->end(false);
            return send(m_impl.refusal(HttpRefusal::Busy, m_pool, m_peer), !m_parser->is_done());
        }
        bool room = true;
        if (m_parser->get().body().size() > 0)
            room = stream->add(std::exchange(m_parser->get().body(), std::string()));
        const auto& req = m_parser->get();
        if (!m_parser->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            m_continue.emplace(http::status::continue_, m_version);
            return http::async_write(m_stream, *m_continue,
                                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                         if (ec)
                                             return self->streamFailed(std::nullopt);
                                         self->readPiece();
                                     });
        }
        if (!room && !m_parser->is_done())
            return pause();
        readPiece();
    }

    void readPiece()
    {
        HttpBodyStream& stream = *m_exchange->bodyStream;
        if (m_parser->is_done()) {
            stream.end(true);
            m_reading = false;
            return replyOnceRead();
        }
        http::async_read_some(
            m_stream, m_buffer, *m_parser, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec == http::error::body_limit)
                    return self->streamFailed(self->m_impl.refusal(HttpRefusal::BodyTooLarge, 0, self->m_peer));
                if (ec)
                    return self->streamFailed(std::nullopt);
                std::string& body = self->m_parser->get().body();
                bool room = true;
                if (!body.empty())
                    room = self->m_exchange->bodyStream->add(std::exchange(body, std::string()));
                if (!room && !self->m_parser->is_done())
                    return self->pause();
                self->readPiece();
            });
    }

    // The handler has not taken what was read (HttpBodyStream's bound): the socket is not read
    // (the sender waits in it) until the handler takes some. The request's deadline still holds.
    void pause()
    {
        m_paused = true;
        m_pauseTimer.expires_at(m_deadline);
        m_pauseTimer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || !self->m_paused)
                return;
            self->m_paused = false;
            self->streamFailed(std::nullopt);
        });
    }

    // Room again in the body `id` (a read of an earlier request's body stopped long ago: nothing).
    void resume(unsigned id)
    {
        if (!m_paused || id != m_streamId)
            return;
        m_paused = false;
        m_pauseTimer.cancel();
        readPiece();
    }

    // The body could not be read to its end: the handler is told, and the connection answers
    // `refusal` (if any) once the handler has returned, or closes.
    void streamFailed(std::optional<HttpReply> refusal)
    {
        // Wakes a handler blocked on the stream. The refusal waits in m_failure because that
        // handler still uses the exchange; it goes out once the handler's reply is in.
        m_exchange->bodyStream->end(false);
        m_reading = false;
        m_failed = true;
        m_failure = std::move(refusal);
        replyOnceRead();
    }

    // The handler's reply goes out once the body has been read to its end (and the handler
    // has returned).
    void replyOnceRead()
    {
        // Called when the reading ends and when the handler returns; the later of the two gets
        // past this test. If the handler is first, m_reply is set but m_reading is still true, and
        // the call from readPiece() sends it.
        if (m_reading || !m_reply)
            return;
        HttpReply reply = std::move(*m_reply);
        // Moving from an optional leaves it engaged, so without the reset the next streamed
        // request would find an old reply here and answer too early.
        m_reply.reset();
        if (!m_failed)
            return send(std::move(reply), false);
        m_failed = false;
        if (!m_failure)
            return close();
        HttpReply refusal = std::move(*m_failure);
        m_failure.reset();
        send(std::move(refusal), true);
    }

    void readRestOfBody()
    {
        http::async_read(
            m_stream, m_buffer, *m_parser, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec == http::error::body_limit)
                    return self->send(self->m_impl.refusal(HttpRefusal::BodyTooLarge, 0, self->m_peer), true);
                if (ec)
                    return self->close();
                self->dispatch(true);
            });
    }

    // The whole body is here: answered on this thread when the owner's quick hook can, else on
    // a worker (the head's check first, unless `headChecked`), while the socket is watched for
    // the client going away.
    void dispatch(bool headChecked)
    {
        m_exchange->body = std::move(m_parser->get().body());
        if (m_impl.owner->quick) {
            std::optional<HttpReply> reply;
            try {
                reply = m_impl.owner->quick(*m_exchange);
            } catch (...) {
                reply = internalError();
            }
            if (reply)
                return send(std::move(*reply), false);
        }
        auto self = this->shared_from_this();
        auto slot = std::make_shared<WorkerPool::Slot>();
        const bool check = !headChecked && m_impl.owner->checkHead;
        const bool queued = m_impl.pools[static_cast<size_t>(m_pool)]->submit(
            [self, check]() -> std::function<void()> {
                if (self->m_exchange->clientGone)
                    return nullptr;
                std::optional<HttpReply> reply;
                if (check) {
                    try {
                        reply = self->m_impl.owner->checkHead(*self->m_exchange);
                    } catch (...) {
                        reply = self->m_impl.refusal(HttpRefusal::Malformed, self->m_pool, self->m_peer);
                    }
                }
                if (!reply)
                    reply = self->handled();
                return [self, reply = std::move(*reply)]() mutable {
                    asio::post(self->lowest().get_executor(),
                               [self, reply = std::move(reply)]() mutable { self->deliver(std::move(reply)); });
                };
            },
            slot);
        if (!queued)
            return send(m_impl.refusal(HttpRefusal::Busy, m_pool, m_peer), false);
        m_slot = std::move(slot);
        watchClient();
    }

    // While a worker has the request, the socket is watched: the client closing it (or the
    // connection failing) gives the request's slot back at once and tells the handler.
    // Bytes of a next request end the watch; they wait in the socket until this reply is sent.
    void watchClient()
    {
        m_watching = true;
        lowest().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
            self->m_watching = false;
            if (ec != asio::error::operation_aborted) {
                char c = 0;
                const auto n = ::recv(self->lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    self->clientLeft();
                else if (n < 0 && !self->m_pending)
                    return self->watchClient();  // woken with nothing to read
            }
            if (self->m_pending) {
                HttpReply reply = std::move(*self->m_pending);
                self->m_pending.reset();
                self->deliver(std::move(reply));
            }
        });
    }

    void clientLeft()
    {
        if (m_gone)
            return;
        m_gone = true;
        m_exchange->clientGone = true;
        m_impl.pools[static_cast<size_t>(m_pool)]->giveBack(m_slot);
        beast::error_code ignored;
        lowest().socket().close(ignored);
    }

    // A worker's reply: sent, unless the client has gone (then it goes nowhere).
    void deliver(HttpReply reply)
    {
        if (m_gone)
            return;
        if (m_watching) {
            m_pending = std::move(reply);
            beast::error_code ignored;
            lowest().socket().cancel(ignored);
            return;
        }
        m_slot.reset();
        send(std::move(reply), false);
    }

    static HttpReply internalError()
    {
        HttpReply reply;
        reply.status = 500;
        reply.contentType = "text/plain; charset=utf-8";
        reply.body = "error interno";
        return reply;
    }

    void send(HttpReply reply, bool close)
    {
        if (reply.stream)
            return sendInPieces(std::move(reply), close);
        m_response.emplace();
        m_response->version(m_version ? m_version : 11);
        m_response->result(static_cast<unsigned>(reply.status));
        m_response->set(http::field::content_type, reply.contentType);
        for (const auto& h : reply.headers)
            m_response->set(h.first, h.second);
        m_response->body() = std::move(reply.body);
        // During a graceful stop every answer ends its connection: the client's next request
        // goes to a new one (another instance, or this one once it runs again).
        m_response->keep_alive(m_keepAlive && !close && !m_impl.draining);
        m_response->prepare_payload();
        lowest().expires_after(std::chrono::seconds(m_impl.opt.writeSeconds));
        http::async_write(m_stream, *m_response, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            const bool keep = !ec && self->m_response->keep_alive();
            if (!keep)
                self->close();
            self->endRequest();
            if (keep)
                self->waitNext();
        });
    }

    // A reply whose body is read piece by piece: its head with the body's size, then each piece
    // as it is read, all within the write time.
    void sendInPieces(HttpReply reply, bool close)
    {
        m_replyHead.emplace();
        m_replyHead->version(m_version ? m_version : 11);
        m_replyHead->result(static_cast<unsigned>(reply.status));
        m_replyHead->set(http::field::content_type, reply.contentType);
        for (const auto& h : reply.headers)
            m_replyHead->set(h.first, h.second);
        m_replyHead->content_length(reply.stream->size());
        m_replyHead->keep_alive(m_keepAlive && !close && !m_impl.draining);
        m_replyBody = std::move(reply.stream);
        m_replyLeft = m_replyBody->size();
        m_headWriter.emplace(*m_replyHead);
        lowest().expires_after(std::chrono::seconds(m_impl.opt.writeSeconds));
        http::async_write_header(m_stream, *m_headWriter,
                                 [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec)
                                         return self->pieceSent(false);
                                     self->sendPiece();
                                 });
    }

    void sendPiece()
    {
        if (m_replyLeft == 0)
            return pieceSent(true);
        constexpr std::size_t kPiece = 256 << 10;
        bool read = false;
        try {
            read = m_replyBody->read(m_piece, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, m_replyLeft)));
        } catch (...) {
        }
        if (!read || m_piece.empty() || m_piece.size() > m_replyLeft)
            return pieceSent(false);
        m_replyLeft -= m_piece.size();
        asio::async_write(m_stream, asio::buffer(m_piece),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec)
                                  return self->pieceSent(false);
                              self->sendPiece();
                          });
    }

    // The reply in pieces went out whole (`ok`), or not: then the connection closes.
    void pieceSent(bool ok)
    {
        const bool keep = ok && m_replyHead->keep_alive();
        m_replyBody.reset();
        m_piece = std::string();
        if (!keep)
            close();
        endRequest();
        if (keep)
            waitNext();
    }

    void close()
    {
        endRequest();
        if constexpr (kTls) {
            lowest().expires_after(std::chrono::seconds(2));
            m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::error_code ignored;
                self->lowest().socket().close(ignored);
            });
        } else {
            // A lingering close: closing with unread bytes (a refused request's body) would
            // reset the connection and could destroy the answer before the client read it, so
            // the rest is read and dropped for a moment first.
            beast::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            lowest().expires_after(std::chrono::seconds(2));
            drain();
        }
    }

    // The deadline set in close() is not renewed here, so a client that keeps sending is cut off
    // after those 2 seconds. The bytes are never committed to the buffer, so each read reuses the
    // same room.
    void drain()
    {
        m_buffer.clear();
        lowest().async_read_some(m_buffer.prepare(16 * 1024),
                                 [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec)
                                         return self->lowest().close();
                                     self->drain();
                                 });
    }

    HttpService::Impl& m_impl;
    Stream m_stream;
    // A streamed body's read that waits for its handler to take pieces, until the deadline.
    asio::steady_timer m_pauseTimer;
    bool m_paused = false;
    unsigned m_streamId = 0;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_peer;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<http::response<http::string_body>> m_response;
    // A reply sent in pieces: its head and the head's writer, its body, what is left of it.
    std::optional<http::response<http::empty_body>> m_replyHead;
    std::optional<http::response_serializer<http::empty_body>> m_headWriter;
    std::shared_ptr<HttpReplyBody> m_replyBody;
    std::uint64_t m_replyLeft = 0;
    std::string m_piece;
    std::optional<http::response<http::empty_body>> m_continue;
    std::shared_ptr<HttpExchange> m_exchange;
    // A streamed request: the body is still being read; the handler's reply; how the read failed.
    bool m_streamed = false, m_reading = false, m_failed = false;
    std::optional<HttpReply> m_reply, m_failure;
    // A request on a worker: its slot, whether the socket is watched, a reply waiting for the
    // watch to end, whether the client has gone.
    std::shared_ptr<WorkerPool::Slot> m_slot;
    bool m_watching = false, m_gone = false;
    std::optional<HttpReply> m_pending;
    unsigned m_version = 11;
    bool m_keepAlive = true;
    bool m_counted = false;  // the request in progress counts in Impl::busy
    int m_pool = 0;
};

}  // namespace

void HttpService::Impl::accept()
{
    const size_t turn = nextIoc++ % (moreIoc.size() + 1);
    asio::io_context& loop = turn == 0 ? ioc : *moreIoc[turn - 1];
    acceptor.async_accept(loop.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (!ec) {
            beast::error_code e2;
            const auto remote = socket.remote_endpoint(e2);
            std::string peer = e2 ? std::string("?") : remote.address().to_string();
            bool refused = false;
            {
                std::lock_guard<std::mutex> lock(peersMutex);
                int& n = peers[peer];
                if (n >= opt.maxPerAddress)
                    refused = true;
                else
                    ++n;
            }
            if (refused) {
                // Answered at once and closed: holding such a connection open is what the cap prevents.
                HttpReply r = refusal(HttpRefusal::TooManyFromPeer, 0, peer);
                auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
                res->set(http::field::content_type, r.contentType);
                res->body() = r.body;
                res->keep_alive(false);
                res->prepare_payload();
                auto s = std::make_shared<beast::tcp_stream>(std::move(socket));
                s->expires_after(std::chrono::seconds(2));
                if (!opt.certFile.empty()) {
                    s->close();
                } else {
                    http::async_write(*s, *res, [s, res](beast::error_code, std::size_t) { s->close(); });
                }
            } else {
                ++open;
                beast::error_code nd;
                socket.set_option(tcp::no_delay(true), nd);
                if (ssl)
                    std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket),
                                                                                       std::move(peer))
                        ->start();
                else
                    std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(socket), std::move(peer))->start();
            }
        }
        accept();
    });
}

HttpService::HttpService(HttpServiceOptions options) : m_impl(std::make_unique<Impl>())
{
    m_impl->opt = std::move(options);
    m_impl->owner = this;
}

HttpService::~HttpService()
{
    stop();
}

int HttpService::bind()
{
    Impl& m = *m_impl;
    try {
        if (!m.opt.certFile.empty() || !m.opt.keyFile.empty()) {
            m.ssl.emplace(asio::ssl::context::tls_server);
            m.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                               | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1
                               | asio::ssl::context::no_tlsv1_1);
            m.ssl->use_certificate_chain_file(m.opt.certFile);
            m.ssl->use_private_key_file(m.opt.keyFile, asio::ssl::context::pem);
        }
        tcp::resolver resolver(m.ioc);
        const auto results = resolver.resolve(m.opt.address, std::to_string(m.opt.port),
                                              tcp::resolver::passive | tcp::resolver::numeric_service);
        if (results.empty())
            throw rtl::Exception(QStringLiteral("dirección desconocida"));
        const tcp::endpoint ep = results.begin()->endpoint();
        m.acceptor.open(ep.protocol());
        m.acceptor.set_option(asio::socket_base::reuse_address(true));
        m.acceptor.bind(ep);
        m.acceptor.listen(1024);
        m_port = m.acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        // The system's own text is English under most locales: the number's Spanish text instead
        // (OpenSSL's reasons, which have none, keep their text).
        const boost::system::error_code& c = e.code();
        if (c.category() == boost::system::system_category() || c.category() == boost::system::generic_category())
            throw rtl::Exception(QString::fromStdString(rtl::systemErrorText(c.value())));
        throw rtl::Exception(QString::fromStdString(c.message()));
    }
    while (static_cast<int>(m.moreIoc.size()) + 1 < m.opt.ioThreads)
        m.moreIoc.push_back(std::make_unique<asio::io_context>(1));
    for (const HttpServiceOptions::Pool& p : m.opt.pools)
        m.pools.push_back(std::make_unique<WorkerPool>(p.threads, p.queue));
    if (m.pools.empty())
        m.pools.push_back(std::make_unique<WorkerPool>(1, 0));
    return m_port;
}

void HttpService::Impl::waitSignal()
{
    signals.async_wait([this](beast::error_code ec, int) {
        if (ec)
            return;
        if (opt.stopSeconds <= 0 || draining)
            return ioc.stop();
        drain(opt.stopSeconds);
        waitSignal();  // a second signal stops at once
    });
}

void HttpService::Impl::drain(int graceSeconds)
{
    asio::post(acceptStrand, [this, graceSeconds] {
        if (draining.exchange(true))
            return;
        beast::error_code ignored;
        acceptor.close(ignored);
        if (opt.onStopping)
            opt.onStopping(busy.load());
        drainDeadline.expires_after(std::chrono::seconds(std::max(0, graceSeconds)));
        drainDeadline.async_wait([this](beast::error_code ec) {
            if (!ec)
                ioc.stop();
        });
        // Nothing in progress: nothing to wait for (a request ending later stops it too).
        if (busy.load() == 0)
            ioc.stop();
    });
}

void HttpService::run()
{
    Impl& m = *m_impl;
    if (m.opt.handleSignals) {
        m.signals.add(SIGINT);
        m.signals.add(SIGTERM);
        m.waitSignal();
    }
    asio::post(m.acceptStrand, [&m] { m.accept(); });
    std::vector<std::thread> extra;
    for (auto& loop : m.moreIoc)
        extra.emplace_back([&loop] {
            const auto busy = asio::make_work_guard(*loop);
            loop->run();
        });
    {
        // Ends only by ioc.stop() (stop(), a signal, or a graceful stop's end), not when the
        // acceptor has closed and this loop's own connections are done.
        const auto serving = asio::make_work_guard(m.ioc);
        m.ioc.run();
    }
    for (auto& loop : m.moreIoc)
        loop->stop();
    for (auto& t : extra)
        t.join();
    m.loopEnded = true;
    m.cutShort = m.draining ? m.busy.load() : 0;
    m.endStreams();
    // A graceful stop whose time ran out leaves the handlers still running to the program,
    // which ends without waiting for them.
    if (m.cutShort > 0)
        return;
    for (auto& p : m.pools)
        p->stop();
}

void HttpService::stop()
{
    if (!m_impl)
        return;
    m_impl->ioc.stop();
    for (auto& loop : m_impl->moreIoc)
        loop->stop();
}

void HttpService::drain(int graceSeconds)
{
    if (m_impl)
        m_impl->drain(graceSeconds);
}

int HttpService::cutShort() const
{
    return m_impl->cutShort.load();
}

int HttpService::openConnections() const
{
    return m_impl->open.load();
}

}  // namespace rpc
