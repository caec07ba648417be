#pragma once
// The retention of run documents: the document sent and the service's answer of a run
// (NM_EJECU.DOC_ENVI, RES_SERV) are removed once the run is older than a number of days; the run's
// row, its status, counts and receipt number stay.

#include "data/database.h"
#include "rtl/datetime.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace server {

class AppServer;

// Removes document and answer of the runs that ended (or, never ended, started) before `before`.
// A run of unknown outcome ("iniciado", "enviando", "sin respuesta", "interrumpido", "respuesta
// inválida") keeps its document while no later run of the same company, date and kind was
// accepted, refused or reversed: a new run of that period sends that very document again under
// its key. Answers the runs cleared.
int clearRunDocuments(data::SDatabase& db, rtl::TDateTime before);

// Applies the retention of `days` (0 = keep every document) once every `every` on a thread of its
// own, with its own database connection, until destroyed. `onCleared` sees each pass that cleared
// runs (for the server's log); failures of a pass are handed to `onError` and the next pass tries
// again.
class RunDocumentRetention {
public:
    RunDocumentRetention(AppServer& app, int days, std::chrono::seconds every);
    ~RunDocumentRetention();
    RunDocumentRetention(const RunDocumentRetention&) = delete;
    RunDocumentRetention& operator=(const RunDocumentRetention&) = delete;

    // One pass now on the calling thread's connection; answers the runs cleared.
    int applyNow();
    // Starts the periodic passes (the first one `every` from now).
    void start();

    std::function<void(int cleared)> onCleared;
    std::function<void(const QString& message)> onError;

private:
    void loop();
    AppServer& m_app;
    int m_days;
    std::chrono::seconds m_every;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace server
