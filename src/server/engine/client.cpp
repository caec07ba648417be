// The engine's accounting-service client: one HTTP(S) send with retries, and the receipt reader.
#include "server/engine/client.h"

#include <httplib.h>

#include <QUrl>
#include <QXmlStreamReader>

#include <chrono>
#include <thread>

namespace engine {

SendResult send(const Settings& s, const QByteArray& document) {
    return post(s, QString(), document);
}

SendResult post(const Settings& s, const QString& below, const QByteArray& document) {
    SendResult r;
    const QUrl url(s.serviceUrl);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        r.error = QStringLiteral("Dirección del servicio contable inválida: %1").arg(s.serviceUrl);
        return r;
    }
    const std::string base = QStringLiteral("%1://%2:%3").arg(url.scheme(), url.host())
                                 .arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)).toStdString();
    std::string path = url.path().toStdString();
    if (path.empty() || path == "/") path = "/documents";
    if (!below.isEmpty()) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        path += '/' + below.toStdString();
    }
    httplib::Client cli(base);
    cli.set_connection_timeout(std::chrono::milliseconds(s.connectTimeoutMs));
    cli.set_read_timeout(std::chrono::milliseconds(s.timeoutMs));
    cli.set_write_timeout(std::chrono::milliseconds(s.timeoutMs));
    cli.set_tcp_nodelay(true);
    httplib::Headers headers;
    if (!s.serviceKey.isEmpty()) headers.emplace("X-Api-Key", s.serviceKey.toStdString());
    for (int attempt = 0;; ++attempt) {
        auto res = cli.Post(path, headers, document.constData(), size_t(document.size()), "application/xml; charset=utf-8");
        if (res) {
            r.status = res->status;
            r.body = QByteArray::fromStdString(res->body);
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
        if (err == httplib::Error::Read)
            r.error = QStringLiteral("El servicio contable no respondió en %1 s; el envío puede repetirse sin riesgo"
                                     " de doble contabilización").arg(s.timeoutMs / 1000.0);
        else if (nothingSent)
            r.error = QStringLiteral("No fue posible conectar con el servicio contable en %1").arg(s.serviceUrl);
        else
            r.error = QStringLiteral("Fallo al enviar al servicio contable: %1")
                          .arg(QString::fromStdString(httplib::to_string(err)));
        return r;
    }
}


Receipt readReceipt(const QByteArray& body) {
    Receipt r;
    if (body.contains("<!DOCTYPE") || body.contains("<!doctype")) {
        r.parseError = QStringLiteral("la respuesta declara un tipo de documento");
        return r;
    }
    QXmlStreamReader xml(body);
    int depth = 0;
    bool inMessage = false;
    while (!xml.atEnd()) {
        const auto t = xml.readNext();
        if (t == QXmlStreamReader::StartElement) {
            ++depth;
            const auto a = xml.attributes();
            if (depth == 1) {
                if (xml.name() != QLatin1String("Recibo")) { r.parseError = QStringLiteral("la respuesta no es un recibo"); return r; }
                r.accepted = a.value(QStringLiteral("estado")) == QLatin1String("aceptado");
                r.duplicate = a.value(QStringLiteral("duplicado")) == QLatin1String("true");
                r.number = a.value(QStringLiteral("numero")).toString();
                r.receivedAt = a.value(QStringLiteral("recibido")).toString();
            } else if (xml.name() == QLatin1String("Linea") && a.value(QStringLiteral("estado")) == QLatin1String("rechazada")) {
                r.rejectedLines.push_back({a.value(QStringLiteral("n")).toInt(), a.value(QStringLiteral("mensaje")).toString()});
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
    if (xml.hasError()) r.parseError = xml.errorString();
    else r.wellFormed = true;
    return r;
}

}  // namespace engine
