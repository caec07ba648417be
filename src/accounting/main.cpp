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
#include <optional>
#include <string>
#include <stdexcept>
#include <sys/stat.h>
#include <string_view>
#include <thread>
#include <variant>

// Reads the options, opens a Ledger and puts it behind an rpc::HttpService. For a request, route
// decides from the head whether it may go on, streams picks the one whose body is read as it
// arrives, and handle turns it into a ledger call and the outcome into a reply; refusal words the
// errors of the HTTP layer. These hooks hold references to locals of main, which must live until
// run() returns. They are set before bind(), and the port is announced between bind() and run().
Q_LOGGING_CATEGORY(lcReceiver, "orv.receiver")

namespace {

bool isLoopback(const QString& a)
{
    return a.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || a == QLatin1String("::1")
           || QRegularExpression(QStringLiteral("^127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$")).match(a).hasMatch();
}

// A document's body from the HTTP layer, piece by piece as it arrives. A sender that sends
// nothing for `idleSeconds` has its body cut short: the ledger it holds goes to the next one.
class StreamedDocument : public accounting::DocumentSource {
public:
    StreamedDocument(rpc::HttpBodyStream& stream, int idleSeconds) : m_stream(stream), m_idle(idleSeconds * 1000) {}
    bool next(QByteArray& piece) override
    {
        bool idled = false;
        if (!m_stream.next(m_piece, m_idle, idled)) {
            m_idled = idled;
            return false;
        }
        piece = QByteArray(m_piece.data(), qsizetype(m_piece.size()));
        return true;
    }
    bool whole() const override { return !m_idled && m_stream.whole(); }
    qint64 announced() const override { return qint64(m_stream.announced); }

private:
    rpc::HttpBodyStream& m_stream;
    const std::chrono::milliseconds m_idle;
    bool m_idled = false;
    std::string m_piece;
};

// A spooled receipt sent in pieces.
class ReceiptBody : public rpc::HttpReplyBody {
public:
    explicit ReceiptBody(std::shared_ptr<const accounting::SpooledReceipt> receipt) : m_receipt(std::move(receipt)) {}
    std::uint64_t size() const override { return std::uint64_t(m_receipt->size()); }
    // The receipt's head, which states its outcome.
    std::string_view head() const { return {m_receipt->head.constData(), size_t(m_receipt->head.size())}; }
    bool read(std::string& piece, std::size_t max) override
    {
        m_receipt->read(m_at, qsizetype(max), m_buffer);
        piece.assign(m_buffer.constData(), size_t(m_buffer.size()));
        m_at += m_buffer.size();
        return !m_buffer.isEmpty();
    }

private:
    std::shared_ptr<const accounting::SpooledReceipt> m_receipt;
    qint64 m_at = 0;
    QByteArray m_buffer;
};

bool sameKey(const std::string& a, const std::string& b)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
    // Its running time does not depend on where the bytes differ, unlike ==, so it does not tell
    // how much of a key was right.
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
    if (o.spooled)
        r.stream = std::make_shared<ReceiptBody>(o.spooled);
    else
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

// Only prints; the caller chooses the exit code.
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

// An option of the command line: its name, the name of its value ("" for a switch) and its help.
struct OptionSpec {
    const char* name;
    const char* value;
    const char* help;
};

const OptionSpec kOptions[] = {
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
    {"body-idle-seconds", "N", "corta un documento que no envía nada en N segundos (30)"},
    {"delay-ms", "N", "espera N ms antes de responder (pruebas)"},
    {"answer", "MODO", "respuesta simulada: malformed | status:N (pruebas)"},
};

void printHelp(const QCommandLineParser& p)
{
    QString out = QStringLiteral("Uso: accounting-receiver --ledger F [opciones]\n\n%1\n\nOpciones:\n")
                      .arg(p.applicationDescription());
    for (const auto& o : kOptions) {
        QString head = QStringLiteral("  --%1").arg(QString::fromLatin1(o.name));
        if (*o.value)
            head += QStringLiteral(" %1").arg(QString::fromLatin1(o.value));
        out += head.leftJustified(24) + u' ' + QString::fromUtf8(o.help) + u'\n';
    }
    out += QStringLiteral("  --version").leftJustified(24) + QStringLiteral(" muestra la versión\n");
    std::printf("%s", out.toUtf8().constData());
}

// Reads the command line into `p`; answers the exit code when the program ends here (a fault,
// --help or --version).
std::optional<int> parseCommandLine(QCommandLineParser& p)
{
    p.setApplicationDescription(QStringLiteral("Servicio contable de referencia: revisa comprobantes y facturas, los "
                                               "asienta en su libro y responde un recibo XML."));
    for (const auto& o : kOptions)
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
        printHelp(p);
        return 0;
    }
    if (p.isSet(version)) {
        std::printf("accounting-receiver %s\n", ORV_VERSION);
        return 0;
    }
    return std::nullopt;
}

// The settings file the command line or ORV_RECEIVER_CONFIG names (none: an empty one); nothing
// when it cannot be read.
std::optional<rtl::IniFile> readSettingsFile(const QCommandLineParser& p)
{
    const QString configFile = p.isSet(QStringLiteral("config")) ? p.value(QStringLiteral("config"))
                                                                 : qEnvironmentVariable("ORV_RECEIVER_CONFIG");
    if (!configFile.isEmpty() && !QFileInfo(configFile).isReadable()) {
        fail(QStringLiteral("No es posible leer el archivo de configuración %1").arg(configFile));
        return std::nullopt;
    }
    return configFile.isEmpty() ? rtl::IniFile::fromText(QString()) : rtl::IniFile(configFile);
}

// What the service runs with, from its options.
struct Settings {
    QString ledgerPath, address, answer, journalPath, rewriteJournal;
    int port = 0, maxBodyMb = 512, threads = 8, perAddress = 64, delayMs = 0, bodyIdleSeconds = 30;
    std::string key;  // the clients' X-Api-Key; empty: none is asked for
};

// The options' values checked into `s`; false (after saying why) when one is not valid.
bool readSettings(const Options& opt, const QCommandLineParser& p, const rtl::IniFile& ini, Settings& s)
{
    bool ok = true;
    s.ledgerPath = opt.value(QStringLiteral("ledger"));
    s.address =
        opt.isSet(QStringLiteral("address")) ? opt.value(QStringLiteral("address")) : QStringLiteral("127.0.0.1");
    s.port = opt.number(QStringLiteral("port"), 0, 0, 65535, &ok);
    s.maxBodyMb =
        opt.number(QStringLiteral("max-body-mb"), 512, 1, 4096, &ok);  // a million grouped lines are about 210 MB
    s.threads = opt.number(QStringLiteral("threads"), 8, 1, 256, &ok);
    s.perAddress = opt.number(QStringLiteral("max-per-address"), 64, 1, 100000, &ok);
    s.delayMs = opt.number(QStringLiteral("delay-ms"), 0, 0, 3600 * 1000, &ok);
    s.bodyIdleSeconds = opt.number(QStringLiteral("body-idle-seconds"), 30, 1, 300, &ok);
    s.answer = opt.value(QStringLiteral("answer"));
    s.journalPath = opt.value(QStringLiteral("journal"));
    // Only from the command line: a settings file that asks for it would rewrite at every start.
    s.rewriteJournal = p.value(QStringLiteral("write-journal"));
    if (!ok)
        return false;
    if (s.ledgerPath.isEmpty()) {
        fail(QStringLiteral("Falta el libro contable (--ledger F)"));
        return false;
    }
    if (!isLoopback(s.address) && !p.isSet(QStringLiteral("insecure"))
        && !ini.readBool(QStringLiteral("Receiver"), QStringLiteral("Insecure"), false)) {
        fail(QStringLiteral(
                 "La dirección %1 no es local: este servicio solo habla HTTP sin cifrar; use --insecure para aceptarlo")
                 .arg(s.address));
        return false;
    }
    return true;
}

// The key the clients send, from --key-file or ORV_RECEIVER_KEY, into `key`; false (after
// saying why) when its file cannot be read.
bool readKey(const Options& opt, std::string& key)
{
    if (opt.isSet(QStringLiteral("key-file"))) {
        QFile f(opt.value(QStringLiteral("key-file")));
        if (!f.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("No es posible leer el archivo de clave %1").arg(f.fileName()));
            return false;
        }
        key = f.readAll().trimmed().toStdString();
    } else if (const char* env = std::getenv("ORV_RECEIVER_KEY")) {
        key = env;
    }
    return true;
}

// Readies the opened ledger: the accounts file's accounts added, the journal written again
// (--write-journal, after which the program ends) or opened. Answers the exit code when the
// program ends here.
std::optional<int> prepareLedger(accounting::Ledger& ledger, const Options& opt, const Settings& s)
{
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
    if (!s.rewriteJournal.isEmpty()) {
        const int n = ledger.writeJournal(s.rewriteJournal);
        std::printf("Diario %s escrito desde el libro: %d transacción(es)\n",
                    QFileInfo(s.rewriteJournal).absoluteFilePath().toUtf8().constData(), n);
        return 0;
    }
    if (!s.journalPath.isEmpty()) {
        const QString opened = ledger.openJournal(s.journalPath);  // throws before anything is logged
        qCInfo(lcReceiver).noquote() << opened;
    }
    return std::nullopt;
}

rpc::HttpServiceOptions serviceOptions(const Settings& s)
{
    rpc::HttpServiceOptions o;
    o.address = s.address.toStdString();
    o.port = s.port;
    o.maxBodyBytes = static_cast<std::uint64_t>(s.maxBodyMb) << 20;
    o.requestSeconds = 300;  // a document of hundreds of megabytes on a slow link
    o.keepAliveSeconds = 5;
    o.writeSeconds = 300;
    o.maxPerAddress = s.perAddress;
    // Documents on their own pool; GET /health and /metrics on a small one, so that they answer
    // while every document thread is busy.
    o.pools = {{s.threads, s.threads * 4}, {1, 8}};
    o.handleSignals = true;
    return o;
}

bool isHealthOrMetrics(const rpc::HttpExchange& x)
{
    return x.method == "GET" && (x.target == "/health" || x.target == "/health/live" || x.target == "/metrics");
}

// The service's answers: documents, reversals and receipts, health and metrics, and the
// HTTP layer's refusals.
class Routes {
public:
    Routes(accounting::Ledger& ledger, const Settings& s, rpc::HttpService& http)
        : m_ledger(ledger), m_s(s), m_http(http)
    {}

    // The pool of a request, and the key checked from the head: a document from a client
    // without it is never read.
    std::variant<int, rpc::HttpReply> route(const rpc::HttpExchange& x) const
    {
        if (isHealthOrMetrics(x))
            return 1;
        if (!m_s.key.empty() && !sameKey(x.header("x-api-key"), m_s.key))
            return text(401, "clave de acceso incorrecta");
        return 0;
    }

    // A request, counted by kind and outcome with its latency.
    rpc::HttpReply handle(rpc::HttpExchange& x)
    {
        if (isHealthOrMetrics(x))
            return health(x);
        const auto t0 = std::chrono::steady_clock::now();
        rpc::HttpReply r = serve(x);
        const char* route = x.target == "/documents"              ? "documents"
                            : x.target.ends_with("/reversal")     ? "reversal"
                            : x.target.starts_with("/documents/") ? "receipt"
                                                                  : "other";
        // The outcome a receipt states (aceptado, rechazado, duplicado), else the HTTP status.
        std::string outcome = std::to_string(r.status);
        if (r.contentType.starts_with("application/xml")) {
            // A receipt sent in pieces (the only replies in pieces here) has its head in memory.
            const std::string_view head =
                (r.stream ? static_cast<const ReceiptBody&>(*r.stream).head() : std::string_view(r.body))
                    .substr(0, 512);
            if (head.find("duplicado=\"true\"") != std::string_view::npos)
                outcome = "duplicado";
            else if (head.find("estado=\"aceptado\"") != std::string_view::npos)
                outcome = "aceptado";
            else if (head.find("estado=\"rechazado\"") != std::string_view::npos)
                outcome = "rechazado";
        }
        m_requests.observe(route, outcome,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        return r;
    }

    rpc::HttpReply refusal(rpc::HttpRefusal r) const
    {
        switch (r) {
        case rpc::HttpRefusal::BodyTooLarge:
            return text(413, "el documento excede el límite de " + std::to_string(m_s.maxBodyMb) + " MB");
        case rpc::HttpRefusal::Busy:
            return text(503, "servicio ocupado: vuelva a intentarlo");
        case rpc::HttpRefusal::TooManyFromPeer:
            return text(503, "demasiadas conexiones abiertas desde esta dirección");
        case rpc::HttpRefusal::Malformed:
            break;
        }
        return text(400, "solicitud HTTP no válida");
    }

private:
    accounting::Ledger& m_ledger;
    const Settings& m_s;
    rpc::HttpService& m_http;
    const QRegularExpression m_documentPath{QStringLiteral("^/documents/([A-Z]-[0-9]+)(/reversal)?$")};
    // Requests by kind and outcome with their latency, counted in one place (handle).
    rpc::metrics::HistogramFamily m_requests{"orv_receiver_request_duration_seconds",
                                             "Solicitudes atendidas por tipo y resultado, y su duración", "route",
                                             "outcome", 64};

    void delay() const
    {
        if (m_s.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_s.delayMs));
    }

    rpc::HttpReply submit(rpc::HttpExchange& x)
    {
        delay();
        if (m_s.answer == QLatin1String("malformed")) {
            rpc::HttpReply r = text(200, "<Recibo estado=\"aceptado\"><Totales");
            r.contentType = "application/xml";
            return r;
        }
        if (m_s.answer.startsWith(QLatin1String("status:")))
            return text(m_s.answer.mid(7).toInt(), "fallo simulado");
        StreamedDocument document(*x.bodyStream, m_s.bodyIdleSeconds);
        const accounting::Outcome out = m_ledger.submit(document);
        logJournalError(out);
        qCInfo(lcReceiver).noquote() << QStringLiteral("documento=%1 numero=%2 duplicado=%3 estado=%4")
                                            .arg(out.accepted ? QStringLiteral("aceptado")
                                                              : QStringLiteral("rechazado"),
                                                 rtl::logValue(out.number, 32),
                                                 out.duplicate ? QStringLiteral("si") : QStringLiteral("no"))
                                            .arg(out.httpStatus);
        return xml(out);
    }

    rpc::HttpReply reverse(const QString& number, const QByteArray& body)
    {
        delay();
        const accounting::Outcome out = m_ledger.reverse(number, body);
        logJournalError(out);
        qCInfo(lcReceiver).noquote() << QStringLiteral("reverso_de=%1 resultado=%2 numero=%3 duplicado=%4")
                                            .arg(rtl::logValue(number, 32),
                                                 out.accepted ? QStringLiteral("aceptado")
                                                              : QStringLiteral("rechazado"),
                                                 rtl::logValue(out.number, 32),
                                                 out.duplicate ? QStringLiteral("si") : QStringLiteral("no"));
        return xml(out);
    }

    rpc::HttpReply receipt(const QString& number) const
    {
        const std::optional<accounting::Outcome> stored = m_ledger.storedReceiptOf(number);
        if (!stored)
            return text(404, "comprobante desconocido");
        return xml(*stored);
    }

    rpc::HttpReply serve(rpc::HttpExchange& x)
    {
        const QString target = QString::fromStdString(x.target);
        // The body is read where the HTTP layer holds it, not copied (hundreds of MB at most).
        const QByteArray body = QByteArray::fromRawData(x.body.data(), qsizetype(x.body.size()));
        try {
            if (x.method == "POST" && target == QLatin1String("/documents"))
                return submit(x);
            const QRegularExpressionMatch m = m_documentPath.match(target);
            if (m.hasMatch() && x.method == "POST" && !m.captured(2).isEmpty())
                return reverse(m.captured(1), body);
            if (m.hasMatch() && x.method == "GET" && m.captured(2).isEmpty())
                return receipt(m.captured(1));
            return text(404, "ruta desconocida");
        } catch (const std::exception& e) {
            qCWarning(lcReceiver).noquote()
                << QStringLiteral("error del libro contable: %1").arg(rtl::logValue(QString::fromUtf8(e.what())));
            return text(500, std::string("error del libro contable: ") + e.what());
        }
    }

    rpc::HttpReply health(const rpc::HttpExchange& x) const
    {
        bool up = true;
        if (x.target != "/health/live") {
            try {
                m_ledger.receiptOf(QStringLiteral("X-0"));  // a look-up in the ledger: it answers
            } catch (const std::exception& e) {
                up = false;
                qCWarning(lcReceiver).noquote() << QStringLiteral("health: el libro contable no responde: %1")
                                                       .arg(rtl::logValue(QString::fromUtf8(e.what()), 200));
            }
        }
        if (x.target != "/metrics")
            return up ? text(200, "ok\n") : text(503, "libro contable no disponible\n");
        std::string out;
        m_requests.write(out);
        rpc::metrics::writeSingle(out, "orv_receiver_connections", "Conexiones HTTP abiertas ahora", "gauge",
                                  m_http.openConnections());
        rpc::metrics::writeSingle(out, "orv_receiver_ledger_up", "1 si el libro contable responde", "gauge",
                                  up ? 1 : 0);
        rpc::HttpReply r = text(200, out);
        r.contentType = rpc::metrics::kContentType;
        return r;
    }
};

void addRoutes(rpc::HttpService& http, Routes& routes)
{
    http.route = [&routes](const rpc::HttpExchange& x) { return routes.route(x); };
    // A document is read (and posted) as it arrives; everything else once it is whole.
    http.streams = [](const rpc::HttpExchange& x) { return x.method == "POST" && x.target == "/documents"; };
    http.handle = [&routes](rpc::HttpExchange& x) { return routes.handle(x); };
    http.refusal = [&routes](rpc::HttpRefusal r, int, const std::string&) { return routes.refusal(r); };
}

// Listens, writes the port file and answers until the service is stopped: the exit code.
int serve(rpc::HttpService& http, const Options& opt, const Settings& s)
{
    int bound = 0;
    try {
        bound = http.bind();
    } catch (const std::exception& e) {
        fail(QStringLiteral("No fue posible escuchar en %1:%2: %3")
                 .arg(s.address)
                 .arg(s.port)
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
    std::printf("accounting-receiver escucha en %s:%d\n", s.address.toUtf8().constData(), bound);
    std::fflush(stdout);
    std::signal(SIGPIPE, SIG_IGN);
    http.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The ledger, its journal and the port file hold what only this service may read.
    ::umask(077);
    QCoreApplication app(argc, argv);
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{category}: %{message}"));
    QCommandLineParser p;
    if (const std::optional<int> exit = parseCommandLine(p))
        return *exit;
    const std::optional<rtl::IniFile> ini = readSettingsFile(p);
    if (!ini)
        return 2;
    const Options opt(p, *ini);
    Settings s;
    if (!readSettings(opt, p, *ini, s) || !readKey(opt, s.key))
        return 2;

    try {
        accounting::Ledger ledger(s.ledgerPath);
        if (const std::optional<int> exit = prepareLedger(ledger, opt, s))
            return *exit;
        rpc::HttpService http(serviceOptions(s));
        Routes routes(ledger, s, http);
        addRoutes(http, routes);
        return serve(http, opt, s);
    } catch (const std::exception& e) {
        fail(QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
