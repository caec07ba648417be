// The document reader: expat over a voucher or invoice as it arrives, the refusals of document
// types and entities, and the reversal request and stored documents read back.
#include "accounting/reader.h"

#include "rpc/xmlerrors.h"

#include <QCryptographicHash>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstring>
#include <expat.h>

namespace accounting {

namespace {

// Whether "<!DOCTYPE" or "<!doctype" starts at or after `from` in `body`: found from the '!',
// which a document hardly holds (memchr runs through 20 MB in 2 ms, a search for the whole text
// takes ten times that).
bool declaresDocumentType(const QByteArray& body, qsizetype from)
{
    const char* const begin = body.constData();
    const char* const end = begin + body.size();
    const auto declares = [&](const char* bang) {
        return bang > begin && bang[-1] == '<' && end - bang >= 8
               && (std::memcmp(bang + 1, "DOCTYPE", 7) == 0 || std::memcmp(bang + 1, "doctype", 7) == 0);
    };
    const char* bang = begin + std::min(from + 1, body.size());
    while ((bang = static_cast<const char*>(std::memchr(bang, '!', size_t(end - bang)))) && !declares(bang))
        ++bang;
    return bang != nullptr;
}

}  // namespace

const QString& doctypeRefusal()
{
    static const QString text = QStringLiteral("El documento no puede declarar un tipo de documento (DOCTYPE)");
    return text;
}

bool declaresDocumentType(const QByteArray& body, QString& refusal)
{
    if (!declaresDocumentType(body, 0))
        return false;
    refusal = doctypeRefusal();
    return true;
}

bool isDocumentRoot(const QString& root)
{
    return root == QLatin1String("Comprobante") || root == QLatin1String("Factura");
}

namespace {

// The element's local name: namespaced names arrive as "uri\x01local".
const char* localName(const char* name)
{
    const char* sep = std::strrchr(name, '\x01');
    return sep ? sep + 1 : name;
}

// One pass of expat over the body: the root's attributes, every `Linea` and the `Totales`, read
// straight from the parser's attribute arrays without building any element object.
struct Parser {
    Document& d;
    LineFeed& feed;
    XML_Parser xml = nullptr;
    int depth = 0;
    std::vector<Line> batch;

    void stop(const QString& message)
    {
        if (d.parseError.isEmpty())
            d.parseError = message;
        XML_StopParser(xml, XML_FALSE);
    }

    static void onStart(void* self, const XML_Char* name, const XML_Char** atts)
    {
        static_cast<Parser*>(self)->start(localName(name), atts);
    }
    static void onEnd(void* self, const XML_Char*) { --static_cast<Parser*>(self)->depth; }
    static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<Parser*>(self)->stop(QStringLiteral("El documento no puede declarar entidades"));
    }
    static void onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                         const XML_Char*, const XML_Char*)
    {
        static_cast<Parser*>(self)->stop(QStringLiteral("El documento no puede declarar entidades"));
    }

    void start(const char* name, const XML_Char** atts)
    {
        ++depth;
        if (depth == 1) {
            // Only one root is ever read: a second element at this depth is a parse error.
            d.root = QString::fromUtf8(name);
            for (; *atts; atts += 2) {
                QString* field = std::strcmp(atts[0], "empresa") == 0 ? &d.company
                                 : std::strcmp(atts[0], "fecha") == 0 ? &d.date
                                 : std::strcmp(atts[0], "clave") == 0 ? &d.key
                                 : std::strcmp(atts[0], "nota") == 0  ? &d.note
                                 : std::strcmp(atts[0], "nit") == 0   ? &d.taxNumber
                                                                      : nullptr;
                if (field)
                    *field = QString::fromUtf8(atts[1]);
            }
            feed.headRead(d);
        } else if (depth == 2 && std::strcmp(name, "Linea") == 0) {
            if (d.lineCount >= kMaxLines)
                return stop(QStringLiteral("El documento excede %1 líneas").arg(kMaxLines));
            if (batch.size() == LineFeed::kBatch) {
                feed.put(std::move(batch));
                batch = feed.spare();
                if (feed.abandoned())
                    return stop(QStringLiteral("Lectura del documento interrumpida"));
            }
            ++d.lineCount;
            Line& l = batch.emplace_back();
            for (; *atts; atts += 2) {
                const char* a = atts[0];
                if (std::strcmp(a, "n") == 0)
                    l.n = QByteArrayView(atts[1]).toInt();
                else if (std::strcmp(a, "cuenta") == 0)
                    l.account = atts[1];
                else if (std::strcmp(a, "subcuenta") == 0)
                    l.subAccount = atts[1];
                else if (std::strcmp(a, "tercero") == 0)
                    l.thirdParty = atts[1];
                else if (std::strcmp(a, "centroCosto") == 0)
                    l.costCentre = atts[1];
                else if (std::strcmp(a, "naturaleza") == 0)
                    l.nature = atts[1];
                else if (std::strcmp(a, "valor") == 0)
                    l.amountText = atts[1];
            }
        } else if (depth == 2 && std::strcmp(name, "Totales") == 0) {
            d.hasTotals = true;
            for (; *atts; atts += 2) {
                if (std::strcmp(atts[0], "debitos") == 0)
                    d.totalDebitsText = QString::fromUtf8(atts[1]);
                else if (std::strcmp(atts[0], "creditos") == 0)
                    d.totalCreditsText = QString::fromUtf8(atts[1]);
                else if (std::strcmp(atts[0], "lineas") == 0)
                    d.totalLinesText = QString::fromUtf8(atts[1]);
                else if (std::strcmp(atts[0], "clave") == 0)
                    d.totalsKey = QString::fromUtf8(atts[1]);
            }
        }
    }
};

// expat over a document given in pieces (already scanned for a document type): the root's
// attributes into `d`, the lines into `feed`.
class DocumentParser {
public:
    DocumentParser(Document& d, LineFeed& feed) : m_p{d, feed, XML_ParserCreateNS(nullptr, '\x01'), 0, feed.spare()}
    {
        // Namespaces processed as the documents' readers do: element names compared by local name.
        if (!m_p.xml) {
            d.parseError = QStringLiteral("Memoria insuficiente para leer el documento");
            return;
        }
        XML_SetUserData(m_p.xml, &m_p);
        XML_SetElementHandler(m_p.xml, &Parser::onStart, &Parser::onEnd);
        XML_SetStartDoctypeDeclHandler(m_p.xml, &Parser::onDoctype);
        XML_SetEntityDeclHandler(m_p.xml, &Parser::onEntity);
        XML_SetParamEntityParsing(m_p.xml, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~DocumentParser()
    {
        if (m_p.xml)
            XML_ParserFree(m_p.xml);
    }
    DocumentParser(const DocumentParser&) = delete;
    DocumentParser& operator=(const DocumentParser&) = delete;

    bool failed() const { return !m_p.d.parseError.isEmpty(); }

    // The next `n` bytes; `last` with the final ones. Nothing more is read after a fault.
    void parse(const char* data, qsizetype n, bool last)
    {
        // Slices of 1 MB: expat copies what it is given into a buffer of its own before it reads
        // any of it (given a whole body, hundreds of MB of fresh memory first).
        constexpr qsizetype kSlice = 1 << 20;
        qsizetype at = 0;
        do {
            if (failed())
                return;
            const qsizetype len = std::min(kSlice, n - at);
            const bool final = last && at + len >= n;
            if (XML_Parse(m_p.xml, data + at, int(len), final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK && !failed())
                m_p.d.parseError = QStringLiteral("XML mal formado en la línea %1: %2")
                                       .arg(XML_GetCurrentLineNumber(m_p.xml))
                                       .arg(rpc::xmlErrorText(XML_GetErrorCode(m_p.xml)));
            at += len;
        } while (at < n);
    }
    // After the last bytes: the root checked, the last lines handed over.
    void finish()
    {
        Document& d = m_p.d;
        if (d.parseError.isEmpty() && !isDocumentRoot(d.root))
            d.parseError = QStringLiteral("El documento debe ser un Comprobante o una Factura");
        if (d.parseError.isEmpty() && !m_p.batch.empty())
            m_p.feed.put(std::move(m_p.batch));
    }

private:
    Parser m_p;
};

}  // namespace

std::vector<Line> LineFeed::spare()
{
    std::lock_guard lock(m_mutex);
    if (m_spare.empty()) {
        std::vector<Line> batch;
        batch.reserve(kBatch);
        return batch;
    }
    std::vector<Line> batch = std::move(m_spare.back());
    m_spare.pop_back();
    batch.clear();
    return batch;
}

void LineFeed::waitForRoom(std::unique_lock<std::mutex>& lock)
{
    // Before the root has been handed over the poster takes nothing yet: a root element that
    // takes more than the bound to arrive must not stop the reading that finds its end.
    m_room.wait(lock,
                [this] { return !m_headGiven || abandoned() || (m_batches < kMaxBatches && m_bytes < kMaxBytes); });
}

void LineFeed::put(std::vector<Line> batch)
{
    {
        std::unique_lock lock(m_mutex);
        waitForRoom(lock);
        ++m_batches;
        m_items.push_back({std::move(batch), QByteArray(), false});
    }
    m_wake.notify_one();
}

void LineFeed::putBytes(QByteArray bytes)
{
    {
        std::unique_lock lock(m_mutex);
        waitForRoom(lock);
        m_bytes += bytes.size();
        m_items.push_back({{}, std::move(bytes), true});
    }
    m_wake.notify_one();
}

void LineFeed::headRead(const Document& head)
{
    {
        std::lock_guard lock(m_mutex);
        m_head = std::make_unique<Document>();
        m_head->root = head.root;
        m_head->company = head.company;
        m_head->date = head.date;
        m_head->key = head.key;
        m_head->note = head.note;
        m_head->taxNumber = head.taxNumber;
    }
    m_wake.notify_one();
}

void LineFeed::end()
{
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_wake.notify_one();
}

std::unique_ptr<Document> LineFeed::head()
{
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_head || m_ended; });
    m_headGiven = m_head != nullptr;
    return std::move(m_head);
}

bool LineFeed::next(std::vector<Line>& batch, QByteArray& bytes)
{
    {
        std::unique_lock lock(m_mutex);
        if (batch.capacity() > 0)
            m_spare.push_back(std::move(batch));
        batch = {};
        bytes = QByteArray();
        m_wake.wait(lock, [this] { return !m_items.empty() || m_ended; });
        if (m_items.empty())
            return false;
        Item item = std::move(m_items.front());
        m_items.pop_front();
        if (item.isBytes) {
            m_bytes -= item.bytes.size();
            bytes = std::move(item.bytes);
        } else {
            --m_batches;
            batch = std::move(item.lines);
        }
    }
    m_room.notify_one();
    return true;
}

void LineFeed::abandon()
{
    {
        std::lock_guard lock(m_mutex);
        m_abandoned.store(true, std::memory_order_relaxed);
    }
    m_room.notify_all();
}

bool WholeDocument::next(QByteArray& piece)
{
    constexpr qsizetype kPiece = 1 << 20;
    if (m_at >= m_body.size())
        return false;
    const qsizetype n = std::min(kPiece, m_body.size() - m_at);
    piece = QByteArray::fromRawData(m_body.constData() + m_at, n);
    m_at += n;
    return true;
}

void readDocument(DocumentSource& source, Document& d, LineFeed& feed, bool& declares, bool& whole)
{
    struct Ending {
        LineFeed& feed;
        ~Ending() { feed.end(); }
    } ending{feed};
    DocumentParser parser(d, feed);
    QCryptographicHash digest(QCryptographicHash::Sha256);
    constexpr qsizetype kHeld = 8;  // "<!DOCTYPE" less one
    // The bytes not given to expat yet (the last kHeld of what came), then the new piece.
    QByteArray pending, piece;
    while (!feed.abandoned() && source.next(piece)) {
        digest.addData(piece);
        const qsizetype held = pending.size();
        pending.append(piece);
        if (!declares && declaresDocumentType(pending, std::max<qsizetype>(0, held - kHeld)))
            declares = true;
        if (!declares && pending.size() > kHeld) {
            parser.parse(pending.constData(), pending.size() - kHeld, false);
            pending.remove(0, pending.size() - kHeld);
        }
        if (declares)
            pending.clear();
        // A view of a whole document's bytes is copied here, the only place that keeps it.
        feed.putBytes(piece.isDetached() ? std::exchange(piece, QByteArray())
                                         : QByteArray(piece.constData(), piece.size()));
    }
    whole = !feed.abandoned() && source.whole();
    if (!whole || declares)
        return;
    parser.parse(pending.constData(), pending.size(), true);
    parser.finish();
    d.digest = digest.result().toHex();
}

ReversalRequest parseReversal(const QByteArray& body)
{
    ReversalRequest r;
    if (declaresDocumentType(body, r.parseError))
        return r;
    QXmlStreamReader xml(body);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && r.parseError.isEmpty() && r.reason.isNull()) {
            if (xml.name() != QLatin1String("Reversion")) {
                r.parseError = QStringLiteral("La solicitud debe ser una Reversion");
                return r;
            }
            r.reason = xml.attributes().value(QStringLiteral("motivo")).toString().trimmed();
            r.user = xml.attributes().value(QStringLiteral("usuario")).toString().trimmed();
            r.company = xml.attributes().value(QStringLiteral("empresa")).toString().trimmed();
        }
    }
    if (xml.hasError())
        r.parseError = QStringLiteral("XML mal formado: %1").arg(xml.errorString());
    return r;
}

QString rootAttribute(const QByteArray& prefix, const QString& name, bool& complete)
{
    QXmlStreamReader xml(prefix);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement) {
            complete = true;
            return xml.attributes().value(name).toString();
        }
    }
    complete = false;
    return QString();
}

}  // namespace accounting
