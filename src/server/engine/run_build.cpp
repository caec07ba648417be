// A run's idempotency key and document: the lines' hash, the key over it, the document written
// into its packed form, and the check that the period is not posted under another key.
#include "server/engine/run.h"

#include "rtl/errors.h"

#include "rtl/money.h"

#include <QCryptographicHash>
#include <QXmlStreamWriter>

namespace engine {

QByteArray Run::linesHash() const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray text;  // the text of many lines, hashed a piece at a time
    text.reserve(70 * 1024);
    for (const Lines::Line& l : m_lines) {
        for (Lines::Text t : {Lines::Account, Lines::Sub1, Lines::CostCentre}) {
            text.append(m_lines.view(l, t));
            text += '|';
        }
        appendWhole(text, l.thirdParty);
        text += '|';
        text.append(m_lines.view(l, Lines::Nature));
        text += '|';
        appendInteger(text, l.amount.cents());
        text += '|';
        appendInteger(text, l.processId);
        text += '\n';
        if (text.size() >= 64 * 1024) {
            hash.addData(text);
            text.resize(0);
        }
    }
    hash.addData(text);
    return hash.result();
}

bool Run::buildDocument()
{
    m_clock.restart();
    const QString processDateIso = toQDate(m_in.processDate).toString(QStringLiteral("yyyy-MM-dd"));
    // After a reversal the period's next posting is a new one, even with the same lines and
    // note. A send of the period whose answer never came keeps its key: whatever the note now
    // says, the service then answers the earlier posting if it took it.
    m_period = readPeriod(m_db, m_caller.company, m_in.processDate, m_kind);
    if (!m_period.pendingDocument.isEmpty()) {
        // The retry of a send left without answer repeats that very document: the service
        // knows its key only for those bytes (another document under it is refused, 409).
        m_key = m_period.pendingKey;
        m_document = std::move(m_period.pendingDocument);
        m_sentLines = m_period.pendingLines;
    } else {
        // The lines' hash on a helper thread while the lines are written (the document's
        // head, which carries the key, is put before them at the end).
        std::future<QByteArray> hashing = std::async(std::launch::async, [this] { return linesHash(); });
        m_document = writeDocument(hashing, processDateIso);
        m_sentLines = int(m_lines.size());
    }
    // The lines are in the document now: their memory goes before the document is stored.
    m_lines = Lines();
    m_runRow.set({{QStringLiteral("CLA_IDEM"), m_key},
                  {QStringLiteral("DOC_ENVI"), m_document.stored()},
                  {QStringLiteral("NUM_REGI"), rtl::Variant::fromI4(m_total)},
                  {QStringLiteral("EST_EJEC"), QStringLiteral("enviando")}});
    m_timings.build = m_clock.nsecsElapsed() / 1e9;
    return true;
}

QString Run::keyOf(const QByteArray& linesHash, const QString& processDateIso) const
{
    QCryptographicHash keyHash(QCryptographicHash::Sha256);
    keyHash.addData(QStringLiteral("%1|%2|%3|%4|%5|")
                        .arg(m_caller.company)
                        .arg(processDateIso, m_caller.program, kindCode(m_kind), m_in.note)
                        .toUtf8());
    if (m_period.reversals > 0)
        keyHash.addData(QStringLiteral("%1|").arg(m_period.reversals).toUtf8());
    keyHash.addData(linesHash);
    return QString::fromLatin1(keyHash.result().toHex());
}

PackedDocument Run::writeDocument(std::future<QByteArray>& linesHash, const QString& processDateIso)
{
    DocumentWriter doc;
    QByteArray& out = doc.buffer();
    rtl::Money debits, credits;
    auto attribute = [&](const char* name, QByteArrayView v) { appendAttribute(out, name, v.data(), v.size()); };
    // Numbers need no escapes: their digits go straight in.
    auto number = [&](const char* name, auto write) {
        out += ' ';
        out += name;
        out += "=\"";
        write();
        out += '"';
    };
    int n = 0;
    for (const Lines::Line& l : m_lines) {
        out += "<Linea";
        number("n", [&] { appendInteger(out, ++n); });
        attribute("cuenta", m_lines.view(l, Lines::Account));
        attribute("subcuenta", m_lines.view(l, Lines::Sub1));
        attribute("centroCosto", m_lines.view(l, Lines::CostCentre));
        number("tercero", [&] { appendWhole(out, l.thirdParty); });
        attribute("terceroRelacionado", m_lines.view(l, Lines::ThirdRel));
        attribute("naturaleza", m_lines.view(l, Lines::Nature));
        number("valor", [&] { appendAmount(out, l.amount); });
        number("proceso", [&] { appendInteger(out, l.processId); });
        attribute("descripcion", m_lines.view(l, Lines::Name));
        if (l.rounding)
            out += " redondeo=\"true\"";
        out += "/>";
        (m_lines.view(l, Lines::Nature) == "D" ? debits : credits) += l.amount;  // throws out of range
        doc.flush();
    }
    out += "<Totales";
    number("debitos", [&] { appendAmount(out, debits); });
    number("creditos", [&] { appendAmount(out, credits); });
    number("lineas", [&] { appendInteger(out, qint64(m_lines.size())); });
    out += "/>";
    out += contable() ? "</Comprobante>" : "</Factura>";
    m_key = keyOf(linesHash.get(), processDateIso);
    QByteArray head;
    {
        QXmlStreamWriter w(&head);
        w.writeStartDocument();
        w.writeStartElement(contable() ? QStringLiteral("Comprobante") : QStringLiteral("Factura"));
        w.writeAttribute(QStringLiteral("empresa"), QString::number(m_caller.company));
        w.writeAttribute(QStringLiteral("fecha"), processDateIso);
        w.writeAttribute(QStringLiteral("programa"), m_caller.program);
        w.writeAttribute(QStringLiteral("usuario"), m_caller.user);
        w.writeAttribute(QStringLiteral("clave"), m_key);
        if (contable())
            w.writeAttribute(QStringLiteral("nota"), m_in.note);
        w.writeCharacters(QString());  // closes the start tag
    }
    return doc.finish(head);
}

bool Run::checkNotPosted()
{
    if (!m_period.posted || m_period.key == m_key)
        return true;
    m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("repetido")}}, true);
    const QString what = contable() ? QStringLiteral("el comprobante") : QStringLiteral("la factura");
    const QString sent = contable() ? QStringLiteral("enviado") : QStringLiteral("enviada");
    const QString message =
        QStringLiteral(
            "Ya existe %1 %2 del %3, %4 el %5 por %6; para contabilizar de nuevo el periodo, reverse primero %1")
            .arg(what, m_period.receipt, dayText(m_in.processDate), sent, momentText(m_period.sentAt), m_period.user);
    return stop(ErrorCode::AlreadyPosted, message);
}

}  // namespace engine
