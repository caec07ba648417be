#pragma once
// Leases of runs: every run row names the instance that leads it (NM_EJECU.INS_SERV) and a lease
// time (FEC_LEAS, UTC) that the instance renews while the run goes; a run whose lease passed
// belongs to an instance that died, and any instance on the database marks it interrupted.

#include "data/database.h"
#include "rtl/datetime.h"

#include <QString>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace server {
class AppServer;
}

namespace engine {

// The current time in UTC as a day number: leases are compared by instances on several hosts
// and across changes of summer time, so they never use the local clock.
rtl::TDateTime utcNow();

// This process's instance name, lease length and the runs it leads (process-wide, thread-safe).
class Leases {
public:
    static Leases& process();
    // Set once at start-up, before any run: the name written on runs ("" = none) and how long a
    // lease lasts.
    void configure(const QString& instance, int leaseSeconds);
    QString instance() const;
    int leaseSeconds() const;
    // The end of a lease taken or renewed now.
    rtl::TDateTime leaseEnd() const;
    // Runs (RMT_EJEC) this process leads: added when their row is written, removed at their end.
    void add(int runId);
    void remove(int runId);
    std::vector<int> runs() const;

private:
    mutable std::mutex m_mutex;
    QString m_instance;
    int m_leaseSeconds = 30;
    std::set<int> m_runs;
};

// Renews the leases of the runs this process leads; answers how many rows were renewed.
int renewLeases(data::SDatabase& db);

// Marks the runs still "iniciado" or "enviando" whose lease has passed (or that have none) as
// "interrumpido", ends their rows and ends the process record (GN_RGPRO) of their session when no
// other run of it goes on. With `restartedInstance` (at start-up) the runs that name it are
// marked whatever their lease: the process that led them is gone. Answers how many runs were
// marked; when several instances mark at once, each run is counted by one of them.
int markInterruptedRuns(data::SDatabase& db, const QString& restartedInstance = QString());

// A thread that renews this process's leases and marks the runs of dead instances every third
// of the lease length, on its own connection of `app`. Stops when destroyed.
class LeaseKeeper {
public:
    explicit LeaseKeeper(server::AppServer& app);
    ~LeaseKeeper();
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

private:
    void loop();

    server::AppServer& m_app;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace engine
