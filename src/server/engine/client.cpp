// The engine's accounting-service client: one HTTP(S) send with retries, and the receipt reader.
#include "server/engine/client.h"

#include <httplib.h>

#include <QUrl>
#include <QXmlStreamReader>

#include <chrono>
#include <thread>

namespace engine {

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
        req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
            if (body.size() + qint64(n) > s.maxReceiptBytes) {
                tooLong = true;
                return false;
            }
            body.append(data, qsizetype(n));
            return true;
        };
        const auto started = std::chrono::steady_clock::now();
        auto res = cli.send(req);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (tooLong) {
            r.ok = false;
            r.answered = true;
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
            return r;
        }
        const auto err = res.error();
        // Only a refused or failed connection means that nothing reached the service.
        const bool nothingSent = err == httplib::Error::Connection;
        if (nothingSent && attempt < s.retries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.retryDelayMs));
            continue;
        }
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
    Receipt r;
    // The reader decodes the answer first (UTF-8, UTF-16, ...), so a type declaration is seen
    // as such in any encoding, before any entity it declares could be used.
    // The answer goes in by pieces: given whole, the reader would decode all of it into one
    // text first (twice the bytes of the answer).
    QXmlStreamReader xml;
    constexpr qsizetype kPiece = 64 * 1024;
    qsizetype fed = 0;
    auto feed = [&] {
        const qsizetype n = std::min(kPiece, body.size() - fed);
        xml.addData(QByteArray::fromRawData(body.constData() + fed, n));
        fed += n;
    };
    feed();
    int depth = 0;
    bool inMessage = false;
    for (;;) {
        const auto t = xml.readNext();
        if (t == QXmlStreamReader::Invalid) {
            if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && fed < body.size()) {
                feed();
                continue;
            }
            break;
        }
        if (t == QXmlStreamReader::EndDocument)
            break;
        if (t == QXmlStreamReader::DTD) {
            r.parseError = QStringLiteral("la respuesta declara un tipo de documento");
            return r;
        }
        if (t == QXmlStreamReader::EntityReference) {
            r.parseError = QStringLiteral("la respuesta usa una entidad no declarada");
            return r;
        }
        if (t == QXmlStreamReader::StartElement) {
            ++depth;
            const auto a = xml.attributes();
            if (depth == 1) {
                if (xml.name() != QLatin1String("Recibo")) {
                    r.parseError = QStringLiteral("la respuesta no es un recibo");
                    return r;
                }
                r.accepted = a.value(QStringLiteral("estado")) == QLatin1String("aceptado");
                r.duplicate = a.value(QStringLiteral("duplicado")) == QLatin1String("true");
                r.number = a.value(QStringLiteral("numero")).toString();
                r.receivedAt = a.value(QStringLiteral("recibido")).toString();
                r.company = a.value(QStringLiteral("empresa")).toString();
                r.date = a.value(QStringLiteral("fecha")).toString();
                r.key = a.value(QStringLiteral("clave")).toString();
            } else if (depth == 2 && xml.name() == QLatin1String("Totales")) {
                bool ok = false;
                const int n = a.value(QStringLiteral("lineas")).toInt(&ok);
                if (ok)
                    r.lines = n;
            } else if (xml.name() == QLatin1String("Linea")
                       && a.value(QStringLiteral("estado")) == QLatin1String("rechazada")) {
                r.rejectedLines.push_back(
                    {a.value(QStringLiteral("n")).toInt(), a.value(QStringLiteral("mensaje")).toString()});
            } else if (depth == 2 && xml.name() == QLatin1String("Mensaje")) {
                inMessage = true;
            }
        } else if (t == QXmlStreamReader::Characters && inMessage) {
            r.message += xml.text();
        } else if (t == QXmlStreamReader::EndElement) {
            inMessage = false;
            --depth;
        }
    }
    if (xml.hasError())
        r.parseError = xml.errorString();
    else
        r.wellFormed = true;
    return r;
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
