// A run's send to the accounting service and the judgement of its answer.
#include "server/engine/run.h"

#include "rtl/errors.h"

#include <future>

namespace engine {

bool Run::sendDocument()
{
    m_clock.restart();
    // From here on a cancel no longer stops the run: the service may take the document.
    if (!m_record.beginSending(m_total))
        return cancelled();
    // While the service works, the database file takes in the log of the run's writes so far
    // (its document: megabytes at 100 000 entries), so that the commit of the answer has only
    // its own pages to move there (docs/performance.md).
    std::future<void> checkpoint;
    if (std::function<void()> task = m_db.dialect().logCheckpoint(m_db))
        checkpoint = std::async(std::launch::async, std::move(task));
    if (m_stream) {
        // The terminating chunk: the document is whole at the service now.
        m_sent = m_stream->finish();
        m_stream.reset();
        // Nothing reached the service while the lines were read (it could not be reached then):
        // the stored document goes now, tried again as any send.
        if (!m_sent.ok && m_sent.nothingSent)
            m_sent = send(m_s, m_document);
    } else {
        m_sent = send(m_s, m_document);
    }
    if (checkpoint.valid())
        checkpoint.wait();
    m_timings.send = m_clock.nsecsElapsed() / 1e9;
    m_clock.restart();
    if (!m_sent.ok) {
        m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("sin respuesta")}}, true);
        return m_sent.mayHavePosted ? stopUnknown(m_sent.error) : stop(ErrorCode::RunFailed, m_sent.error);
    }
    // The service has answered: its answer is kept with the run's outcome, in one write of
    // the run's row (on SQLite every write of the row rewrites its document too), tried
    // again while the database is busy (the process record's stage may then lag behind).
    try {
        m_record.force(m_total, 0, QString(), QStringLiteral("Guardando respuesta"));
    } catch (const rtl::Exception&) {
    }
    // The receipt is read on a helper thread as it arrives; its packed form and, on another
    // thread, its text are made meanwhile (each a long step for a long receipt).
    std::future<QString> text;
    if (m_sent.status == 200)
        text = std::async(std::launch::async, [this] { return QString::fromUtf8(m_sent.body); });
    m_packedAnswer = packStored(m_sent.body);
    if (text.valid()) {
        m_answerText = text.get();
        m_receipt = m_sent.receipt();
    }
    return true;
}

bool Run::judgeAnswer()
{
    auto end = [&](const QString& state, const QString& receipt = QString()) {
        std::vector<std::pair<QString, rtl::Variant>> values{{QStringLiteral("EST_EJEC"), state},
                                                             {QStringLiteral("RES_SERV"), m_packedAnswer}};
        if (!receipt.isEmpty())
            values.push_back({QStringLiteral("NUM_RECI"), receipt});
        m_runRow.keep(values, true, m_s.answerWriteMs);
    };
    if (m_sent.status != 200) {
        end(QStringLiteral("error del servicio"));
        return stop(ErrorCode::RunFailed, statusMessage(m_sent.status, m_sent.body));
    }
    const Receipt& receipt = m_receipt;
    // An answer that is no receipt of the document leaves the outcome unknown, as no answer
    // does: the row keeps document and key, and the next run sends them again.
    if (!receipt.wellFormed) {
        end(QStringLiteral("respuesta inválida"));
        return stopUnknown(invalidReceipt(receipt.parseError, false));
    }
    // A receipt counts only for the document it answers.
    const QString mismatch = receiptMismatch(
        receipt, SentDocument{m_key, QString::number(m_caller.company),
                              toQDate(m_in.processDate).toString(QStringLiteral("yyyy-MM-dd")), m_sentLines});
    if (!mismatch.isEmpty()) {
        end(QStringLiteral("respuesta inválida"));
        return stopUnknown(invalidReceipt(mismatch, false));
    }
    if (!receipt.accepted) {
        std::vector<std::pair<QString, QString>> rejected;
        rejected.reserve(receipt.rejectedLines.size());
        for (const auto& [line, message] : receipt.rejectedLines)
            rejected.push_back({message, QStringLiteral("Línea %1 rechazada: %2").arg(line).arg(message)});
        m_errors.addGrouped(ErrorCode::RejectedLine, QStringLiteral("líneas rechazadas"), rejected);
        end(QStringLiteral("rechazado"));
        return stop(ErrorCode::RunFailed,
                    QStringLiteral("El servicio contable rechazó el documento: %1").arg(receipt.message));
    }
    // The posting happened: it is recorded and the client is told so whatever the database
    // does.
    end(receipt.duplicate ? QStringLiteral("duplicado") : QStringLiteral("aceptado"), receipt.number);
    return true;
}

}  // namespace engine
