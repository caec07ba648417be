// accounting-receiver: HTTP front of the reference accounting service.
#include "accounting/receiver.h"
#include "rpc/httpservice.h"
#include "rpc/metrics.h"
#include "rtl/ini.h"
#include "rtl/logtext.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <openssl/crypto.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

Q_LOGGING_CATEGORY(lcReceiver, "orv.receiver")

namespace {

bool isLoopback(const QString& a)
{
    return a.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || a == QLatin1String("::1")
           || QRegularExpression(QStringLiteral("^127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$")).match(a).hasMatch();
}

// A document's body from the HTTP layer, piece by piece as it arrives.
class StreamedDocument : public accounting::DocumentSource {
public:
    explicit StreamedDocument(rpc::HttpBodyStream& stream) : m_stream(stream) {}
    bool next(QByteArray& body) override
    {
        if (!m_stream.next(m_piece))
            return false;
        body.append(m_piece.data(), qsizetype(m_piece.size()));
        return true;
    }
    bool whole() const override { return m_stream.whole(); }
    bool awaitWhole() override { return m_stream.awaitEnd(); }
    qint64 announced() const override { return qint64(m_stream.announced); }

private:
    rpc::HttpBodyStream& m_stream;
    std::string m_piece;
};

bool sameKey(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

rpc::HttpReply text(int status, const std::string& body)
{
    rpc::HttpReply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = body;
    return r;
}

rpc::HttpReply xml(const accounting::Outcome& o)
{
    rpc::HttpReply r;
    r.status = o.httpStatus;
    r.contentType = "application/xml; charset=utf-8";
    r.body = o.receipt.toStdString();
    return r;
}

// A document refused because the journal of the books could not take it: the operator must see
// why (a full disk) in the log, not only the client in its receipt.
void logJournalError(const accounting::Outcome& out)
{
    if (!out.journalError.isEmpty())
        qCWarning(lcReceiver).noquote() << QStringLiteral("diario no escrito: %1").arg(rtl::logValue(out.journalError));
}

void fail(const QString& message)
{
    std::fprintf(stderr, "accounting-receiver: %s\n", message.toUtf8().constData());
}

// The options' values: the command line's, else the settings file's (section [Receiver], the
// option's name with each word capitalised: --max-body-mb is MaxBodyMb).
class Options {
public:
    Options(const QCommandLineParser& p, const rtl::IniFile& ini) : m_p(p), m_ini(ini) {}
    static QString key(const QString& option)
    {
        QString out;
        for (const QString& word : option.split(u'-'))
            out += word.left(1).toUpper() + word.mid(1);
        return out;
    }
    bool isSet(const QString& name) const
    {
        return m_p.isSet(name) || m_ini.valueExists(QStringLiteral("Receiver"), key(name));
    }
    QString value(const QString& name) const
    {
        return m_p.isSet(name) ? m_p.value(name) : m_ini.readString(QStringLiteral("Receiver"), key(name), QString());
    }
    int number(const QString& name, int fallback, int lo, int hi, bool* ok) const
    {
        if (!isSet(name))
            return fallback;
        bool good = false;
        const int n = value(name).toInt(&good);
        if (!good || n < lo || n > hi) {
            fail(QStringLiteral("Valor no válido para --%1: %2 (se espera un entero entre %3 y %4)")
                     .arg(name, value(name))
                     .arg(lo)
                     .arg(hi));
            *ok = false;
        }
        return n;
    }

private:
    const QCommandLineParser& m_p;
    const rtl::IniFile& m_ini;
};

}  // namespace

int main(int argc, char** argv)
{
    // The ledger, its journal and the port file hold what only this service may read.
    ::umask(077);
    QCoreApplication app(argc, argv);
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{category}: %{message}"));
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Servicio contable de referencia: revisa comprobantes y facturas, los "
                                               "asienta en su libro y responde un recibo XML."));
    const struct {
        const char* name;
        const char* value;
        const char* help;
    } options[] = {
        {"config", "F", "archivo de configuración (sección [Receiver]; o ORV_RECEIVER_CONFIG)"},
        {"ledger", "F", "libro contable (archivo SQLite; se crea si no existe)"},
        {"accounts", "F", "plan de cuentas: cuenta-subcuenta (o cuenta sola), una por línea"},
        {"journal", "F", "lleva el diario de los libros en F (texto que leen hledger y ledger)"},
        {"write-journal", "F", "escribe de nuevo el diario F completo desde el libro y termina"},
        {"address", "A", "dirección de escucha (127.0.0.1)"},
        {"port", "N", "puerto (0 = uno libre)"},
        {"port-file", "F", "escribe en F el puerto usado"},
        {"key-file", "F", "archivo con la clave que los clientes envían en X-Api-Key (o ORV_RECEIVER_KEY)"},
        {"max-body-mb", "N", "megabytes como máximo de un documento (512)"},
        {"threads", "N", "documentos atendidos a la vez (8)"},
        {"max-per-address", "N", "conexiones abiertas a la vez desde una dirección (64)"},
        {"insecure", "", "permite escuchar en una dirección que no es local (HTTP sin cifrar)"},
        {"delay-ms", "N", "espera N ms antes de responder (pruebas)"},
        {"answer", "MODO", "respuesta simulada: malformed | status:N (pruebas)"},
    };
    for (const auto& o : options)
        p.addOption(
            QCommandLineOption(QString::fromLatin1(o.name), QString::fromUtf8(o.help), QString::fromLatin1(o.value)));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("muestra esta ayuda"));
    p.addOption(help);
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("muestra la versión"));
    p.addOption(version);
    if (!p.parse(QCoreApplication::arguments())) {
        fail(p.unknownOptionNames().isEmpty()
                 ? QStringLiteral("Falta un valor: %1").arg(p.errorText())
                 : QStringLiteral("Opción desconocida: %1").arg(p.unknownOptionNames().first()));
        return 2;
    }
    if (p.isSet(help)) {
        QString out = QStringLiteral("Uso: accounting-receiver --ledger F [opciones]\n\n%1\n\nOpciones:\n")
                          .arg(p.applicationDescription());
        for (const auto& o : options) {
            QString head = QStringLiteral("  --%1").arg(QString::fromLatin1(o.name));
            if (*o.value)
                head += QStringLiteral(" %1").arg(QString::fromLatin1(o.value));
            out += head.leftJustified(24) + u' ' + QString::fromUtf8(o.help) + u'\n';
        }
        out += QStringLiteral("  --version").leftJustified(24) + QStringLiteral(" muestra la versión\n");
        std::printf("%s", out.toUtf8().constData());
        return 0;
    }
    if (p.isSet(version)) {
        std::printf("accounting-receiver %s\n", ORV_VERSION);
        return 0;
    }
    const QString configFile = p.isSet(QStringLiteral("config")) ? p.value(QStringLiteral("config"))
                                                                 : qEnvironmentVariable("ORV_RECEIVER_CONFIG");
    if (!configFile.isEmpty() && !QFileInfo(configFile).isReadable()) {
        fail(QStringLiteral("No es posible leer el archivo de configuración %1").arg(configFile));
        return 2;
    }
    const rtl::IniFile ini = configFile.isEmpty() ? rtl::IniFile::fromText(QString()) : rtl::IniFile(configFile);
    const Options opt(p, ini);
    bool ok = true;
    const QString ledgerPath = opt.value(QStringLiteral("ledger"));
    const QString address =
        opt.isSet(QStringLiteral("address")) ? opt.value(QStringLiteral("address")) : QStringLiteral("127.0.0.1");
    const int port = opt.number(QStringLiteral("port"), 0, 0, 65535, &ok);
    const int maxBodyMb =
        opt.number(QStringLiteral("max-body-mb"), 512, 1, 4096, &ok);  // a million grouped lines are about 210 MB
    const int threads = opt.number(QStringLiteral("threads"), 8, 1, 256, &ok);
    const int perAddress = opt.number(QStringLiteral("max-per-address"), 64, 1, 100000, &ok);
    const int delayMs = opt.number(QStringLiteral("delay-ms"), 0, 0, 3600 * 1000, &ok);
    const QString answer = opt.value(QStringLiteral("answer"));
    const QString journalPath = opt.value(QStringLiteral("journal"));
    // Only from the command line: a settings file that asks for it would rewrite at every start.
    const QString rewriteJournal = p.value(QStringLiteral("write-journal"));
    if (!ok)
        return 2;
    if (ledgerPath.isEmpty()) {
        fail(QStringLiteral("Falta el libro contable (--ledger F)"));
        return 2;
    }
    if (!isLoopback(address) && !p.isSet(QStringLiteral("insecure"))
        && !ini.readBool(QStringLiteral("Receiver"), QStringLiteral("Insecure"), false)) {
        fail(QStringLiteral(
                 "La dirección %1 no es local: este servicio solo habla HTTP sin cifrar; use --insecure para aceptarlo")
                 .arg(address));
        return 2;
    }
    std::string key;
    if (opt.isSet(QStringLiteral("key-file"))) {
        QFile f(opt.value(QStringLiteral("key-file")));
        if (!f.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("No es posible leer el archivo de clave %1").arg(f.fileName()));
            return 2;
        }
        key = f.readAll().trimmed().toStdString();
    } else if (const char* env = std::getenv("ORV_RECEIVER_KEY")) {
        key = env;
    }

    try {
        accounting::Ledger ledger(ledgerPath);
        if (opt.isSet(QStringLiteral("accounts"))) {
            QFile f(opt.value(QStringLiteral("accounts")));
            if (!f.open(QIODevice::ReadOnly)) {
                fail(QStringLiteral("No es posible leer el archivo de cuentas %1").arg(f.fileName()));
                return 2;
            }
            try {
                ledger.addAccounts(QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')));
            } catch (const std::invalid_argument& e) {
                fail(QStringLiteral("Archivo de cuentas %1, %2").arg(f.fileName(), QString::fromUtf8(e.what())));
                return 2;
            }
        }
        if (!rewriteJournal.isEmpty()) {
            const int n = ledger.writeJournal(rewriteJournal);
            std::printf("Diario %s escrito desde el libro: %d transacción(es)\n",
                        QFileInfo(rewriteJournal).absoluteFilePath().toUtf8().constData(), n);
            return 0;
        }
        if (!journalPath.isEmpty()) {
            const QString opened = ledger.openJournal(journalPath);  // throws before anything is logged
            qCInfo(lcReceiver).noquote() << opened;
        }

        rpc::HttpServiceOptions o;
        o.address = address.toStdString();
        o.port = port;
        o.maxBodyBytes = static_cast<std::uint64_t>(maxBodyMb) << 20;
        o.requestSeconds = 300;  // a document of hundreds of megabytes on a slow link
        o.keepAliveSeconds = 5;
        o.writeSeconds = 300;
        o.maxPerAddress = perAddress;
        // Documents on their own pool; GET /health and /metrics on a small one, so that they answer
        // while every document thread is busy.
        o.pools = {{threads, threads * 4}, {1, 8}};
        o.handleSignals = true;
        rpc::HttpService http(o);
        const QRegularExpression documentPath(QStringLiteral("^/documents/([A-Z]-[0-9]+)(/reversal)?$"));
        http.route = [&](const rpc::HttpExchange& x) -> std::variant<int, rpc::HttpReply> {
            if (x.method == "GET" && (x.target == "/health" || x.target == "/health/live" || x.target == "/metrics"))
                return 1;
            // The key is checked from the head: a document from a client without it is never read.
            if (!key.empty() && !sameKey(x.header("x-api-key"), key))
                return text(401, "clave de acceso incorrecta");
            return 0;
        };
        // A document is read (and posted) as it arrives; everything else once it is whole.
        http.streams = [](const rpc::HttpExchange& x) { return x.method == "POST" && x.target == "/documents"; };
        // Requests by kind and outcome with their latency, counted in one place (handle below).
        rpc::metrics::HistogramFamily requests("orv_receiver_request_duration_seconds",
                                               "Solicitudes atendidas por tipo y resultado, y su duración", "route",
                                               "outcome", 64);
        auto serve = [&](rpc::HttpExchange& x) -> rpc::HttpReply {
            const QString target = QString::fromStdString(x.target);
            // The body is read where the HTTP layer holds it, not copied (hundreds of MB at most).
            const QByteArray body = QByteArray::fromRawData(x.body.data(), qsizetype(x.body.size()));
            try {
                if (x.method == "POST" && target == QLatin1String("/documents")) {
                    if (delayMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    if (answer == QLatin1String("malformed")) {
                        rpc::HttpReply r = text(200, "<Recibo estado=\"aceptado\"><Totales");
                        r.contentType = "application/xml";
                        return r;
                    }
                    if (answer.startsWith(QLatin1String("status:")))
                        return text(answer.mid(7).toInt(), "fallo simulado");
                    StreamedDocument document(*x.bodyStream);
                    const accounting::Outcome out = ledger.submit(document);
                    logJournalError(out);
                    qCInfo(lcReceiver).noquote()
                        << QStringLiteral("documento=%1 numero=%2 duplicado=%3 estado=%4")
                               .arg(out.accepted ? QStringLiteral("aceptado") : QStringLiteral("rechazado"),
                                    rtl::logValue(out.number, 32),
                                    out.duplicate ? QStringLiteral("si") : QStringLiteral("no"))
                               .arg(out.httpStatus);
                    return xml(out);
                }
                const QRegularExpressionMatch m = documentPath.match(target);
                if (m.hasMatch() && x.method == "POST" && !m.captured(2).isEmpty()) {
                    if (delayMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    const accounting::Outcome out = ledger.reverse(m.captured(1), body);
                    logJournalError(out);
                    qCInfo(lcReceiver).noquote()
                        << QStringLiteral("reverso_de=%1 resultado=%2 numero=%3 duplicado=%4")
                               .arg(rtl::logValue(m.captured(1), 32),
                                    out.accepted ? QStringLiteral("aceptado") : QStringLiteral("rechazado"),
                                    rtl::logValue(out.number, 32),
                                    out.duplicate ? QStringLiteral("si") : QStringLiteral("no"));
                    return xml(out);
                }
                if (m.hasMatch() && x.method == "GET" && m.captured(2).isEmpty()) {
                    const QByteArray r = ledger.receiptOf(m.captured(1));
                    if (r.isEmpty())
                        return text(404, "comprobante desconocido");
                    rpc::HttpReply reply;
                    reply.contentType = "application/xml; charset=utf-8";
                    reply.body = r.toStdString();
                    return reply;
                }
                return text(404, "ruta desconocida");
            } catch (const std::exception& e) {
                qCWarning(lcReceiver).noquote()
                    << QStringLiteral("error del libro contable: %1").arg(rtl::logValue(QString::fromUtf8(e.what())));
                return text(500, std::string("error del libro contable: ") + e.what());
            }
        };
        http.handle = [&](rpc::HttpExchange& x) -> rpc::HttpReply {
            if (x.method == "GET" && (x.target == "/health" || x.target == "/health/live" || x.target == "/metrics")) {
                bool up = true;
                if (x.target != "/health/live") {
                    try {
                        ledger.receiptOf(QStringLiteral("X-0"));  // a look-up in the ledger: it answers
                    } catch (const std::exception& e) {
                        up = false;
                        qCWarning(lcReceiver).noquote() << QStringLiteral("health: el libro contable no responde: %1")
                                                               .arg(rtl::logValue(QString::fromUtf8(e.what()), 200));
                    }
                }
                if (x.target != "/metrics")
                    return up ? text(200, "ok\n") : text(503, "libro contable no disponible\n");
                std::string out;
                requests.write(out);
                rpc::metrics::writeSingle(out, "orv_receiver_connections", "Conexiones HTTP abiertas ahora", "gauge",
                                          http.openConnections());
                rpc::metrics::writeSingle(out, "orv_receiver_ledger_up", "1 si el libro contable responde", "gauge",
                                          up ? 1 : 0);
                rpc::HttpReply r = text(200, out);
                r.contentType = rpc::metrics::kContentType;
                return r;
            }
            const auto t0 = std::chrono::steady_clock::now();
            rpc::HttpReply r = serve(x);
            const char* route = x.target == "/documents"              ? "documents"
                                : x.target.ends_with("/reversal")     ? "reversal"
                                : x.target.starts_with("/documents/") ? "receipt"
                                                                      : "other";
            // The outcome a receipt states (aceptado, rechazado, duplicado), else the HTTP status.
            std::string outcome = std::to_string(r.status);
            if (r.contentType.starts_with("application/xml")) {
                const std::string_view head = std::string_view(r.body).substr(0, 512);
                if (head.find("duplicado=\"true\"") != std::string_view::npos)
                    outcome = "duplicado";
                else if (head.find("estado=\"aceptado\"") != std::string_view::npos)
                    outcome = "aceptado";
                else if (head.find("estado=\"rechazado\"") != std::string_view::npos)
                    outcome = "rechazado";
            }
            requests.observe(route, outcome,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            return r;
        };
        http.refusal = [&](rpc::HttpRefusal r, int, const std::string&) {
            switch (r) {
            case rpc::HttpRefusal::BodyTooLarge:
                return text(413, "el documento excede el límite de " + std::to_string(maxBodyMb) + " MB");
            case rpc::HttpRefusal::Busy:
                return text(503, "servicio ocupado: vuelva a intentarlo");
            case rpc::HttpRefusal::TooManyFromPeer:
                return text(503, "demasiadas conexiones abiertas desde esta dirección");
            case rpc::HttpRefusal::Malformed:
                break;
            }
            return text(400, "solicitud HTTP no válida");
        };
        int bound = 0;
        try {
            bound = http.bind();
        } catch (const std::exception& e) {
            fail(QStringLiteral("No fue posible escuchar en %1:%2: %3")
                     .arg(address)
                     .arg(port)
                     .arg(QString::fromLocal8Bit(e.what())));
            return 1;
        }
        if (opt.isSet(QStringLiteral("port-file"))) {
            QSaveFile f(opt.value(QStringLiteral("port-file")));
            if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(bound)) < 0 || !f.commit()) {
                fail(QStringLiteral("No es posible escribir el archivo de puerto %1").arg(f.fileName()));
                return 1;
            }
        }
        std::printf("accounting-receiver escucha en %s:%d\n", address.toUtf8().constData(), bound);
        std::fflush(stdout);
        std::signal(SIGPIPE, SIG_IGN);
        http.run();
    } catch (const std::exception& e) {
        fail(QString::fromLocal8Bit(e.what()));
        return 1;
    }
    return 0;
}
