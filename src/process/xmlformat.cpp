// The service's answer formatted for the response page: one element a line, nested ones indented,
// attributes in their order, the declaration kept; documents with a document type refused.

#include "process/xmlformat.h"

#include "rtl/errors.h"

#include <QDomDocument>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace process {

QString formatResponseXml(const QByteArray& bytes)
{
    if (bytes.size() > kMaxXmlBytes)
        throw rtl::EXmlError(QStringLiteral("El documento XML es demasiado grande (%1 bytes; máximo %2)")
                                 .arg(bytes.size()).arg(kMaxXmlBytes));
    // A document type could declare entities (external ones included); the service's answers
    // have none, so any is refused before the document is parsed.
    QXmlStreamReader scan(bytes);
    while (!scan.atEnd()) {
        if (scan.readNext() == QXmlStreamReader::DTD)
            throw rtl::EXmlError(QStringLiteral("El documento XML no puede declarar un tipo de documento (DOCTYPE)"));
    }
    auto parse = [](QDomDocument& doc, const QByteArray& data) {
        QString msg;
        int line = 0, column = 0;
        if (!doc.setContent(data, &msg, &line, &column))
            throw rtl::EXmlError(QStringLiteral("XML mal formado en la línea %1, columna %2: %3").arg(line).arg(column).arg(msg));
    };
    QDomDocument doc;
    parse(doc, bytes);
    // Each element on its own line, nested ones indented by two blanks; attributes keep their
    // order and texts their characters (the document model would reorder attributes).
    QString formatted, declaracion;
    QXmlStreamWriter w(&formatted);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(2);
    QXmlStreamReader r(bytes);
    r.setNamespaceProcessing(false);
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::StartDocument:
            // The declaration as the document gave it (the writer would drop the encoding).
            if (!r.documentVersion().isEmpty()) {
                declaracion = QStringLiteral("<?xml version=\"%1\"").arg(r.documentVersion());
                if (!r.documentEncoding().isEmpty())
                    declaracion += QStringLiteral(" encoding=\"%1\"").arg(r.documentEncoding());
                if (r.isStandaloneDocument())
                    declaracion += QStringLiteral(" standalone=\"yes\"");
                declaracion += QStringLiteral("?>\n");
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
    }
    w.writeEndDocument();
    if (formatted.startsWith(u'\n'))
        formatted.remove(0, 1);  // the writer breaks the line before the first element
    formatted.prepend(declaracion);
    // The formatted text must parse again before it is shown.
    QDomDocument again;
    parse(again, formatted.toUtf8());
    return formatted;
}

}  // namespace process
