// The service's answer formatted for the response page in one pass of a stream reader: one
// element a line, nested ones indented, attributes in their order, the declaration kept;
// documents with a document type refused.

#include "process/xmlformat.h"

#include "rtl/errors.h"

#include <QXmlStreamWriter>

#include <algorithm>
#include <expat.h>
#include <functional>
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

// The whole text read once more by expat, which is several times faster than the stream reader
// over a long answer: refuses a document type and what is not well formed, and answers the lines
// of the whole formatted text (its breaks followed as the formatter writes them).
qint64 checkedLines(const QString& text)
{
    struct Count {
        LineBreaks breaks;
        qint64 lines = 0;
        bool declaration = false, cdata = false, pending = false;  // pending: text not yet counted
        std::optional<rtl::EXmlError> refusal;
        XML_Parser xml = nullptr;
        void flush()
        {
            if (pending)
                lines += breaks.characters();
            pending = false;
        }
    } c;
    // The text is UTF-8 here whatever its declaration says (it was decoded already).
    c.xml = XML_ParserCreate("UTF-8");
    if (!c.xml)
        throw std::bad_alloc();
    struct Free {
        XML_Parser p;
        ~Free() { XML_ParserFree(p); }
    } free{c.xml};
    XML_SetUserData(c.xml, &c);
    XML_SetXmlDeclHandler(c.xml, [](void* u, const XML_Char* version, const XML_Char*, int) {
        static_cast<Count*>(u)->declaration = version != nullptr;
    });
    XML_SetStartDoctypeDeclHandler(c.xml, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        Count& k = *static_cast<Count*>(u);
        k.refusal.emplace(QStringLiteral("El documento XML no puede declarar un tipo de documento (DOCTYPE)"));
        XML_StopParser(k.xml, XML_FALSE);
    });
    XML_SetElementHandler(
        c.xml,
        [](void* u, const XML_Char*, const XML_Char**) {
            Count& k = *static_cast<Count*>(u);
            k.flush();
            k.lines += k.breaks.startElement();
        },
        [](void* u, const XML_Char*) {
            Count& k = *static_cast<Count*>(u);
            k.flush();
            k.lines += k.breaks.endElement();
        });
    // Blanks between elements are the formatter's own; any other text, and every CDATA section,
    // is written as it comes.
    XML_SetCharacterDataHandler(c.xml, [](void* u, const XML_Char* s, int len) {
        Count& k = *static_cast<Count*>(u);
        for (int i = 0; i < len && !k.pending; ++i)
            k.pending = k.cdata || (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r');
    });
    XML_SetCdataSectionHandler(
        c.xml,
        [](void* u) {
            Count& k = *static_cast<Count*>(u);
            k.flush();
            k.cdata = true;
        },
        [](void* u) {
            Count& k = *static_cast<Count*>(u);
            k.lines += k.breaks.characters();
            k.cdata = false;
            k.pending = false;
        });
    XML_SetCommentHandler(c.xml, [](void* u, const XML_Char*) {
        Count& k = *static_cast<Count*>(u);
        k.flush();
        k.lines += k.breaks.comment();
    });
    XML_SetProcessingInstructionHandler(c.xml, [](void* u, const XML_Char*, const XML_Char*) {
        Count& k = *static_cast<Count*>(u);
        k.flush();
        k.lines += k.breaks.processingInstruction();
    });
    // A piece at a time, never between the halves of a surrogate pair: no whole UTF-8 copy.
    constexpr qsizetype kPiece = 1 << 20;
    for (qsizetype at = 0;;) {
        qsizetype n = std::min(kPiece, text.size() - at);
        if (at + n < text.size() && text[at + n - 1].isHighSurrogate())
            --n;
        const QByteArray piece = QStringView(text).mid(at, n).toUtf8();
        at += n;
        const bool last = at >= text.size();
        if (XML_Parse(c.xml, piece.constData(), int(piece.size()), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            if (c.refusal)
                throw *c.refusal;
            throw rtl::EXmlError(QStringLiteral("XML mal formado en la línea %1, columna %2: %3")
                                     .arg(XML_GetCurrentLineNumber(c.xml))
                                     .arg(XML_GetCurrentColumnNumber(c.xml))
                                     .arg(QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(c.xml)))));
        }
        if (last)
            break;
    }
    // The writer's first break (before the first element) is dropped; its last ends the text.
    return (c.declaration ? 1 : 0) + c.lines + c.breaks.endDocument() - 1;
}

}  // namespace

XmlPieces::XmlPieces(const QString& text, qsizetype piece) : m_text(text), m_piece(std::max<qsizetype>(piece, 2))
{
    feed();
}

bool XmlPieces::feed()
{
    if (m_at >= m_text.size())
        return false;
    qsizetype n = std::min(m_piece, m_text.size() - m_at);
    if (m_at + n < m_text.size() && m_text[m_at + n - 1].isHighSurrogate())
        --n;
    m_reader.addData(m_text.mid(m_at, n));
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

FormattedXml formatResponse(const QString& text, qint64 maxLines, qsizetype piece)
{
    XmlPieces pieces(text, piece);
    FormattedXml out = format(
        pieces.reader(), maxLines, [&pieces] { return pieces.feed(); }, true);
    if (out.cut)
        out.lines = checkedLines(text);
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
