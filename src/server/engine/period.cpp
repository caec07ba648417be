// The run table's postings of a period, and the stored document of a send to repeat.
#include "server/engine/period.h"

#include "data/query.h"
#include "rtl/errors.h"
#include "rtl/text.h"
#include "server/engine/outcome.h"

#include <algorithm>

namespace engine {

namespace {

// The lines of a document: its "<Linea " tags, counted as it unpacks.
int countLines(const PackedDocument& doc)
{
    static const QByteArray tag = QByteArrayLiteral("<Linea ");
    QByteArray tail;  // the last bytes of the previous piece: a tag may begin there
    int n = 0;
    if (!doc.read([&](const char* p, qsizetype len) {
            const QByteArrayView piece(p, len);
            // Tags that begin in the tail and end in this piece, then those wholly in it.
            n += int((tail + piece.first(std::min<qsizetype>(len, tag.size() - 1)).toByteArray()).count(tag));
            n += int(piece.count(tag));
            tail = piece.last(std::min<qsizetype>(len, tag.size() - 1)).toByteArray();
            return true;
        }))
        throw rtl::Exception(QStringLiteral("El documento guardado en NM_EJECU está dañado"));
    return n;
}

// The states of a run whose document may have been posted without the run knowing: no answer
// came (`sin respuesta`), the run's server stopped (`interrumpido`), or an answer came that is no
// receipt of the document (`respuesta inválida`: cut short, malformed, of another key ...). The
// next run of the period sends that document again under its key, so that the service answers
// the posting it made, if it made one, instead of posting the period a second time. A later
// reversal or a receipt refusing the document (`rechazado`) settles it.
QString unknownOutcomes()
{
    return QStringLiteral("'sin respuesta', 'interrumpido', 'respuesta inválida'");
}

}  // namespace

Period readPeriod(data::SDatabase& db, int16_t company, rtl::TDateTime processDate, Kind kind)
{
    Period p;
    auto bind = [&](data::SQuery& q) {
        q.paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(company);
        q.paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(processDate);
        q.paramByName(QStringLiteral("PST_TIP_EJEC")).value = kindCode(kind);
    };
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral(
        "SELECT NUM_RECI, COD_USUA, CLA_IDEM, FEC_FINA, FEC_INIC FROM NM_EJECU WHERE COD_EMPR = :PSM_COD_EMPR"
        " AND FEC_PROC = :PDT_FEC_PROC AND TIP_EJEC = :PST_TIP_EJEC AND EST_EJEC IN ('aceptado', 'duplicado')"
        " ORDER BY RMT_EJEC"));
    bind(q);
    q.open();
    if (!q.eof()) {
        p.posted = true;
        p.receipt = rtl::trim(q.field(0).toText());
        p.user = rtl::trim(q.field(1).toText());
        p.key = rtl::trim(q.field(2).toText());
        const rtl::Variant at = q.field(3).isNull() ? q.field(4) : q.field(3);
        p.sentAt = at.isNull() ? 0 : at.toDate();
    }
    q.close();
    data::SQuery r;
    r.setConnection(&db);
    r.setSQLText(QStringLiteral(
        "SELECT COUNT(DISTINCT NUM_RECI) FROM NM_EJECU WHERE COD_EMPR = :PSM_COD_EMPR AND FEC_PROC = :PDT_FEC_PROC"
        " AND TIP_EJEC = :PST_TIP_EJEC AND EST_EJEC = 'reversado'"));
    bind(r);
    r.open();
    p.reversals = r.eof() ? 0 : r.field(0).toI4();
    r.close();
    if (p.posted)
        return p;
    data::SQuery u;
    u.setConnection(&db);
    u.setSQLText(
        QStringLiteral(
            "SELECT CLA_IDEM, DOC_ENVI FROM NM_EJECU WHERE COD_EMPR = :PSM_COD_EMPR AND FEC_PROC = :PDT_FEC_PROC"
            " AND TIP_EJEC = :PST_TIP_EJEC AND EST_EJEC IN (%1)"
            " AND CLA_IDEM IS NOT NULL AND CLA_IDEM <> '' AND RMT_EJEC > (SELECT COALESCE(MAX(V.RMT_EJEC), 0)"
            " FROM NM_EJECU V WHERE V.COD_EMPR = :PSM_COD_EMPR AND V.FEC_PROC = :PDT_FEC_PROC"
            " AND V.TIP_EJEC = :PST_TIP_EJEC AND V.EST_EJEC IN ('reversado', 'rechazado')) ORDER BY RMT_EJEC DESC")
            .arg(unknownOutcomes()));
    bind(u);
    u.open();
    if (!u.eof()) {
        p.pendingKey = rtl::trim(u.field(0).toText());
        if (!u.field(1).isNull()) {
            p.pendingDocument = PackedDocument::fromStored(u.field(1).toText());
            p.pendingLines = countLines(p.pendingDocument);
        }
    }
    return p;
}

}  // namespace engine
