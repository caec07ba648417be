// The run engine's entry points: a run, a reversal.
#include "server/engine/engine.h"

#include "server/engine/reversal.h"
#include "server/engine/run.h"

namespace engine {

RunEngine::RunEngine(data::SDatabase& db, Settings settings) : m_db(db), m_settings(std::move(settings)) {}

Outcome RunEngine::run(Kind kind, const Caller& caller, const rtl::Variant& input)
{
    // Cleared before each run, so that lastTimings() never mixes in seconds left from the run
    // before.
    m_timings = Timings{};
    Run run(m_db, m_settings, kind, caller, m_timings, onProgress);
    return run.execute(input);
}

Outcome RunEngine::reverse(const Caller& caller, const rtl::Variant& input)
{
    // Gets neither m_timings nor onProgress: after a reversal lastTimings() still gives the
    // figures of the last run.
    return reversePosting(m_db, m_settings, caller, input);
}

}  // namespace engine
