// The run engine: one voucher or invoice run from the checked input to the stored answer, as a
// sequence of named steps. A step that cannot go on records why (`Stop`) and returns false; the
// run then ends through `failed()`, which writes the error rows and closes the records.
#include "server/engine/engine.h"

#include "data/query.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"
#include "rtl/money.h"
#include "rtl/text.h"
#include "server/allowlist.h"
#include "server/engine/client.h"
#include "server/engine/records.h"

#include <QCryptographicHash>
#include <QDate>
#include <QElapsedTimer>
#include <QXmlStreamWriter>

#include <cmath>
#include <map>
#include <optional>

namespace engine {

namespace {

// Entries of the date whose account or process identifier has no master row: the inner joins of
// the entries statement would drop them without a word, so the run reports them instead.
const char* kOrphansSql =
    "SELECT A.COD_CUEN, A.SUB_CUE1, A.COD_IPRO, A.VAL_TRAN, A.NAT_TRAN,"
    " (SELECT COUNT(*) FROM NM_NCMCO C WHERE C.COD_EMPR = A.COD_EMPR AND C.COD_CUEN = A.COD_CUEN"
    "   AND C.SUB_CUE1 = A.SUB_CUE1 AND C.SUB_CUE2 = A.SUB_CUE2 AND C.SUB_CUE3 = A.SUB_CUE3"
    "   AND C.SUB_CUE4 = A.SUB_CUE4 AND C.SUB_CUE5 = A.SUB_CUE5) AS CTA,"
    " (SELECT COUNT(*) FROM NM_NCIPR B WHERE B.COD_EMPR = A.COD_EMPR AND B.COD_IPRO = A.COD_IPRO) AS IPR"
    " FROM NM_DNCMO A WHERE A.COD_EMPR = :PSMCOD_EMPR AND A.FEC_PROC = :PDTFEC_PROC";

struct Line {
    int n = 0;
    QDate date;
    QString note, account, costCentre, thirdRel, sub1, nature, processName, accountName;
    double thirdParty = 0;
    int processId = 0;
    rtl::Money amount;
    bool rounding = false;
};

QDate toQDate(rtl::TDateTime dt) {
    uint16_t y, m, d;
    rtl::decodeDate(dt, y, m, d);
    return QDate(y, m, d);
}

// Why a run stopped before its end.
struct Stop {
    ErrorCode code = ErrorCode::RunFailed;
    QString message;       // the caller's error text
    bool logged = false;   // the problems behind it are error rows already
};

// What the client sent, once checked.
struct Input {
    int32_t session = 0;
    rtl::TDateTime date = 0;
    QString note;
    int32_t clientCount = 0;
    bool xmlCopy = false;
};

// One run: the state carried from step to step.
class Run {
public:
    Run(data::SDatabase& db, const Settings& s, Kind kind, const Caller& caller, Timings& timings,
        const std::function<void(int, int)>& onProgress)
        : m_db(db), m_s(s), m_kind(kind), m_caller(caller), m_timings(timings),
          m_errors(db, caller, 0), m_runRow(db), m_record(db, caller, s) {
        m_record.onProgress = onProgress;
    }

    Outcome execute(const rtl::Variant& input) {
        m_out.output = rtl::Variant::array({rtl::Variant(QString()), rtl::Variant(QString())});
        // A refused input is answered at once: nothing is recorded for it.
        if (!checkInput(input)) return refused();
        m_errors.setDate(m_in.date);
        try {
            begin();
            if (readEntries() && checkEntries() && buildDocument() && sendDocument() && judgeAnswer())
                return succeeded();
        } catch (const std::exception& e) {
            m_stop = Stop{ErrorCode::Internal,
                          QStringLiteral("Error en la ejecución del proceso: %1").arg(QString::fromUtf8(e.what())), false};
        }
        return failed();
    }

private:
    bool contable() const { return m_kind == Kind::Contable; }

    bool stop(ErrorCode code, const QString& message, bool logged = false) {
        m_stop = Stop{code, message, logged};
        return false;
    }

    // Kinds and sizes, the allowlisted statement, the session's own run.
    bool checkInput(const rtl::Variant& input) {
        const size_t expected = contable() ? 7 : 6;
        if (!input.isArray() || input.size() != expected)
            return stop(ErrorCode::RunFailed, QStringLiteral("Datos de entrada inválidos: se esperaban %1 elementos").arg(expected));
        try {
            m_in.session = input[0].toI4();
            if (!input[2].isText() ||
                server::foldWhitespace(input[2].rawText()) != server::foldWhitespace(server::entriesStatement()))
                return stop(ErrorCode::RunFailed, QStringLiteral("La sentencia de movimientos enviada no es la autorizada"));
            m_in.date = rtl::dateOf(input[3].toDate());
            if (contable()) {
                m_in.note = rtl::trim(input[4].toText());
                m_in.clientCount = input[5].toI4();
                m_in.xmlCopy = input[6].toBool();
            } else {
                m_in.clientCount = input[4].toI4();
                m_in.xmlCopy = input[5].toBool();
            }
        } catch (const rtl::Exception& e) {
            return stop(ErrorCode::RunFailed, QStringLiteral("Datos de entrada inválidos: ") + e.message());
        }
        if (m_in.session != m_caller.sessionId)
            return stop(ErrorCode::RunFailed, QStringLiteral("El identificador de sesión %1 no corresponde a la sesión %2")
                                                  .arg(m_in.session).arg(m_caller.sessionId));
        return true;
    }

    // The run's row and a fresh process record.
    void begin() {
        m_runRow.insert(m_caller, m_kind, m_in.date);
        m_record.start(m_in.clientCount);
    }

    // The grouped entries (our own copy of the statement, with bound values) and the entries
    // that the statement's joins would drop.
    bool readEntries() {
        m_clock.start();
        m_entries.setConnection(&m_db);
        m_entries.setSQLText(server::entriesStatement());
        m_entries.paramByName(QStringLiteral("PSMCOD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        m_entries.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(m_in.date);
        m_entries.open();
        m_total = m_entries.recordCount();
        m_orphans.setConnection(&m_db);
        m_orphans.setSQLText(QString::fromLatin1(kOrphansSql));
        m_orphans.paramByName(QStringLiteral("PSMCOD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        m_orphans.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(m_in.date);
        m_orphans.open();
        m_timings.read = m_clock.nsecsElapsed() / 1e9;
        m_record.setTotal(m_total);
        return true;
    }

    // Everything that would make the document wrong, before anything is sent.
    bool checkEntries() {
        m_clock.restart();
        for (; !m_orphans.eof(); m_orphans.next()) {
            if (m_orphans.fieldByName(QStringLiteral("CTA")).toI4() == 0)
                m_errors.add(ErrorCode::UnknownAccount,
                             QStringLiteral("Cuenta desconocida: %1-%2 (valor %3)")
                                 .arg(rtl::trim(m_orphans.fieldByName(QStringLiteral("COD_CUEN")).toText()),
                                      rtl::trim(m_orphans.fieldByName(QStringLiteral("SUB_CUE1")).toText()),
                                      m_orphans.fieldByName(QStringLiteral("VAL_TRAN")).toText()));
            if (m_orphans.fieldByName(QStringLiteral("IPR")).toI4() == 0)
                m_errors.add(ErrorCode::UnknownProcess, QStringLiteral("Identificador de proceso desconocido: %1")
                                                            .arg(m_orphans.fieldByName(QStringLiteral("COD_IPRO")).toText()));
        }
        if (contable() && m_in.note.isEmpty()) m_errors.add(ErrorCode::NoNote, QStringLiteral("El comprobante no tiene nota"));
        if (m_total == 0) m_errors.add(ErrorCode::NoEntries, QStringLiteral("No hay movimientos para la fecha y la empresa"));
        if (m_in.clientCount != m_total)
            m_errors.add(ErrorCode::CountMismatch, QStringLiteral("El cliente consultó %1 registros y el servidor leyó %2")
                                                       .arg(m_in.clientCount).arg(m_total));

        m_lines.reserve(size_t(m_total));
        std::map<QDate, std::pair<rtl::Money, rtl::Money>> perDate;  // debits, credits
        int n = 0;
        data::SQuery& q = m_entries;
        for (q.first(); !q.eof(); q.next()) {
            Line l;
            l.n = ++n;
            l.date = toQDate(q.field(0).toDate());
            l.note = rtl::trim(q.field(1).toText());
            l.account = rtl::trim(q.field(2).toText());
            const std::optional<rtl::Money> amount = rtl::Money::fromVariant(q.field(3));
            l.costCentre = rtl::trim(q.field(4).toText());
            l.thirdParty = q.field(5).toDouble();
            l.thirdRel = rtl::trim(q.field(6).toText());
            l.sub1 = rtl::trim(q.field(7).toText());
            l.nature = rtl::trim(q.field(8).toText()).toUpper();
            l.processId = q.field(9).toI4();
            l.processName = rtl::trim(q.field(10).toText());
            l.accountName = rtl::trim(q.field(11).toText());
            if (amount) l.amount = *amount;
            if (l.nature != QLatin1String("D") && l.nature != QLatin1String("C"))
                m_errors.add(ErrorCode::BadNature, QStringLiteral("Línea %1, cuenta %2: naturaleza inválida '%3'")
                                                       .arg(l.n).arg(l.account, l.nature));
            else if (!amount)
                m_errors.add(ErrorCode::BadValue, QStringLiteral("Línea %1, cuenta %2: valor no válido o fuera del rango de importes")
                                                      .arg(l.n).arg(l.account));
            else if (amount->isNegative())
                m_errors.add(ErrorCode::NegativeValue, QStringLiteral("Línea %1, cuenta %2: valor negativo %3")
                                                           .arg(l.n).arg(l.account, amount->toText()));
            else if (!(l.nature == QLatin1String("D") ? perDate[l.date].first : perDate[l.date].second).tryAdd(*amount))
                m_errors.add(ErrorCode::BadValue, QStringLiteral("Línea %1, cuenta %2: la suma del %3 excede el rango de importes")
                                                      .arg(l.n).arg(l.account, l.date.toString(QStringLiteral("yyyy-MM-dd"))));
            m_record.reach(n, l.thirdParty, l.account + QLatin1Char(' ') + l.accountName, QStringLiteral("Revisando movimientos"));
            m_lines.push_back(std::move(l));
        }
        const rtl::Money tolerance =
            rtl::Money::fromAmount(m_s.roundingTolerance).value_or(rtl::Money::fromCents(rtl::Money::kMaxCents));
        for (const auto& [d, sums] : perDate) {
            const rtl::Money diff = sums.first - sums.second;  // both sides are not negative: no overflow
            if (diff == rtl::Money()) continue;
            const bool withinTolerance = diff.abs() <= tolerance;
            if (withinTolerance && !m_s.roundingAccount.isEmpty()) {
                Line r;
                r.n = ++n;
                r.date = d;
                r.note = QStringLiteral("Ajuste por redondeo");
                r.account = m_s.roundingAccount;
                r.nature = diff > rtl::Money() ? QStringLiteral("C") : QStringLiteral("D");
                r.amount = diff.abs();
                r.rounding = true;
                m_lines.push_back(std::move(r));
            } else {
                m_errors.add(ErrorCode::Unbalanced,
                             QStringLiteral("El comprobante del %1 no está balanceado: débitos %2, créditos %3")
                                 .arg(d.toString(QStringLiteral("yyyy-MM-dd")), sums.first.toText(), sums.second.toText()));
            }
        }
        m_timings.check = m_clock.nsecsElapsed() / 1e9;
        if (m_errors.count() > 0)
            return stop(ErrorCode::RunFailed, QStringLiteral("El comprobante tiene %1 error(es) y no se envió: %2")
                                                  .arg(m_errors.count()).arg(m_errors.first()), true);
        return true;
    }

    // The document, with its idempotency key over the grouped lines; kept in the run's row.
    bool buildDocument() {
        m_clock.restart();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (const Line& l : m_lines)
            hash.addData(QStringLiteral("%1|%2|%3|%4|%5|%6|%7\n").arg(l.account, l.sub1, l.costCentre)
                             .arg(l.thirdParty, 0, 'f', 0).arg(l.nature).arg(l.amount.cents()).arg(l.processId).toUtf8());
        const QString isoDate = toQDate(m_in.date).toString(QStringLiteral("yyyy-MM-dd"));
        QCryptographicHash keyHash(QCryptographicHash::Sha256);
        keyHash.addData(QStringLiteral("%1|%2|%3|%4|%5|").arg(m_caller.company).arg(isoDate, m_caller.program,
                            contable() ? QStringLiteral("C") : QStringLiteral("F"), m_in.note).toUtf8());
        keyHash.addData(hash.result());
        const QString key = QString::fromLatin1(keyHash.result().toHex());
        {
            QXmlStreamWriter w(&m_document);
            w.writeStartDocument();
            w.writeStartElement(contable() ? QStringLiteral("Comprobante") : QStringLiteral("Factura"));
            w.writeAttribute(QStringLiteral("empresa"), QString::number(m_caller.company));
            w.writeAttribute(QStringLiteral("fecha"), isoDate);
            w.writeAttribute(QStringLiteral("programa"), m_caller.program);
            w.writeAttribute(QStringLiteral("usuario"), m_caller.user);
            w.writeAttribute(QStringLiteral("clave"), key);
            if (contable()) w.writeAttribute(QStringLiteral("nota"), m_in.note);
            rtl::Money debits, credits;
            for (const Line& l : m_lines) {
                w.writeStartElement(QStringLiteral("Linea"));
                w.writeAttribute(QStringLiteral("n"), QString::number(l.n));
                w.writeAttribute(QStringLiteral("cuenta"), l.account);
                w.writeAttribute(QStringLiteral("subcuenta"), l.sub1);
                w.writeAttribute(QStringLiteral("centroCosto"), l.costCentre);
                w.writeAttribute(QStringLiteral("tercero"), QString::number(l.thirdParty, 'f', 0));
                w.writeAttribute(QStringLiteral("terceroRelacionado"), l.thirdRel);
                w.writeAttribute(QStringLiteral("naturaleza"), l.nature);
                w.writeAttribute(QStringLiteral("valor"), l.amount.toText());
                w.writeAttribute(QStringLiteral("proceso"), QString::number(l.processId));
                w.writeAttribute(QStringLiteral("descripcion"), l.rounding ? l.note : l.accountName);
                if (l.rounding) w.writeAttribute(QStringLiteral("redondeo"), QStringLiteral("true"));
                w.writeEndElement();
                (l.nature == QLatin1String("D") ? debits : credits) += l.amount;  // throws out of range
            }
            w.writeStartElement(QStringLiteral("Totales"));
            w.writeAttribute(QStringLiteral("debitos"), debits.toText());
            w.writeAttribute(QStringLiteral("creditos"), credits.toText());
            w.writeAttribute(QStringLiteral("lineas"), QString::number(m_lines.size()));
            w.writeEndElement();
            w.writeEndElement();
            w.writeEndDocument();
        }
        m_runRow.set({{QStringLiteral("CLA_IDEM"), key}, {QStringLiteral("DOC_ENVI"), QString::fromUtf8(m_document)},
                      {QStringLiteral("NUM_REGI"), rtl::Variant::fromI4(m_total)},
                      {QStringLiteral("EST_EJEC"), QStringLiteral("enviando")}});
        m_timings.build = m_clock.nsecsElapsed() / 1e9;
        return true;
    }

    // The document to the accounting service.
    bool sendDocument() {
        m_clock.restart();
        m_record.force(m_total, 0, QString(), QStringLiteral("Enviando al servicio contable"));
        m_sent = send(m_s, m_document);
        m_timings.send = m_clock.nsecsElapsed() / 1e9;
        m_clock.restart();
        if (!m_sent.ok) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("sin respuesta")}}, true);
            return stop(ErrorCode::RunFailed, m_sent.error);
        }
        m_runRow.set({{QStringLiteral("RES_SERV"), QString::fromUtf8(m_sent.body)}});
        return true;
    }

    // The service's answer: status, receipt, acceptance.
    bool judgeAnswer() {
        if (m_sent.status != 200) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("error del servicio")}}, true);
            return stop(ErrorCode::RunFailed, QStringLiteral("El servicio contable respondió HTTP %1").arg(m_sent.status));
        }
        const Receipt receipt = readReceipt(m_sent.body);
        if (!receipt.wellFormed) {
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("respuesta inválida")}}, true);
            return stop(ErrorCode::RunFailed,
                        QStringLiteral("Respuesta inválida del servicio contable: %1").arg(receipt.parseError));
        }
        if (!receipt.accepted) {
            for (const auto& [line, message] : receipt.rejectedLines)
                m_errors.add(ErrorCode::RejectedLine, QStringLiteral("Línea %1 rechazada: %2").arg(line).arg(message));
            m_runRow.set({{QStringLiteral("EST_EJEC"), QStringLiteral("rechazado")}}, true);
            return stop(ErrorCode::RunFailed,
                        QStringLiteral("El servicio contable rechazó el documento: %1").arg(receipt.message));
        }
        m_runRow.set({{QStringLiteral("EST_EJEC"), receipt.duplicate ? QStringLiteral("duplicado") : QStringLiteral("aceptado")}},
                     true);
        return true;
    }

    // The answer and, when asked for, the document sent.
    Outcome succeeded() {
        m_record.result(QStringLiteral("T"), QStringLiteral("Terminado"));
        m_out.output = rtl::Variant::array({rtl::Variant(QString::fromUtf8(m_sent.body)),
                                            rtl::Variant(m_in.xmlCopy ? QString::fromUtf8(m_document) : QString())});
        m_timings.write = m_clock.nsecsElapsed() / 1e9;
        return m_out;
    }

    Outcome refused() {
        m_out.result = 1;
        m_out.errorText = m_stop->message;
        return m_out;
    }

    // A failed run: its errors are logged, its row and its process record say how it ended.
    Outcome failed() {
        m_out.result = 1;
        m_out.errorText = m_stop->message;
        if (!m_stop->logged) m_errors.add(m_stop->code, m_stop->message);
        m_errors.write();
        try {
            m_runRow.set({{QStringLiteral("NUM_ERRO"), rtl::Variant::fromI4(m_errors.count())}}, false);
            m_runRow.markFailed();
            m_record.result(QStringLiteral("E"), QStringLiteral("Terminado con errores"));
        } catch (const std::exception&) {
            // The run's own error is what the caller needs; the bookkeeping failure is secondary.
        }
        if (!m_errors.writeError().isEmpty())
            m_out.errorText += QStringLiteral(" (no se pudo registrar el log de errores: %1)").arg(m_errors.writeError());
        return m_out;
    }

    data::SDatabase& m_db;
    const Settings& m_s;
    const Kind m_kind;
    const Caller m_caller;
    Timings& m_timings;
    ErrorRows m_errors;
    RunRow m_runRow;
    ProcessRecord m_record;
    Input m_in;
    Outcome m_out;
    std::optional<Stop> m_stop;
    QElapsedTimer m_clock;
    data::SQuery m_entries, m_orphans;
    int m_total = 0;
    std::vector<Line> m_lines;
    QByteArray m_document;
    SendResult m_sent;
};

}  // namespace

RunEngine::RunEngine(data::SDatabase& db, Settings settings) : m_db(db), m_settings(std::move(settings)) {}

Outcome RunEngine::run(Kind kind, const Caller& caller, const rtl::Variant& input) {
    m_timings = Timings{};
    Run run(m_db, m_settings, kind, caller, m_timings, onProgress);
    return run.execute(input);
}

int markInterruptedRuns(data::SDatabase& db) {
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral("UPDATE NM_EJECU SET EST_EJEC = 'interrumpido' WHERE EST_EJEC IN ('iniciado', 'enviando')"));
    q.execSQL();
    return q.rowsAffected();
}

}  // namespace engine
