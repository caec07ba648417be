#pragma once
// A loopback relay in front of the accounting receiver that tells when a whole request went on
// and can hold the receiver's answers.

#include <QString>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace enginetest {

// Passes connections on to the receiver, one after the other, both ways, on loopback, and tells
// when the first whole request (its head and the body its Content-Length announces, or a chunked
// body up to its terminating chunk) has been handed to the receiver: a test that ends the sender or the receiver at
// that moment knows the service holds the document.
class Relay {
public:
    explicit Relay(int target) : m_target(target)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(m_listen, 1), 0);
        socklen_t n = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Relay()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/documents").arg(m_port); }
    // True once the whole request went on to the receiver, false when `ms` passed first.
    bool waitForRequest(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_passed; });
    }

    // True once the first connection passed on has ended (either side closed it).
    bool waitForClose(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_closed; });
    }
    // Bytes of the requests passed on to the receiver so far.
    long long requestBytes() const { return m_requestBytes; }
    // While held, the receiver's answers wait in the relay (requests still pass on): a test acts
    // while the sender waits for its answer, then lets the answer go.
    void holdAnswers() { m_holding = true; }
    void releaseAnswers() { m_holding = false; }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // Waits for `fd` to be readable, a tenth of a second at a time, until the relay stops.
    bool readable(int fd) const
    {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                return true;
        }
        return false;
    }
    void serve()
    {
        while (readable(m_listen)) {
            const int client = ::accept(m_listen, nullptr, nullptr);
            const int service = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(m_target);
            if (client >= 0 && ::connect(service, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                pump(client, service);
            ::close(service);
            if (client >= 0)
                ::close(client);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            m_done.notify_all();
        }
    }
    void pump(int client, int service)
    {
        std::string head;         // the request's bytes until its head is read whole
        long long expected = -1;  // head and body, once the head is read
        long long forwarded = 0;
        bool chunked = false;
        std::string tail;  // the last bytes forwarded of a chunked body
        char buffer[65536];
        while (!m_stop) {
            // A held answer is not read at all (a negative descriptor is left out of the poll).
            pollfd p[2] = {{client, POLLIN, 0}, {m_holding ? -1 : service, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            for (int k = 0; k < 2; ++k) {
                if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(p[k].fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;  // one side closed: the other is closed too
                if (::send(k == 0 ? service : client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    return;
                if (k == 1)
                    continue;
                forwarded += n;
                m_requestBytes += n;
                if (expected < 0 && !chunked) {
                    head.append(buffer, static_cast<size_t>(n));
                    const size_t end = head.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        const size_t at = head.find("Content-Length: ");
                        chunked = head.find("Transfer-Encoding: chunked") < end;
                        EXPECT_TRUE(at < end || chunked) << "the request announces its length or its chunks";
                        if (at < end)
                            expected = static_cast<long long>(end + 4) + std::stoll(head.substr(at + 16));
                        else if (chunked)
                            tail = head.substr(end + 4);
                    }
                } else if (chunked) {
                    tail.append(buffer, static_cast<size_t>(n));
                }
                if (tail.size() > 64)
                    tail.erase(0, tail.size() - 64);
                // A chunked body ends with its terminating chunk (a last chunk of size 0).
                const bool ended = chunked && tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "0\r\n\r\n") == 0;
                if ((expected >= 0 && forwarded >= expected) || ended) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_passed = true;
                    m_done.notify_all();
                }
            }
        }
    }

    int m_target;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_holding{false};
    std::atomic<long long> m_requestBytes{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_passed = false;
    bool m_closed = false;
};

}  // namespace enginetest
