// A run's reading and checking of the lines: the entries statement, the entries without a master
// row, and every check that can stop the run before anything is sent.
#include "server/engine/run.h"

#include "data/query.h"
#include "rtl/money.h"
#include "rtl/text.h"
#include "server/allowlist.h"

#include <QDate>

#include <algorithm>
#include <map>

namespace engine {

namespace {

// Entries of the date whose account or process identifier has no master row: the inner joins of
// the entries statement would drop them without a word, so the run reports them instead. Only
// those entries come back (the database filters), and the master rows are outer-joined on their
// keys (at most one match each): a database joins the small master tables once, where a
// subquery per entry costs PostgreSQL many times as much (docs/performance.md).
QString orphansStatement()
{
    return QStringLiteral(
        "SELECT A.COD_CUEN, A.SUB_CUE1, A.COD_IPRO, A.VAL_TRAN, A.NAT_TRAN,"
        " CASE WHEN C.COD_EMPR IS NULL THEN 0 ELSE 1 END AS CTA, CASE WHEN B.COD_EMPR IS NULL THEN 0 ELSE 1 END AS IPR"
        " FROM NM_DNCMO A LEFT JOIN NM_NCMCO C ON C.COD_EMPR = A.COD_EMPR AND C.COD_CUEN = A.COD_CUEN"
        " AND C.SUB_CUE1 = A.SUB_CUE1 AND C.SUB_CUE2 = A.SUB_CUE2 AND C.SUB_CUE3 = A.SUB_CUE3"
        " AND C.SUB_CUE4 = A.SUB_CUE4 AND C.SUB_CUE5 = A.SUB_CUE5"
        " LEFT JOIN NM_NCIPR B ON B.COD_EMPR = A.COD_EMPR AND B.COD_IPRO = A.COD_IPRO"
        " WHERE A.COD_EMPR = :PSMCOD_EMPR AND A.FEC_PROC = :PDTFEC_PROC AND (C.COD_EMPR IS NULL OR B.COD_EMPR IS NULL)");
}

}  // namespace

bool Run::readEntries()
{
    m_clock.start();
    // Room for the lines the client counted (a count beyond any real run is not trusted).
    m_lines.reserve(std::clamp(m_in.clientCount, 0, 2000000));
    LineReader reader(m_lines);
    readStatement(reader);
    m_total = int(m_lines.size());
    findOrphans(reader);
    m_timings.read = m_clock.nsecsElapsed() / 1e9;
    m_record.setTotal(m_total);
    return true;
}

bool Run::readAndSend()
{
    m_clock.start();
    // A voucher without a note is refused whatever its lines: nothing is sent for it.
    if (!contable() || !m_in.note.isEmpty())
        startDocument();
    LineReader reader(m_lines);
    int n = 0;
    reader.onLine = [&](const Lines::Line& l) {
        m_checks.check(++n, m_lines, l);
        if (m_writer && !m_checks.errors.empty())
            dropDocument();  // the run cannot be sent any more: the transfer ends now
        // The lines go to be written and sent in batches (the last ones stay: the tracker names
        // the last).
        if (m_lines.size() >= kBatch) {
            if (m_writer)
                m_pipe->put(m_lines);
            else
                m_lines.clear();
        }
    };
    readStatement(reader);
    double thirdParty = 0;
    QString item;
    if (!m_lines.empty()) {
        const Lines::Line& last = *(m_lines.end() - 1);
        thirdParty = last.thirdParty;
        item =
            QStringLiteral("- cuenta %1 %2").arg(m_lines.qtext(last, Lines::Account), m_lines.qtext(last, Lines::Name));
    }
    if (m_writer && !m_lines.empty())
        m_pipe->put(m_lines);
    m_lines.clear();
    m_total = n;
    findOrphans(reader);
    m_timings.read = m_clock.nsecsElapsed() / 1e9;
    // The connection took no other statement while the rows streamed (PostgreSQL's single-row
    // mode): the tracker learns the count now, every line checked.
    m_record.setTotal(m_total);
    m_record.force(m_total, thirdParty, item, QStringLiteral("Revisando"));
    return true;
}

void Run::readStatement(LineReader& reader)
{
    data::SQuery entries;
    entries.setConnection(&m_db);
    // The engine's copy of the statement also counts the entries of each group (the master
    // rows are joined on their keys: one row an entry), so that a date whose entries all
    // have their master rows needs no search for those without.
    QString statement = server::entriesStatement();
    const QString from = QStringLiteral("\r\nFROM NM_DNCMO A,");
    m_counted = statement.count(from) == 1;
    if (m_counted)
        statement.replace(from, QStringLiteral(",COUNT(*) NUM_MOVI") + from);
    entries.setSQLText(statement);
    entries.paramByName(QStringLiteral("PSMCOD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
    entries.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(m_in.processDate);
    entries.stream(reader);
}

void Run::findOrphans(const LineReader& reader)
{
    auto bind = [&](data::SQuery& q) {
        q.paramByName(QStringLiteral("PSMCOD_EMPR")).value = rtl::Variant::fromI2(m_caller.company);
        q.paramByName(QStringLiteral("PDTFEC_PROC")).value = rtl::Variant::fromDate(m_in.processDate);
    };
    bool orphans = true;
    if (m_counted && reader.counted()) {
        data::SQuery all;
        all.setConnection(&m_db);
        all.setSQLText(QStringLiteral(
            "SELECT COUNT(*) FROM NM_DNCMO A WHERE A.COD_EMPR = :PSMCOD_EMPR AND A.FEC_PROC = :PDTFEC_PROC"));
        bind(all);
        all.open();
        orphans = all.field(0).toI8() != reader.entries();
    }
    if (orphans) {
        m_orphans.setConnection(&m_db);
        m_orphans.setSQLText(orphansStatement());
        bind(m_orphans);
        m_orphans.open();
    }
}

void LineChecks::check(int n, const Lines& lines, const Lines::Line& l)
{
    const QByteArrayView nature = lines.view(l, Lines::Nature);
    const bool debit = nature == "D";
    auto account = [&] { return lines.qtext(l, Lines::Account); };
    if (!debit && nature != "C")
        errors.push_back({ErrorCode::BadNature, QStringLiteral("Línea %1, cuenta %2: naturaleza inválida '%3'")
                                                    .arg(n)
                                                    .arg(account(), lines.qtext(l, Lines::Nature))});
    else if (!l.valid)
        errors.push_back(
            {ErrorCode::BadValue, QStringLiteral("Línea %1, cuenta %2: valor no válido o fuera del rango de importes")
                                      .arg(n)
                                      .arg(account())});
    else if (l.amount.isNegative())
        errors.push_back(
            {ErrorCode::NegativeValue,
             QStringLiteral("Línea %1, cuenta %2: valor negativo %3").arg(n).arg(account(), l.amount.toText())});
    else if (!(debit ? perDate[l.date].first : perDate[l.date].second).tryAdd(l.amount))
        errors.push_back(
            {ErrorCode::BadValue, QStringLiteral("Línea %1, cuenta %2: la suma del %3 excede el rango de importes")
                                      .arg(n)
                                      .arg(account(), l.date.toString(QStringLiteral("yyyy-MM-dd")))});
}

bool Run::checkEntries()
{
    m_clock.restart();
    // Lines read whole are checked now, one after the other (lines sent while they were read
    // were checked as they came).
    if (!m_writer && !m_streamed) {
        int n = 0;
        for (const Lines::Line& l : m_lines) {
            m_checks.check(++n, m_lines, l);
            // The tracker shows the third party (the employee) and the account being checked.
            if (m_record.due(n))
                m_record.reach(n, l.thirdParty,
                               QStringLiteral("- cuenta %1 %2")
                                   .arg(m_lines.qtext(l, Lines::Account), m_lines.qtext(l, Lines::Name)),
                               QStringLiteral("Revisando"));
        }
    }
    std::vector<std::pair<QString, QString>> unknownAccounts, unknownProcesses;
    for (; m_orphans.active() && !m_orphans.eof(); m_orphans.next()) {
        if (m_orphans.fieldByName(QStringLiteral("CTA")).toI4() == 0) {
            const QString account = QStringLiteral("Cuenta desconocida: %1-%2")
                                        .arg(rtl::trim(m_orphans.fieldByName(QStringLiteral("COD_CUEN")).toText()),
                                             rtl::trim(m_orphans.fieldByName(QStringLiteral("SUB_CUE1")).toText()));
            unknownAccounts.push_back(
                {account, QStringLiteral("%1 (valor %2)")
                              .arg(account, m_orphans.fieldByName(QStringLiteral("VAL_TRAN")).toText())});
        }
        if (m_orphans.fieldByName(QStringLiteral("IPR")).toI4() == 0) {
            const QString process = QStringLiteral("Identificador de proceso desconocido: %1")
                                        .arg(m_orphans.fieldByName(QStringLiteral("COD_IPRO")).toText());
            unknownProcesses.push_back({process, process});
        }
    }
    m_errors.addGrouped(ErrorCode::UnknownAccount, QStringLiteral("movimientos con cuenta desconocida"),
                        unknownAccounts);
    m_errors.addGrouped(ErrorCode::UnknownProcess,
                        QStringLiteral("movimientos con identificador de proceso desconocido"), unknownProcesses);
    if (contable() && m_in.note.isEmpty())
        m_errors.add(ErrorCode::NoNote, QStringLiteral("El comprobante no tiene nota"));
    if (m_total == 0)
        m_errors.add(ErrorCode::NoEntries, QStringLiteral("No hay movimientos para la fecha y la empresa"));
    if (m_in.clientCount != m_total)
        m_errors.add(ErrorCode::CountMismatch, QStringLiteral("El cliente consultó %1 registros y el servidor leyó %2")
                                                   .arg(m_in.clientCount)
                                                   .arg(m_total));
    for (const auto& [code, message] : m_checks.errors)
        m_errors.add(code, message);

    const rtl::Money tolerance =
        rtl::Money::fromAmount(m_s.roundingTolerance).value_or(rtl::Money::fromCents(rtl::Money::kMaxCents));
    for (const auto& [d, sums] : m_checks.perDate) {
        const rtl::Money diff = sums.first - sums.second;  // both sides are not negative: no overflow
        if (diff == rtl::Money())
            continue;
        const bool withinTolerance = diff.abs() <= tolerance;
        if (withinTolerance && !m_s.roundingAccount.isEmpty()) {
            // After the lines read (those sent while read are gone from m_lines already).
            Lines::Line& r = m_lines.add();
            r.date = d;
            r.amount = diff.abs();
            r.rounding = true;
            const QByteArray account = m_s.roundingAccount.toUtf8();
            const QByteArray nature = diff > rtl::Money() ? "C" : "D";
            const QByteArray note = QStringLiteral("Ajuste por redondeo").toUtf8();
            m_lines.text(Lines::Account, account.constData(), account.size());
            m_lines.text(Lines::Sub1, "", 0);
            m_lines.text(Lines::CostCentre, "", 0);
            m_lines.text(Lines::ThirdRel, "", 0);
            m_lines.text(Lines::Nature, nature.constData(), nature.size());
            m_lines.text(Lines::Name, note.constData(), note.size());
        } else {
            m_errors.add(ErrorCode::Unbalanced,
                         QStringLiteral("El comprobante del %1 no está balanceado: débitos %2, créditos %3")
                             .arg(d.toString(QStringLiteral("yyyy-MM-dd")), sums.first.toText(), sums.second.toText()));
        }
    }
    m_timings.check = m_clock.nsecsElapsed() / 1e9;
    if (m_errors.count() > 0)
        return stop(ErrorCode::RunFailed,
                    QStringLiteral("El comprobante tiene %1 error(es) y no se envió: %2")
                        .arg(m_errors.count())
                        .arg(m_errors.first()),
                    true);
    return true;
}

}  // namespace engine
