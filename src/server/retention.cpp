// The retention of run documents (NM_EJECU.DOC_ENVI and RES_SERV).
#include "server/retention.h"

#include "data/query.h"
#include "rtl/errors.h"
#include "server/appserver.h"

namespace server {

// Clears old run documents with one UPDATE, either on request through `applyNow` or periodically
// from a thread that `start` launches. Both paths use the same cutoff and do nothing when the days
// are 0 or fewer. The thread reads the callbacks without the mutex, so they must be set before
// `start`.
int clearRunDocuments(data::SDatabase& db, rtl::TDateTime before)
{
    data::SQuery q;
    q.setConnection(&db);
    q.setSQLText(QStringLiteral(
        "UPDATE NM_EJECU SET DOC_ENVI = NULL, RES_SERV = NULL"
        " WHERE (DOC_ENVI IS NOT NULL OR RES_SERV IS NOT NULL) AND COALESCE(FEC_FINA, FEC_INIC) < :PDT_ANTES"
        " AND (EST_EJEC NOT IN ('iniciado', 'enviando', 'sin respuesta', 'interrumpido', 'respuesta inválida')"
        " OR EXISTS (SELECT 1 FROM NM_EJECU L WHERE L.COD_EMPR = NM_EJECU.COD_EMPR"
        " AND L.FEC_PROC = NM_EJECU.FEC_PROC AND L.TIP_EJEC = NM_EJECU.TIP_EJEC AND L.RMT_EJEC > NM_EJECU.RMT_EJEC"
        " AND L.EST_EJEC IN ('aceptado', 'duplicado', 'reversado', 'rechazado')))"));
    q.paramByName(QStringLiteral("PDT_ANTES")).value = rtl::Variant::fromDate(before);
    q.execSQL();
    return q.rowsAffected();
}

RunDocumentRetention::RunDocumentRetention(AppServer& app, int days, std::chrono::seconds every)
    : m_app(app), m_days(days), m_every(every)
{}

RunDocumentRetention::~RunDocumentRetention()
{
    {
        // Set under the mutex, so the stop cannot fall between the loop's check of `m_stop` and
        // its sleep, which would delay the join by a whole interval.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

int RunDocumentRetention::applyNow()
{
    if (m_days <= 0)
        return 0;
    return clearRunDocuments(m_app.database(), rtl::now() - m_days);
}

void RunDocumentRetention::start()
{
    if (m_days <= 0 || m_thread.joinable())
        return;
    m_thread = std::thread([this] { loop(); });
}

void RunDocumentRetention::loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // `wait_for` gives false when the interval passes, which runs a pass, and true once `m_stop`
    // is set, which ends the loop.
    while (!m_wake.wait_for(lock, m_every, [this] { return m_stop; })) {
        // Released during the pass so the destructor can set `m_stop` meanwhile; its join still
        // waits for that pass to finish.
        lock.unlock();
        try {
            const int n = applyNow();
            if (n > 0 && onCleared)
                onCleared(n);
        } catch (const std::exception& e) {
            if (onError)
                onError(QString::fromUtf8(e.what()));
        }
        lock.lock();
    }
}

}  // namespace server
