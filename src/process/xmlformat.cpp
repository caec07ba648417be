// The service's answer formatted for the response page in one pass of a stream reader: one
// element a line, nested ones indented, attributes in their order, the declaration kept;
// documents with a document type refused.

#include "process/xmlformat.h"

#include "rtl/errors.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace process {

namespace {

FormattedXml format(QXmlStreamReader& r, qint64 maxLines)
{
    FormattedXml out;
    QString declaracion, chunk;
    QXmlStreamWriter w(&chunk);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(2);
    r.setNamespaceProcessing(false);
    bool first = true;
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
                out.text += QStringView(chunk).first(at + 1);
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
    while (!r.atEnd()) {
        switch (r.readNext()) {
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
            w.writeStartElement(r.qualifiedName().toString());
            for (const QXmlStreamAttribute& a : r.attributes())
                w.writeAttribute(a.qualifiedName().toString(), a.value().toString());
            break;
        case QXmlStreamReader::EndElement:
            w.writeEndElement();
            break;
        case QXmlStreamReader::Characters:
            if (r.isCDATA())
                w.writeCDATA(r.text().toString());
            else if (!r.isWhitespace())
                w.writeCharacters(r.text().toString());
            break;
        case QXmlStreamReader::Comment:
            w.writeComment(r.text().toString());
            break;
        case QXmlStreamReader::ProcessingInstruction:
            w.writeProcessingInstruction(r.processingInstructionTarget().toString(),
                                         r.processingInstructionData().toString());
            break;
        default:
            break;
        }
        // Text written for a start tag may still be completed by the next token (the writer
        // closes "<L" as "/>" or ">"), so it is moved only at line breaks.
        if (chunk.size() > 4096 || chunk.endsWith(u'\n'))
            take(false);
    }
    if (r.hasError())
        throw rtl::EXmlError(QStringLiteral("XML mal formado en la línea %1, columna %2: %3")
                                 .arg(r.lineNumber())
                                 .arg(r.columnNumber())
                                 .arg(r.errorString()));
    w.writeEndDocument();
    take(true);
    return out;
}

}  // namespace

FormattedXml formatResponse(const QString& text, qint64 maxLines)
{
    QXmlStreamReader r(text);
    return format(r, maxLines);
}

FormattedXml formatResponse(const QByteArray& bytes, qint64 maxLines)
{
    QXmlStreamReader r(bytes);
    return format(r, maxLines);
}

QString formatResponseXml(const QByteArray& bytes)
{
    return formatResponse(bytes).text;
}

}  // namespace process
