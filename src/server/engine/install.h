#pragma once
// Puts the run engine behind the application server's `procesar` and `ProcFactura`.

#include "server/appserver.h"
#include "server/engine/engine.h"

namespace engine {

// Registers both methods: (input array, output, error text) by reference, integer result.
// Each call runs on the request's thread with that thread's database connection.
void install(server::AppServer& app, const Settings& settings);

}  // namespace engine
