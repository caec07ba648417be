// The journal of the books: its text and its file.
#include "accounting/journal.h"

#include "rtl/spool.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace accounting {

namespace journal {

namespace {

// `text` on one line of the journal: control characters (a line end among them) become blanks,
// and `markup`, which the readers would take for the start of a comment (';' in a description)
// or the end of a tag value (','), becomes `instead`.
void appendText(QByteArray& out, QByteArrayView text, char markup, char instead)
{
    // Remembers where this text begins, so the trimming below cannot eat blanks that were in the
    // buffer before it.
    const qsizetype from = out.size();
    for (const char c : text)
        out += c == markup ? instead : (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') ? ' ' : c;
    // Blanks at either end would read as the separator of an amount or be lost.
    qsizetype end = out.size();
    while (end > from && out.at(end - 1) == ' ')
        --end;
    out.truncate(end);
    qsizetype start = from;
    while (start < out.size() && out.at(start) == ' ')
        ++start;
    out.remove(from, start - from);
}

// Writes one tag as a full comment line. Commas in the value become blanks, so "A,B" is written as
// "A B", and a value that is empty after cleaning writes nothing at all.
void appendTag(QByteArray& out, const char* indent, const char* name, QByteArrayView value)
{
    QByteArray text;
    appendText(text, value, ',', ' ');
    if (text.isEmpty())
        return;
    out += indent;
    out += "; ";
    out += name;
    out += ": ";
    out += text;
    out += '\n';
}

void appendCents(QByteArray& out, std::int64_t cents)
{
    char digits[32];
    // Magnitudes as unsigned: the most negative value has no positive counterpart.
    const std::uint64_t mag = cents < 0 ? std::uint64_t(0) - std::uint64_t(cents) : std::uint64_t(cents);
    if (cents < 0)
        out += '-';
    const auto end = std::to_chars(digits, digits + sizeof digits, mag / 100).ptr;
    out.append(digits, end - digits);
    out += '.';
    // The two decimals are written digit by digit to keep a leading zero: 5 cents gives "0.05" and
    // -1234505 gives "-12345.05".
    out += char('0' + mag % 100 / 10);
    out += char('0' + mag % 10);
}

}  // namespace

std::string accountName(std::string_view account, std::string_view subAccount)
{
    std::string name(account);
    if (!subAccount.empty()) {
        name += ':';
        name += subAccount;
    }
    return name;
}

// Builds the opening of a new journal: a note, the commodity with its two-decimal format, the tags
// used by appendHead and appendPosting, and one declaration per account. A tag added to those
// methods belongs in this list too.
QByteArray header(const std::vector<std::string>& accounts)
{
    QByteArray out = "; Diario de los libros, escrito por accounting-receiver desde su libro contable.\n"
                     "; Cada transacción es un documento asentado (código: su número); no lo edite: el receptor\n"
                     "; lo regenera desde el libro con --write-journal.\n"
                     "commodity COP 1000.00\n"
                     "\n"
                     "tag clave\n"
                     "tag empresa\n"
                     "tag reversa\n"
                     "tag tercero\n"
                     "tag centro\n"
                     "\n";
    for (const std::string& a : accounts)
        appendDeclaration(out, a);
    return out;
}

// The name is written as it is, without the cleaning of appendText, so it must already be a valid
// account name as accountName builds it.
void appendDeclaration(QByteArray& out, std::string_view accountName)
{
    out += "account ";
    out.append(accountName.data(), qsizetype(accountName.size()));
    out += '\n';
}

void appendHead(QByteArray& out, const Head& head)
{
    // The empty line closes the previous transaction, so heads and postings can simply be appended
    // one after another.
    out += '\n';
    out += head.date.toUtf8();
    out += " (";
    out += head.number.toUtf8();
    out += ") ";
    // A semicolon in the description becomes a comma: "Pago; nómina" is written as "Pago, nómina".
    appendText(out, head.description.toUtf8(), ';', ',');
    out += '\n';
    appendTag(out, "    ", "clave", head.key.toUtf8());
    appendTag(out, "    ", "empresa", head.company.toUtf8());
    appendTag(out, "    ", "reversa", head.reverses.toUtf8());
}

void appendPosting(QByteArray& out, std::string_view accountName, bool debit, std::int64_t cents,
                   std::string_view thirdParty, std::string_view costCentre)
{
    out += "    ";
    out.append(accountName.data(), qsizetype(accountName.size()));
    // Two blanks must separate the account from the amount, because the journal format allows
    // single blanks inside account names.
    out += "  COP ";
    // Debits are written positive and credits negative, so a balanced transaction adds up to zero:
    // 150000 cents on each side gives 1500.00 and -1500.00.
    appendCents(out, debit ? cents : -cents);
    // The first tag on the posting's line, the other on a comment line of its own: ledger reads
    // one tag a comment line.
    QByteArray tags;
    appendTag(tags, "", "tercero", QByteArrayView(thirdParty.data(), qsizetype(thirdParty.size())));
    appendTag(tags, "    ", "centro", QByteArrayView(costCentre.data(), qsizetype(costCentre.size())));
    // With tags, the line end comes from appendTag; without them it has to be added here.
    if (tags.isEmpty()) {
        out += '\n';
        return;
    }
    out += "  ";
    if (tags.startsWith("    "))
        tags.remove(0, 4);  // only a cost centre: on the posting's line
    out += tags;
}

QString description(const QString& kind, const QString& number, const QString& note, const QString& reverses)
{
    // Reversals are tested first because their text needs the number of the reversed document even
    // when a note exists. For other kinds a note that is not blank replaces the default text.
    if (kind == QLatin1String("R"))
        return QStringLiteral("Reversión de %1: %2").arg(reverses, note);
    if (!note.trimmed().isEmpty())
        return note;
    return (kind == QLatin1String("F") ? QStringLiteral("Factura %1") : QStringLiteral("Comprobante %1")).arg(number);
}

}  // namespace journal

namespace {

QString systemError(const QString& what, const QString& path, int error)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)));
}

}  // namespace

JournalError::JournalError(const QString& message) : rtl::Exception(message) {}
JournalError::JournalError(const JournalError& other) = default;
JournalError::~JournalError() = default;
std::unique_ptr<rtl::Exception> JournalError::clone() const
{
    // The copy is made as a JournalError, so its type is not cut down to the base class behind the
    // returned pointer.
    return std::make_unique<JournalError>(*this);
}
void JournalError::raise() const
{
    throw *this;
}

// Opens the journal and holds an exclusive lock on it for the life of the object. A constructor
// that throws does not run the destructor, so the failure paths after open close the descriptor
// themselves.
JournalFile::JournalFile(const QString& path, bool create) : m_path(path)
{
    const QByteArray name = path.toLocal8Bit();
    // O_APPEND puts each write at the current end of the file, so after a cut the next write
    // continues there without a seek. Without create, a missing file is an error.
    m_fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (m_fd < 0)
        throw JournalError(systemError(QStringLiteral("No es posible abrir el diario"), path, errno));
    // LOCK_NB makes a second process fail at once with EWOULDBLOCK instead of waiting for the
    // first to finish.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close, which may overwrite it.
        const int e = errno;
        ::close(m_fd);
        m_fd = -1;
        if (e == EWOULDBLOCK)
            throw JournalError(
                QStringLiteral("El diario %1 está en uso por otro proceso (un receptor en marcha)").arg(path));
        throw JournalError(systemError(QStringLiteral("No es posible bloquear el diario"), path, e));
    }
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        const int e = errno;
        ::close(m_fd);
        m_fd = -1;
        throw JournalError(systemError(QStringLiteral("No es posible leer el diario"), path, e));
    }
    // Writing starts from the size found on disk, which append uses as the point to return to
    // after a failure.
    m_size = qint64(st.st_size);
}

JournalFile::~JournalFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Adds one transaction, its text first and then the optional spooled remainder. On a write, read
// or flush error it cuts the file back to the size it had on entry and throws a JournalError.
void JournalFile::append(const QByteArray& text, const Spool* rest, bool sync)
{
    const qint64 before = m_size;
    const auto write = [&](const QByteArray& bytes) {
        qsizetype at = 0;
        while (at < bytes.size()) {
            // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
            // interruption by a signal is simply retried.
            const ssize_t n = ::write(m_fd, bytes.constData() + at, size_t(bytes.size() - at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A write that accepts nothing sets no errno, so it is reported as a full disk.
                const int e = n < 0 ? errno : ENOSPC;
                // What went in of this transaction goes again: the journal never keeps part of one.
                if (::ftruncate(m_fd, before) == 0)
                    ::fsync(m_fd);
                m_size = before;
                throw JournalError(systemError(QStringLiteral("No fue posible escribir el diario"), m_path, e));
            }
            at += n;
        }
        m_size += bytes.size();
    };
    write(text);
    if (rest) {
        QByteArray piece;
        // Reads the remainder in pieces of up to 1 MiB to keep memory use bounded. The position
        // moves by the size actually read, so a short piece skips nothing.
        for (qint64 at = 0; at < rest->size(); at += piece.size()) {
            try {
                rest->read(at, 1 << 20, piece);
            } catch (const rtl::Exception& e) {
                if (::ftruncate(m_fd, before) == 0)
                    ::fsync(m_fd);
                m_size = before;
                throw JournalError(e.message());
            }
            write(piece);
        }
    }
    // Without sync the text may still be in the system's cache; a caller can append several
    // transactions and then call sync() once.
    if (!sync)
        return;
    if (::fdatasync(m_fd) != 0) {
        const int e = errno;
        if (::ftruncate(m_fd, before) == 0)
            ::fsync(m_fd);
        m_size = before;
        throw JournalError(systemError(QStringLiteral("No fue posible guardar en el disco el diario"), m_path, e));
    }
}

void JournalFile::truncate(qint64 size)
{
    // The second call runs only if the first succeeds, so errno belongs to the one that failed.
    // m_size changes after both, when the cut is on disk.
    if (::ftruncate(m_fd, size) != 0 || ::fsync(m_fd) != 0)
        throw JournalError(systemError(QStringLiteral("No fue posible recortar el diario"), m_path, errno));
    m_size = size;
}

void JournalFile::sync()
{
    if (::fsync(m_fd) != 0)
        throw JournalError(systemError(QStringLiteral("No fue posible guardar en el disco el diario"), m_path, errno));
}

}  // namespace accounting
