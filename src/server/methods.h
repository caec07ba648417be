#pragma once
// The late-bound methods and the providers of the application server.

#include "rpc/dispatcher.h"

namespace server {

class AppServer;

// Registers ProgramLogin, Set_Appserver, buscarfechaservidor, Progreso, CancelarProceso,
// EjecutarSQL, DiviPol, and the protocol's own rpc.connect and rpc.openProvider (providers
// DtsPNmIxtal, DtsPGnRgpro, DtsPGnDloge, DtsPTemporal, DtsPGnEmpre). The run engine's methods
// are AppServer::installRunEngine's.
void registerServerMethods(AppServer& app, rpc::Dispatcher& d);

}  // namespace server
