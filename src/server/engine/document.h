#pragma once
// A run's document in the form the run table keeps it (zlib, as qCompress writes it): written
// and compressed piece by piece, held packed, and unpacked piece by piece while it is sent, so
// that the XML of a million lines is never whole in memory.

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace engine {

// Appends UTF-8 text to `out` as the value of an XML attribute, escaped as QXmlStreamWriter
// escapes attribute values (&lt; &gt; &amp; &quot;, tab, new line and carriage return as
// character references). `text` must be valid UTF-8.
void appendAttributeText(QByteArray& out, const char* text, qsizetype n);
// Appends ` name="value"`, the value escaped as above.
inline void appendAttribute(QByteArray& out, const char* name, const char* value, qsizetype n)
{
    out.append(' ');
    out.append(name);
    out.append("=\"");
    appendAttributeText(out, value, n);
    out.append('"');
}

// The document, packed: a 4-byte big-endian length, then the zlib stream of its bytes.
class PackedDocument {
public:
    PackedDocument() = default;
    // Packs bytes held whole (small documents, rows of earlier versions).
    static PackedDocument pack(const QByteArray& bytes);
    // The document of a run-table text: "zlib:" and base64 of the packed form, or (rows of
    // earlier versions) the document's own text. Throws rtl::Exception when it does not unpack.
    static PackedDocument fromStored(const QString& stored);

    bool isEmpty() const { return m_packed.isEmpty(); }
    qint64 size() const { return m_size; }  // bytes of the document
    // The run table's text of it ("zlib:" and base64).
    QString stored() const;
    // Hands the document to `sink` in consecutive pieces; false when the packed bytes do not
    // unpack to `size()` bytes or `sink` returned false.
    bool read(const std::function<bool(const char*, qsizetype)>& sink) const;
    // The whole document (for the XML copy a caller asks for).
    QByteArray unpack() const;

private:
    friend class DocumentWriter;
    friend class DocumentReader;
    QByteArray m_packed;
    qint64 m_size = 0;
};

// Whether the document's root element carries its key (`clave`); false when the key is in its
// totals (a document written while its lines were read) or the document does not unpack.
bool keyInRoot(const PackedDocument& doc);

// Writes a document into its packed form as it is produced. The compression runs on helper
// threads of the writer: the caller fills the next piece while the last ones are compressed.
class DocumentWriter {
public:
    explicit DocumentWriter(int level = 3);
    ~DocumentWriter();
    DocumentWriter(const DocumentWriter&) = delete;
    DocumentWriter& operator=(const DocumentWriter&) = delete;
    // The buffer the caller appends text to; handed over for compression once it holds enough
    // (see flush()).
    QByteArray& buffer() { return m_buffer; }
    // Called with each piece handed over for compression, before it goes (a sender of the
    // document while it is written).
    std::function<void(const QByteArray&)> onPiece;
    // Hands the buffer over when it is large, keeping it small.
    void flush()
    {
        if (m_buffer.size() >= kChunk)
            handOver(false);
    }
    // Hands the buffer over now, whatever it holds (the head of a document sent as it is written).
    void flushNow()
    {
        if (!m_buffer.isEmpty())
            handOver(false);
    }
    // The packed document; the writer is spent. Throws rtl::Exception when compression failed.
    PackedDocument finish();
    // The same with `head` before everything the buffer was given: the beginning of a document
    // known only once the rest is written (the key of a run's lines).
    PackedDocument finish(const QByteArray& head);

private:
    static constexpr qsizetype kChunk = 256 * 1024;
    void handOver(bool last);
    void submit(qint64 seq, QByteArray data, QByteArray dictionary, bool last);
    struct State;
    std::unique_ptr<State> m_state;
    QByteArray m_buffer;
    QByteArray m_tail;  // the end of the last piece handed over (the next one's dictionary)
};

// Unpacks a document piece by piece for a sender that asks for the bytes from an offset.
class DocumentReader {
public:
    explicit DocumentReader(const PackedDocument& doc);
    ~DocumentReader();
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;
    // Starts again from the first byte.
    void rewind();
    qint64 position() const { return m_position; }
    // Up to `max` next bytes into `out`; the count written, 0 at the end, -1 when the packed
    // bytes are damaged.
    qsizetype next(char* out, qsizetype max);

private:
    struct State;
    const PackedDocument& m_doc;
    std::unique_ptr<State> m_state;
    qint64 m_position = 0;
};

}  // namespace engine
