// A run's document packed with zlib as it is written, and unpacked piece by piece.
#include "server/engine/document.h"

#include "rtl/errors.h"

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <limits>

namespace engine {

void appendAttributeText(QByteArray& out, const char* text, qsizetype n)
{
    const char* run = text;  // start of the bytes not yet appended
    const char* end = text + n;
    for (const char* p = text; p != end; ++p) {
        const char* replacement = nullptr;
        switch (*p) {
        case '<':
            replacement = "&lt;";
            break;
        case '>':
            replacement = "&gt;";
            break;
        case '&':
            replacement = "&amp;";
            break;
        case '"':
            replacement = "&quot;";
            break;
        case '\t':
            replacement = "&#9;";
            break;
        case '\n':
            replacement = "&#10;";
            break;
        case '\r':
            replacement = "&#13;";
            break;
        default:
            continue;
        }
        out.append(run, p - run);
        out.append(replacement);
        run = p + 1;
    }
    out.append(run, end - run);
}

namespace {

[[noreturn]] void zlibFailed(int rc)
{
    throw rtl::Exception(QStringLiteral("No se pudo comprimir el documento (zlib %1)").arg(rc));
}

void putSize(QByteArray& packed, qint64 size)
{
    // qCompress's length field: 32 bits; a larger document keeps the low bits (it is only the
    // unpacker's first guess of the room it needs).
    const auto n = static_cast<quint32>(size);
    packed[0] = char(n >> 24);
    packed[1] = char(n >> 16);
    packed[2] = char(n >> 8);
    packed[3] = char(n);
}

}  // namespace

struct DocumentWriter::State {
    z_stream z{};
    PackedDocument doc;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> queue;   // pieces to compress, in order
    std::vector<QByteArray> spare;  // compressed pieces, their room kept for the next ones
    bool last = false;              // the final piece is queued
    bool stopped = false;           // compression ended (done, failed or given up)
    QString error;
    std::thread worker;

    // Compresses one piece into the packed bytes (on the worker).
    void compress(QByteArray& piece, bool final)
    {
        doc.m_size += piece.size();
        z.next_in = reinterpret_cast<Bytef*>(piece.data());
        z.avail_in = static_cast<uInt>(piece.size());
        const int flush = final ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            // Room for what this piece can become (deflateBound of the piece, at least 64 KiB).
            const qsizetype room = std::max<qsizetype>(64 * 1024, qsizetype(deflateBound(&z, z.avail_in)));
            const qsizetype at = doc.m_packed.size();
            doc.m_packed.resize(at + room);
            z.next_out = reinterpret_cast<Bytef*>(doc.m_packed.data() + at);
            z.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&z, flush);
            doc.m_packed.resize(at + room - qsizetype(z.avail_out));
            if (rc == Z_STREAM_END)
                return;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw rtl::Exception(QStringLiteral("No se pudo comprimir el documento (zlib %1)").arg(rc));
            if (!final && z.avail_in == 0)
                return;
        }
    }

    void run()
    {
        for (;;) {
            QByteArray piece;
            bool final = false;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !queue.empty() || stopped; });
                if (queue.empty())
                    return;  // given up
                piece = std::move(queue.front());
                queue.pop_front();
                final = last && queue.empty();
            }
            try {
                compress(piece, final);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                error = QString::fromUtf8(e.what());
                stopped = true;
                queue.clear();
                changed.notify_all();
                return;
            }
            std::lock_guard lock(mutex);
            piece.resize(0);
            spare.push_back(std::move(piece));
            if (final) {
                stopped = true;
                changed.notify_all();
                return;
            }
            changed.notify_all();
        }
    }
};

DocumentWriter::DocumentWriter(int level) : m_state(std::make_unique<State>())
{
    if (const int rc = deflateInit(&m_state->z, level); rc != Z_OK)
        zlibFailed(rc);
    m_state->doc.m_packed = QByteArray(4, '\0');
    m_buffer.reserve(kChunk + 4096);
    m_state->worker = std::thread([s = m_state.get()] { s->run(); });
}

DocumentWriter::~DocumentWriter()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
        m_state->queue.clear();
    }
    m_state->changed.notify_all();
    if (m_state->worker.joinable())
        m_state->worker.join();
    deflateEnd(&m_state->z);
}

void DocumentWriter::handOver(bool last)
{
    QByteArray next;
    {
        std::unique_lock lock(m_state->mutex);
        // A few pieces at most wait: the writer never runs far ahead of the compression.
        m_state->changed.wait(lock, [&] { return m_state->queue.size() < 4 || m_state->stopped; });
        if (m_state->stopped && !m_state->error.isEmpty())
            throw rtl::Exception(m_state->error);
        m_state->queue.push_back(std::move(m_buffer));
        m_state->last = last;
        if (!m_state->spare.empty()) {
            next = std::move(m_state->spare.back());
            m_state->spare.pop_back();
        }
    }
    m_state->changed.notify_all();
    m_buffer = std::move(next);
    if (m_buffer.capacity() < kChunk)
        m_buffer.reserve(kChunk + 4096);
}

PackedDocument DocumentWriter::finish()
{
    handOver(true);
    m_state->worker.join();
    if (!m_state->error.isEmpty())
        throw rtl::Exception(m_state->error);
    PackedDocument& doc = m_state->doc;
    putSize(doc.m_packed, doc.m_size);
    doc.m_packed.squeeze();
    return std::move(doc);
}

PackedDocument PackedDocument::pack(const QByteArray& bytes)
{
    DocumentWriter w;
    w.buffer() = bytes;
    return w.finish();
}

PackedDocument PackedDocument::fromStored(const QString& stored)
{
    if (!stored.startsWith(QLatin1String("zlib:")))
        return pack(stored.toUtf8());
    PackedDocument doc;
    doc.m_packed = QByteArray::fromBase64(QStringView(stored).mid(5).toLatin1());
    // The length field is only a hint: the true length is what the stream unpacks to.
    qint64 size = 0;
    doc.m_size = -1;  // not known until the stream is read
    const bool whole = doc.m_packed.size() > 4 && doc.read([&](const char*, qsizetype n) {
        size += n;
        return true;
    });
    doc.m_size = size;
    if (!whole && !(doc.m_packed.size() == 4 && doc.m_packed == QByteArray(4, '\0')))
        throw rtl::Exception(QStringLiteral("El documento guardado en NM_EJECU está dañado"));
    return doc;
}

QString PackedDocument::stored() const
{
    return QStringLiteral("zlib:") + QString::fromLatin1(m_packed.toBase64());
}

bool PackedDocument::read(const std::function<bool(const char*, qsizetype)>& sink) const
{
    DocumentReader r(*this);
    QByteArray piece(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qsizetype n = r.next(piece.data(), piece.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!sink(piece.constData(), n))
            return false;
    }
}

QByteArray PackedDocument::unpack() const
{
    QByteArray whole;
    whole.reserve(qsizetype(m_size));
    if (!read([&](const char* p, qsizetype n) {
            whole.append(p, n);
            return true;
        }))
        throw rtl::Exception(QStringLiteral("El documento guardado en NM_EJECU está dañado"));
    return whole;
}

struct DocumentReader::State {
    z_stream z{};
    bool open = false, ended = false;
};

DocumentReader::DocumentReader(const PackedDocument& doc) : m_doc(doc), m_state(std::make_unique<State>())
{
    rewind();
}

DocumentReader::~DocumentReader()
{
    if (m_state->open)
        inflateEnd(&m_state->z);
}

void DocumentReader::rewind()
{
    if (m_state->open)
        inflateEnd(&m_state->z);
    *m_state = State{};
    m_position = 0;
    if (m_doc.m_packed.size() <= 4) {
        m_state->ended = true;
        return;
    }
    z_stream& z = m_state->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m_doc.m_packed.constData() + 4));
    z.avail_in = static_cast<uInt>(m_doc.m_packed.size() - 4);
    if (inflateInit(&z) != Z_OK)
        throw rtl::Exception(QStringLiteral("No se pudo descomprimir el documento"));
    m_state->open = true;
}

qsizetype DocumentReader::next(char* out, qsizetype max)
{
    const bool known = m_doc.m_size >= 0;
    if (m_state->ended)
        return !known || m_position == m_doc.m_size ? 0 : -1;
    z_stream& z = m_state->z;
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(std::min<qsizetype>(max, std::numeric_limits<uInt>::max()));
    const uInt room = z.avail_out;
    while (z.avail_out > 0) {
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            m_state->ended = true;
            break;
        }
        if (rc != Z_OK)
            return -1;  // damaged, or the stream stops short of its end
    }
    const qsizetype n = qsizetype(room - z.avail_out);
    m_position += n;
    if (known && (m_position > m_doc.m_size || (m_state->ended && m_position != m_doc.m_size)))
        return -1;
    if (m_state->ended && z.avail_in != 0)
        return -1;  // bytes after the stream's end
    return n;
}

}  // namespace engine
