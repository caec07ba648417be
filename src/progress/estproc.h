#pragma once
// Status tracker of a long process: drives a gauge and three or four labels from the process
// record GN_RGPRO, read through the application server (remote mode, polled every 10 seconds) or
// kept in memory by the process itself (local mode). One shared tracker, gEstTimer, is reached
// through IniciarEstadoProceso and ActualizarEstadoProceso.

#include "data/clientdataset.h"
#include "data/remote.h"
#include "rtl/datetime.h"

#include <QEventLoop>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>

namespace rpc {
class SDCOMConnection;
}

namespace progress {

class TGauge;

// What the tracker needs of the application server: the provider of the process record and the
// late-bound server clock. Both may be null while no server is known (local mode).
struct ServerLink {
    data::IRemoteServer* remote = nullptr;
    data::IAppServer* app = nullptr;
};
// The link of a connection component (its provider openings and its server object); an empty
// link for nullptr.
ServerLink linkOf(rpc::SDCOMConnection* connection);

class TEstTimer {
public:
    // Creates the refresh timer disabled, 10 000 ms, its tick calling TimerActualizar.
    TEstTimer();
    // Releases the timer and the record sets the tracker created.
    virtual ~TEstTimer();
    TEstTimer(const TEstTimer&) = delete;
    TEstTimer& operator=(const TEstTimer&) = delete;

    // Timer event: one refresh. An error goes to the error display and the timer keeps running.
    void TimerActualizar(QObject* Sender);
    // One refresh: reads the record and updates the controls (see the header comment of the
    // steps in estproc.cpp). Errors (server unreachable, provider failure) reach the caller.
    void ActEstado();
    // Prepares a run: mode, a fresh record set, total, controls (an absent one keeps the held
    // one), starting captions ("", "0D:0H:0M:0S", "0 de <total>", "Procesando..."), gauge 0 of
    // the total in pure green and the colour step 510 / total. A total of 0 or less keeps the
    // step at 0 (the gauge shows full and stays green). The timer is not touched.
    void Inicializar(TGauge* pBarra, int32_t pInCantReg, QLabel* pLblInformacion, QLabel* pLblTiempo,
                     QLabel* pLblItemActual, QLabel* pLblDesProc, bool pBoLocal);
    // Takes the run's context (server, company, process id, controls, start time, result code),
    // refreshes at once and, in remote mode, starts polling. A failing refresh leaves the timer
    // stopped and reaches the caller.
    void ActualizarEstado(ServerLink pDcomClient, int16_t pSmCodEmpr, int32_t pInSessionID, TGauge* pBarra,
                          QLabel* pLblInformacion, QLabel* pLblTiempo, QLabel* pLblItemActual,
                          rtl::TDateTime pDtHorInic, QLabel* pLblDesProc, const QString& pStResRgpr);
    // Stops polling; the next run pauses after its refreshes again.
    void FinalizarEstado();
    // The run being followed has ended: a pause under way ends now and none is taken until
    // FinalizarEstado (its end would otherwise wait for the pause).
    void TerminarPausa();
    // Local mode only (nothing in remote mode): stores the one process record and refreshes.
    // pInNumRgpr 0 stores the tracker's total instead. A failure while storing raises
    // rtl::Exception "Iniciar Registro del Proceso: <message>".
    void RegistrarProceso(const QString& pStCodUsua, const QString& pStCodProg, int32_t pInIdProc, int16_t pSmCodEmpr,
                          double pDoCodEmpl, const QString& pStNomEmpl, int32_t pSmNroRegi, const QString& pStResRgpr,
                          const QString& pStDesRgpr, rtl::TDateTime pDtFecRgpr, int32_t pInNumRgpr);

    // ---- members (public, as the process form and tests read them) -------------------------
    ServerLink FDComCnction;
    std::unique_ptr<QTimer> FTimer;
    int16_t FCodEmpr = 0;
    int32_t FCantRegis = 0;
    int32_t FInSessionID = 0;
    QPointer<TGauge> FBarra;
    QPointer<QLabel> FLblDesProc;
    QPointer<QLabel> FLblInfo;
    QPointer<QLabel> FLblTiempo;
    QPointer<QLabel> FLblItemActual;
    std::unique_ptr<data::SClientDataSet> FCdsGnRgpro;
    std::unique_ptr<data::ClientDataSet> FKdsGnRgpro;
    rtl::TDateTime FDtHorInic = 0;
    double FCodEmpl = 0;
    double FColorRojo = 0;
    double FColorVerde = 255;
    double FPasosDeColor = 0;
    bool FBoLocal = false;
    QString FStKeyPrg;

    // Pause after each remote refresh, taken twice (the server's record is written in bursts;
    // the pause keeps a burst of clicks from hammering the server). Tests shorten it.
    int FInPausaMs = 666;
    bool FBoPausa = false;                                       // in the pause after a remote refresh
    bool FBoSinPausa = false;                                    // the run has ended: no pause until FinalizarEstado
    QEventLoop* FPausa = nullptr;                                // the pause under way
    std::shared_ptr<bool> FVivo = std::make_shared<bool>(true);  // false once destroyed (a pause may outlive it)
    // The current time in local mode (the client's clock); tests replace it.
    rtl::TDateTime (*FReloj)() = &rtl::now;

    // The gauge colour as the platform encodes it: red + 256 x green (blue 0), each truncated.
    int colorValue() const;

private:
    void pintarColor();
};

// The shared tracker; null until the first IniciarEstadoProceso.
extern TEstTimer* gEstTimer;

// Creates gEstTimer on first use, then calls its Inicializar with the same arguments.
void IniciarEstadoProceso(TGauge* pBarra, int32_t pInCantReg, QLabel* pLblInformacion, QLabel* pLblTiempo,
                          QLabel* pLblItemActual, QLabel* pLblDesProc, bool pBoLocal);
// Calls ActualizarEstado on gEstTimer when it exists; does nothing otherwise.
void ActualizarEstadoProceso(ServerLink pDcomClient, int16_t pSmCodEmpr, int32_t pInSessionID, TGauge* pBarra,
                             QLabel* pLblInformacion, QLabel* pLblTiempo, QLabel* pLblItemActual,
                             rtl::TDateTime pDtHorInic, QLabel* pLblDesProc, const QString& pStResRgpr);
// Stops the shared tracker's polling when it exists.
void FinalizarEstadoProceso();
// TerminarPausa on the shared tracker when it exists.
void TerminarPausaProceso();
// Releases the shared tracker (the plug-in's unload); later calls start again from nothing.
void LiberarEstadoProceso();

}  // namespace progress
