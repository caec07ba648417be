#pragma once
// Log lines written off the caller's path: a Qt message handler that formats each line
// ("yyyy-MM-ddThh:mm:ss.zzz <category>: <message>", local time; QT_MESSAGE_PATTERN's form when
// that is set) into a buffer that a thread of its own writes to a file descriptor, every line
// kept and in order.

namespace rtl {

class LogWriter {
public:
    // Installs the handler for the whole process; lines go to `fd` (standard error by default).
    // Buffered lines are written at least every `flushMs`, at once for a warning or worse, and
    // all of them at exit (and before a fatal message, which is written at once).
    static void install(int fd = 2, int flushMs = 20);
    // Writes every buffered line now (no-op when not installed).
    static void flush();
};

}  // namespace rtl
