// The engine's accounting-service client: one HTTP(S) send with retries, and the receipt reader.
#include "server/engine/client.h"

#include "rpc/xmlerrors.h"

#include <expat.h>
#include <httplib.h>

#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace engine {

namespace {

// The value of attribute `name` in expat's array, or null.
const char* attribute(const XML_Char** atts, const char* name)
{
    for (; *atts; atts += 2)
        if (std::strcmp(atts[0], name) == 0)
            return atts[1];
    return nullptr;
}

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
    ReceiptReader() : m_xml(XML_ParserCreateNS(nullptr, '\x01'))
    {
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
    ReceiptReader(const ReceiptReader&) = delete;
    ReceiptReader& operator=(const ReceiptReader&) = delete;

    // The next bytes of the answer.
    void feed(const char* data, qsizetype n)
    {
        // expat takes at most INT_MAX bytes a call.
        constexpr qsizetype kSlice = 1 << 20;
        for (qsizetype at = 0; at < n && !m_failed; at += kSlice)
            parse(data + at, std::min(kSlice, n - at), false);
    }
    // The receipt, once every byte was fed.
    Receipt finish()
    {
        if (!m_failed)
            parse("", 0, true);
        if (!m_failed)
            m_r.wellFormed = true;
        else
            m_r.rejectedLines.clear();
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
        if (m_r.parseError.isEmpty())
            m_r.parseError = why;
        XML_StopParser(m_xml, XML_FALSE);
    }

    static void onStart(void* self, const XML_Char* name, const XML_Char** atts)
    {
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
        end();
        m_thread.join();
    }
    ReceiptStream(const ReceiptStream&) = delete;
    ReceiptStream& operator=(const ReceiptStream&) = delete;

    // The next bytes; gathered into pieces of 256 KB before the reading thread is woken.
    void add(const char* data, size_t n)
    {
        m_pending.append(data, qsizetype(n));
        if (m_pending.size() >= kPiece)
            handOver();
    }
    // The answer is complete.
    void end()
    {
        std::lock_guard lock(m_mutex);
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
        end();
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_done; });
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
        ReceiptReader reader;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_pieces.empty() || m_ended; });
            if (m_pieces.empty())
                break;
            const QByteArray piece = std::move(m_pieces.front());
            m_pieces.pop_front();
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
    return reading ? reading->result() : readReceipt(body);
}

SendResult send(const Settings& s, const PackedDocument& document)
{
    return post(s, QString(), document);
}

SendResult post(const Settings& s, const QString& below, const PackedDocument& document)
{
    SendResult r;
    const QUrl url(s.serviceUrl);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        r.error = QStringLiteral("Dirección del servicio contable inválida: %1").arg(s.serviceUrl);
        return r;
    }
    const std::string base = QStringLiteral("%1://%2:%3")
                                 .arg(url.scheme(), url.host())
                                 .arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80))
                                 .toStdString();
    std::string path = url.path().toStdString();
    if (path.empty() || path == "/")
        path = "/documents";
    if (!below.isEmpty()) {
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        path += '/' + below.toStdString();
    }
    httplib::Client cli(base);
    cli.set_connection_timeout(std::chrono::milliseconds(s.connectTimeoutMs));
    cli.set_read_timeout(std::chrono::milliseconds(s.timeoutMs));
    cli.set_write_timeout(std::chrono::milliseconds(s.timeoutMs));
    cli.set_tcp_nodelay(true);
    httplib::Headers headers;
    if (!s.serviceKey.isEmpty())
        headers.emplace("X-Api-Key", s.serviceKey.toStdString());
    DocumentReader reader(document);
    std::vector<char> piece(256 * 1024);
    for (int attempt = 0;; ++attempt) {
        // The answer is read into a bounded buffer: a service answering without end cannot fill
        // the server's memory.
        QByteArray body;
        bool tooLong = false;
        httplib::Request req;
        req.method = "POST";
        req.path = path;
        req.headers = headers;
        req.headers.emplace("Content-Type", "application/xml; charset=utf-8");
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
        // A receipt (an answer of status 200) is read while it arrives, on a thread of its own.
        std::shared_ptr<ReceiptStream> reading;
        req.response_handler = [&](const httplib::Response& head) {
            reading = head.status == 200 ? std::make_shared<ReceiptStream>() : nullptr;
            // Room for the answer the head announces (within the limit), taken once.
            const auto announced = head.get_header_value<uint64_t>("Content-Length");
            body.reserve(qsizetype(std::min<uint64_t>(announced, uint64_t(s.maxReceiptBytes))));
            return true;
        };
        req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
            if (body.size() + qint64(n) > s.maxReceiptBytes) {
                tooLong = true;
                return false;
            }
            body.append(data, qsizetype(n));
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
            r.body = body;
            r.ok = true;
            if (r.status == 200)
                r.reading = std::move(reading);
            return r;
        }
        const auto err = res.error();
        // Only a refused or failed connection means that nothing reached the service.
        const bool nothingSent = err == httplib::Error::Connection;
        if (nothingSent && attempt < s.retries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.retryDelayMs));
            continue;
        }
        r.mayHavePosted = !nothingSent;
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

Receipt readReceipt(const QByteArray& body)
{
    ReceiptReader reader;
    reader.feed(body.constData(), body.size());
    return reader.finish();
}

QString receiptMismatch(const Receipt& r, const SentDocument& sent)
{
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
