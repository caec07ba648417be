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
    LinesHash hash;
    for (const Lines::Line& l : m_lines)
        hash.add(m_lines, l);
    return hash.result();
}

bool Run::buildDocument()
{
    m_clock.restart();
    const QString processDateIso = toQDate(m_in.processDate).toString(QStringLiteral("yyyy-MM-dd"));
    // After a reversal the period's next posting is a new one, even with the same lines and
    // note. A send of the period whose answer never came keeps its key: whatever the note now
    // says, the service then answers the earlier posting if it took it.
    if (!m_periodRead)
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
    keepDocument();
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

QByteArray Run::documentHead(const QString& processDateIso, bool withKey) const
{
    QByteArray head;
    QXmlStreamWriter w(&head);
    w.writeStartDocument();
    w.writeStartElement(contable() ? QStringLiteral("Comprobante") : QStringLiteral("Factura"));
    w.writeAttribute(QStringLiteral("empresa"), QString::number(m_caller.company));
    w.writeAttribute(QStringLiteral("fecha"), processDateIso);
    w.writeAttribute(QStringLiteral("programa"), m_caller.program);
    w.writeAttribute(QStringLiteral("usuario"), m_caller.user);
    if (withKey)
        w.writeAttribute(QStringLiteral("clave"), m_key);
    if (contable())
        w.writeAttribute(QStringLiteral("nota"), m_in.note);
    w.writeCharacters(QString());  // closes the start tag
    return head;
}

void Run::appendTotals(QByteArray& out, rtl::Money debits, rtl::Money credits, qint64 lines, bool withKey) const
{
    out += "<Totales debitos=\"";
    appendAmount(out, debits);
    out += "\" creditos=\"";
    appendAmount(out, credits);
    out += "\" lineas=\"";
    appendInteger(out, lines);
    out += '"';
    if (withKey) {
        out += " clave=\"";
        out += m_key.toLatin1();  // hexadecimal digits: nothing to escape
        out += '"';
    }
    out += "/>";
    out += contable() ? "</Comprobante>" : "</Factura>";
}

PackedDocument Run::writeDocument(std::future<QByteArray>& linesHash, const QString& processDateIso)
{
    DocumentWriter doc;
    QByteArray& out = doc.buffer();
    rtl::Money debits, credits;
    qint64 n = 0;
    for (const Lines::Line& l : m_lines) {
        appendLineXml(out, m_lines, l, ++n);
        (m_lines.view(l, Lines::Nature) == "D" ? debits : credits) += l.amount;  // throws out of range
        doc.flush();
    }
    appendTotals(out, debits, credits, qint64(m_lines.size()), false);
    m_key = keyOf(linesHash.get(), processDateIso);
    return doc.finish(documentHead(processDateIso, true));
}

LinePipe::LinePipe(std::function<void(const Lines&)> write) : m_write(std::move(write))
{
    m_thread = std::thread([this] {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_waiting.empty() || m_stopped; });
            if (m_stopped)
                return;
            Lines batch = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_busy = true;
            lock.unlock();
            try {
                if (!m_error)
                    m_write(batch);
            } catch (...) {
                m_error = std::current_exception();
            }
            batch.clear();
            lock.lock();
            m_spare.push_back(std::move(batch));
            m_busy = false;
            m_changed.notify_all();
        }
    });
}

LinePipe::~LinePipe()
{
    stop();
}

void LinePipe::put(Lines& batch)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_waiting.size() < 2 || m_stopped; });
    if (m_stopped) {
        batch.clear();
        return;
    }
    m_waiting.push_back(std::move(batch));
    batch = Lines();
    if (!m_spare.empty()) {
        batch = std::move(m_spare.front());
        m_spare.pop_front();
    }
    lock.unlock();
    m_changed.notify_all();
}

void LinePipe::finish()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return (m_waiting.empty() && !m_busy) || m_stopped; });
    if (m_error)
        std::rethrow_exception(m_error);
}

void LinePipe::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_waiting.clear();
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void Run::startDocument()
{
    m_stream = std::make_unique<StreamedSend>(m_s);
    m_writer = std::make_unique<DocumentWriter>();
    // A copy of its own for the send: the writer's threads compress the piece meanwhile, and the
    // two must not share one buffer across threads.
    m_writer->onPiece = [stream = m_stream.get()](const QByteArray& piece) {
        stream->write(QByteArray(piece.constData(), piece.size()));
    };
    m_writer->buffer() += documentHead(toQDate(m_in.processDate).toString(QStringLiteral("yyyy-MM-dd")), false);
    m_writer->flushNow();  // the head goes at once, while the statement runs
    m_pipe = std::make_unique<LinePipe>([this](const Lines& batch) {
        for (const Lines::Line& l : batch)
            documentLine(batch, l);
    });
}

void Run::documentLine(const Lines& lines, const Lines::Line& l)
{
    m_hash.add(lines, l);
    appendLineXml(m_writer->buffer(), lines, l, ++m_written);
    if (!(lines.view(l, Lines::Nature) == "D" ? m_debits : m_credits).tryAdd(l.amount))
        m_totalsOverflow = true;
    m_writer->flush();
}

void Run::dropDocument()
{
    // The transfer first: a pipe waiting for the send to take a piece goes on then.
    if (m_stream)
        m_stream->abort();
    if (m_pipe)
        m_pipe->stop();
    m_pipe.reset();
    m_writer.reset();
    m_stream.reset();
}

bool Run::finishDocument()
{
    m_clock.restart();
    if (!m_writer)
        throw rtl::Exception(QStringLiteral("El documento no se escribió mientras se leían las líneas"));
    // Every line read is written; the rounding lines follow.
    m_pipe->finish();
    m_pipe.reset();
    for (const Lines::Line& l : m_lines)
        documentLine(m_lines, l);
    // The document's totals left the range of amounts (dates whose own sums did not): the run
    // fails as a document written after the checks does.
    if (m_totalsOverflow)
        throw rtl::EIntOverflow(QStringLiteral("Importe fuera de rango"));
    m_key = keyOf(m_hash.result(), toQDate(m_in.processDate).toString(QStringLiteral("yyyy-MM-dd")));
    // The key goes in the totals, the document's last element: it is known only now.
    appendTotals(m_writer->buffer(), m_debits, m_credits, m_written, true);
    m_document = m_writer->finish();  // the last piece goes to the service too, without the end
    m_writer.reset();
    m_sentLines = int(m_written);
    m_lines = Lines();
    // Document and key are kept before the transfer's end: once the service may post, the row
    // holds what the next run must send again if no answer comes.
    keepDocument();
    m_timings.build = m_clock.nsecsElapsed() / 1e9;
    return true;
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

// The document and its key go into the run row, its state "enviando": what the next run sends
// again when no answer comes.
void Run::keepDocument()
{
    m_runRow.set({{QStringLiteral("CLA_IDEM"), m_key},
                  {QStringLiteral("DOC_ENVI"), m_document.stored()},
                  {QStringLiteral("NUM_REGI"), rtl::Variant::fromI4(m_total)},
                  {QStringLiteral("EST_EJEC"), QStringLiteral("enviando")}});
}

}  // namespace engine
