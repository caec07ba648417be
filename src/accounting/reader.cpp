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

bool WholeDocument::next(QByteArray& body)
{
    if (m_given)
        return false;
    m_given = true;
    body = m_body;
    return true;
}

void readDocument(DocumentSource& source, QByteArray& body, Document& d, LineFeed& feed, bool& declares, bool& whole)
{
    struct Ending {
        LineFeed& feed;
        ~Ending() { feed.end(); }
    } ending{feed};
    DocumentParser parser(d, feed);
    QCryptographicHash digest(QCryptographicHash::Sha256);
    constexpr qsizetype kHeld = 8;  // "<!DOCTYPE" less one
    qsizetype scanned = 0, fed = 0;
    while (source.next(body)) {
        if (!declares && declaresDocumentType(body, std::max<qsizetype>(0, scanned - kHeld)))
            declares = true;
        digest.addData(QByteArrayView(body).sliced(scanned));
        scanned = body.size();
        if (!declares && body.size() - kHeld > fed) {
            parser.parse(body.constData() + fed, body.size() - kHeld - fed, false);
            fed = body.size() - kHeld;
        }
    }
    whole = source.whole();
    if (!whole || declares)
        return;
    d.digest = digest.result().toHex();
    parser.parse(body.constData() + fed, body.size() - fed, true);
    parser.finish();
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
