// The engine's accounting-service client: one HTTP(S) send with retries, and the receipt reader.
#include "server/engine/client.h"

#include "rpc/xmlerrors.h"
#include "rtl/errors.h"

#include <expat.h>
#include <httplib.h>

#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace engine {

namespace {

// The value of attribute `name` in expat's array, or null.
const char* attribute(const XML_Char** atts, const char* name)
{
    // expat passes attributes as one flat array of name, value, name, value, closed by a null
    // name, hence the step of two. A prefixed attribute arrives with its namespace joined to its
    // name, so only unprefixed ones match here.
    for (; *atts; atts += 2)
        if (std::strcmp(atts[0], name) == 0)
            return atts[1];
    return nullptr;
}

// An absent attribute becomes a null string, which compares equal to an empty one and fails
// toInt(), so callers need no null check of their own.
QString text(const char* utf8)
{
    return utf8 ? QString::fromUtf8(utf8) : QString();
}

}  // namespace

// Reads a receipt piece by piece with expat (namespaces processed: names compared by their
// local part). expat decodes the answer first, so a document type declaration is seen in any
// encoding it reads, and stops the reading before anything it could declare is used; without
// one, no entity but XML's own is known and any other reference is an error.
class ReceiptReader {
public:
    // expat joins namespace and local name with this separator. XML 1.0 forbids the character \x01
    // in a document, so it cannot be mistaken for part of a name.
    ReceiptReader() : m_xml(XML_ParserCreateNS(nullptr, '\x01'))
    {
        // Creation fails only for lack of memory. With m_failed set, feed() and finish() never
        // touch the null parser and the caller gets parseError as for any bad receipt.
        if (!m_xml) {
            m_r.parseError = QStringLiteral("memoria insuficiente para leer la respuesta");
            m_failed = true;
            return;
        }
        XML_SetUserData(m_xml, this);
        XML_SetElementHandler(m_xml, &ReceiptReader::onStart, &ReceiptReader::onEnd);
        XML_SetCharacterDataHandler(m_xml, &ReceiptReader::onText);
        XML_SetStartDoctypeDeclHandler(m_xml, &ReceiptReader::onDoctype);
        XML_SetEntityDeclHandler(m_xml, &ReceiptReader::onEntity);
        XML_SetXmlDeclHandler(m_xml, &ReceiptReader::onDeclaration);
        XML_SetParamEntityParsing(m_xml, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~ReceiptReader()
    {
        if (m_xml)
            XML_ParserFree(m_xml);
    }
    // expat holds `this` as its user data and the destructor frees the parser, so a copy would
    // leave callbacks pointing at the wrong object and free the parser twice.
    ReceiptReader(const ReceiptReader&) = delete;
    ReceiptReader& operator=(const ReceiptReader&) = delete;

    // The next bytes of the answer.
    void feed(const char* data, qsizetype n)
    {
        // expat takes at most INT_MAX bytes a call.
        constexpr qsizetype kSlice = 1 << 20;
        // 2.5 MiB go in as slices of 1, 1 and 0.5 MiB. A failed slice ends the loop, and later
        // calls do nothing.
        for (qsizetype at = 0; at < n && !m_failed; at += kSlice)
            parse(data + at, std::min(kSlice, n - at), false);
    }
    // The receipt, once every byte was fed.
    Receipt finish()
    {
        // The empty last piece tells expat that the input is over; an empty or truncated answer is
        // only found out here.
        if (!m_failed)
            parse("", 0, true);
        // After a failure, fields such as accepted and number may still hold what was read before
        // the error, so wellFormed has to be checked before they are relied on.
        if (!m_failed)
            m_r.wellFormed = true;
        else
            m_r.rejectedLines.clear();
        // Moves the receipt out, so finish() can be called once per reader.
        return std::move(m_r);
    }

private:
    XML_Parser m_xml = nullptr;
    Receipt m_r;
    int m_depth = 0;
    bool m_inMessage = false;
    bool m_failed = false;

    void parse(const char* data, qsizetype n, bool last)
    {
        // Also fails when a handler called stop(), which is how a refusal made inside a callback
        // reaches m_failed.
        if (XML_Parse(m_xml, data, int(n), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK)
            return;
        m_failed = true;
        if (!m_r.parseError.isEmpty())
            return;  // stopped by a handler, which said why
        const XML_Error code = XML_GetErrorCode(m_xml);
        m_r.parseError = code == XML_ERROR_UNDEFINED_ENTITY
                             ? QStringLiteral("la respuesta usa una entidad no declarada")
                             : QStringLiteral("XML mal formado en la línea %1: %2")
                                   .arg(XML_GetCurrentLineNumber(m_xml))
                                   .arg(rpc::xmlErrorText(code));
    }
    void stop(const QString& why)
    {
        // The first reason stands: expat may still call some handlers after being stopped, and
        // those must not replace it.
        if (m_r.parseError.isEmpty())
            m_r.parseError = why;
        // XML_FALSE makes the stop final rather than a pause that could be resumed.
        XML_StopParser(m_xml, XML_FALSE);
    }

    static void onStart(void* self, const XML_Char* name, const XML_Char** atts)
    {
        // A root in namespace "urn:x" arrives as "urn:x", the separator and "Recibo", and is cut
        // to "Recibo". A name without a namespace has no separator and is used whole.
        const char* sep = std::strrchr(name, '\x01');
        static_cast<ReceiptReader*>(self)->start(sep ? sep + 1 : name, atts);
    }
    static void onEnd(void* self, const XML_Char*)
    {
        auto* r = static_cast<ReceiptReader*>(self);
        r->m_inMessage = false;
        --r->m_depth;
    }
    static void onText(void* self, const XML_Char* s, int len)
    {
        auto* r = static_cast<ReceiptReader*>(self);
        // expat may split one text over several calls, at a line break or at the end of a slice
        // for example, so the pieces are appended. `s` is not null-terminated; `len` bounds it.
        if (r->m_inMessage)
            r->m_r.message += QString::fromUtf8(s, len);
    }
    static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<ReceiptReader*>(self)->stop(QStringLiteral("la respuesta declara un tipo de documento"));
    }
    static void onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                         const XML_Char*, const XML_Char*)
    {
        static_cast<ReceiptReader*>(self)->stop(QStringLiteral("la respuesta declara un tipo de documento"));
    }
    // expat reads any version number; a receipt is XML 1.0, and any other version is refused
    // as it always was.
    static void onDeclaration(void* self, const XML_Char* version, const XML_Char*, int)
    {
        auto* r = static_cast<ReceiptReader*>(self);
        if (version && std::strcmp(version, "1.0") != 0)
            r->stop(QStringLiteral("XML mal formado en la línea %1: versión de XML no admitida")
                        .arg(XML_GetCurrentLineNumber(r->m_xml)));
    }

    void start(const char* name, const XML_Char** atts)
    {
        ++m_depth;
        if (m_depth == 1) {
            if (std::strcmp(name, "Recibo") != 0)
                return stop(QStringLiteral("la respuesta no es un recibo"));
            const char* state = attribute(atts, "estado");
            const char* duplicate = attribute(atts, "duplicado");
            m_r.accepted = state && std::strcmp(state, "aceptado") == 0;
            m_r.duplicate = duplicate && std::strcmp(duplicate, "true") == 0;
            m_r.number = text(attribute(atts, "numero"));
            m_r.receivedAt = text(attribute(atts, "recibido"));
            m_r.company = text(attribute(atts, "empresa"));
            m_r.date = text(attribute(atts, "fecha"));
            m_r.key = text(attribute(atts, "clave"));
            m_r.reverses = text(attribute(atts, "reversaDe"));
        } else if (m_depth == 2 && std::strcmp(name, "Totales") == 0) {
            bool ok = false;
            const int n = text(attribute(atts, "lineas")).toInt(&ok);
            if (ok)
                m_r.lines = n;
        } else if (std::strcmp(name, "Linea") == 0) {
            const char* state = attribute(atts, "estado");
            if (state && std::strcmp(state, "rechazada") == 0)
                m_r.rejectedLines.push_back({text(attribute(atts, "n")).toInt(), text(attribute(atts, "mensaje"))});
        } else if (m_depth == 2 && std::strcmp(name, "Mensaje") == 0) {
            m_inMessage = true;
        }
    }
};

// A receipt read on a thread of its own from the pieces of an answer as they arrive.
class ReceiptStream {
public:
    ReceiptStream() : m_thread([this] { run(); }) {}
    ~ReceiptStream()
    {
        // Without end() the reading thread could wait forever for another piece and the join would
        // never return.
        end();
        m_thread.join();
    }
    ReceiptStream(const ReceiptStream&) = delete;
    ReceiptStream& operator=(const ReceiptStream&) = delete;

    // The next bytes; gathered into pieces of 256 KB before the reading thread is woken.
    void add(const char* data, size_t n)
    {
        // No lock is needed, as the reading thread never touches m_pending. Three additions of 100
        // KB are handed over together as one piece of 300 KB.
        m_pending.append(data, qsizetype(n));
        if (m_pending.size() >= kPiece)
            handOver();
    }
    // The answer is complete.
    void end()
    {
        std::lock_guard lock(m_mutex);
        // post(), result() and the destructor may each call end(), so repeated calls do nothing.
        // Nothing may be added afterwards, since the reading thread may already have left its
        // loop.
        if (m_ended)
            return;
        if (!m_pending.isEmpty())
            m_pieces.push_back(std::exchange(m_pending, QByteArray()));
        m_ended = true;
        m_wake.notify_one();
    }
    // Waits for the reading to end.
    Receipt result()
    {
        // Ending first guarantees that the wait below finishes, even if the caller had not ended
        // the stream.
        end();
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_done; });
        // Returns a copy, so the receipt can be asked for again.
        return m_result;
    }

private:
    static constexpr qsizetype kPiece = 256 * 1024;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_pieces;
    QByteArray m_pending;  // the adding thread's own
    bool m_ended = false, m_done = false;
    Receipt m_result;
    std::thread m_thread;  // last: it starts once the rest is made

    void handOver()
    {
        {
            std::lock_guard lock(m_mutex);
            m_pieces.push_back(std::exchange(m_pending, QByteArray()));
        }
        m_wake.notify_one();
    }
    void run()
    {
        // Local to this thread, so expat is used by one thread only and needs no lock.
        ReceiptReader reader;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_pieces.empty() || m_ended; });
            // Reached with no pieces only once m_ended is set; pieces still queued at the end are
            // read first.
            if (m_pieces.empty())
                break;
            const QByteArray piece = std::move(m_pieces.front());
            m_pieces.pop_front();
            // Parsing runs unlocked so that the thread receiving the answer can keep queuing
            // pieces meanwhile.
            lock.unlock();
            reader.feed(piece.constData(), piece.size());
            lock.lock();
        }
        lock.unlock();
        Receipt r = reader.finish();
        lock.lock();
        m_result = std::move(r);
        m_done = true;
        m_wake.notify_all();
    }
};

Receipt SendResult::receipt() const
{
    // `reading` is null for any status but 200 and when no answer came; the body is then parsed on
    // the calling thread, and an empty one gives a receipt that is not well formed.
    return reading ? reading->result() : readReceipt(body);
}

namespace {

// Where documents go: the service's scheme, host and port, and the path below it.
struct Target {
    std::string base, path;
    QString error;  // the address is no service address
};

Target targetOf(const Settings& s, const QString& below)
{
    Target t;
    const QUrl url(s.serviceUrl);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        t.error = QStringLiteral("Dirección del servicio contable inválida: %1").arg(s.serviceUrl);
        return t;
    }
    t.base = QStringLiteral("%1://%2:%3")
                 .arg(url.scheme(), url.host())
                 .arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80))
                 .toStdString();
    t.path = url.path().toStdString();
    if (t.path.empty() || t.path == "/")
        t.path = "/documents";
    if (!below.isEmpty()) {
        while (!t.path.empty() && t.path.back() == '/')
            t.path.pop_back();
        t.path += '/' + below.toStdString();
    }
    return t;
}

// One request to the service with its answer, tried again only while the connection could not
// be made (nothing reached the service). `body` gives each try's request its body; `giveUp`
// (optional) stops the tries early.
SendResult exchange(const Settings& s, const QString& below, const std::function<void(httplib::Request&)>& body,
                    const std::function<bool()>& giveUp = {})
{
    SendResult r;
    const Target target = targetOf(s, below);
    if (!target.error.isEmpty()) {
        r.error = target.error;
        return r;
    }
    httplib::Client cli(target.base);
    cli.set_connection_timeout(std::chrono::milliseconds(s.connectTimeoutMs));
    cli.set_read_timeout(std::chrono::milliseconds(s.timeoutMs));
    cli.set_write_timeout(std::chrono::milliseconds(s.timeoutMs));
    cli.set_tcp_nodelay(true);
    httplib::Headers headers;
    if (!s.serviceKey.isEmpty())
        headers.emplace("X-Api-Key", s.serviceKey.toStdString());
    for (int attempt = 0;; ++attempt) {
        // The answer is read into a bounded buffer: a service answering without end cannot fill
        // the server's memory.
        QByteArray answer;
        bool tooLong = false;
        httplib::Request req;
        req.method = "POST";
        req.path = target.path;
        req.headers = headers;
        req.headers.emplace("Content-Type", "application/xml; charset=utf-8");
        body(req);
        // A receipt (an answer of status 200) is read while it arrives, on a thread of its own.
        std::shared_ptr<ReceiptStream> reading;
        req.response_handler = [&](const httplib::Response& head) {
            reading = head.status == 200 ? std::make_shared<ReceiptStream>() : nullptr;
            // Room for the answer the head announces (within the limit), taken once.
            const auto announced = head.get_header_value<uint64_t>("Content-Length");
            answer.reserve(qsizetype(std::min<uint64_t>(announced, uint64_t(s.maxReceiptBytes))));
            return true;
        };
        req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
            if (answer.size() + qint64(n) > s.maxReceiptBytes) {
                tooLong = true;
                return false;
            }
            answer.append(data, qsizetype(n));
            if (reading)
                reading->add(data, n);
            return true;
        };
        const auto started = std::chrono::steady_clock::now();
        auto res = cli.send(req);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (reading)
            reading->end();
        if (tooLong) {
            r.ok = false;
            r.answered = true;
            r.mayHavePosted = true;
            r.error =
                QStringLiteral("La respuesta del servicio contable excede el límite de %1 MB; el documento pudo quedar "
                               "contabilizado: consulte el recibo en el servicio")
                    .arg(s.maxReceiptBytes >> 20);
            return r;
        }
        if (res) {
            r.status = res->status;
            r.body = answer;
            r.ok = true;
            if (r.status == 200)
                r.reading = std::move(reading);
            return r;
        }
        const auto err = res.error();
        // Only a refused or failed connection means that nothing reached the service.
        const bool nothingSent = err == httplib::Error::Connection;
        if (nothingSent && attempt < s.retries && !(giveUp && giveUp())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.retryDelayMs));
            if (!(giveUp && giveUp()))
                continue;
        }
        r.mayHavePosted = !nothingSent;
        r.nothingSent = nothingSent;
        if (err == httplib::Error::Read && seconds * 1000 >= s.timeoutMs * 0.95)
            r.error = QStringLiteral("El servicio contable no respondió en %1 s; el envío puede repetirse sin riesgo"
                                     " de doble contabilización")
                          .arg(s.timeoutMs / 1000.0);
        else if (err == httplib::Error::Read)
            r.error = QStringLiteral("El servicio contable cerró la conexión sin responder, %1 s después del envío; "
                                     "el envío puede repetirse sin riesgo de doble contabilización")
                          .arg(seconds, 0, 'f', 1);
        else if (nothingSent)
            r.error = QStringLiteral("No fue posible conectar con el servicio contable en %1").arg(s.serviceUrl);
        else
            r.error = QStringLiteral("Fallo al enviar al servicio contable: %1")
                          .arg(QString::fromStdString(httplib::to_string(err)));
        return r;
    }
}

}  // namespace

SendResult send(const Settings& s, const PackedDocument& document)
{
    // A document that carries its key at its end goes as it was written: in chunks.
    if (!keyInRoot(document)) {
        DocumentReader reader(document);
        std::vector<char> piece(256 * 1024);
        return exchange(s, QString(), [&](httplib::Request& req) {
            req.headers.emplace("Transfer-Encoding", "chunked");
            req.is_chunked_content_provider_ = true;
            req.content_provider_ = [&](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0 && reader.position() != 0)
                    reader.rewind();
                const qsizetype n = reader.next(piece.data(), qsizetype(piece.size()));
                if (n == 0)
                    sink.done();
                return n == 0 || (n > 0 && sink.write(piece.data(), size_t(n)));
            };
        });
    }
    return post(s, QString(), document);
}

SendResult post(const Settings& s, const QString& below, const PackedDocument& document)
{
    DocumentReader reader(document);
    std::vector<char> piece(256 * 1024);
    return exchange(s, below, [&](httplib::Request& req) {
        // The body is unpacked as the connection takes it; a new try (of the library or ours)
        // starts again from its first byte.
        req.content_length_ = size_t(document.size());
        req.content_provider_ = [&](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset == 0 && reader.position() != 0)
                reader.rewind();
            if (qint64(offset) != reader.position())
                return false;
            const qsizetype n = reader.next(piece.data(), qsizetype(std::min(length, piece.size())));
            return n > 0 && sink.write(piece.data(), size_t(n));
        };
    });
}

struct StreamedSend::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> pieces;
    qint64 queued = 0;  // bytes in `pieces`
    bool finishing = false, aborted = false, ended = false;
    SendResult result;
};

StreamedSend::StreamedSend(const Settings& s) : m_state(std::make_shared<State>())
{
    // One try: a service not reached at once gets the stored document later, tried again then.
    Settings once = s;
    once.retries = 0;
    m_thread = std::thread([s = std::move(once), state = m_state] {
        SendResult r = exchange(
            s, QString(),
            [&](httplib::Request& req) {
                req.headers.emplace("Transfer-Encoding", "chunked");
                req.is_chunked_content_provider_ = true;
                req.content_provider_ = [&](size_t, size_t, httplib::DataSink& sink) {
                    std::unique_lock lock(state->mutex);
                    state->changed.wait(lock,
                                        [&] { return !state->pieces.empty() || state->finishing || state->aborted; });
                    // A cut-short transfer: the connection closes without the terminating chunk.
                    if (state->aborted)
                        return false;
                    if (state->pieces.empty()) {
                        lock.unlock();
                        sink.done();
                        return true;
                    }
                    const QByteArray piece = std::move(state->pieces.front());
                    state->pieces.pop_front();
                    state->queued -= piece.size();
                    lock.unlock();
                    state->changed.notify_all();
                    return sink.write(piece.constData(), size_t(piece.size()));
                };
            },
            [&] {
                std::lock_guard lock(state->mutex);
                return state->aborted;
            });
        {
            std::lock_guard lock(state->mutex);
            state->result = std::move(r);
            state->ended = true;
            state->pieces.clear();
            state->queued = 0;
        }
        state->changed.notify_all();
    });
}

StreamedSend::~StreamedSend()
{
    abort();
}

void StreamedSend::write(QByteArray piece)
{
    if (piece.isEmpty())
        return;
    std::unique_lock lock(m_state->mutex);
    // The writer waits while much is queued: the document is never held here whole.
    m_state->changed.wait(lock, [&] { return m_state->queued < kQueued || m_state->ended || m_state->aborted; });
    if (m_state->ended || m_state->aborted)
        return;  // the transfer is over: what follows goes nowhere
    m_state->queued += piece.size();
    m_state->pieces.push_back(std::move(piece));
    lock.unlock();
    m_state->changed.notify_all();
}

void StreamedSend::abort()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->finishing)
            m_state->aborted = true;
    }
    m_state->changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

SendResult StreamedSend::finish()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->aborted)
            throw rtl::Exception(QStringLiteral("El envío al servicio contable ya fue interrumpido"));
        m_state->finishing = true;
    }
    m_state->changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    return std::move(m_state->result);
}

Receipt readReceipt(const QByteArray& body)
{
    ReceiptReader reader;
    reader.feed(body.constData(), body.size());
    return reader.finish();
}

QString receiptMismatch(const Receipt& r, const SentDocument& sent)
{
    // The first difference found is the one reported. Neither wellFormed nor accepted is looked at
    // here, so the caller checks those separately.
    if (r.key != sent.key)
        return QStringLiteral("el recibo es de otra clave (%1, se envió %2)").arg(r.key, sent.key);
    if (r.company != sent.company)
        return QStringLiteral("el recibo es de otra empresa (%1, se envió %2)").arg(r.company, sent.company);
    if (r.date != sent.date)
        return QStringLiteral("el recibo es de otra fecha (%1, se envió %2)").arg(r.date, sent.date);
    if (r.lines != sent.lines)
        return QStringLiteral("el recibo cuenta %1 líneas y se enviaron %2").arg(r.lines).arg(sent.lines);
    return QString();
}

}  // namespace engine
