// A spool of bytes: memory first, then a temporary file without a name.
#include "rtl/spool.h"

#include "rtl/errors.h"
#include "rtl/syserror.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace rtl {

namespace {

constexpr qsizetype kWriteBytes = 256 << 10;  // appends gathered before one write to the file

[[noreturn]] void fail(const char* what, const QString& folder, int error)
{
    throw rtl::Exception(
        QStringLiteral("No fue posible %1 el archivo temporal en %2: %3")
            .arg(QString::fromLatin1(what), folder, QString::fromStdString(rtl::systemErrorText(error))));
}

}  // namespace

Spool::Spool(QString folder, qsizetype memoryBytes) : m_folder(std::move(folder)), m_memoryBytes(memoryBytes) {}

Spool::~Spool()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Spool::open()
{
    const QByteArray folder = m_folder.toLocal8Bit();
    // A file with no name from the start: nothing is left behind whatever ends the process.
    m_fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        QByteArray name = folder + "/.spool-XXXXXX";
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (m_fd >= 0)
            ::unlink(name.constData());
    }
    if (m_fd < 0)
        fail("crear", m_folder, errno);
}

void Spool::flush()
{
    qsizetype at = 0;
    while (at < m_text.size()) {
        const ssize_t n = ::pwrite(m_fd, m_text.constData() + at, size_t(m_text.size() - at), m_fileBytes + at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("escribir", m_folder, n < 0 ? errno : ENOSPC);
        at += n;
    }
    m_fileBytes += m_text.size();
    m_text.resize(0);  // the capacity stays for the next appends
}

void Spool::settle()
{
    if (m_fd < 0) {
        if (m_text.size() <= m_memoryBytes)
            return;
        open();
    } else if (m_text.size() < kWriteBytes) {
        return;
    }
    flush();
    if (m_text.capacity() > 2 * kWriteBytes) {
        m_text = QByteArray();
        m_text.reserve(2 * kWriteBytes);
    }
}

void Spool::clear()
{
    m_text.clear();
    if (m_fd >= 0 && m_fileBytes > 0 && ::ftruncate(m_fd, 0) != 0)
        fail("vaciar", m_folder, errno);
    m_fileBytes = 0;
}

void Spool::read(qint64 at, qsizetype n, QByteArray& out) const
{
    n = qsizetype(std::max<qint64>(0, std::min<qint64>(n, size() - at)));
    out.resize(n);
    qsizetype got = 0;
    while (got < n && at + got < m_fileBytes) {
        const qsizetype want = qsizetype(std::min<qint64>(n - got, m_fileBytes - at - got));
        const ssize_t r = ::pread(m_fd, out.data() + got, size_t(want), at + got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            fail("leer", m_folder, r < 0 ? errno : EIO);
        got += r;
    }
    if (got < n)
        std::copy_n(m_text.constData() + (at + got - m_fileBytes), n - got, out.data() + got);
}

QByteArray Spool::whole() const
{
    QByteArray out;
    read(0, qsizetype(size()), out);
    return out;
}

}  // namespace rtl
