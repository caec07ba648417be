// What the service's receipt says, read a piece at a time.

#include "process/receipt.h"

#include "process/xmlformat.h"
#include "rtl/money.h"

#include <QXmlStreamReader>

namespace process {

namespace {

// A count with its thousands apart ("19 707").
QString grouped(int n)
{
    // Blanks go in from the right, so the positions still to come stay valid: 1234567 gets one at
    // 4 and then one at 1, giving "1 234 567". Up to three digits are left as they are.
    QString digits = QString::number(n < 0 ? -n : n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, u' ');
    return n < 0 ? u'-' + digits : digits;
}

// Read a piece at a time: only the beginning of a long receipt is ever looked at.
QString attributeOf(XmlPieces& xml, const QString& name)
{
    // QXmlStreamReader is also at its end after a parse error, so text that is not XML leaves the
    // loop with the empty text. The first start element is the root, and the search stops there
    // even when it lacks the attribute.
    while (!xml.reader().atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement)
            return xml.reader().attributes().value(name).toString();
    }
    return QString();
}

// The flag only chooses the wording; the receipt is read the same way for both kinds.
QString resumenDe(XmlPieces& pieces, bool factura)
{
    QString numero, estado, duplicado, lineas, debitos, creditos;
    QXmlStreamReader& xml = pieces.reader();
    int depth = 0;
    while (!xml.atEnd()) {
        const auto t = pieces.readNext();
        // The root is at depth 1 and its children at 2, so a Totales nested any deeper is not
        // taken for the receipt's totals.
        if (t == QXmlStreamReader::EndElement)
            --depth;
        if (t != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        const auto a = xml.attributes();
        if (depth == 1) {
            numero = a.value(QStringLiteral("numero")).toString();
            estado = a.value(QStringLiteral("estado")).toString();
            duplicado = a.value(QStringLiteral("duplicado")).toString();
        } else if (depth == 2 && xml.name() == QLatin1String("Totales")) {
            lineas = a.value(QStringLiteral("lineas")).toString();
            debitos = a.value(QStringLiteral("debitos")).toString();
            creditos = a.value(QStringLiteral("creditos")).toString();
            break;  // the lines that follow say nothing the summary needs
        }
    }
    // Acceptance is tested first: an unreadable receipt has an empty state and is reported as
    // "desconocida", never as a posting.
    if (estado != QLatin1String("aceptado"))
        return QStringLiteral("Respuesta del servicio sin aceptación: %1")
            .arg(estado.isEmpty() ? QStringLiteral("desconocida") : estado);
    if (duplicado == QLatin1String("true"))
        return QStringLiteral("Ya enviado: %1 (sin cambios)").arg(numero);
    // Both amounts must parse; if either does not, the line says the totals were not given.
    const auto d = rtl::Money::parse(debitos), cr = rtl::Money::parse(creditos);
    const QString totales = d && cr
                                ? (*d == *cr ? QStringLiteral("débitos = créditos = %1").arg(d->format())
                                             : QStringLiteral("débitos %1, créditos %2").arg(d->format(), cr->format()))
                                : QStringLiteral("totales no informados");
    // A line count that is missing or not a number becomes 0 through toInt, while 19707 reads "19
    // 707 líneas".
    return QStringLiteral("%1 %2 %3: %4 líneas, %5")
        .arg(factura ? QStringLiteral("Factura") : QStringLiteral("Comprobante"), numero,
             factura ? QStringLiteral("aceptada") : QStringLiteral("aceptado"), grouped(lineas.toInt()), totales);
}

}  // namespace

QString receiptAttribute(const QString& receipt, const QString& name)
{
    XmlPieces xml(receipt);
    return attributeOf(xml, name);
}

// Reads the spool's bytes piece by piece, without first turning the whole response into a QString.
QString receiptAttribute(const rtl::Spool& receipt, const QString& name)
{
    XmlPieces xml(receipt);
    return attributeOf(xml, name);
}

QString resumenRecibo(const QString& receipt, bool factura)
{
    XmlPieces xml(receipt);
    return resumenDe(xml, factura);
}

// Each call builds its own reader, so the form can ask the same spool for its state, its number
// and then this summary.
QString resumenRecibo(const rtl::Spool& receipt, bool factura)
{
    XmlPieces xml(receipt);
    return resumenDe(xml, factura);
}

}  // namespace process
