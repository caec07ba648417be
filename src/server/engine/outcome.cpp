// The texts of a run's and a reversal's messages.
#include "server/engine/outcome.h"

#include "server/engine/client.h"

namespace engine {

namespace {

// The words of an answer other than HTTP 200 (503 "El libro GnuCash está abierto en otra
// sesión …", say), to follow its status in the run's message: a receipt's message, or a bounded
// line of plain text; nothing for other markup or an empty body.
QString serviceText(const QByteArray& body)
{
    const QByteArray head = body.left(600).trimmed();
    if (head.isEmpty())
        return QString();
    QString text;
    if (head.startsWith('<')) {
        const Receipt receipt = readReceipt(body);
        if (!receipt.wellFormed)
            return QString();
        text = receipt.message;
    } else {
        text = QString::fromUtf8(head);
    }
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    text = text.simplified();
    if (text.size() > 300)
        text = text.left(300) + QStringLiteral("…");
    return text;
}

}  // namespace

QString statusMessage(int status, const QByteArray& body)
{
    const QString words = serviceText(body);
    const QString head = QStringLiteral("El servicio contable respondió HTTP %1").arg(status);
    return words.isEmpty() ? head : QStringLiteral("%1: %2").arg(head, words);
}

QString invalidReceipt(const QString& why, bool reversal)
{
    return reversal ? QStringLiteral("Respuesta inválida del servicio contable: %1. El servicio pudo haber registrado "
                                     "la reversión: pídala de nuevo; el servicio responde entonces el recibo que dio, "
                                     "sin reversar dos veces")
                          .arg(why)
                    : QStringLiteral("Respuesta inválida del servicio contable: %1. El servicio pudo haber "
                                     "contabilizado el documento: ejecute de nuevo el proceso, que reenvía el mismo "
                                     "documento con su clave; el servicio responde entonces el recibo que dio, sin "
                                     "contabilizar dos veces")
                          .arg(why);
}

QDate toQDate(rtl::TDateTime dt)
{
    uint16_t y, m, d;
    rtl::decodeDate(dt, y, m, d);
    return QDate(y, m, d);
}

QString dayText(rtl::TDateTime dt)
{
    uint16_t y, m, d;
    rtl::decodeDate(dt, y, m, d);
    return QString::asprintf("%02u/%02u/%04u", unsigned(d), unsigned(m), unsigned(y));
}

QString momentText(rtl::TDateTime dt)
{
    uint16_t h, n, s, ms;
    rtl::decodeTime(dt, h, n, s, ms);
    return dayText(dt) + QString::asprintf(" %02u:%02u", unsigned(h), unsigned(n));
}

QString kindCode(Kind kind)
{
    return kind == Kind::Factura ? QStringLiteral("F") : QStringLiteral("C");
}

}  // namespace engine
