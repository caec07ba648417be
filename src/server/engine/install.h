#pragma once
// Puts the run engine behind the application server's `procesar`, `ProcFactura` and `Reversar`.

#include "server/appserver.h"
#include "server/engine/engine.h"

namespace engine {

// The engine's settings from the [Accounting] section of the server's settings file (Url,
// ConnectTimeoutMs, TimeoutMs, Retries, RoundingTolerance, RoundingAccount, ProgressEveryMs,
// ProgressEveryRows); the service key comes from $ORV_ACCOUNTING_KEY or the file named by
// KeyFile, never from the settings file itself. `url` (the command line's) wins when not empty.
Settings readSettings(const QString& iniPath, const QString& url);

// Registers the three methods: (input array, output, error text) by reference, integer result.
// Each call runs on the request's thread with that thread's database connection.
void install(server::AppServer& app, const Settings& settings);

}  // namespace engine
