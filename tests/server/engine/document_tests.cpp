// The run's document in its packed form: attribute text as QXmlStreamWriter writes it, documents
// written in pieces, the run table's text of them and of earlier versions, damaged rows.
#include "rtl/errors.h"
#include "server/engine/document.h"

#include <gtest/gtest.h>

#include <QXmlStreamWriter>

namespace {

TEST(DocumentAttributes, AreEscapedAsQXmlStreamWriterEscapesThem)
{
    const struct {
        const char* name;
        QString value;
    } cases[] = {
        {"plain", QStringLiteral("510506")},
        {"empty", QString()},
        {"markup", QStringLiteral("a<b>c&d\"e'f")},
        {"white space", QStringLiteral("uno\tdos\ntres\rcuatro  cinco")},
        {"references stay text", QStringLiteral("&amp; &#10;")},
        {"non-ASCII", QStringLiteral("Nómina año € 𝄞")},
    };
    for (const auto& c : cases) {
        QByteArray expected;
        {
            QXmlStreamWriter w(&expected);
            w.writeStartElement(QStringLiteral("R"));
            w.writeEmptyElement(QStringLiteral("Linea"));
            w.writeAttribute(QStringLiteral("descripcion"), c.value);
            w.writeEndElement();
        }
        QByteArray written = "<R><Linea";
        const QByteArray utf8 = c.value.toUtf8();
        engine::appendAttribute(written, "descripcion", utf8.constData(), utf8.size());
        written += "/></R>";
        EXPECT_EQ(written.toStdString(), expected.toStdString()) << c.name;
    }
}

// A document of many pieces: several compressions of the writer, several pieces of the reader.
QByteArray largeDocument()
{
    QByteArray doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Comprobante>";
    for (int i = 0; i < 40000; ++i)
        doc += "<Linea n=\"" + QByteArray::number(i) + "\" cuenta=\"510506\" descripcion=\"SUELDOS ñ\"/>";
    return doc + "</Comprobante>";
}

TEST(PackedDocuments, WrittenInPiecesUnpackWholeAndSurviveTheRunTable)
{
    const QByteArray doc = largeDocument();
    ASSERT_GT(doc.size(), 1 << 20);
    engine::DocumentWriter w;
    for (qsizetype at = 0; at < doc.size(); at += 1000) {
        w.buffer().append(doc.mid(at, 1000));
        w.flush();
    }
    const engine::PackedDocument packed = w.finish();
    EXPECT_EQ(packed.size(), doc.size());
    EXPECT_EQ(packed.unpack(), doc);
    EXPECT_LT(packed.stored().size(), doc.size() / 4) << "kept compressed";

    // Another zlib reader takes it too (pieces compressed side by side join into one stream).
    const QByteArray packedBytes = QByteArray::fromBase64(packed.stored().mid(5).toLatin1());
    EXPECT_EQ(qUncompress(packedBytes), doc);

    const engine::PackedDocument back = engine::PackedDocument::fromStored(packed.stored());
    EXPECT_EQ(back.size(), doc.size());
    EXPECT_EQ(back.unpack(), doc);
    // The text rows of earlier versions hold: qCompress's form, and the plain document.
    const QString earlier = QStringLiteral("zlib:") + QString::fromLatin1(qCompress(doc, 3).toBase64());
    EXPECT_EQ(engine::PackedDocument::fromStored(earlier).unpack(), doc);
    EXPECT_EQ(engine::PackedDocument::fromStored(QStringLiteral("<R a=\"ñ\"/>")).unpack(), QByteArray("<R a=\"ñ\"/>"));
    EXPECT_EQ(engine::PackedDocument::pack(QByteArray()).unpack(), QByteArray());
}

// The head of a run's document (its key) is known last and goes first.
TEST(PackedDocuments, AHeadGivenAtTheEndGoesFirst)
{
    const QByteArray doc = largeDocument();
    const qsizetype split = doc.indexOf("<Linea");
    engine::DocumentWriter w;
    for (qsizetype at = split; at < doc.size(); at += 4096) {
        w.buffer().append(doc.mid(at, 4096));
        w.flush();
    }
    const engine::PackedDocument packed = w.finish(doc.left(split));
    EXPECT_EQ(packed.size(), doc.size());
    EXPECT_EQ(packed.unpack(), doc);
    EXPECT_EQ(qUncompress(QByteArray::fromBase64(packed.stored().mid(5).toLatin1())), doc);
}

TEST(PackedDocuments, DamagedRowsAreRefused)
{
    const QString stored = engine::PackedDocument::pack(largeDocument()).stored();
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"length only", QStringLiteral("zlib:AAAAAQ==")},
        {"not base64 of a stream", QStringLiteral("zlib:bm90IHpsaWI=")},
        {"cut short", stored.left(stored.size() / 2)},
    };
    for (const auto& c : cases)
        EXPECT_THROW(engine::PackedDocument::fromStored(c.text), rtl::Exception) << c.name;
}

TEST(PackedDocuments, TheReaderGivesTheBytesInPiecesAndStartsAgain)
{
    const QByteArray doc = largeDocument();
    const engine::PackedDocument packed = engine::PackedDocument::pack(doc);
    engine::DocumentReader r(packed);
    char piece[4096];
    QByteArray first;
    while (first.size() < 100000) {
        const qsizetype n = r.next(piece, sizeof piece);
        ASSERT_GT(n, 0);
        first.append(piece, n);
    }
    EXPECT_EQ(first, doc.left(first.size()));
    // A second try of the send starts from the first byte.
    r.rewind();
    QByteArray all;
    for (qsizetype n; (n = r.next(piece, sizeof piece)) > 0;)
        all.append(piece, n);
    EXPECT_EQ(all, doc);
    EXPECT_EQ(r.next(piece, sizeof piece), 0) << "the end stays the end";
}

}  // namespace
