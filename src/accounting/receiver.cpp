// Checking, posting and receipts of the reference accounting service.
#include "accounting/receiver.h"

#include "accounting/journal.h"

#include "rpc/xmlerrors.h"
#include "rtl/errors.h"
#include "rtl/money.h"
#include "rtl/xmltext.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>
#include <QSqlDriver>
#include <QXmlStreamReader>
#include <charconv>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <expat.h>
#include <optional>
#include <sqlite3.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace accounting {

namespace {

// A line as the document carries it: texts in UTF-8, short enough to live inside std::string.
struct Line {
    int n = 0;
    std::string account, subAccount, nature, amountText, thirdParty, costCentre;
    QString message;  // why the line is rejected; empty for an accepted line
    rtl::Money amount;
};

struct Document {
    QString root;  // "Comprobante" or "Factura"
    QString company, date, key, note, taxNumber;
    std::vector<Line> lines;  // a reversal's; a submitted document's go through a LineFeed
    qsizetype lineCount = 0;  // lines read
    bool hasTotals = false;
    QString totalDebitsText, totalCreditsText, totalLinesText;
    QString parseError;
};

constexpr int kMaxLines = 2'000'000;

// The lines of a document on their way from the thread that parses it to the one that checks
// and posts them, a batch at a time, so that the ledger is written while the rest is still read.
// Spent batches go back to the parser to be filled again. The parser never waits.
class LineFeed {
public:
    static constexpr size_t kBatch = 4096;  // a multiple of the lines one ledger statement takes

    // Parser side: an empty batch to fill.
    std::vector<Line> spare()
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
    // Parser side: a filled batch (or the last, partly filled one).
    void put(std::vector<Line> batch)
    {
        {
            std::lock_guard lock(m_mutex);
            m_full.push_back(std::move(batch));
        }
        m_wake.notify_one();
    }
    // Parser side: the root element is read; `head` holds its name and attributes.
    void headRead(const Document& head)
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
    // Parser side: nothing more comes.
    void end()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_wake.notify_one();
    }
    // Parser side: whether the poster gave up (the parse may stop).
    bool abandoned() const { return m_abandoned.load(std::memory_order_relaxed); }

    // Poster side: waits for the root element; null when the parse ended without one.
    std::unique_ptr<Document> head()
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_head || m_ended; });
        return std::move(m_head);
    }
    // Poster side: waits for the next batch into `batch` (the one it held goes back as a spare);
    // false once the parse ended and every batch was taken.
    bool next(std::vector<Line>& batch)
    {
        std::unique_lock lock(m_mutex);
        if (batch.capacity() > 0)
            m_spare.push_back(std::move(batch));
        batch = {};
        m_wake.wait(lock, [this] { return !m_full.empty() || m_ended; });
        if (m_full.empty())
            return false;
        batch = std::move(m_full.front());
        m_full.pop_front();
        return true;
    }
    void abandon() { m_abandoned.store(true, std::memory_order_relaxed); }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::vector<Line>> m_full;
    std::vector<std::vector<Line>> m_spare;
    std::unique_ptr<Document> m_head;
    bool m_ended = false;
    std::atomic<bool> m_abandoned{false};
};

// Whether a body declares a document type (entities could be declared in it); the refusal goes
// to `refusal` then.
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

// A document that is already whole, as one piece.
class WholeDocument : public DocumentSource {
public:
    explicit WholeDocument(const QByteArray& body) : m_body(body) {}
    bool next(QByteArray& body) override
    {
        if (m_given)
            return false;
        m_given = true;
        body = m_body;
        return true;
    }
    bool whole() const override { return true; }
    bool awaitWhole() override { return true; }

private:
    const QByteArray& m_body;
    bool m_given = false;
};

// Reads the pieces of `source` into `body` and, as they come, through the parser: each piece is
// scanned for a document type declaration before expat gets any of it (the last bytes are held
// back until the next piece shows how a declaration they begin would go on). `feed` is ended
// whatever happens.
void readDocument(DocumentSource& source, QByteArray& body, Document& d, LineFeed& feed, bool& declares, bool& whole)
{
    struct Ending {
        LineFeed& feed;
        ~Ending() { feed.end(); }
    } ending{feed};
    DocumentParser parser(d, feed);
    constexpr qsizetype kHeld = 8;  // "<!DOCTYPE" less one
    qsizetype scanned = 0, fed = 0;
    while (source.next(body)) {
        if (!declares && declaresDocumentType(body, std::max<qsizetype>(0, scanned - kHeld)))
            declares = true;
        scanned = body.size();
        if (!declares && body.size() - kHeld > fed) {
            parser.parse(body.constData() + fed, body.size() - kHeld - fed, false);
            fed = body.size() - kHeld;
        }
    }
    whole = source.whole();
    if (!whole || declares)
        return;
    parser.parse(body.constData() + fed, body.size() - fed, true);
    parser.finish();
}

// Appends `text` (UTF-8) as XML character data, or (`attribute`) as an attribute's value. Characters
// XML cannot carry at all become U+FFFD: a message may quote a name read from a refused request,
// and the receipt must stay well formed whatever it quotes.
void appendEscaped(QByteArray& out, std::string_view text, bool attribute = true)
{
    rtl::XmlEscape how;
    how.attribute = attribute;
    how.replaceUnrepresentable = true;
    rtl::appendXmlEscaped(out, text, how);
}

void appendAttribute(QByteArray& out, const char* name, std::string_view value)
{
    out += ' ';
    out += name;
    out += "=\"";
    appendEscaped(out, value);
    out += '"';
}

void appendAttribute(QByteArray& out, const char* name, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    appendAttribute(out, name, std::string_view(utf8.constData(), size_t(utf8.size())));
}

// A receipt is written straight into its bytes (the form the XML writer gave it: declaration,
// no indentation, empty elements closed with "/>"): its head up to the lines, the lines, its tail.
void appendReceiptHead(QByteArray& out, const Document& d, const QString& number, bool accepted, rtl::Money debits,
                       rtl::Money credits, qsizetype lines, const QString& reverses = QString())
{
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Recibo";
    appendAttribute(out, "numero", number);
    appendAttribute(out, "estado", std::string_view(accepted ? "aceptado" : "rechazado"));
    appendAttribute(out, "duplicado", std::string_view("false"));
    appendAttribute(out, "tipo",
                    std::string_view(d.root == QLatin1String("Factura")     ? "Factura"
                                     : d.root == QLatin1String("Reversion") ? "Reversion"
                                                                            : "Contable"));
    appendAttribute(out, "empresa", d.company);
    appendAttribute(out, "fecha", d.date);
    appendAttribute(out, "clave", d.key);
    if (!reverses.isEmpty())
        appendAttribute(out, "reversaDe", reverses);
    appendAttribute(out, "recibido", QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    out += "><Totales";
    appendAttribute(out, "debitos", debits.toText());
    appendAttribute(out, "creditos", credits.toText());
    appendAttribute(out, "lineas", std::to_string(lines));
    out += "/><Lineas";
    out += lines == 0 ? "/>" : ">";
}

// One line of a receipt, with its state and, for a rejected line, why.
void appendReceiptLine(QByteArray& out, const Line& l)
{
    char n[16];
    out += "<Linea";
    const auto end = std::to_chars(n, n + sizeof n, l.n).ptr;
    appendAttribute(out, "n", std::string_view(n, size_t(end - n)));
    appendAttribute(out, "cuenta", l.account);
    appendAttribute(out, "naturaleza", l.nature);
    appendAttribute(out, "valor", l.amountText);
    if (l.message.isEmpty()) {
        out += " estado=\"aceptada\"/>";
    } else {
        out += " estado=\"rechazada\"";
        appendAttribute(out, "mensaje", l.message);
        out += "/>";
    }
}

void appendReceiptTail(QByteArray& out, qsizetype lines, const QString& message)
{
    if (lines > 0)
        out += "</Lineas>";
    const QByteArray text = message.toUtf8();
    if (text.isEmpty()) {
        out += "<Mensaje></Mensaje>";
    } else {
        out += "<Mensaje>";
        appendEscaped(out, std::string_view(text.constData(), size_t(text.size())), false);
        out += "</Mensaje>";
    }
    out += "</Recibo>\n";
}

// A whole receipt: `d`'s root attributes and lines.
QByteArray writeReceipt(const Document& d, const QString& number, bool accepted, rtl::Money debits, rtl::Money credits,
                        const QString& message, const QString& reverses = QString())
{
    QByteArray out;
    out.reserve(400 + qsizetype(d.lines.size()) * 96);
    appendReceiptHead(out, d, number, accepted, debits, credits, qsizetype(d.lines.size()), reverses);
    for (const Line& l : d.lines)
        appendReceiptLine(out, l);
    appendReceiptTail(out, qsizetype(d.lines.size()), message);
    return out;
}

// A receipt whose lines were written before its head (the totals in the head are known only
// once every line is checked).
QByteArray writeReceipt(const Document& d, const QString& number, bool accepted, rtl::Money debits, rtl::Money credits,
                        qsizetype lines, const QByteArray& lineText, const QString& message)
{
    QByteArray head;
    appendReceiptHead(head, d, number, accepted, debits, credits, lines);
    QByteArray out;
    out.reserve(head.size() + lineText.size() + 100 + message.size() * 3);
    out += head;
    out += lineText;
    appendReceiptTail(out, lines, message);
    return out;
}

// Whether `text` is an amount as a ledger writes it: digits, then a full stop and one or two
// digits or nothing (no sign, blank, thousands separator or exponent).
bool isStrictAmount(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == 0)
        return false;
    if (i == text.size())
        return true;
    const size_t decimals = text.size() - i - 1;
    if (text[i] != '.' || decimals < 1 || decimals > 2)
        return false;
    for (++i; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// A line's amount: strict decimal text (see isStrictAmount) read as Money::parse reads it (ASCII
// texts widened on the stack); nothing for any other text or one out of range.
std::optional<rtl::Money> amountOf(const std::string& text)
{
    if (!isStrictAmount(text))
        return std::nullopt;
    char16_t wide[40];
    if (text.size() > std::size(wide))
        return rtl::Money::parse(QString::fromStdString(text));
    for (size_t i = 0; i < text.size(); ++i)
        wide[i] = char16_t(text[i]);
    return rtl::Money::parse(QStringView(wide, qsizetype(text.size())));
}

void check(QSqlQuery& q, bool ok)
{
    if (!ok)
        throw rtl::EDatabaseError(q.lastError().text());
}

// The outcome of a document whose key was posted before: the earlier number and receipt, marked
// as a duplicate; nothing when the key is new.
// The answer to a document posted before, from a row of its number and receipt: the receipt it
// got then, marked as a duplicate.
Outcome postedBefore(const QSqlQuery& q)
{
    Outcome out;
    out.accepted = true;
    out.duplicate = true;
    out.number = q.value(0).toString();
    out.receipt = q.value(1).toByteArray();
    out.receipt.replace(QByteArrayLiteral(" duplicado=\"false\""), QByteArrayLiteral(" duplicado=\"true\""));
    return out;
}

std::optional<Outcome> earlierPosting(QSqlDatabase& database, const QString& key)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT numero, recibo FROM documento WHERE clave = ?"));
    q.addBindValue(key);
    check(q, q.exec());
    if (!q.next())
        return std::nullopt;
    return postedBefore(q);
}

// The next number of a kind ("C-000001"), inside the caller's transaction.
QString nextNumber(QSqlDatabase& database, const QString& kind)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("INSERT INTO secuencia (tipo, ultimo) VALUES (?, 1) "
                             "ON CONFLICT(tipo) DO UPDATE SET ultimo = ultimo + 1"));
    q.addBindValue(kind);
    check(q, q.exec());
    q.prepare(QStringLiteral("SELECT ultimo FROM secuencia WHERE tipo = ?"));
    q.addBindValue(kind);
    check(q, q.exec());
    const int seq = q.next() ? q.value(0).toInt() : 1;
    return QStringLiteral("%1-%2").arg(kind).arg(seq, 6, 10, QLatin1Char('0'));
}

// The lines of a posted document into the ledger, inside the caller's transaction: statements of
// SQLite's own interface, prepared once and stepped with many lines each (through QtSql every
// line cost a statement whose bindings were copied into variants, most of the write).
class LineWriter {
public:
    LineWriter(QSqlDatabase& database, const QString& number) : m_number(number.toUtf8())
    {
        const QVariant handle = database.driver()->handle();
        if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3*") != 0)
            throw rtl::EDatabaseError(QStringLiteral("the ledger is not an SQLite database"));
        m_db = *static_cast<sqlite3* const*>(handle.constData());
    }
    ~LineWriter()
    {
        sqlite3_finalize(m_many);
        sqlite3_finalize(m_one);
    }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Writes `count` lines from `from`: as many as fit in statements of kRowsAStatement, the
    // rest one a statement.
    void write(const Line* from, size_t count)
    {
        size_t at = 0;
        if (count >= kRowsAStatement) {
            if (!m_many)
                m_many = prepare(kRowsAStatement);
            for (; at + kRowsAStatement <= count; at += kRowsAStatement)
                run(m_many, from + at, kRowsAStatement);
        }
        if (at < count && !m_one)
            m_one = prepare(1);
        for (; at < count; ++at)
            run(m_one, from + at, 1);
    }

private:
    static constexpr size_t kRowsAStatement = 64;
    static constexpr int kColumns = 7;  // a line's, besides the document's number
    sqlite3* m_db = nullptr;
    QByteArray m_number;
    sqlite3_stmt* m_many = nullptr;
    sqlite3_stmt* m_one = nullptr;

    [[noreturn]] void fail() const { throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(m_db))); }
    sqlite3_stmt* prepare(size_t rows) const
    {
        std::string sql = "INSERT INTO linea (numero, n, cuenta, subcuenta, naturaleza, valor, tercero, centro)"
                          " VALUES (?1,?,?,?,?,?,?,?)";
        for (size_t i = 1; i < rows; ++i)
            sql += ",(?1,?,?,?,?,?,?,?)";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK)
            fail();
        return st;
    }
    void run(sqlite3_stmt* st, const Line* from, size_t rows) const
    {
        if (sqlite3_bind_text(st, 1, m_number.constData(), int(m_number.size()), SQLITE_STATIC) != SQLITE_OK)
            fail();
        for (size_t i = 0; i < rows; ++i) {
            const Line& l = from[i];
            const int at = 2 + int(i) * kColumns;
            const auto text = [st](int column, const std::string& value) {
                return sqlite3_bind_text(st, column, value.data(), int(value.size()), SQLITE_STATIC) == SQLITE_OK;
            };
            if (sqlite3_bind_int(st, at, l.n) != SQLITE_OK || !text(at + 1, l.account) || !text(at + 2, l.subAccount)
                || !text(at + 3, l.nature) || sqlite3_bind_int64(st, at + 4, l.amount.cents()) != SQLITE_OK
                || !text(at + 5, l.thirdParty) || !text(at + 6, l.costCentre))
                fail();
        }
        if (sqlite3_step(st) != SQLITE_DONE)
            fail();
        sqlite3_reset(st);
    }
};

// Stores a posted document's row (its lines go through a LineWriter), inside the caller's
// transaction; `reverses` is the number of the document a reversal undoes (empty for any other).
// Answers the row's rowid, the order of the postings.
qint64 storeDocument(QSqlDatabase& database, const Outcome& out, const QString& kind, const Document& d,
                     rtl::Money debits, rtl::Money credits, qsizetype lines, const QByteArray& body,
                     const QString& reverses)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("INSERT INTO documento (numero, tipo, empresa, fecha, clave, debitos, creditos,"
                             " lineas, recibido, documento, recibo, reversa) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"));
    for (const QVariant& v :
         {QVariant(out.number), QVariant(kind), QVariant(d.company), QVariant(d.date), QVariant(d.key),
          QVariant(qlonglong(debits.cents())), QVariant(qlonglong(credits.cents())), QVariant(int(lines)),
          QVariant(QDateTime::currentDateTime().toString(Qt::ISODate)), QVariant(body), QVariant(out.receipt),
          reverses.isEmpty() ? QVariant() : QVariant(reverses)})
        q.addBindValue(v);
    check(q, q.exec());
    return q.lastInsertId().toLongLong();
}

// Runs `work` in one transaction of `database`: committed when it returns, rolled back when it throws.
template <class Work>
void inTransaction(QSqlDatabase& database, Work work)
{
    if (!database.transaction())
        throw rtl::EDatabaseError(database.lastError().text());
    try {
        work();
        if (!database.commit())
            throw rtl::EDatabaseError(database.lastError().text());
    } catch (...) {
        database.rollback();
        throw;
    }
}

// A transaction of `database`: committed by commit(), rolled back when it ends without one.
class Transaction {
public:
    explicit Transaction(QSqlDatabase& database) : m_database(database)
    {
        if (!m_database.transaction())
            throw rtl::EDatabaseError(m_database.lastError().text());
    }
    ~Transaction()
    {
        if (m_open)
            m_database.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit()
    {
        if (!m_database.commit())
            throw rtl::EDatabaseError(m_database.lastError().text());
        m_open = false;
    }

private:
    QSqlDatabase& m_database;
    bool m_open = true;
};

// Whether `text` is a date of the calendar written yyyy-mm-dd (2026-11-31 is none).
bool isCalendarDate(const QString& text)
{
    static const QString format = QStringLiteral("yyyy-MM-dd");
    const QDate date = QDate::fromString(text, format);
    return date.isValid() && date.toString(format) == text;
}

// Why a line's account is not in the chart.
QString unknownAccount(Chart::Lookup found, const Line& l)
{
    const QString account = QString::fromStdString(l.account);
    if (found == Chart::Lookup::UnknownAccount)
        return QStringLiteral("Cuenta desconocida: %1").arg(account);
    if (l.subAccount.empty())
        return QStringLiteral("Falta la subcuenta de la cuenta %1").arg(account);
    return QStringLiteral("Subcuenta desconocida: %1-%2").arg(account, QString::fromStdString(l.subAccount));
}

// The postings of `count` checked lines into `out`; the accounts not in `declared` (nor in
// `newlyDeclared` yet) go to `newlyDeclared`.
void journalPostings(QByteArray& out, const Line* lines, size_t count, const std::unordered_set<std::string>& declared,
                     std::vector<std::string>& newlyDeclared)
{
    for (size_t i = 0; i < count; ++i) {
        const Line& l = lines[i];
        std::string name = journal::accountName(l.account, l.subAccount);
        if (declared.count(name) == 0
            && std::find(newlyDeclared.begin(), newlyDeclared.end(), name) == newlyDeclared.end())
            newlyDeclared.push_back(name);
        journal::appendPosting(out, name, l.nature == "D", l.amount.cents(), l.thirdParty, l.costCentre);
    }
}

// The answer to a document that passed but whose transaction the journal could not take: not
// posted, and the service is to be asked again (HTTP 503) once the journal can be written.
Outcome journalRefusal(const Document& d, const QString& error)
{
    Outcome out;
    out.httpStatus = 503;
    out.journalError = error;
    Document head = d;
    head.lines.clear();
    out.receipt = writeReceipt(head, QString(), false, {}, {},
                               QStringLiteral("%1. El documento no se asentó: envíelo de nuevo cuando el diario de los "
                                              "libros se pueda escribir")
                                   .arg(error));
    return out;
}

// Commits `transaction`; the transaction the journal took from `before` (>= 0) is cut off
// again when the ledger cannot commit it.
template <class Tx>
void commitWithJournal(Tx& transaction, JournalFile* journalFile, qint64 before)
{
    try {
        transaction.commit();
    } catch (...) {
        if (journalFile && before >= 0)
            journalFile->truncate(before);
        throw;
    }
}

// Whether `table` of `database` has `column`.
bool hasColumn(QSqlDatabase& database, const char* table, const char* column)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?"));
    q.addBindValue(QString::fromLatin1(table));
    q.addBindValue(QString::fromLatin1(column));
    check(q, q.exec());
    return q.next() && q.value(0).toInt() > 0;
}

// Brings a ledger made by an earlier version to today's tables, in place and in one transaction:
// the link of a reversal to its original; the lines' sub-account, third party and cost centre
// (empty on the lines posted before); the chart's sub-accounts (the accounts listed before stay
// accounts taken under any sub-account).
void upgrade(QSqlDatabase& database)
{
    const bool reversal = hasColumn(database, "documento", "reversa");
    const bool lineParts = hasColumn(database, "linea", "subcuenta");
    const bool chartParts = hasColumn(database, "cuenta", "subcuenta");
    if (reversal && lineParts && chartParts)
        return;
    inTransaction(database, [&] {
        QSqlQuery q(database);
        const auto run = [&q](const char* sql) { check(q, q.exec(QString::fromLatin1(sql))); };
        if (!reversal)
            run("ALTER TABLE documento ADD COLUMN reversa TEXT");
        if (!lineParts)
            for (const char* sql : {"ALTER TABLE linea ADD COLUMN subcuenta TEXT NOT NULL DEFAULT ''",
                                    "ALTER TABLE linea ADD COLUMN tercero TEXT NOT NULL DEFAULT ''",
                                    "ALTER TABLE linea ADD COLUMN centro TEXT NOT NULL DEFAULT ''"})
                run(sql);
        if (!chartParts)
            for (const char* sql : {"ALTER TABLE cuenta RENAME TO cuenta_sin_subcuenta",
                                    "CREATE TABLE cuenta (codigo TEXT NOT NULL, subcuenta TEXT NOT NULL DEFAULT '',"
                                    " PRIMARY KEY (codigo, subcuenta))",
                                    "INSERT INTO cuenta (codigo) SELECT codigo FROM cuenta_sin_subcuenta",
                                    "DROP TABLE cuenta_sin_subcuenta"})
                run(sql);
    });
}

}  // namespace

Ledger::Ledger(const QString& path)
    : m_connection(QStringLiteral("ledger-") + QUuid::createUuid().toString(QUuid::Id128)), m_path(path)
{
    QSqlDatabase d = db();
    QSqlQuery q(d);
    // A new ledger gets pages of 64 KB: a posting is mostly its document and receipt, written
    // (and synced) in a sixteenth of the log frames and writes of 4 KB pages.
    for (const char* s : {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000",
                          "CREATE TABLE IF NOT EXISTS documento (numero TEXT PRIMARY KEY, tipo TEXT NOT NULL,"
                          " empresa TEXT NOT NULL, fecha TEXT NOT NULL, clave TEXT NOT NULL UNIQUE,"
                          " debitos INTEGER NOT NULL, creditos INTEGER NOT NULL, lineas INTEGER NOT NULL,"
                          " recibido TEXT NOT NULL, documento BLOB NOT NULL, recibo BLOB NOT NULL)",
                          "CREATE TABLE IF NOT EXISTS linea (numero TEXT NOT NULL, n INTEGER NOT NULL,"
                          " cuenta TEXT NOT NULL, naturaleza TEXT NOT NULL, valor INTEGER NOT NULL,"
                          " subcuenta TEXT NOT NULL DEFAULT '', tercero TEXT NOT NULL DEFAULT '',"
                          " centro TEXT NOT NULL DEFAULT '', PRIMARY KEY (numero, n))",
                          "CREATE TABLE IF NOT EXISTS cuenta (codigo TEXT NOT NULL, subcuenta TEXT NOT NULL DEFAULT '',"
                          " PRIMARY KEY (codigo, subcuenta))",
                          "CREATE TABLE IF NOT EXISTS secuencia (tipo TEXT PRIMARY KEY, ultimo INTEGER NOT NULL)",
                          // The journals kept from this ledger: their size and last document, and
                          // the accounts each declares (see openJournal).
                          "CREATE TABLE IF NOT EXISTS diario (ruta TEXT PRIMARY KEY, bytes INTEGER NOT NULL,"
                          " ultimo INTEGER NOT NULL)",
                          "CREATE TABLE IF NOT EXISTS diario_cuenta (ruta TEXT NOT NULL, cuenta TEXT NOT NULL,"
                          " PRIMARY KEY (ruta, cuenta))"}) {
        check(q, q.exec(QString::fromLatin1(s)));
    }
    upgrade(d);
    check(q, q.exec(QStringLiteral("SELECT codigo, subcuenta FROM cuenta")));
    while (q.next())
        m_chart.add(q.value(0).toString().toStdString(), q.value(1).toString().toStdString());

    sqlite3* h = nullptr;
    if (sqlite3_open_v2(m_path.toUtf8().constData(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string message = h ? sqlite3_errmsg(h) : "out of memory";
        sqlite3_close(h);
        throw rtl::EDatabaseError(QString::fromUtf8(message.c_str()));
    }
    m_checkpointer = std::thread([this, h] { checkpointLoop(h); });
}

// Copies committed postings from the write-ahead log into the ledger file after each commit, on a
// thread of its own: the commit itself is durable once the log is synced, and the copy (as long
// as the log: hundreds of megabytes for a million lines) no longer delays the answer.
void Ledger::checkpointLoop(sqlite3* h)
{
    std::unique_lock lock(m_checkpointMutex);
    for (;;) {
        m_checkpointWake.wait(lock, [this] { return m_checkpointDue || m_stopping; });
        const bool last = m_stopping;
        m_checkpointDue = false;
        lock.unlock();
        // Passive: it waits for no reader or writer; what it cannot copy now the next one does.
        sqlite3_wal_checkpoint_v2(h, nullptr, last ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
        lock.lock();
        if (last)
            break;
    }
    sqlite3_close(h);
}

void Ledger::checkpointSoon()
{
    {
        std::lock_guard lock(m_checkpointMutex);
        m_checkpointDue = true;
    }
    m_checkpointWake.notify_one();
}

Ledger::~Ledger()
{
    {
        std::lock_guard lock(m_checkpointMutex);
        m_stopping = true;
    }
    m_checkpointWake.notify_one();
    m_checkpointer.join();
    // Connections of this thread are removed; those of server threads end with the process.
    const QString name = m_connection + QStringLiteral("-%1").arg(quintptr(QThread::currentThreadId()));
    {
        QSqlDatabase d = QSqlDatabase::database(name, false);
        d.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// QtSql connections belong to the thread that made them; the HTTP server answers on a pool of
// threads, so each thread gets its own connection to the same file (the mutex serialises use).
QSqlDatabase Ledger::db() const
{
    const QString name = m_connection + QStringLiteral("-%1").arg(quintptr(QThread::currentThreadId()));
    if (QSqlDatabase::contains(name))
        return QSqlDatabase::database(name, false);
    QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    d.setDatabaseName(m_path);
    if (!d.open())
        throw rtl::EDatabaseError(d.lastError().text());
    QSqlQuery q(d);
    // Checkpoints are the checkpointer's (see checkpointLoop); the log is cut back after one.
    for (const char* s :
         {"PRAGMA busy_timeout=5000", "PRAGMA wal_autocheckpoint=0", "PRAGMA journal_size_limit=67108864"})
        q.exec(QString::fromLatin1(s));
    return d;
}

void Ledger::addAccounts(const QStringList& lines)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString entry = lines[i].trimmed();
        if (entry.isEmpty() || entry.startsWith(QLatin1Char('#')))
            continue;
        std::string account, subAccount;
        QString error;
        if (!Chart::parseEntry(entry, account, subAccount, error))
            throw std::invalid_argument(QStringLiteral("línea %1: %2").arg(i + 1).arg(error).toStdString());
        entries.emplace_back(std::move(account), std::move(subAccount));
    }
    std::lock_guard lock(m_mutex);
    QSqlDatabase d = db();
    inTransaction(d, [&] {
        QSqlQuery q(d);
        q.prepare(QStringLiteral("INSERT OR IGNORE INTO cuenta (codigo, subcuenta) VALUES (?, ?)"));
        for (const auto& [account, subAccount] : entries) {
            q.addBindValue(QString::fromStdString(account));
            q.addBindValue(QString::fromStdString(subAccount));
            check(q, q.exec());
        }
    });
    for (const auto& [account, subAccount] : entries)
        m_chart.add(account, subAccount);
}

int Ledger::accountCount() const
{
    std::lock_guard lock(m_mutex);
    return m_chart.size();
}

int Ledger::postedDocuments() const
{
    std::lock_guard lock(m_mutex);
    QSqlQuery q(db());
    check(q, q.exec(QStringLiteral("SELECT COUNT(*) FROM documento")));
    return q.next() ? q.value(0).toInt() : 0;
}

QByteArray Ledger::receiptOf(const QString& number) const
{
    std::lock_guard lock(m_mutex);
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT recibo FROM documento WHERE numero = ?"));
    q.addBindValue(number);
    check(q, q.exec());
    return q.next() ? q.value(0).toByteArray() : QByteArray();
}

Outcome Ledger::submit(const QByteArray& body)
{
    WholeDocument whole(body);
    return submit(whole);
}

Outcome Ledger::submit(DocumentSource& source)
{
    Outcome out;
    Document d;
    QByteArray body;
    if (source.announced() > 0)
        body.reserve(qsizetype(source.announced()));
    bool declares = false, whole = false;
    // The document is read (as it arrives) and parsed on a thread of its own while this one
    // checks its lines, writes their part of the receipt and posts them in a transaction that is
    // begun once the whole body has arrived and committed only once the whole document has passed
    // (rolled back otherwise). `d`, `body`, `declares` and `whole` are the reader's until it ends.
    LineFeed feed;
    std::thread parsing([&] {
        try {
            readDocument(source, body, d, feed, declares, whole);
        } catch (...) {
            d.parseError = QStringLiteral("Memoria insuficiente para leer el documento");
            feed.end();
        }
    });
    struct Joining {
        LineFeed& feed;
        std::thread& parsing;
        ~Joining()
        {
            if (parsing.joinable()) {
                feed.abandon();
                parsing.join();
            }
        }
    } joining{feed, parsing};

    // The ledger is taken only once the body has arrived whole: a slow sender never holds it.
    const std::unique_ptr<Document> head = feed.head();
    const bool arrived = head && source.awaitWhole();
    std::unique_lock lock(m_mutex, std::defer_lock);
    std::optional<QSqlDatabase> database;
    std::optional<QSqlQuery> earlier;  // the posting of the same key, when there is one
    std::optional<Transaction> posting;
    std::optional<LineWriter> writer;
    QString kind;
    QStringList problems;
    if (arrived && isDocumentRoot(head->root)) {
        if (head->company.isEmpty())
            problems << QStringLiteral("Falta la empresa");
        if (head->date.isEmpty())
            problems << QStringLiteral("Falta la fecha");
        else if (!isCalendarDate(head->date))
            problems << QStringLiteral("Fecha inválida: '%1' (se espera una fecha del calendario, aaaa-mm-dd)")
                            .arg(head->date);
        if (head->key.isEmpty())
            problems << QStringLiteral("Falta la clave del documento");
        if (head->root == QLatin1String("Comprobante") && head->note.trimmed().isEmpty())
            problems << QStringLiteral("Falta la nota del comprobante");
        lock.lock();
        database = db();
        if (!head->key.isEmpty()) {
            earlier.emplace(*database);
            earlier->prepare(QStringLiteral("SELECT numero, recibo, documento FROM documento WHERE clave = ?"));
            earlier->addBindValue(head->key);
            check(*earlier, earlier->exec());
            if (!earlier->next())
                earlier.reset();
        }
        // The number is taken in the transaction, which gives it back if the document fails.
        if (!earlier && problems.isEmpty()) {
            kind = head->root == QLatin1String("Factura") ? QStringLiteral("F") : QStringLiteral("C");
            posting.emplace(*database);
            out.number = nextNumber(*database, kind);
            writer.emplace(*database, out.number);
        }
    }

    rtl::Money debits, credits;
    qsizetype lineCount = 0;
    int badLines = 0;
    bool sumsOverflow = false;
    // Line numbers seen so far: a bitmap for the numbers a document of this size can have, a set
    // for any beyond.
    std::vector<bool> seenLow(database ? size_t(std::min<qsizetype>(body.size() / 4, 2 * kMaxLines)) + 16 : 0);
    std::unordered_set<int> seenHigh;
    const auto firstSeen = [&](int n) {
        if (size_t(n) < seenLow.size()) {
            if (seenLow[size_t(n)])
                return false;
            seenLow[size_t(n)] = true;
            return true;
        }
        return seenHigh.insert(n).second;
    };
    // The receipt's lines, some 40 % of the document's bytes.
    QByteArray lineText;
    if (database)
        lineText.reserve(body.size() / 2 + 64);
    // The document's transaction in the journal, when one is kept: its postings, as they are
    // checked, and the accounts it declares first.
    QByteArray journalText;
    std::vector<std::string> journalAccounts;
    std::vector<Line> batch;
    while (feed.next(batch)) {
        if (!database)
            continue;  // no document root: the parse ends in an error
        lineCount += qsizetype(batch.size());
        // A posted key answers the earlier receipt, or lists the lines unchecked in its refusal.
        if (!earlier) {
            for (Line& l : batch) {
                const std::optional<rtl::Money> amount = amountOf(l.amountText);
                if (l.n <= 0 || !firstSeen(l.n))
                    l.message = QStringLiteral("Número de línea inválido o repetido: %1").arg(l.n);
                else if (!amount || amount->isNegative())
                    l.message = QStringLiteral("Valor inválido: '%1'").arg(QString::fromStdString(l.amountText));
                else if (l.nature != "D" && l.nature != "C")
                    l.message = QStringLiteral("Naturaleza inválida: '%1'").arg(QString::fromStdString(l.nature));
                else if (const Chart::Lookup found = m_chart.find(l.account, l.subAccount);
                         found != Chart::Lookup::Known)
                    l.message = unknownAccount(found, l);
                else if (!l.subAccount.empty() && !Chart::isCode(l.subAccount, true))
                    l.message = QStringLiteral("Subcuenta no válida: '%1'").arg(QString::fromStdString(l.subAccount));
                if (!l.message.isEmpty()) {
                    ++badLines;
                    continue;
                }
                l.amount = *amount;
                if (!(l.nature == "D" ? debits : credits).tryAdd(l.amount))
                    sumsOverflow = true;
            }
            // A document with a faulty line is not posted: its transaction is left to roll back.
            if (writer && badLines == 0 && !sumsOverflow) {
                writer->write(batch.data(), batch.size());
                if (m_journal)
                    journalPostings(journalText, batch.data(), batch.size(), m_declared, journalAccounts);
            }
        }
        for (const Line& l : batch)
            appendReceiptLine(lineText, l);
    }
    parsing.join();

    if (!whole || declares) {
        out = Outcome{};
        out.httpStatus = 400;
        out.receipt = writeReceipt(Document{}, QString(), false, {}, {},
                                   whole ? doctypeRefusal() : QStringLiteral("El documento no llegó completo"));
        return out;
    }
    if (!d.parseError.isEmpty()) {
        out = Outcome{};
        out.httpStatus = 400;
        out.receipt = writeReceipt(d, QString(), false, {}, {}, d.parseError);
        return out;
    }
    if (earlier) {
        out = Outcome{};
        if (earlier->value(2).toByteArray() != body) {
            // The key promises the same document: another document under it is a client fault,
            // and answering the old receipt would report a posting that never happened.
            out.httpStatus = 409;
            out.conflict = true;
            out.receipt = writeReceipt(d, QString(), false, {}, {}, lineCount, lineText,
                                       QStringLiteral("La clave %1 ya se usó para el comprobante %2 con otro documento")
                                           .arg(d.key, earlier->value(0).toString()));
            return out;
        }
        return postedBefore(*earlier);
    }

    if (lineCount == 0)
        problems << QStringLiteral("El documento no tiene líneas");
    if (badLines > 0)
        problems << QStringLiteral("%1 línea(s) rechazada(s)").arg(badLines);
    if (sumsOverflow)
        problems << QStringLiteral("La suma de los valores excede el máximo de %1")
                        .arg(rtl::Money::fromCents(rtl::Money::kMaxCents).toText());
    else if (badLines == 0 && debits != credits)
        problems << QStringLiteral("El documento no está balanceado: débitos %1, créditos %2")
                        .arg(debits.toText(), credits.toText());
    const std::optional<rtl::Money> td = amountOf(d.totalDebitsText.toStdString());
    const std::optional<rtl::Money> tc = amountOf(d.totalCreditsText.toStdString());
    bool countRead = false;
    const qlonglong declaredLines = d.totalLinesText.toLongLong(&countRead);
    countRead = countRead && d.totalLinesText == QString::number(declaredLines);
    if (!d.hasTotals || !td || !tc || !countRead)
        problems << QStringLiteral("Faltan los totales del documento (débitos, créditos y líneas) o no son válidos");
    else if (badLines == 0 && !sumsOverflow && (*td != debits || *tc != credits))
        problems << QStringLiteral("Los totales declarados (%1, %2) no coinciden con las líneas")
                        .arg(td->toText(), tc->toText());
    if (countRead && declaredLines != lineCount)
        problems << QStringLiteral("Los totales declaran %1 línea(s) y el documento tiene %2")
                        .arg(declaredLines)
                        .arg(lineCount);

    if (!problems.isEmpty()) {
        out = Outcome{};
        out.receipt = writeReceipt(d, QString(), false, debits, credits, lineCount, lineText,
                                   problems.join(QStringLiteral("; ")));
        return out;
    }

    out.receipt = writeReceipt(d, out.number, true, debits, credits, lineCount, lineText,
                               kind == QLatin1String("F") ? QStringLiteral("Factura registrada")
                                                          : QStringLiteral("Comprobante contabilizado"));
    const qint64 rowid = storeDocument(*database, out, kind, d, debits, credits, lineCount, body, QString());
    qint64 journalBefore = -1;
    if (m_journal) {
        QByteArray text;
        for (const std::string& a : journalAccounts)
            journal::appendDeclaration(text, a);
        journal::appendHead(text, {out.number, d.date, journal::description(kind, out.number, d.note, QString()), d.key,
                                   d.company, QString()});
        text += journalText;
        journalText = QByteArray();
        try {
            journalBefore = appendToJournal(*database, rowid, text, journalAccounts);
        } catch (const JournalError& e) {
            return journalRefusal(d, QString::fromUtf8(e.what()));
        }
    }
    commitWithJournal(*posting, m_journal.get(), journalBefore);
    m_declared.insert(journalAccounts.begin(), journalAccounts.end());
    checkpointSoon();
    out.accepted = true;
    return out;
}

namespace {

// The reason and user of a reversal request.
struct ReversalRequest {
    QString reason, user, company, parseError;
};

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

}  // namespace

Outcome Ledger::reverse(const QString& number, const QByteArray& body)
{
    Outcome out;
    const ReversalRequest request = parseReversal(body);
    Document d;
    d.root = QStringLiteral("Reversion");
    if (!request.parseError.isEmpty()) {
        out.httpStatus = 400;
        out.receipt = writeReceipt(d, QString(), false, {}, {}, request.parseError);
        return out;
    }
    std::lock_guard lock(m_mutex);
    QSqlDatabase database = db();
    QSqlQuery q(database);
    q.prepare(QStringLiteral("SELECT tipo, empresa, fecha, reversa FROM documento WHERE numero = ?"));
    q.addBindValue(number);
    check(q, q.exec());
    if (!q.next()) {
        out.httpStatus = 404;
        out.receipt =
            writeReceipt(d, QString(), false, {}, {}, QStringLiteral("No existe el documento %1").arg(number));
        return out;
    }
    const QString kind = q.value(0).toString();
    d.company = q.value(1).toString();
    d.date = q.value(2).toString();
    d.key = QStringLiteral("reversion-") + number;
    if (!request.company.isEmpty() && request.company != d.company) {
        out.receipt =
            writeReceipt(d, QString(), false, {}, {},
                         QStringLiteral("El documento %1 no es de la empresa %2").arg(number, request.company));
        return out;
    }
    if (kind == QLatin1String("R")) {
        out.receipt =
            writeReceipt(d, QString(), false, {}, {},
                         QStringLiteral("El documento %1 es una reversión y no se puede reversar").arg(number));
        return out;
    }
    // One reversal a document: a repeated request gets the first one's receipt back.
    if (std::optional<Outcome> earlier = earlierPosting(database, d.key))
        return *earlier;
    if (request.reason.isEmpty()) {
        out.receipt = writeReceipt(d, QString(), false, {}, {}, QStringLiteral("Falta el motivo de la reversión"));
        return out;
    }
    q.prepare(QStringLiteral(
        "SELECT n, cuenta, naturaleza, valor, subcuenta, tercero, centro FROM linea WHERE numero = ? ORDER BY n"));
    q.addBindValue(number);
    check(q, q.exec());
    rtl::Money debits, credits;
    while (q.next()) {
        Line l;
        l.n = q.value(0).toInt();
        l.account = q.value(1).toString().toStdString();
        // One character assigned as a character: GCC 12 at -O3 reports a false -Wrestrict overlap
        // inside std::string's copy when a short literal is assigned here (GCC bug 105329).
        l.nature.assign(1, q.value(2).toString() == QLatin1String("D") ? 'C' : 'D');
        l.amount = rtl::Money::fromCents(q.value(3).toLongLong());
        l.amountText = l.amount.toText().toStdString();
        l.subAccount = q.value(4).toString().toStdString();
        l.thirdParty = q.value(5).toString().toStdString();
        l.costCentre = q.value(6).toString().toStdString();
        // The original balanced, so these sums stay within the range its own sums had.
        (l.nature == "D" ? debits : credits).tryAdd(l.amount);
        d.lines.push_back(std::move(l));
    }

    Transaction posting(database);
    out.number = nextNumber(database, QStringLiteral("R"));
    out.receipt = writeReceipt(d, out.number, true, debits, credits,
                               QStringLiteral("Documento %1 reversado: %2").arg(number, request.reason), number);
    const qint64 rowid =
        storeDocument(database, out, QStringLiteral("R"), d, debits, credits, qsizetype(d.lines.size()), body, number);
    LineWriter(database, out.number).write(d.lines.data(), d.lines.size());
    qint64 journalBefore = -1;
    std::vector<std::string> journalAccounts;
    if (m_journal) {
        QByteArray postings;
        journalPostings(postings, d.lines.data(), d.lines.size(), m_declared, journalAccounts);
        QByteArray text;
        for (const std::string& a : journalAccounts)
            journal::appendDeclaration(text, a);
        journal::appendHead(text, {out.number, d.date,
                                   journal::description(QStringLiteral("R"), out.number, request.reason, number), d.key,
                                   d.company, number});
        text += postings;
        try {
            journalBefore = appendToJournal(database, rowid, text, journalAccounts);
        } catch (const JournalError& e) {
            out = journalRefusal(d, QString::fromUtf8(e.what()));
            return out;
        }
    }
    commitWithJournal(posting, m_journal.get(), journalBefore);
    m_declared.insert(journalAccounts.begin(), journalAccounts.end());
    checkpointSoon();
    out.accepted = true;
    return out;
}

namespace {

// An attribute of the root element of a stored document (a reversal's request for a reversal),
// read from the document's first bytes; `complete` is false when they end before the root's tag.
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

void fsyncFolder(const QString& file)
{
    const QByteArray folder = QFileInfo(file).absolutePath().toLocal8Bit();
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

qint64 lastDocument(QSqlDatabase& database)
{
    QSqlQuery q(database);
    check(q, q.exec(QStringLiteral("SELECT COALESCE(MAX(rowid), 0) FROM documento")));
    return q.next() ? q.value(0).toLongLong() : 0;
}

void recordJournal(QSqlDatabase& database, const QString& path, qint64 bytes, qint64 last,
                   const std::vector<std::string>& declared)
{
    QSqlQuery q(database);
    q.prepare(QStringLiteral("INSERT INTO diario (ruta, bytes, ultimo) VALUES (?, ?, ?) "
                             "ON CONFLICT(ruta) DO UPDATE SET bytes = excluded.bytes, ultimo = excluded.ultimo"));
    q.addBindValue(path);
    q.addBindValue(bytes);
    q.addBindValue(last);
    check(q, q.exec());
    q.prepare(QStringLiteral("INSERT OR IGNORE INTO diario_cuenta (ruta, cuenta) VALUES (?, ?)"));
    for (const std::string& a : declared) {
        q.addBindValue(path);
        q.addBindValue(QString::fromStdString(a));
        check(q, q.exec());
    }
}

}  // namespace

// The documents are journaled in the order of their rowids, the order they were posted in (the
// ledger is never vacuumed: that could number them again).
qint64 Ledger::journalDocuments(QSqlDatabase& database, JournalFile& out, qint64 afterRowid,
                                std::unordered_set<std::string>& declared, std::vector<std::string>& newlyDeclared,
                                int& count) const
{
    QSqlQuery docs(database);
    docs.setForwardOnly(true);
    docs.prepare(
        QStringLiteral("SELECT rowid, numero, tipo, empresa, fecha, clave, reversa, substr(documento, 1, 65536)"
                       " FROM documento WHERE rowid > ? ORDER BY rowid"));
    docs.addBindValue(afterRowid);
    check(docs, docs.exec());
    QSqlQuery lines(database);
    lines.setForwardOnly(true);
    lines.prepare(QStringLiteral(
        "SELECT cuenta, subcuenta, naturaleza, valor, tercero, centro FROM linea WHERE numero = ? ORDER BY n"));
    QSqlQuery whole(database);
    whole.prepare(QStringLiteral("SELECT documento FROM documento WHERE rowid = ?"));
    qint64 last = afterRowid;
    while (docs.next()) {
        last = docs.value(0).toLongLong();
        const QString number = docs.value(1).toString();
        const QString kind = docs.value(2).toString();
        const QString reverses = docs.value(6).toString();
        const QString noteName = kind == QLatin1String("R") ? QStringLiteral("motivo") : QStringLiteral("nota");
        bool complete = false;
        QString note = rootAttribute(docs.value(7).toByteArray(), noteName, complete);
        if (!complete) {
            whole.addBindValue(last);
            check(whole, whole.exec());
            if (whole.next())
                note = rootAttribute(whole.value(0).toByteArray(), noteName, complete);
            whole.finish();
        }
        if (kind == QLatin1String("R"))
            note = note.trimmed();
        QByteArray postings;
        std::vector<std::string> fresh;
        lines.addBindValue(number);
        check(lines, lines.exec());
        while (lines.next()) {
            const std::string name =
                journal::accountName(lines.value(0).toString().toStdString(), lines.value(1).toString().toStdString());
            if (declared.insert(name).second)
                fresh.push_back(name);
            journal::appendPosting(postings, name, lines.value(2).toString() == QLatin1String("D"),
                                   lines.value(3).toLongLong(), lines.value(4).toString().toStdString(),
                                   lines.value(5).toString().toStdString());
        }
        QByteArray text;
        for (const std::string& a : fresh)
            journal::appendDeclaration(text, a);
        journal::appendHead(text, {number, docs.value(4).toString(), journal::description(kind, number, note, reverses),
                                   docs.value(5).toString(), docs.value(3).toString(), reverses});
        text += postings;
        out.append(text, false);
        newlyDeclared.insert(newlyDeclared.end(), fresh.begin(), fresh.end());
        ++count;
    }
    return last;
}

qint64 Ledger::appendToJournal(QSqlDatabase& database, qint64 rowid, const QByteArray& text,
                               const std::vector<std::string>& newlyDeclared)
{
    const qint64 before = m_journal->size();
    recordJournal(database, m_journalPath, before + text.size(), rowid, newlyDeclared);
    m_journal->append(text);
    return before;
}

QString Ledger::openJournal(const QString& path)
{
    std::lock_guard lock(m_mutex);
    const QString file = QFileInfo(path).absoluteFilePath();
    QSqlDatabase database = db();
    QStringList done;
    const auto recorded = [&](qint64& bytes, qint64& last) {
        QSqlQuery q(database);
        q.prepare(QStringLiteral("SELECT bytes, ultimo FROM diario WHERE ruta = ?"));
        q.addBindValue(file);
        check(q, q.exec());
        if (!q.next())
            return false;
        bytes = q.value(0).toLongLong();
        last = q.value(1).toLongLong();
        return true;
    };
    qint64 bytes = 0, last = 0;
    if (!QFileInfo::exists(file)) {
        done << QStringLiteral("escrito desde el libro con %1 transacción(es)").arg(writeJournalLocked(database, file));
        recorded(bytes, last);
    } else if (!recorded(bytes, last)) {
        throw JournalError(QStringLiteral("El diario %1 ya existe y no se escribió desde este libro: regenérelo "
                                          "con --write-journal %1 (lo reemplaza) o indique otro archivo")
                               .arg(file));
    }
    auto journalFile = std::make_unique<JournalFile>(file, false);
    if (journalFile->size() > bytes) {
        // The journal took a transaction and the ledger did not commit it (a stop between the two).
        done << QStringLiteral("se quitaron %1 bytes del final, de una transacción que el libro no guardó")
                    .arg(journalFile->size() - bytes);
        journalFile->truncate(bytes);
    } else if (journalFile->size() < bytes) {
        throw JournalError(QStringLiteral("El diario %1 tiene %2 bytes y el libro registró %3: no corresponde al "
                                          "libro; regenérelo con --write-journal %1")
                               .arg(file)
                               .arg(journalFile->size())
                               .arg(bytes));
    }
    std::unordered_set<std::string> declared;
    {
        QSqlQuery q(database);
        q.prepare(QStringLiteral("SELECT cuenta FROM diario_cuenta WHERE ruta = ?"));
        q.addBindValue(file);
        check(q, q.exec());
        while (q.next())
            declared.insert(q.value(0).toString().toStdString());
    }
    // Documents posted while this journal was not kept go in now, in their order.
    if (lastDocument(database) > last) {
        int count = 0;
        inTransaction(database, [&] {
            const qint64 before = journalFile->size();
            std::vector<std::string> fresh;
            qint64 now = last;
            try {
                now = journalDocuments(database, *journalFile, last, declared, fresh, count);
                journalFile->sync();
            } catch (...) {
                journalFile->truncate(before);
                throw;
            }
            recordJournal(database, file, journalFile->size(), now, fresh);
        });
        done << QStringLiteral("se añadieron %1 documento(s) asentado(s) sin él").arg(count);
    }
    m_journal = std::move(journalFile);
    m_journalPath = file;
    m_declared = std::move(declared);
    return done.isEmpty() ? QStringLiteral("Diario %1 al día con el libro").arg(file)
                          : QStringLiteral("Diario %1: %2").arg(file, done.join(QStringLiteral("; ")));
}

int Ledger::writeJournal(const QString& path)
{
    std::lock_guard lock(m_mutex);
    QSqlDatabase database = db();
    return writeJournalLocked(database, QFileInfo(path).absoluteFilePath());
}

int Ledger::writeJournalLocked(QSqlDatabase& database, const QString& file)
{
    if (m_journal && m_journal->path() == file)
        throw JournalError(QStringLiteral("El diario %1 está en uso por este receptor").arg(file));
    // A receiver that keeps the journal holds its lock: it is not replaced under it.
    std::optional<JournalFile> current;
    if (QFileInfo::exists(file))
        current.emplace(file, false);
    const QString temporary = QStringLiteral("%1.nuevo-%2").arg(file).arg(::getpid());
    int count = 0;
    try {
        JournalFile out(temporary, true);
        inTransaction(database, [&] {
            std::vector<std::string> names;
            for (const auto& [account, subAccount] : m_chart.entries())
                names.push_back(journal::accountName(account, subAccount));
            std::unordered_set<std::string> declared(names.begin(), names.end());
            out.append(journal::header(names), false);
            std::vector<std::string> fresh;
            const qint64 last = journalDocuments(database, out, 0, declared, fresh, count);
            out.sync();
            QSqlQuery q(database);
            q.prepare(QStringLiteral("DELETE FROM diario_cuenta WHERE ruta = ?"));
            q.addBindValue(file);
            check(q, q.exec());
            names.insert(names.end(), fresh.begin(), fresh.end());
            recordJournal(database, file, out.size(), last, names);
            if (::rename(temporary.toLocal8Bit().constData(), file.toLocal8Bit().constData()) != 0)
                throw JournalError(QStringLiteral("No fue posible poner el diario nuevo en %1: %2")
                                       .arg(file, QString::fromLocal8Bit(std::strerror(errno))));
            fsyncFolder(file);
        });
    } catch (...) {
        QFile::remove(temporary);
        throw;
    }
    return count;
}

}  // namespace accounting
