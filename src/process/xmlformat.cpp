// The service's answer formatted for the response page in one pass of a stream reader: one
// element a line, nested ones indented, attributes in their order, the declaration kept;
// documents with a document type refused.

#include "process/xmlformat.h"

#include "rtl/errors.h"
#include "rtl/spool.h"

#include <QXmlStreamWriter>

#include <algorithm>
#include <expat.h>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <new>
#include <optional>

namespace process {

namespace {

// The line breaks QXmlStreamWriter's auto-formatting writes, followed call by call without writing
// anything: once the kept lines are full, the rest of a long answer (tens of thousands of lines)
// is only counted, which the writer itself did at the cost of formatting all of it.
class LineBreaks {
public:
    // Each call answers the line breaks the writer's call of the same name writes.
    int startElement()
    {
        const int n = finish(false) ? 0 : 1;
        ++m_depth;
        m_inStart = m_lastWasStart = true;
        return n;
    }
    int endElement()
    {
        if (m_depth == 0)
            return 0;
        if (m_inStart) {  // closed as an empty element
            m_inStart = m_lastWasStart = false;
            --m_depth;
            return 0;
        }
        const int n = !finish(false) && !m_lastWasStart ? 1 : 0;
        --m_depth;
        m_lastWasStart = false;
        return n;
    }
    int characters()  // also CDATA
    {
        finish(true);
        return 0;
    }
    int comment()
    {
        const int n = finish(false) ? 0 : 1;
        m_inStart = m_lastWasStart = false;
        return n;
    }
    int processingInstruction() { return finish(false) ? 0 : 1; }
    int endDocument()
    {
        int n = 0;
        while (m_depth > 0)
            n += endElement();
        return n + 1;
    }

    bool operator==(const LineBreaks&) const = default;

private:
    // Ends an open start tag; answers whether text was written since the last element call.
    bool finish(bool contents)
    {
        const bool had = m_wrote;
        m_wrote = contents;
        m_inStart = false;
        return had;
    }
    int m_depth = 0;
    bool m_inStart = false, m_wrote = false, m_lastWasStart = false;
};

// `feed` hands the reader its next piece of text; false when there is no more. With `stopAtCut`
// the reading ends once the kept lines are full (the caller checks and counts the rest).
FormattedXml format(QXmlStreamReader& r, qint64 maxLines, const std::function<bool()>& feed, bool stopAtCut = false)
{
    FormattedXml out;
    QString declaracion, chunk;
    QXmlStreamWriter w(&chunk);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(2);
    r.setNamespaceProcessing(false);
    bool first = true;
    LineBreaks breaks;  // the writer's breaks, followed from the start and counted after the cut
    // The writer appends to `chunk`; after every token the new text is moved to the kept text
    // up to the line limit, and only counted past it.
    auto take = [&](bool last) {
        if (first && chunk.startsWith(u'\n'))
            chunk.remove(0, 1);  // the writer breaks the line before the first element
        if (!chunk.isEmpty())
            first = false;
        const qint64 breaks = chunk.count(u'\n');
        if (!out.cut) {
            if (maxLines >= 0 && out.lines + breaks > maxLines) {
                qsizetype at = -1;
                for (qint64 k = out.lines; k < maxLines; ++k)
                    at = chunk.indexOf(u'\n', at + 1);
                if (at >= 0)
                    out.text += QStringView(chunk).first(at + 1);
                else  // the lines kept ended in the text taken before: not the start of the next one
                    out.text.truncate(out.text.lastIndexOf(u'\n') + 1);
                out.cut = true;
            } else {
                out.text += chunk;
            }
        }
        out.lines += breaks;
        if (last && !chunk.isEmpty() && !chunk.endsWith(u'\n'))
            ++out.lines;
        chunk.clear();
    };
    // Text the reader gives in several pieces (it may cut it where a piece of input ends) is
    // written as one.
    QString characters;
    auto writeCharacters = [&] {
        // Blanks between elements (XML's four white-space characters only) are the formatter's.
        const bool blank = std::all_of(characters.cbegin(), characters.cend(),
                                       [](QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; });
        if (!blank) {
            breaks.characters();
            if (!out.cut)
                w.writeCharacters(characters);
        }
        characters.clear();
    };
    while (!r.atEnd() || (r.error() == QXmlStreamReader::PrematureEndOfDocumentError && feed())) {
        if (out.cut && stopAtCut)
            return out;
        const QXmlStreamReader::TokenType token = r.readNext();
        if (token == QXmlStreamReader::Invalid)
            continue;
        if (token == QXmlStreamReader::Characters && !r.isCDATA()) {
            characters += r.text();
            continue;
        }
        writeCharacters();
        switch (token) {
        case QXmlStreamReader::DTD:
            // A document type could declare entities (external ones included); the service's
            // answers have none, so any is refused.
            throw rtl::EXmlError(QStringLiteral("El documento XML no puede declarar un tipo de documento (DOCTYPE)"));
        case QXmlStreamReader::StartDocument:
            // The declaration as the document gave it (the writer would drop the encoding).
            if (!r.documentVersion().isEmpty()) {
                declaracion = QStringLiteral("<?xml version=\"%1\"").arg(r.documentVersion());
                if (!r.documentEncoding().isEmpty())
                    declaracion += QStringLiteral(" encoding=\"%1\"").arg(r.documentEncoding());
                if (r.isStandaloneDocument())
                    declaracion += QStringLiteral(" standalone=\"yes\"");
                declaracion += QStringLiteral("?>\n");
                out.text += declaracion;
                out.lines += 1;
            }
            break;
        case QXmlStreamReader::StartElement:
            if (out.cut) {
                out.lines += breaks.startElement();
                break;
            }
            breaks.startElement();
            w.writeStartElement(r.qualifiedName().toString());
            for (const QXmlStreamAttribute& a : r.attributes())
                w.writeAttribute(a.qualifiedName().toString(), a.value().toString());
            break;
        case QXmlStreamReader::EndElement:
            if (out.cut) {
                out.lines += breaks.endElement();
                break;
            }
            breaks.endElement();
            w.writeEndElement();
            break;
        case QXmlStreamReader::Characters:
            breaks.characters();
            if (!out.cut)
                w.writeCDATA(r.text().toString());
            break;
        case QXmlStreamReader::Comment:
            if (out.cut) {
                out.lines += breaks.comment();
                break;
            }
            breaks.comment();
            w.writeComment(r.text().toString());
            break;
        case QXmlStreamReader::ProcessingInstruction:
            if (out.cut) {
                out.lines += breaks.processingInstruction();
                break;
            }
            breaks.processingInstruction();
            w.writeProcessingInstruction(r.processingInstructionTarget().toString(),
                                         r.processingInstructionData().toString());
            break;
        default:
            break;
        }
        // Text written for a start tag may still be completed by the next token (the writer
        // closes "<L" as "/>" or ">"), so it is moved only at line breaks.
        if (!out.cut && (chunk.size() > 4096 || chunk.endsWith(u'\n')))
            take(false);
    }
    if (r.hasError())
        throw rtl::EXmlError(QStringLiteral("XML mal formado en la línea %1, columna %2: %3")
                                 .arg(r.lineNumber())
                                 .arg(r.columnNumber())
                                 .arg(r.errorString()));
    writeCharacters();
    if (out.cut) {
        out.lines += breaks.endDocument();  // its last break ends the text: no line left open
        return out;
    }
    w.writeEndDocument();
    take(true);
    return out;
}

// What the count of lines carries from one token to the next: the writer's breaks, whether text
// waits to be counted, whether a CDATA section is open, and the elements open.
struct CountState {
    LineBreaks breaks;
    bool pending = false, cdata = false;
    std::vector<std::string> open;
    bool operator==(const CountState&) const = default;
};

// One expat reader counting the lines of the formatted text over a part of the answer: from its
// start, or from a start tag in the middle with the elements open there given (as start tags
// of their own, not counted) and the count's state there assumed; up to the start tag at a given
// byte, where it stops and keeps its state, or to the end.
class LineCounter {
public:
    LineCounter()
    {
        // The text is UTF-8 here whatever its declaration says (it was decoded already).
        m_xml = XML_ParserCreate("UTF-8");
        if (!m_xml)
            throw std::bad_alloc();
        XML_SetUserData(m_xml, this);
        XML_SetXmlDeclHandler(m_xml, [](void* u, const XML_Char* version, const XML_Char*, int) {
            static_cast<LineCounter*>(u)->m_declaration = version != nullptr;
        });
        XML_SetStartDoctypeDeclHandler(m_xml, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            LineCounter& k = *static_cast<LineCounter*>(u);
            k.m_refusal.emplace(QStringLiteral("El documento XML no puede declarar un tipo de documento (DOCTYPE)"));
            XML_StopParser(k.m_xml, XML_FALSE);
        });
        XML_SetElementHandler(
            m_xml,
            [](void* u, const XML_Char* name, const XML_Char**) {
                LineCounter& k = *static_cast<LineCounter*>(u);
                if (k.m_stopAt >= 0 && XML_GetCurrentByteIndex(k.m_xml) == k.m_stopAt) {
                    k.m_stopped = true;  // the next part goes on from here: the state stays as it is
                    XML_StopParser(k.m_xml, XML_FALSE);
                    return;
                }
                k.flush();
                k.m_lines += k.m_s.breaks.startElement();
                if (k.m_trackOpen)
                    k.m_s.open.emplace_back(name);
            },
            [](void* u, const XML_Char*) {
                LineCounter& k = *static_cast<LineCounter*>(u);
                if (k.m_stopped)
                    return;  // expat still ends an empty element it stopped in: not this part's
                k.flush();
                k.m_lines += k.m_s.breaks.endElement();
                if (k.m_trackOpen && !k.m_s.open.empty())
                    k.m_s.open.pop_back();
            });
        // Blanks between elements are the formatter's own; any other text, and every CDATA
        // section, is written as it comes.
        XML_SetCharacterDataHandler(m_xml, [](void* u, const XML_Char* s, int len) {
            LineCounter& k = *static_cast<LineCounter*>(u);
            for (int i = 0; i < len && !k.m_s.pending; ++i)
                k.m_s.pending = k.m_s.cdata || (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r');
        });
        XML_SetCdataSectionHandler(
            m_xml,
            [](void* u) {
                LineCounter& k = *static_cast<LineCounter*>(u);
                k.flush();
                k.m_s.cdata = true;
            },
            [](void* u) {
                LineCounter& k = *static_cast<LineCounter*>(u);
                k.m_lines += k.m_s.breaks.characters();
                k.m_s.cdata = false;
                k.m_s.pending = false;
            });
        XML_SetCommentHandler(m_xml, [](void* u, const XML_Char*) {
            LineCounter& k = *static_cast<LineCounter*>(u);
            k.flush();
            k.m_lines += k.m_s.breaks.comment();
        });
        XML_SetProcessingInstructionHandler(m_xml, [](void* u, const XML_Char*, const XML_Char*) {
            LineCounter& k = *static_cast<LineCounter*>(u);
            k.flush();
            k.m_lines += k.m_s.breaks.processingInstruction();
        });
    }
    ~LineCounter() { XML_ParserFree(m_xml); }
    LineCounter(const LineCounter&) = delete;
    LineCounter& operator=(const LineCounter&) = delete;

    // Keeps the names of the open elements (a part's state at its end is compared with them).
    void trackOpen() { m_trackOpen = true; }
    // A part that starts inside the document: its open elements read first, then the state
    // assumed there.
    bool startInside(const CountState& assumed)
    {
        std::string tags;
        for (const std::string& name : assumed.open)
            tags += '<' + name + '>';
        if (!parse(tags.data(), tags.size(), false) || m_s.open != assumed.open)
            return false;
        m_s = assumed;
        m_lines = 0;
        return true;
    }
    // The part ends at the start tag whose '<' is this byte of what it read (its own start
    // tags included); bytesRead() tells where that is.
    void stopAt(qint64 byte) { m_stopAt = byte; }
    qint64 bytesRead() const { return m_read; }
    bool stopped() const { return m_stopped; }
    // Reads the next UTF-8 piece; false when the reader failed (or stopped where it was told).
    bool parse(const char* data, size_t size, bool last)
    {
        m_read += static_cast<qint64>(size);
        return XML_Parse(m_xml, data, int(size), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
    }
    // The error of a failed reading, as the formatter words it.
    rtl::EXmlError error() const
    {
        if (m_refusal)
            return *m_refusal;
        return rtl::EXmlError(QStringLiteral("XML mal formado en la línea %1, columna %2: %3")
                                  .arg(XML_GetCurrentLineNumber(m_xml))
                                  .arg(XML_GetCurrentColumnNumber(m_xml))
                                  .arg(QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(m_xml)))));
    }
    const CountState& state() const { return m_s; }
    // Lines counted (after a part's own start tags).
    qint64 lines() const { return m_lines; }
    bool declaration() const { return m_declaration; }
    // The lines of the text up to its end, once all of it was read.
    qint64 endLines() { return m_s.breaks.endDocument(); }

private:
    void flush()
    {
        if (m_s.pending)
            m_lines += m_s.breaks.characters();
        m_s.pending = false;
    }
    XML_Parser m_xml = nullptr;
    CountState m_s;
    qint64 m_lines = 0, m_read = 0, m_stopAt = -1;
    bool m_declaration = false, m_stopped = false, m_trackOpen = false;
    std::optional<rtl::EXmlError> m_refusal;
};

// The answer read by position: a text (positions count its UTF-16 units) or the UTF-8 of a
// spool (positions count bytes). Neither is ever copied whole.
class Answer {
public:
    explicit Answer(QStringView text) : m_text(text) {}
    explicit Answer(const rtl::Spool& bytes) : m_bytes(&bytes) {}

    qint64 size() const { return m_bytes ? m_bytes->size() : m_text.size(); }

    // The start of a start tag ('<' and a letter or '_') at or after `from`, its '<' and the
    // character after it before `to` (-1: the end); -1 when there is none.
    qint64 startTagFrom(qint64 from, qint64 to = -1) const
    {
        if (to < 0 || to > size())
            to = size();
        auto opens = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; };
        if (!m_bytes) {
            const QStringView text = m_text.first(to);
            for (qsizetype at = text.indexOf(u'<', from); at >= 0 && at + 1 < text.size();
                 at = text.indexOf(u'<', at + 1))
                if (opens(text[at + 1].unicode()))
                    return at;
            return -1;
        }
        constexpr qsizetype kWindow = 4096;
        QByteArray w;
        for (qint64 at = from; at + 1 < to;) {
            m_bytes->read(at, qsizetype(std::min<qint64>(kWindow, to - at)), w);
            for (qsizetype i = w.indexOf('<'); i >= 0 && i + 1 < w.size(); i = w.indexOf('<', i + 1))
                if (opens(char16_t(static_cast<unsigned char>(w[i + 1]))))
                    return at + i;
            if (w.size() < 2)
                break;
            at += w.size() - 1;  // the last one is looked at again with what follows it
        }
        return -1;
    }

    // The name of the start tag at `tag`, as UTF-8.
    std::string tagName(qint64 tag) const
    {
        static constexpr QStringView kEnds = u" \t\r\n/>";
        if (!m_bytes) {
            qsizetype end = qsizetype(tag) + 1;
            while (end < m_text.size() && !kEnds.contains(m_text[end]))
                ++end;
            return m_text.mid(qsizetype(tag) + 1, end - qsizetype(tag) - 1).toUtf8().toStdString();
        }
        QByteArray w;
        m_bytes->read(tag, 512, w);
        qsizetype end = 1;
        while (end < w.size() && !kEnds.contains(QChar(char16_t(static_cast<unsigned char>(w[end])))))
            ++end;
        return w.mid(1, end - 1).toStdString();
    }

    // Hands `count` the answer from `from` to `to` as UTF-8 a piece at a time (never between the
    // halves of a surrogate pair). False as soon as the reader stops.
    bool feed(LineCounter& count, qint64 from, qint64 to, bool last) const
    {
        constexpr qsizetype kPiece = 1 << 20;
        QByteArray piece;
        for (qint64 at = from;;) {
            auto n = qsizetype(std::min<qint64>(kPiece, to - at));
            if (m_bytes) {
                m_bytes->read(at, n, piece);
            } else {
                if (at + n < to && m_text[qsizetype(at) + n - 1].isHighSurrogate())
                    --n;
                piece = m_text.mid(qsizetype(at), n).toUtf8();
            }
            at += n;
            const bool end = at >= to;
            if (!count.parse(piece.constData(), size_t(piece.size()), last && end))
                return false;
            if (end)
                return true;
        }
    }

private:
    QStringView m_text;
    const rtl::Spool* m_bytes = nullptr;
};

// The whole answer read by one reader: refuses a document type and what is not well formed, and
// answers the lines of the whole formatted text.
qint64 checkedLinesWhole(const Answer& text)
{
    LineCounter count;
    if (!text.feed(count, 0, text.size(), true))
        throw count.error();
    // The writer's first break (before the first element) is dropped; its last ends the text.
    return (count.declaration() ? 1 : 0) + count.lines() + count.endLines() - 1;
}

// The same count with the text cut in `parts` read at once, each by a reader of its own, at
// start tags of repeated elements (the lines of a long answer): a part starts with the open
// elements and the state that a first reading of the answer's head shows before a start tag of
// that name, and the part before it must end at that tag in exactly that state. Nothing when the
// parts do not join up that way or a part fails: the answer is then read whole by one reader
// (which also words any error as it stands).
std::optional<qint64> checkedLinesInParts(const Answer& text, int parts)
{
    // The head: the state before the last start tag of each name met in it, read tag by tag
    // (the head is handed over up to each start tag and the state read there).
    std::map<std::string, CountState> before;
    {
        const qint64 cut = text.startTagFrom(std::min<qint64>(1 << 16, text.size() / (2 * parts)));
        if (cut < 0)
            return std::nullopt;
        LineCounter count;
        count.trackOpen();
        qint64 at = 0;
        for (qint64 tag = text.startTagFrom(1, cut); tag > 0; tag = text.startTagFrom(tag + 1, cut)) {
            if (!text.feed(count, at, tag, false))
                return std::nullopt;
            at = tag;
            before[text.tagName(tag)] = count.state();
        }
    }
    // The cuts: a start tag of a name seen in the head, near each even share of the text.
    std::vector<qint64> cuts{0};
    std::vector<CountState> assumed{CountState()};
    for (int i = 1; i < parts; ++i) {
        const qint64 tag = text.startTagFrom(std::max(cuts.back() + 1, text.size() / parts * i));
        if (tag < 0)
            break;
        const auto it = before.find(text.tagName(tag));
        if (it == before.end() || it->second.open.empty() || it->second.pending || it->second.cdata)
            return std::nullopt;
        cuts.push_back(tag);
        assumed.push_back(it->second);
    }
    if (cuts.size() < 2)
        return std::nullopt;
    cuts.push_back(text.size());
    const size_t n = cuts.size() - 1;
    struct Part {
        LineCounter count;
        bool ok = false;
    };
    std::vector<std::unique_ptr<Part>> done(n);
    auto readPart = [&](size_t i) {
        auto part = std::make_unique<Part>();
        LineCounter& count = part->count;
        count.trackOpen();
        if (i > 0 && !count.startInside(assumed[i])) {
            done[i] = std::move(part);
            return;
        }
        if (i + 1 == n) {
            part->ok = text.feed(count, cuts[i], cuts[i + 1], true);
        } else if (text.feed(count, cuts[i], cuts[i + 1], false)) {
            // The next start tag is the next part's first: this part stops there.
            count.stopAt(count.bytesRead());
            const qint64 more = std::min<qint64>(text.size(), cuts[i + 1] + (1 << 16));
            text.feed(count, cuts[i + 1], more, false);
            part->ok = count.stopped() && count.state() == assumed[i + 1];
        }
        done[i] = std::move(part);
    };
    std::vector<std::future<void>> others;
    for (size_t i = 1; i < n; ++i)
        others.push_back(std::async(std::launch::async, readPart, i));
    readPart(0);
    for (std::future<void>& f : others)
        f.get();
    qint64 lines = 0;
    for (const auto& part : done) {
        if (!part->ok)
            return std::nullopt;
        lines += part->count.lines();
    }
    return (done.front()->count.declaration() ? 1 : 0) + lines + done.back()->count.endLines() - 1;
}

// The whole text read once more by expat, which is several times faster than the stream reader
// over a long answer; a long one in parts read at once (see checkedLinesInParts).
qint64 checkedLines(const Answer& text, int parts)
{
    if (parts == 0) {
        constexpr qint64 kPerPart = 1 << 21;  // two million characters (or bytes) a part at least
        parts = int(
            std::clamp<qint64>(text.size() / kPerPart, 1, std::clamp(int(std::thread::hardware_concurrency()), 1, 4)));
    }
    if (parts > 1)
        if (const std::optional<qint64> lines = checkedLinesInParts(text, parts))
            return *lines;
    return checkedLinesWhole(text);
}

}  // namespace

XmlPieces::XmlPieces(const QString& text, qsizetype piece) : m_text(&text), m_piece(std::max<qsizetype>(piece, 2))
{
    feed();
}

XmlPieces::XmlPieces(const rtl::Spool& bytes, qsizetype piece)
    : m_bytes(&bytes), m_piece(std::max<qsizetype>(piece, 2)), m_decoder(QStringConverter::Utf8)
{
    feed();
}

bool XmlPieces::feed()
{
    if (m_bytes) {
        // Decoded here, a piece at a time, as the text was before it was spooled: the reader
        // never takes the bytes themselves, whose declaration could name another encoding.
        if (m_at >= m_bytes->size())
            return false;
        QByteArray piece;
        m_bytes->read(m_at, m_piece, piece);
        m_at += piece.size();
        m_reader.addData(m_decoder.decode(piece));
        return true;
    }
    if (m_at >= m_text->size())
        return false;
    auto n = qsizetype(std::min<qint64>(m_piece, m_text->size() - m_at));
    if (m_at + n < m_text->size() && (*m_text)[qsizetype(m_at) + n - 1].isHighSurrogate())
        --n;
    m_reader.addData(m_text->mid(qsizetype(m_at), n));
    m_at += n;
    return true;
}

QXmlStreamReader::TokenType XmlPieces::readNext()
{
    while (true) {
        const QXmlStreamReader::TokenType t = m_reader.readNext();
        if (t != QXmlStreamReader::Invalid || m_reader.error() != QXmlStreamReader::PrematureEndOfDocumentError
            || !feed())
            return t;
    }
}

FormattedXml formatResponse(const QString& text, qint64 maxLines, qsizetype piece, int parts)
{
    XmlPieces pieces(text, piece);
    FormattedXml out = format(
        pieces.reader(), maxLines, [&pieces] { return pieces.feed(); }, true);
    if (out.cut)
        out.lines = checkedLines(Answer(text), parts);
    return out;
}

FormattedXml formatResponse(const rtl::Spool& bytes, qint64 maxLines, qsizetype piece, int parts)
{
    XmlPieces pieces(bytes, piece);
    FormattedXml out = format(
        pieces.reader(), maxLines, [&pieces] { return pieces.feed(); }, true);
    if (out.cut)
        out.lines = checkedLines(Answer(bytes), parts);
    return out;
}

FormattedXml formatResponse(const QByteArray& bytes, qint64 maxLines)
{
    QXmlStreamReader r(bytes);
    return format(r, maxLines, [] { return false; });
}

QString formatResponseXml(const QByteArray& bytes)
{
    return formatResponse(bytes).text;
}

}  // namespace process
