#pragma once
// Bytes written once, in order, and read back: held in memory up to a bound, the rest in a
// temporary file that has no name (a large receipt's lines, a chunked body, a journal's postings).

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace rtl {

class Spool {
public:
    // The file, when one is needed, is made in `folder` (one on the disk of what the bytes are
    // for, never a memory file system); the first `memoryBytes` stay in memory.
    explicit Spool(QString folder, qsizetype memoryBytes = 1 << 20);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Where appends go; settle() moves them to the file once the memory bound is passed.
    QByteArray& text() { return m_text; }
    // Throws rtl::Exception when the file cannot be made or written.
    void settle();
    void append(const char* data, qsizetype n)
    {
        m_text.append(data, n);
        settle();
    }
    qint64 size() const { return m_fileBytes + m_text.size(); }
    // Empty again (its file, if it has one, kept for what follows). Throws rtl::Exception when
    // the file cannot be emptied.
    void clear();
    // Whether some of it went to the file.
    bool spilled() const { return m_fd >= 0; }
    // `n` bytes from `at` into `out` (resized to what there was); throws rtl::Exception when
    // the file cannot be read.
    void read(qint64 at, qsizetype n, QByteArray& out) const;
    // Everything, whole (a spool that stayed in memory, or a test).
    QByteArray whole() const;

private:
    QString m_folder;
    qsizetype m_memoryBytes;
    QByteArray m_text;  // all of it while in memory; then what is not in the file yet
    int m_fd = -1;
    qint64 m_fileBytes = 0;

    void open();
    void flush();
};

}  // namespace rtl
