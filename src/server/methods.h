#pragma once
// The late-bound methods and the providers of the application server.

#include "rpc/dispatcher.h"

namespace server {

class AppServer;

// Registers ProgramLogin, Set_Appserver, buscarfechaservidor, Progreso, EjecutarSQL, DiviPol,
// the run-engine seam procesar/ProcFactura ("Método no disponible"), and the protocol's own
// rpc.connect and rpc.openProvider (providers DtsPNmIxtal, DtsPGnRgpro, DtsPGnDloge,
// DtsPTemporal, DtsPGnEmpre).
void registerServerMethods(AppServer& app, rpc::Dispatcher& d);

}  // namespace server
