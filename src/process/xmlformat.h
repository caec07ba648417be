#pragma once
// The formatter of the service's XML answer: checked and formatted in one pass.

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QXmlStreamReader>

namespace rtl {
class Spool;
}

namespace process {

// A stream reader over a text handed to it a piece at a time: given the whole text, the reader
// would hold a UTF-8 copy and a decoded copy of all of it (an answer of many megabytes three
// times over). A piece never ends between the two halves of a surrogate pair. The text must
// outlive the reader. Over a spool of UTF-8 (the response as it arrived), the pieces are its bytes
// (the reader decodes a character cut between two of them whole).
class XmlPieces {
public:
    explicit XmlPieces(const QString& text, qsizetype piece = 1 << 16);
    explicit XmlPieces(const rtl::Spool& bytes, qsizetype piece = 1 << 16);
    QXmlStreamReader& reader() { return m_reader; }
    // Hands the reader its next piece; false when all of the text has been handed.
    bool feed();
    // The reader's next token, handing it more text whenever it has run out.
    QXmlStreamReader::TokenType readNext();

private:
    const QString* m_text = nullptr;
    const rtl::Spool* m_bytes = nullptr;
    qint64 m_at = 0;
    qsizetype m_piece;
    QStringDecoder m_decoder;
    QXmlStreamReader m_reader;
};

// A formatted answer: the whole of it, or its first lines when it is longer than asked for.
struct FormattedXml {
    QString text;      // one element a line, nested ones indented by two blanks
    qint64 lines = 0;  // lines of the whole formatted answer
    bool cut = false;  // text holds only the first `maxLines` lines
};

// Reads the answer once: refuses a document type (rtl::EXmlError "El documento XML no puede
// declarar un tipo de documento (DOCTYPE)") and a document that is not well formed ("XML mal
// formado en la línea L, columna C: ..."), and formats it with attributes in their order and the
// declaration kept. With maxLines >= 0 only the first maxLines lines are kept in text (the rest
// is still read, checked and counted); any size is accepted.
// The text is handed to the reader `piece` characters at a time (XmlPieces). What follows the
// kept lines is checked and counted by a second reader, a long text in up to `parts` parts read
// at once (0: as many as its length and the processors suggest, at most 4; 1: in one reading).
FormattedXml formatResponse(const QString& text, qint64 maxLines = -1, qsizetype piece = 1 << 16, int parts = 0);
FormattedXml formatResponse(const QByteArray& bytes, qint64 maxLines = -1);
// The same over the UTF-8 of a spool, read a piece at a time (and in parts, as above).
FormattedXml formatResponse(const rtl::Spool& bytes, qint64 maxLines = -1, qsizetype piece = 1 << 16, int parts = 0);

// The whole formatted answer (formatResponse without a line limit).
QString formatResponseXml(const QByteArray& bytes);

}  // namespace process
