// Text files written the way the runtime writes them: assign, rewrite/append, write, close, with
// input/output errors that carry the runtime's codes and say what went wrong and on which file.

#include "rtl/textfile.h"
#include "rtl/messages.h"

#include "rtl/errors.h"

#include <QFile>
#include <cerrno>
#include <cstring>

namespace rtl {

namespace {

enum IoCode {
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kDiskWriteError = 101,
    kFileNotAssigned = 102,
    kFileNotOpen = 103,
};

[[noreturn]] void fail(int code, const QString& what, const QString& path)
{
    QString msg = runtimeMessage(Msg::InOutError, QString::number(code), what);
    if (!path.isEmpty())
        msg += QStringLiteral(": ") + path;
    throw EInOutError(code, msg);
}

// Maps a failed open or write to the runtime's code; the system's own text keeps the detail.
[[noreturn]] void failErrno(int err, const QString& path, bool writing)
{
    const QString sys = QString::fromLocal8Bit(std::strerror(err));
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        fail(kPathNotFound, runtimeMessage(Msg::PathNotFound, sys), path);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        fail(kAccessDenied, runtimeMessage(Msg::AccessDenied, sys), path);
    case EMFILE:
    case ENFILE:
        fail(kTooManyOpenFiles, runtimeMessage(Msg::TooManyOpenFiles, sys), path);
    default:
        if (writing)
            fail(kDiskWriteError, runtimeMessage(Msg::DiskWriteError, sys), path);
        fail(kAccessDenied, runtimeMessage(Msg::CannotOpen, sys), path);
    }
}

}  // namespace

TextFile::~TextFile()
{
    if (m_file)
        std::fclose(m_file);
}

void TextFile::assign(const QString& path)
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_path = path;
}

static std::FILE* openFile(const QString& path, const char* mode)
{
    if (path.isEmpty())
        fail(kFileNotAssigned, runtimeMessage(Msg::FileNotAssigned), path);
    const QByteArray name = QFile::encodeName(path);
    std::FILE* f = std::fopen(name.constData(), mode);
    if (!f)
        failErrno(errno, path, false);
    return f;
}

void TextFile::rewrite()
{
    // Reopening an open file first closes it, as the runtime does.
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_file = openFile(m_path, "we");
}

void TextFile::append()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_file = openFile(m_path, "ae");
}

void TextFile::write(const QString& text)
{
    if (!m_file)
        fail(kFileNotOpen, runtimeMessage(Msg::FileNotOpenForOutput), m_path);
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_file) != size_t(bytes.size()))
        failErrno(errno, m_path, true);
}

void TextFile::writeLine(const QString& text)
{
    write(text + QStringLiteral("\r\n"));
}

void TextFile::flush()
{
    if (!m_file)
        fail(kFileNotOpen, QStringLiteral("the file is not open for output"), m_path);
    if (std::fflush(m_file) != 0)
        failErrno(errno, m_path, true);
}

void TextFile::close()
{
    if (!m_file)
        fail(kFileNotOpen, runtimeMessage(Msg::FileNotOpen), m_path);
    std::FILE* f = m_file;
    m_file = nullptr;
    // Buffered text reaches the disk only here; a failure must not pass as a successful close.
    const bool flushed = std::fflush(f) == 0;
    const int flushErr = errno;
    const bool closed = std::fclose(f) == 0;
    const int closeErr = errno;
    if (!flushed)
        failErrno(flushErr, m_path, true);
    if (!closed)
        failErrno(closeErr, m_path, true);
}

}  // namespace rtl
