// The receipt writer: a receipt's declaration, head, lines and message, escaped as XML.
#include "accounting/receipt.h"

#include "rtl/xmltext.h"

#include <QDateTime>
#include <charconv>
#include <string>
#include <string_view>

namespace accounting {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

QByteArray writeReceipt(const Document& d, const QString& number, bool accepted, rtl::Money debits, rtl::Money credits,
                        const QString& message, const QString& reverses)
{
    QByteArray out;
    out.reserve(400 + qsizetype(d.lines.size()) * 96);
    appendReceiptHead(out, d, number, accepted, debits, credits, qsizetype(d.lines.size()), reverses);
    for (const Line& l : d.lines)
        appendReceiptLine(out, l);
    appendReceiptTail(out, qsizetype(d.lines.size()), message);
    return out;
}

QByteArray receiptHead(const Document& d, const QString& number, bool accepted, rtl::Money debits, rtl::Money credits,
                       qsizetype lines)
{
    QByteArray out;
    appendReceiptHead(out, d, number, accepted, debits, credits, lines);
    return out;
}

QByteArray receiptTail(qsizetype lines, const QString& message)
{
    QByteArray out;
    appendReceiptTail(out, lines, message);
    return out;
}

}  // namespace accounting
