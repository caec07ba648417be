#pragma once
// The late-bound methods and the providers of the application server.

#include "rpc/dispatcher.h"

namespace server {

class AppServer;

// The run engine's methods, each taking (input array, output, error text) by reference and
// returning the integer result. One left empty answers -32006 "Método no disponible: <name>".
struct RunEngineMethods {
    rpc::LateBoundMethod procesar;
    rpc::LateBoundMethod procFactura;
    rpc::LateBoundMethod reversar;
};

// Registers ProgramLogin, Set_Appserver, buscarfechaservidor, Progreso, CancelarProceso,
// EjecutarSQL, DiviPol, the run engine's methods while no engine is installed ("Método no
// disponible"), and the protocol's own rpc.connect and rpc.openProvider (providers DtsPNmIxtal,
// DtsPGnRgpro, DtsPGnDloge, DtsPTemporal, DtsPGnEmpre).
void registerServerMethods(AppServer& app, rpc::Dispatcher& d);

// Registers (or replaces) procesar, ProcFactura and Reversar: the one place that names them.
void registerRunEngineMethods(rpc::Dispatcher& d, RunEngineMethods methods);

}  // namespace server
