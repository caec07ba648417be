// A run's document packed with zlib as it is written, and unpacked piece by piece.
#include "server/engine/document.h"

#include "rtl/errors.h"
#include "rtl/xmltext.h"

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <limits>

namespace engine {

void appendAttributeText(QByteArray& out, const char* text, qsizetype n)
{
    rtl::appendXmlEscaped(out, std::string_view(text, size_t(n)), rtl::XmlEscape{});
}

namespace {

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

// The pieces are compressed side by side, each on its own as raw deflate data primed with the
// last 32 KiB of the piece before it, ended by a flush to a byte boundary (the last piece by the
// stream's final block); one after the other they make one deflate stream, which gets the zlib
// header and the Adler-32 of all pieces (combined piece by piece) around it.
struct DocumentWriter::State {
    static constexpr int kWorkers = 2;
    static constexpr qsizetype kWindow = 32 * 1024;
    struct Job {
        qint64 seq = 0;
        QByteArray data, dictionary;
        bool last = false;
    };
    struct Done {
        QByteArray packed;
        uLong adler = 0;
        qint64 size = 0;
        bool last = false;
    };

    int level = 3;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    std::map<qint64, Done> done;         // compressed pieces not yet joined, by their order
    std::vector<QByteArray> spare;       // pieces compressed, their room kept for the next ones
    qint64 nextSeq = 1, nextJoined = 0;  // piece 0 is the head, handed over at the end
    bool stopped = false, joinedLast = false;
    QString error;
    PackedDocument doc;  // the 4-byte length, the zlib header and the pieces joined so far
    uLong adler = 0;
    std::vector<std::thread> workers;

    void compress(z_stream& z, Job& job, Done& out)
    {
        if (deflateReset(&z) != Z_OK
            || (!job.dictionary.isEmpty()
                && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(job.dictionary.constData()),
                                        uInt(job.dictionary.size()))
                       != Z_OK))
            throw rtl::Exception(QStringLiteral("No se pudo comprimir el documento"));
        z.next_in = reinterpret_cast<Bytef*>(job.data.data());
        z.avail_in = static_cast<uInt>(job.data.size());
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            const qsizetype room = qsizetype(deflateBound(&z, z.avail_in)) + 64;
            const qsizetype at = out.packed.size();
            out.packed.resize(at + room);
            z.next_out = reinterpret_cast<Bytef*>(out.packed.data() + at);
            z.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&z, flush);
            out.packed.resize(at + room - qsizetype(z.avail_out));
            // A flushed piece is done once all of it went in and the output had room to spare (or,
            // called again with nothing left to write, deflate reports no progress).
            if (rc == Z_STREAM_END
                || (!job.last && z.avail_in == 0 && (z.avail_out > 0 || rc == Z_BUF_ERROR) && rc != Z_STREAM_ERROR))
                break;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw rtl::Exception(QStringLiteral("No se pudo comprimir el documento (zlib %1)").arg(rc));
        }
        out.adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(job.data.constData()),
                            uInt(job.data.size()));
        out.size = job.data.size();
        out.last = job.last;
    }

    void work()
    {
        z_stream z{};
        // Raw deflate data: no header or check value of its own.
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            std::lock_guard lock(mutex);
            error = QStringLiteral("No se pudo comprimir el documento");
            stopped = true;
            changed.notify_all();
            return;
        }
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !jobs.empty() || stopped || joinedLast; });
                if (stopped || jobs.empty())
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            Done out;
            try {
                compress(z, job, out);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                error = QString::fromUtf8(e.what());
                stopped = true;
                changed.notify_all();
                break;
            }
            std::lock_guard lock(mutex);
            job.data.resize(0);
            spare.push_back(std::move(job.data));
            done.emplace(job.seq, std::move(out));
            // The pieces join in their order, whichever worker ends first.
            for (auto it = done.find(nextJoined); it != done.end(); it = done.find(++nextJoined)) {
                doc.m_packed.append(it->second.packed);
                adler = adler32_combine(adler, it->second.adler, z_off_t(it->second.size));
                doc.m_size += it->second.size;
                joinedLast = it->second.last;
                done.erase(it);
            }
            changed.notify_all();
        }
        deflateEnd(&z);
    }
};

DocumentWriter::DocumentWriter(int level) : m_state(std::make_unique<State>())
{
    m_state->level = level;
    // The length (filled in at the end), then the zlib header: deflate, 32 KiB window, the
    // "fast" level field.
    m_state->doc.m_packed = QByteArray(4, '\0');
    m_state->doc.m_packed.append(char(0x78)).append(char(0x5E));
    m_state->adler = adler32(0, nullptr, 0);
    m_buffer.reserve(kChunk + 4096);
    for (int i = 0; i < State::kWorkers; ++i)
        m_state->workers.emplace_back([s = m_state.get()] { s->work(); });
}

DocumentWriter::~DocumentWriter()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
        m_state->jobs.clear();
    }
    m_state->changed.notify_all();
    for (std::thread& t : m_state->workers)
        if (t.joinable())
            t.join();
}

void DocumentWriter::submit(qint64 seq, QByteArray data, QByteArray dictionary, bool last)
{
    State& s = *m_state;
    QByteArray next;
    {
        std::unique_lock lock(s.mutex);
        // A few pieces at most wait to be compressed: the writer never runs far ahead. (The
        // compressed ones may wait longer, for the head.)
        s.changed.wait(lock, [&] { return s.jobs.size() < 2 * State::kWorkers || s.stopped; });
        if (!s.error.isEmpty())
            throw rtl::Exception(s.error);
        State::Job job;
        job.seq = seq;
        job.dictionary = std::move(dictionary);
        job.last = last;
        job.data = std::move(data);
        s.jobs.push_back(std::move(job));
        if (!s.spare.empty()) {
            next = std::move(s.spare.back());
            s.spare.pop_back();
        }
    }
    s.changed.notify_all();
    if (next.capacity() >= kChunk && m_buffer.isNull())
        m_buffer = std::move(next);
}

void DocumentWriter::handOver(bool last)
{
    if (onPiece)
        onPiece(m_buffer);
    QByteArray dictionary = std::move(m_tail);
    m_tail = m_buffer.right(State::kWindow);
    QByteArray data = std::move(m_buffer);
    m_buffer = QByteArray();
    submit(m_state->nextSeq++, std::move(data), std::move(dictionary), last);
    if (m_buffer.capacity() < kChunk)
        m_buffer.reserve(kChunk + 4096);
}

PackedDocument DocumentWriter::finish()
{
    return finish(QByteArray());
}

PackedDocument DocumentWriter::finish(const QByteArray& head)
{
    handOver(true);
    // The head goes first in the stream, compressed on its own (no dictionary: nothing is
    // before it, and the piece after it did not refer back into it).
    submit(0, head, QByteArray(), false);
    State& s = *m_state;
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.joinedLast || s.stopped; });
        if (!s.error.isEmpty())
            throw rtl::Exception(s.error);
    }
    s.changed.notify_all();
    for (std::thread& t : s.workers)
        t.join();
    PackedDocument& doc = s.doc;
    for (int shift = 24; shift >= 0; shift -= 8)
        doc.m_packed.append(char((s.adler >> shift) & 0xFF));
    putSize(doc.m_packed, doc.m_size);
    doc.m_packed.squeeze();
    return std::move(doc);
}

bool keyInRoot(const PackedDocument& doc)
{
    // The root's start tag is within the first bytes: the declaration, the element's name and
    // its attributes (company, date, program, user, key, note).
    DocumentReader reader(doc);
    QByteArray head(64 * 1024, Qt::Uninitialized);
    qsizetype n = 0;
    while (n < head.size()) {
        const qsizetype got = reader.next(head.data() + n, head.size() - n);
        if (got <= 0)
            break;
        n += got;
    }
    head.truncate(n);
    const qsizetype root = head.indexOf("?>");
    const qsizetype open = head.indexOf('<', root < 0 ? 0 : root + 2);
    const qsizetype close = open < 0 ? -1 : head.indexOf('>', open);
    return close > open && QByteArrayView(head).sliced(open, close - open).contains(" clave=\"");
}

PackedDocument PackedDocument::pack(const QByteArray& bytes)
{
    // Handed over a piece at a time, so that the writer's threads compress them side by side.
    DocumentWriter w;
    constexpr qsizetype piece = 256 * 1024;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        w.buffer().append(bytes.constData() + at, std::min(piece, bytes.size() - at));
        w.flush();
    }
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
