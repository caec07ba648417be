// One reversal: the caller's accepted posting found, the service asked to reverse it, the run
// table told what happened.
#include "server/engine/engine.h"

#include "data/query.h"
#include "rtl/errors.h"
#include "rtl/text.h"
#include "server/engine/client.h"
#include "server/engine/document.h"
#include "server/engine/outcome.h"
#include "server/engine/records.h"

#include <QRegularExpression>
#include <QXmlStreamWriter>

#include <optional>

namespace engine {

namespace {

// One reversal: finds the caller's accepted posting, asks the service to reverse it and keeps
// what happened in the run table.
class Reversal {
public:
    // `db` and `s` are kept by reference and must outlive the object, while the caller is copied.
    // The error rows get their process date later, from findPosting().
    Reversal(data::SDatabase& db, const Settings& s, const Caller& caller)
        : m_db(db), m_s(s), m_caller(caller), m_errors(db, caller, 0), m_runRow(db)
    {}

    Outcome execute(const rtl::Variant& input)
    {
        // Both texts start empty, so a refused or failed reversal still answers with the
        // two-element array; judgeAnswer() fills the first on success.
        m_out.output = rtl::Variant::array({rtl::Variant(QString()), rtl::Variant(QString())});
        // A refusal here comes before the run row is inserted, so it is answered without error
        // rows and without markFailed().
        if (!checkInput(input) || !findPosting())
            return answer();
        try {
            if (sendRequest() && judgeAnswer())
                return answer();
        } catch (const std::exception& e) {
            // This replaces whatever stop was set before: the exception's text is what the caller
            // gets.
            m_stop =
                Stop{ErrorCode::Internal,
                     QStringLiteral("Error en la ejecución del proceso: %1").arg(QString::fromUtf8(e.what())), false};
        }
        // `m_stop` is set on each path to this point: both steps return false through stop(), and
        // the handler above assigns it.
        m_errors.add(m_stop->code, m_stop->message);
        m_errors.write();
        try {
            m_runRow.markFailed();
        } catch (const std::exception&) {
            // The reversal's own error is what the caller needs.
        }
        return answer();
    }

private:
    // Returns false so that a step can end with `return stop(...)`. `unknown` marks a failure
    // after which the service may already have made the reversal.
    bool stop(ErrorCode code, const QString& message, bool unknown = false)
    {
        m_stop = Stop{code, message, false, unknown};
        return false;
    }

    // Fills `m_number` and `m_reason` without touching the database; the later steps count on both
    // being trimmed and not empty.
    bool checkInput(const rtl::Variant& input)
    {
        if (!input.isArray() || input.size() != 3)
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("Datos de entrada inválidos: se esperaban [sesión, comprobante, motivo]"));
        // The conversions throw on a value of the wrong kind; the handler turns that into an
        // ordinary refusal.
        try {
            if (input[0].toI4() != m_caller.sessionId)
                return stop(ErrorCode::ReversalFailed,
                            QStringLiteral("El identificador de sesión %1 no corresponde a la sesión %2")
                                .arg(input[0].toI4())
                                .arg(m_caller.sessionId));
            // Upper case goes before the pattern check and the query: " c-000001 " becomes
            // "C-000001", which is what both compare.
            m_number = rtl::trim(input[1].toText()).toUpper();
            m_reason = rtl::trim(input[2].toText());
        } catch (const rtl::Exception& e) {
            return stop(ErrorCode::ReversalFailed, QStringLiteral("Datos de entrada inválidos: ") + e.message());
        }
        // The number becomes part of the request's path in sendRequest(), so its shape is settled
        // here: C or F, a dash and one to twelve digits.
        static const QRegularExpression kNumber(QStringLiteral("^[CF]-[0-9]{1,12}$"));
        if (!kNumber.match(m_number).hasMatch())
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("Número de comprobante inválido: '%1' (por ejemplo C-000001)").arg(m_number));
        if (m_reason.isEmpty())
            return stop(ErrorCode::ReversalFailed, QStringLiteral("Indique el motivo de la reversión"));
        // Cut once here, so the request and MOT_REVE carry the same text of at most 255
        // characters.
        m_reason = m_reason.left(255);
        return true;
    }

    // The caller's company must have posted the receipt; a receipt reversed before says so.
    bool findPosting()
    {
        data::SQuery q;
        q.setConnection(&m_db);
        // Rows still in force sort before reversed ones, so "already reversed" is reported only
        // when no accepted or duplicate row is left. Within each group the highest RMT_EJEC wins:
        // with 10 reversado, 12 aceptado and 15 duplicado, row 15 is taken.
        q.setSQLText(
            QStringLiteral("SELECT RMT_EJEC, FEC_PROC, EST_EJEC, TIP_EJEC FROM NM_EJECU WHERE COD_EMPR = :PSM_COD_EMPR "
                           "AND NUM_RECI = :PST_NUM_RECI"
                           " AND TIP_EJEC IN ('C', 'F') AND EST_EJEC IN ('aceptado', 'duplicado', 'reversado')"
                           " ORDER BY CASE WHEN EST_EJEC = 'reversado' THEN 1 ELSE 0 END, RMT_EJEC DESC"));
        // The company comes from the caller, not from the input, so a receipt number of another
        // company finds nothing.
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        q.paramByName(QStringLiteral("PST_NUM_RECI")).value = m_number;
        q.open();
        if (q.eof())
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("La empresa %1 no tiene un comprobante aceptado con el número %2")
                            .arg(m_caller.company)
                            .arg(m_number));
        m_original = q.field(0).toI4();
        // Date and kind are those of the posting found; the claim in sendRequest() needs them to
        // name the same period as the posting's run.
        m_date = rtl::dateOf(q.field(1).toDate());
        const bool reversed = rtl::trim(q.field(2).toText()) == QLatin1String("reversado");
        m_kind = rtl::trim(q.field(3).toText());
        q.close();
        m_errors.setProcessDate(m_date);
        if (reversed) {
            // The reversal that succeeded stored this row's id in REF_EJEC and its own receipt in
            // NUM_RECI. If no such row is found, the message simply leaves out the parentheses.
            data::SQuery r;
            r.setConnection(&m_db);
            r.setSQLText(QStringLiteral(
                "SELECT NUM_RECI FROM NM_EJECU WHERE REF_EJEC = :PIN_REF_EJEC AND EST_EJEC = 'aceptado'"));
            r.paramByName(QStringLiteral("PIN_REF_EJEC")).value = rtl::Variant::fromI4(m_original);
            r.open();
            const QString by = r.eof() ? QString() : rtl::trim(r.field(0).toText());
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("El comprobante %1 ya fue reversado%2")
                            .arg(m_number, by.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(by)));
        }
        return true;
    }

    // The order matters: the row is inserted first because the claim needs its id, the claim is
    // held before anything is sent, and the request is stored before it goes out.
    bool sendRequest()
    {
        // The writer escapes the attribute values, so a reason with quotes or "&" still gives
        // well-formed XML.
        QXmlStreamWriter w(&m_request);
        w.writeStartDocument();
        w.writeStartElement(QStringLiteral("Reversion"));
        w.writeAttribute(QStringLiteral("numero"), m_number);
        w.writeAttribute(QStringLiteral("empresa"), QString::number(m_caller.company));
        w.writeAttribute(QStringLiteral("usuario"), m_caller.user);
        w.writeAttribute(QStringLiteral("motivo"), m_reason);
        w.writeEndElement();
        w.writeEndDocument();
        // Kind "R" keeps this row out of the queries on 'C' and 'F', so a reversal is never picked
        // as a posting to reverse, nor marked reversed itself.
        m_runRow.insert(m_caller, QStringLiteral("R"), m_date);
        // The reversal holds the period like a run does: a run of the period going on now could
        // otherwise record its posting of the receipt after the reversal marked it reversed.
        ClaimHolder holder;
        // The claim is taken under the posting's kind, not "R"; under "R" it would not name the
        // same period as a voucher or invoice run.
        if (!PeriodClaim(m_db).take(m_caller.company, m_date, m_kind, m_runRow.id(), holder)) {
            m_runRow.set({{QStringLiteral("REF_EJEC"), rtl::Variant::fromI4(m_original)},
                          {QStringLiteral("MOT_REVE"), m_reason},
                          {QStringLiteral("EST_EJEC"), QStringLiteral("repetido")}},
                         true);
            return stop(ErrorCode::AlreadyRunning,
                        QStringLiteral("Ya está en curso %1 del %2, iniciado el %3 por %4: espere su resultado")
                            .arg(m_kind == QLatin1String("F") ? QStringLiteral("una factura")
                                                              : QStringLiteral("un comprobante"),
                                 dayText(m_date), momentText(holder.startedAt), holder.user));
        }
        // Written before the send, so the row already shows what was asked if the process ends
        // while waiting. The states that end the reversal pass `true` as well; this one does not.
        m_runRow.set({{QStringLiteral("REF_EJEC"), rtl::Variant::fromI4(m_original)},
                      {QStringLiteral("MOT_REVE"), m_reason},
                      {QStringLiteral("DOC_ENVI"), packStored(m_request)},
                      {QStringLiteral("EST_EJEC"), QStringLiteral("enviando")}});
        m_sent = post(m_s, m_number + QStringLiteral("/reversal"), PackedDocument::pack(m_request));
        // `mayHavePosted` tells a request that may have reached the service from one that did not,
        // and goes on as the stop's `unknown`.
        if (!m_sent.ok) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("sin respuesta")}}, true);
            return stop(ErrorCode::ReversalFailed, m_sent.error, m_sent.mayHavePosted);
        }
        // The raw answer is kept before it is judged, so it stays in the row whichever state
        // judgeAnswer() gives.
        m_runRow.set({{QStringLiteral("RES_SERV"), packStored(m_sent.body)}});
        return true;
    }

    // The checks narrow in order: status, then a well-formed receipt that matches, then
    // acceptance. Only an answer that passes them all changes the original posting's rows.
    bool judgeAnswer()
    {
        const Receipt receipt = readReceipt(m_sent.body);
        if (m_sent.status == 404) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("rechazado")}}, true);
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("El servicio contable no conoce el comprobante %1").arg(m_number));
        }
        if (m_sent.status != 200) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("error del servicio")}}, true);
            return stop(ErrorCode::ReversalFailed, statusMessage(m_sent.status, m_sent.body));
        }
        // An answer that is no receipt of this reversal leaves its outcome unknown, as no answer
        // does: asked again, the service answers the reversal it made, if it made one.
        QString mismatch = receipt.parseError;
        // Only an accepted receipt is compared, so a rejection keeps its own message. The company
        // is compared as text: for company 7, "7" matches and "007" does not.
        if (receipt.wellFormed && receipt.accepted && receipt.company != QString::number(m_caller.company))
            mismatch = QStringLiteral("el recibo es de otra empresa (%1, se envió %2)")
                           .arg(receipt.company)
                           .arg(m_caller.company);
        else if (receipt.wellFormed && receipt.accepted && receipt.reverses != m_number)
            mismatch =
                QStringLiteral("el recibo reversa otro comprobante (%1, se pidió %2)").arg(receipt.reverses, m_number);
        if (!receipt.wellFormed || !mismatch.isEmpty()) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("respuesta inválida")}}, true);
            return stop(ErrorCode::ReversalFailed, invalidReceipt(mismatch, true), true);
        }
        if (!receipt.accepted) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("rechazado")}}, true);
            return stop(ErrorCode::ReversalFailed,
                        QStringLiteral("El servicio contable rechazó la reversión: %1").arg(receipt.message));
        }
        // NUM_RECI here is the reversal's own receipt, the one findPosting() shows when the same
        // posting is asked for again.
        m_runRow.set(
            {{QStringLiteral("EST_EJEC"), QStringLiteral("aceptado")}, {QStringLiteral("NUM_RECI"), receipt.number}},
            true);
        // Every run that ended on the reversed receipt (its duplicates too) is reversed now.
        data::SQuery q;
        q.setConnection(&m_db);
        // With row 12 aceptado and row 15 duplicado on C-000001, both become reversado, so a
        // second request finds no row in force.
        q.setSQLText(QStringLiteral(
            "UPDATE NM_EJECU SET EST_EJEC = 'reversado' WHERE COD_EMPR = :PSM_COD_EMPR AND NUM_RECI = :PST_NUM_RECI"
            " AND TIP_EJEC IN ('C', 'F') AND EST_EJEC IN ('aceptado', 'duplicado')"));
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        q.paramByName(QStringLiteral("PST_NUM_RECI")).value = m_number;
        q.execSQL();
        m_out.output = rtl::Variant::array({rtl::Variant(QString::fromUtf8(m_sent.body)), rtl::Variant(QString())});
        return true;
    }

    // The common exit for success, refusal and failure: without a stop the outcome goes back as it
    // stands, otherwise the stop gives the result and the text.
    Outcome answer()
    {
        if (m_stop) {
            m_out.result = failedResult(*m_stop);
            m_out.errorText = m_errors.withWriteError(m_stop->message);
        }
        return m_out;
    }

    data::SDatabase& m_db;
    const Settings& m_s;
    const Caller m_caller;
    ErrorRows m_errors;
    RunRow m_runRow;
    Outcome m_out;
    // Empty as long as no step has failed; answer() tells success from failure by it alone.
    std::optional<Stop> m_stop;
    QString m_number, m_reason, m_kind;
    // The RMT_EJEC of the posting found, stored as REF_EJEC in the reversal's row to link the two.
    int m_original = 0;
    rtl::TDateTime m_date = 0;
    QByteArray m_request;
    SendResult m_sent;
};

}  // namespace

Outcome RunEngine::reverse(const Caller& caller, const rtl::Variant& input)
{
    // A new object for each call: the request buffer, the stop and the run row belong to a single
    // reversal.
    Reversal reversal(m_db, m_settings, caller);
    return reversal.execute(input);
}

}  // namespace engine
