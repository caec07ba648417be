#pragma once
// The reversal of an accepted posting (RunEngine::reverse).

#include "data/database.h"
#include "rtl/variant.h"
#include "server/engine/engine.h"

namespace engine {

// Finds the caller's accepted posting named by `input` ([session id, receipt number, reason]),
// asks the service to reverse it and keeps what happened in the run table.
Outcome reversePosting(data::SDatabase& db, const Settings& s, const Caller& caller, const rtl::Variant& input);

}  // namespace engine
