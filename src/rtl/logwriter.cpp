// Log lines buffered and written by a thread of their own.
#include "rtl/logwriter.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace rtl {

namespace {

// A caller waits (instead of a line being dropped) once this much is buffered.
constexpr size_t kMaxBuffered = 8u << 20;

// write() may take only part of the data, so the loop advances by what was taken: if 60 of 100
// bytes go out, the next call offers the other 40.
void writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;  // nowhere to write: the lines go, the program goes on
        p += w;
        n -= static_cast<size_t>(w);
    }
}

class Writer {
public:
    Writer(int fd, int flushMs) : m_fd(fd), m_every(flushMs)
    {
        m_thread = std::thread([this] { loop(); });
    }

    void add(std::string line, bool urgent)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Once stopped there is no thread left to empty the buffer, so the caller writes the line
        // itself, after releasing the mutex.
        if (m_stopped) {
            lock.unlock();
            writeAll(m_fd, line.data(), line.size());
            return;
        }
        // The bound is tested before the line is added, so the buffer may pass 8 MiB by the length
        // of one line.
        m_room.wait(lock, [this] { return m_buffer.size() < kMaxBuffered || m_stopped; });
        m_buffer += line;
        if (urgent || m_buffer.size() >= kMaxBuffered / 2)
            m_wake.notify_one();
    }

    // Everything buffered is written when this returns.
    void flush()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Each call takes a number of its own; the thread copies the highest one when it takes the
        // buffer and publishes it after writing. With calls 5 and 6 waiting, one pass that copied
        // 6 releases both.
        const std::uint64_t want = ++m_flushWanted;
        m_wake.notify_one();
        m_flushed.wait(lock, [&] { return m_flushDone >= want || m_stopped; });
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped)
                return;
            m_stopping = true;
        }
        m_wake.notify_one();
        // The mutex must be free by now: loop() takes it again to write the last lines and set
        // m_stopped.
        m_thread.join();
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait_for(lock, m_every, [this] { return m_stopping || m_flushWanted > m_flushDone; });
            std::string out;
            // The swap empties the buffer under the lock and the slow write then runs without it,
            // so callers can go on adding lines meanwhile.
            out.swap(m_buffer);
            // Read under the same lock as the swap, so a line added before that flush request is
            // in `out` or already written.
            const std::uint64_t flushing = m_flushWanted;
            const bool last = m_stopping;
            lock.unlock();
            m_room.notify_all();
            if (!out.empty())
                writeAll(m_fd, out.data(), out.size());
            lock.lock();
            m_flushDone = std::max(m_flushDone, flushing);
            m_flushed.notify_all();
            // Lines added during the last write need another pass, which starts at once because
            // m_stopping stays true. The empty check and m_stopped share one lock, so later add()
            // calls see the flag and write directly.
            if (last && m_buffer.empty()) {
                m_stopped = true;
                m_room.notify_all();
                m_flushed.notify_all();
                return;
            }
        }
    }

    const int m_fd;
    const std::chrono::milliseconds m_every;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_room, m_flushed;
    std::string m_buffer;
    std::uint64_t m_flushWanted = 0, m_flushDone = 0;
    bool m_stopping = false, m_stopped = false;
    std::thread m_thread;
};

// Never destroyed: code that runs during static destruction may still log (then written at once).
Writer* g_writer = nullptr;
bool g_ownFormat = true;

// "yyyy-MM-ddThh:mm:ss.zzz <category>: <message>" in local time; the date and time to the second
// are made once a second per thread (a QDateTime a line looked up the time zone file each time).
std::string ownLine(const QMessageLogContext& context, const QString& message)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    thread_local time_t cachedSecond = -1;
    thread_local char stamp[32];
    if (now.tv_sec != cachedSecond) {
        tm local{};
        localtime_r(&now.tv_sec, &local);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
        cachedSecond = now.tv_sec;
    }
    char ms[8];
    // Cut, not rounded: 1999999 ns gives ".001 ".
    std::snprintf(ms, sizeof ms, ".%03d ", static_cast<int>(now.tv_nsec / 1000000));
    const QByteArray text = message.toUtf8();
    const char* category = context.category ? context.category : "default";
    std::string line;
    line.reserve(std::strlen(stamp) + 6 + std::strlen(category) + 2 + size_t(text.size()) + 1);
    line += stamp;
    line += ms;
    line += category;
    line += ": ";
    line.append(text.constData(), size_t(text.size()));
    return line;
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    std::string line =
        g_ownFormat ? ownLine(context, message) : qFormatLogMessage(type, context, message).toStdString();
    line += '\n';
    if (type == QtFatalMsg) {
        // abort() runs no atexit handlers, so the buffer is emptied here first; the fatal line
        // then goes to descriptor 2, whatever `fd` was installed.
        g_writer->flush();
        writeAll(2, line.data(), line.size());
        std::abort();
    }
    g_writer->add(std::move(line), type != QtDebugMsg && type != QtInfoMsg);
}

}  // namespace

void LogWriter::install(int fd, int flushMs)
{
    if (g_writer)
        return;
    g_ownFormat = qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN");
    // The writer must exist before the handler goes in, since handler() uses g_writer without a
    // null check.
    g_writer = new Writer(fd, flushMs);
    qInstallMessageHandler(handler);
    std::atexit([] { g_writer->stop(); });
}

void LogWriter::flush()
{
    if (g_writer)
        g_writer->flush();
}

}  // namespace rtl
