// A run's control and outcome: the steps in order (RunEngine::run), the input checked, the run
// begun, and how it ends.
#include "server/engine/run.h"

#include "data/query.h"
#include "rpc/requests.h"
#include "rtl/errors.h"
#include "rtl/text.h"
#include "server/allowlist.h"

namespace engine {

// The run, step by step: the whole path of a posting through the engine reads here.
Outcome RunEngine::run(Kind kind, const Caller& caller, const rtl::Variant& input)
{
    m_timings = Timings{};
    Run run(m_db, m_settings, kind, caller, m_timings, onProgress);
    // A refused input is answered at once: nothing is recorded for it.
    if (!run.checkInput(input))
        return run.refused();
    try {
        if (run.begin()) {
            const bool done = run.chooseSend() ? run.readAndSend() && run.notCancelled() && run.checkEntries()
                                                     && run.notCancelled() && run.finishDocument()
                                                     && run.checkNotPosted() && run.sendDocument() && run.judgeAnswer()
                                               : run.readEntries() && run.notCancelled() && run.checkEntries()
                                                     && run.notCancelled() && run.buildDocument()
                                                     && run.checkNotPosted() && run.sendDocument() && run.judgeAnswer();
            if (done)
                return run.succeeded();
        }
    } catch (const std::exception& e) {
        run.stop(ErrorCode::Internal,
                 QStringLiteral("Error en la ejecución del proceso: %1").arg(QString::fromUtf8(e.what())));
    }
    return run.failed();
}

bool Run::chooseSend()
{
    if (!m_s.streamedSend)
        return false;
    // After a reversal the period's next posting is a new one (its key counts the reversals);
    // a send of unknown outcome is repeated as it was stored.
    m_period = readPeriod(m_db, m_caller.company, m_in.processDate, m_kind);
    m_periodRead = true;
    m_streamed = m_period.pendingDocument.isEmpty();
    return m_streamed;
}

bool Run::checkInput(const rtl::Variant& input)
{
    try {
        const rpc::RunRequest request = rpc::RunRequest::fromVariant(
            input, contable() ? rpc::RunKind::Voucher : rpc::RunKind::Invoice,
            [](const QString& statement) { return statement.simplified() == server::entriesStatement().simplified(); });
        m_in.session = request.session;
        m_in.processDate = rtl::dateOf(request.processDate);
        m_in.note = rtl::trim(request.note);
        m_in.clientCount = request.clientCount;
        m_in.xmlCopy = request.xmlCopy;
    } catch (const rtl::Exception& e) {
        return stop(ErrorCode::RunFailed, e.message());
    }
    m_errors.setProcessDate(m_in.processDate);
    if (m_in.session != m_caller.sessionId)
        return stop(ErrorCode::RunFailed, QStringLiteral("El identificador de sesión %1 no corresponde a la sesión %2")
                                              .arg(m_in.session)
                                              .arg(m_caller.sessionId));
    return true;
}

bool Run::begin()
{
    m_runRow.insert(m_caller, m_kind, m_in.processDate);
    m_record.start(m_in.clientCount);
    ClaimHolder holder;
    if (PeriodClaim(m_db).take(m_caller.company, m_in.processDate, kindCode(m_kind), m_runRow.id(), holder))
        return true;
    m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("repetido")}}, true);
    return stop(ErrorCode::AlreadyRunning,
                QStringLiteral("Ya está en curso %1 del %2, iniciado el %3 por %4: espere su resultado")
                    .arg(contable() ? QStringLiteral("un comprobante") : QStringLiteral("una factura"),
                         dayText(m_in.processDate), momentText(holder.startedAt), holder.user));
}

bool Run::cancelled()
{
    m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("cancelado")}}, true);
    return stop(ErrorCode::Cancelled,
                QStringLiteral("Proceso cancelado por el usuario: no se envió nada al servicio contable"));
}

Outcome Run::succeeded()
{
    // The posting is done: a busy database may keep the process record from saying so, not
    // the client from hearing it.
    try {
        m_record.result(QStringLiteral("T"), QStringLiteral("Terminado"));
    } catch (const rtl::Exception&) {
    }
    // The answer goes to the caller as text; its bytes are let go at once (a million lines
    // answer some 85 MB).
    m_sent.body = QByteArray();
    m_packedAnswer = QString();
    m_out.output = rtl::Variant::array(
        {rtl::Variant(m_answerText), rtl::Variant(m_in.xmlCopy ? QString::fromUtf8(m_document.unpack()) : QString())});
    m_answerText = QString();
    m_timings.write = m_clock.nsecsElapsed() / 1e9;
    return m_out;
}

Outcome Run::refused()
{
    m_out.result = 1;
    m_out.errorText = m_stop->message;
    return m_out;
}

Outcome Run::failed()
{
    // A document on its way is cut short first: the service posts nothing of it.
    dropDocument();
    m_out.result = failedResult(*m_stop);
    m_out.errorText = m_stop->message;
    if (!m_stop->logged)
        m_errors.addFirst(m_stop->code, m_stop->message);
    m_errors.write();
    try {
        // Nothing was posted: the count the form reports at the end says so.
        const QString end = m_stop->code == ErrorCode::Cancelled ? QStringLiteral("Cancelado")
                                                                 : QStringLiteral("Terminado con errores");
        m_record.force(0, 0, QString(), end);
        m_runRow.set({{QStringLiteral("NUM_ERRO"), rtl::Variant::fromI4(m_errors.count())}}, false);
        m_runRow.markFailed();
        m_record.result(QStringLiteral("E"), end);
    } catch (const std::exception&) {
        // The run's own error is what the caller needs; the bookkeeping failure is secondary.
    }
    m_out.errorText = m_errors.withWriteError(m_out.errorText);
    return m_out;
}

}  // namespace engine
