// Status tracker: the process record read through the server or kept locally, shown on a gauge
// and labels.

#include "progress/estproc.h"

#include "data/clientdataset.h"
#include "data/dataset.h"
#include "host/handler.h"
#include "library/utils/gnutils.h"
#include "progress/gauge.h"
#include "rpc/connection.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace progress {

using data::FieldType;
using rtl::Variant;

// Follows a long run on screen by reading one process record per refresh and painting it on the
// gauge and labels. Inicializar picks the mode and resets the display. ActualizarEstado then
// stores the run's context, refreshes through ActEstado and, in remote mode, starts the timer
// whose ticks repeat the refresh. In local mode RegistrarProceso writes the record into an
// in-memory set and takes the same path. A remote refresh ends in a nested event loop, so other
// calls can arrive in the middle of it; FBoPausa, FPausa and FVivo exist for that. The free
// functions at the end forward to one shared tracker.
TEstTimer* gEstTimer = nullptr;

ServerLink linkOf(rpc::SDCOMConnection* connection)
{
    // The early return keeps appServer() from being called through a null pointer. Both pointers
    // in the link lead to the connection and the server object it owns, so a link must not outlive
    // its connection.
    if (!connection)
        return {};
    return {connection, &connection->appServer()};
}

TEstTimer::TEstTimer() : FTimer(std::make_unique<QTimer>())
{
    FTimer->setInterval(10000);
    FTimer->setSingleShot(false);
    QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(), [this] { TimerActualizar(FTimer.get()); });
}

// The tracker can be deleted while ActEstado is still waiting in its event loop further up the
// stack. That frame holds its own copy of the FVivo pointer and reads false from it, which tells
// it to leave the members alone.
TEstTimer::~TEstTimer()
{
    *FVivo = false;
    FTimer->stop();
}

void TEstTimer::TimerActualizar(QObject*)
{
    // A tick has no caller to hand an error to: it goes to the error display, and the timer keeps
    // running so the next tick tries again.
    host::guardFor(FBarra.data(), [this] { ActEstado(); });
}

int TEstTimer::colorValue() const
{
    // Example: red 127.5 and green 255 give 127 + 256 * 255 = 65407.
    return static_cast<int>(FColorRojo) + 256 * static_cast<int>(FColorVerde);
}

void TEstTimer::pintarColor()
{
    // FBarra is a QPointer and turns null when the widget is destroyed, so a closed window only
    // ends the painting.
    if (FBarra)
        FBarra->setForeColor(QColor(static_cast<int>(FColorRojo), static_cast<int>(FColorVerde), 0));
}

void TEstTimer::Inicializar(TGauge* pBarra, int32_t pInCantReg, QLabel* pLblInformacion, QLabel* pLblTiempo,
                            QLabel* pLblItemActual, QLabel* pLblDesProc, bool pBoLocal)
{
    FBoLocal = pBoLocal;
    if (FBoLocal) {
        if (FKdsGnRgpro)
            FKdsGnRgpro->close();
        // The new set has no columns yet. RegistrarProceso defines them on its first call, and
        // until then ActEstado finds no COD_EMPL and returns without drawing.
        FKdsGnRgpro = std::make_unique<data::ClientDataSet>();
    } else {
        FCdsGnRgpro = std::make_unique<data::SClientDataSet>();
        // ActEstado declares its parameters only when the count is 0, so the next refresh builds
        // them anew.
        FCdsGnRgpro->params().clear();
    }
    FCantRegis = pInCantReg;
    if (pBarra && pBarra != FBarra)
        FBarra = pBarra;
    if (pLblInformacion && pLblInformacion != FLblInfo)
        FLblInfo = pLblInformacion;
    if (pLblTiempo && pLblTiempo != FLblTiempo)
        FLblTiempo = pLblTiempo;
    if (pLblItemActual && pLblItemActual != FLblItemActual)
        FLblItemActual = pLblItemActual;
    if (pLblDesProc && pLblDesProc != FLblDesProc)
        FLblDesProc = pLblDesProc;

    if (FLblInfo)
        FLblInfo->setText(QString());
    if (FLblTiempo)
        FLblTiempo->setText(QStringLiteral("0D:0H:0M:0S"));
    if (FLblItemActual)
        FLblItemActual->setText(QStringLiteral("0 de ") + QString::number(pInCantReg));
    if (pLblDesProc)
        pLblDesProc->setText(QStringLiteral("Procesando..."));
    FCodEmpl = 0;
    if (FBarra) {
        FBarra->setMaxValue(pInCantReg);
        FBarra->setProgress(0);
    }
    // Example for the step computed below: 100 records give 255 / 50 = 5.1. The step is applied
    // once per refresh, so with one refresh per record red reaches 255 at record 50, and green
    // falls to 0 over the other 50.
    FColorRojo = 0;
    FColorVerde = 255;
    pintarColor();
    // Half the records move the colour from green to yellow, the other half from yellow to red.
    // With no records there is nothing to move through: the step stays 0 instead of dividing by 0.
    FPasosDeColor = pInCantReg > 0 ? 255.0 / (static_cast<double>(pInCantReg) / 2.0) : 0.0;
}

void TEstTimer::ActualizarEstado(ServerLink pDcomClient, int16_t pSmCodEmpr, int32_t pInSessionID, TGauge* pBarra,
                                 QLabel* pLblInformacion, QLabel* pLblTiempo, QLabel* pLblItemActual,
                                 rtl::TDateTime pDtHorInic, QLabel* pLblDesProc, const QString& pStResRgpr)
{
    FDComCnction = pDcomClient;
    FCodEmpr = pSmCodEmpr;
    FInSessionID = pInSessionID;
    // Unlike in Inicializar, a null control here replaces the held one and is no longer updated.
    // Only pLblDesProc keeps the earlier label when null.
    FBarra = pBarra;
    FLblInfo = pLblInformacion;
    FLblTiempo = pLblTiempo;
    FLblItemActual = pLblItemActual;
    if (pLblDesProc)
        FLblDesProc = pLblDesProc;
    FDtHorInic = pDtHorInic;
    // Stopped before the refresh because ActEstado processes events, and a tick could otherwise
    // start a second refresh inside this one. The 10 seconds thus count from the end of the
    // refresh.
    FTimer->stop();
    FStKeyPrg = pStResRgpr;
    // If another refresh is in its pause, this returns at once; the context stored above is then
    // used by the next tick.
    ActEstado();
    if (!FBoLocal)
        FTimer->start();
}

void TEstTimer::FinalizarEstado()
{
    FTimer->stop();
    FBoSinPausa = false;
}

void TEstTimer::TerminarPausa()
{
    // The flag covers a refresh that has not reached its pause yet, and quit() ends one that is
    // already waiting.
    FBoSinPausa = true;
    if (FPausa)
        FPausa->quit();
}

void TEstTimer::ActEstado()
{
    // The pause's event loop still delivers ticks and clicks. A nested refresh would start a
    // second pause and overwrite FPausa, leaving the outer loop out of TerminarPausa's reach.
    if (FBoPausa)
        return;
    data::ClientDataSet* set = nullptr;
    if (FBoLocal) {
        if (!FKdsGnRgpro || !FKdsGnRgpro->hasField(QStringLiteral("COD_EMPL")))
            return;
        set = FKdsGnRgpro.get();
    } else {
        // Covers a remote refresh asked for without a previous Inicializar.
        if (!FCdsGnRgpro)
            FCdsGnRgpro = std::make_unique<data::SClientDataSet>();
        data::SClientDataSet& cds = *FCdsGnRgpro;
        // Closing and reopening makes each refresh fetch the record again with the current server,
        // company and process id.
        cds.close();
        cds.setRemoteServer(FDComCnction.remote);
        cds.setProviderName(QStringLiteral("DtsPGnRgpro"));
        if (cds.params().count() == 0) {
            cds.params().add(QStringLiteral("PSM_COD_EMPR"), FieldType::SmallInt);
            cds.params().add(QStringLiteral("PIN_RMT_IPRO"), FieldType::Integer);
            cds.params().add(QStringLiteral("PST_COD_PROG"), FieldType::String);
            cds.params().add(QStringLiteral("PST_COD_USUA"), FieldType::String);
        }
        cds.paramByName(QStringLiteral("PSM_COD_EMPR")).value = Variant::fromI2(FCodEmpr);
        cds.paramByName(QStringLiteral("PIN_RMT_IPRO")).value = Variant::fromI4(FInSessionID);
        cds.open();
        set = &cds;
    }

    // A key selects the record by RES_RGPR regardless of case, and an unknown key falls back to
    // the first record. RegistrarProceso passes an empty key, since its set holds a single row.
    if (!rtl::trim(FStKeyPrg).isEmpty()) {
        data::LocateOptions o;
        o.caseInsensitive = true;
        if (!set->locate(QStringLiteral("RES_RGPR"), Variant(FStKeyPrg), o))
            set->first();
    }

    // A missing record, or one whose NRO_REGI is still 0, leaves the controls and colour as they
    // are; a remote refresh still takes its pause.
    if (set->recordCount() > 0 && set->fieldByName(QStringLiteral("NRO_REGI")).asInteger() > 0) {
        const int32_t nroRegi = set->fieldByName(QStringLiteral("NRO_REGI")).asInteger();
        if (FLblInfo)
            FLblInfo->setText(set->fieldByName(QStringLiteral("COD_EMPL")).asString() + u' '
                              + rtl::trim(set->fieldByName(QStringLiteral("NOM_EMPL")).asString()));
        // Remote mode asks the server for the time, one more call per refresh. It is made even
        // without a time label, so a link without app raises the error in either case.
        rtl::TDateTime ahora = 0;
        if (FBoLocal) {
            ahora = FReloj();
        } else {
            if (!FDComCnction.app)
                throw rtl::ERemoteError(QStringLiteral("No hay conexión con el servidor de aplicaciones"));
            ahora = FDComCnction.app->call(QStringLiteral("BuscarFechaServidor"), {}).toDate();
        }
        if (FLblTiempo)
            FLblTiempo->setText(lib::GnUtils::TimeEllapsed(FDtHorInic, ahora));
        const int32_t numRgpr = set->fieldByName(QStringLiteral("NUM_RGPR")).asInteger();
        // A stored total of 0 or less keeps the current one. Example: a run started with total 0
        // whose record says 200 gets the step 255 / 100 = 2.55; a run that already had a total
        // keeps its step and changes only the maximum.
        if (numRgpr > 0 && numRgpr != FCantRegis) {
            // A total that was unknown at the start gets its colour step now that it is known.
            if (FCantRegis <= 0)
                FPasosDeColor = 255.0 / (static_cast<double>(numRgpr) / 2.0);
            FCantRegis = numRgpr;
            if (FBarra)
                FBarra->setMaxValue(numRgpr);
        }
        if (FLblDesProc) {
            // An empty description leaves the previous caption in place, such as the one set by
            // Inicializar.
            const QString des = rtl::trim(set->fieldByName(QStringLiteral("DES_RGPR")).asString());
            if (!des.isEmpty())
                FLblDesProc->setText(des);
        }
        if (FBarra)
            FBarra->setProgress(nroRegi);
        if (FLblItemActual)
            FLblItemActual->setText(QString::number(nroRegi) + QStringLiteral(" de ") + QString::number(FCantRegis));
        // With a gauge, its own maximum counts. It can differ from FCantRegis when
        // ActualizarEstado has brought in another gauge.
        const int value = FBarra ? FBarra->Progress() : nroRegi;
        const int max = FBarra ? FBarra->MaxValue() : FCantRegis;
        // No total means nothing to measure against: the bar stays as it is (full, green).
        if (max > 0) {
            // Exactly half still belongs to the first phase: with 100 records, 50 raises red,
            // while 51 lowers green from 255 to 249.9, painted as 249.
            const double fraction = static_cast<double>(value) / static_cast<double>(max);
            if (fraction > 0.5) {
                FColorVerde -= FPasosDeColor;
                if (FColorVerde < 0)
                    FColorVerde = 0;
            } else {
                FColorRojo += FPasosDeColor;
                if (FColorRojo > 255)
                    FColorRojo = 255;
            }
        }
        pintarColor();
        // repaint() draws at once, whereas the gauge's setters only schedule a paint.
        if (FBarra)
            FBarra->repaint();
        // Lets the labels redraw during a run that does not return to the event loop. Handlers run
        // here too and may call TerminarPausa before the pause below is considered.
        QCoreApplication::processEvents();
        FCodEmpl = set->fieldByName(QStringLiteral("COD_EMPL")).asFloat();
    }

    // The pause after a remote refresh waits in an event loop instead of sleeping: the window,
    // the run's Ctrl-C and a cancel request go on meanwhile (a sleep here held a cancel back
    // until the run had begun sending). A refresh asked for during the pause is skipped.
    if (!FBoLocal && FInPausaMs > 0 && !FBoSinPausa) {
        // This copy keeps the flag readable after the tracker itself is gone.
        const std::shared_ptr<bool> vivo = FVivo;
        FBoPausa = true;
        QEventLoop pausa;
        // Points at a local object, so it has to be cleared before this function returns.
        FPausa = &pausa;
        // The default of 666 gives 1332 ms. With the loop as context object, a pause ended early
        // also drops the pending shot.
        QTimer::singleShot(2 * FInPausaMs, &pausa, &QEventLoop::quit);
        pausa.exec();
        // After a deletion during exec() the members no longer exist; only the local copy of the
        // flag may be read.
        if (*vivo) {
            FBoPausa = false;
            FPausa = nullptr;
        }
    }
}

void TEstTimer::RegistrarProceso(const QString& pStCodUsua, const QString& pStCodProg, int32_t pInIdProc,
                                 int16_t pSmCodEmpr, double pDoCodEmpl, const QString& pStNomEmpl, int32_t pSmNroRegi,
                                 const QString& pStResRgpr, const QString& pStDesRgpr, rtl::TDateTime pDtFecRgpr,
                                 int32_t pInNumRgpr)
{
    if (!FBoLocal)
        return;
    const int32_t total = pInNumRgpr == 0 ? FCantRegis : pInNumRgpr;
    if (!FKdsGnRgpro)
        FKdsGnRgpro = std::make_unique<data::ClientDataSet>();
    data::ClientDataSet& k = *FKdsGnRgpro;
    // The columns are created once per set and reused by later calls. ActEstado reads several of
    // them by name, so a renamed column has to change there as well.
    if (!k.active()) {
        data::FieldDefs defs;
        auto def = [&](const char* name, FieldType t, int size = 0) {
            data::FieldDef d;
            d.name = QString::fromLatin1(name);
            d.type = t;
            d.size = size;
            defs.push_back(d);
        };
        def("RMT_IPRO", FieldType::Integer);
        def("COD_EMPR", FieldType::SmallInt);
        def("COD_EMPL", FieldType::Float);
        def("NOM_EMPL", FieldType::String, 128);
        def("NRO_REGI", FieldType::Integer);
        def("COD_USUA", FieldType::String, 8);
        def("COD_PROG", FieldType::String, 8);
        def("RES_RGPR", FieldType::String, 1);
        def("DES_RGPR", FieldType::String, 255);
        def("FEC_RGPR", FieldType::DateTime);
        def("NUM_RGPR", FieldType::Float);
        k.setFieldDefs(defs);
        k.createDataSet();
    }
    try {
        // Emptying first keeps the set at one row, which is then the current one when ActEstado
        // reads it.
        k.emptyDataSet();
        k.append();
        k.fieldByName(QStringLiteral("NRO_REGI")).setValue(Variant::fromI4(pSmNroRegi));
        k.fieldByName(QStringLiteral("COD_EMPL")).setValue(Variant::fromDouble(pDoCodEmpl));
        k.fieldByName(QStringLiteral("NOM_EMPL")).setValue(Variant(pStNomEmpl));
        k.fieldByName(QStringLiteral("RES_RGPR")).setValue(Variant(pStResRgpr));
        k.fieldByName(QStringLiteral("DES_RGPR")).setValue(Variant(pStDesRgpr));
        k.fieldByName(QStringLiteral("FEC_RGPR")).setValue(Variant::fromDate(pDtFecRgpr));
        k.fieldByName(QStringLiteral("NUM_RGPR")).setValue(Variant::fromDouble(total));
        k.fieldByName(QStringLiteral("COD_EMPR")).setValue(Variant::fromI2(pSmCodEmpr));
        k.fieldByName(QStringLiteral("RMT_IPRO")).setValue(Variant::fromI4(pInIdProc));
        k.fieldByName(QStringLiteral("COD_PROG")).setValue(Variant(pStCodProg));
        k.fieldByName(QStringLiteral("COD_USUA")).setValue(Variant(pStCodUsua));
        k.post();
    } catch (...) {
        // Leaves the half-filled row so that the set is back in Browse for the next call. If the
        // set had already been emptied, the previous record is gone and nothing replaces it.
        if (k.state() != data::DataSetState::Browse)
            k.cancel();
        rtl::rethrowWithPrefix(QStringLiteral("Iniciar Registro del Proceso: "));
    }
    // Passes the held context back, so only the company and process id change; the null label
    // keeps FLblDesProc. The call stands outside the try block, so a failing refresh reaches the
    // caller without the prefix.
    ActualizarEstado(FDComCnction, pSmCodEmpr, pInIdProc, FBarra, FLblInfo, FLblTiempo, FLblItemActual, FDtHorInic,
                     nullptr, QString());
}

void IniciarEstadoProceso(TGauge* pBarra, int32_t pInCantReg, QLabel* pLblInformacion, QLabel* pLblTiempo,
                          QLabel* pLblItemActual, QLabel* pLblDesProc, bool pBoLocal)
{
    if (!gEstTimer)
        gEstTimer = new TEstTimer();
    // The same tracker serves one run after another, so whatever Inicializar does not reset, such
    // as the server link and start time, stays until ActualizarEstado replaces it.
    gEstTimer->Inicializar(pBarra, pInCantReg, pLblInformacion, pLblTiempo, pLblItemActual, pLblDesProc, pBoLocal);
}

void ActualizarEstadoProceso(ServerLink pDcomClient, int16_t pSmCodEmpr, int32_t pInSessionID, TGauge* pBarra,
                             QLabel* pLblInformacion, QLabel* pLblTiempo, QLabel* pLblItemActual,
                             rtl::TDateTime pDtHorInic, QLabel* pLblDesProc, const QString& pStResRgpr)
{
    if (!gEstTimer)
        return;
    gEstTimer->ActualizarEstado(pDcomClient, pSmCodEmpr, pInSessionID, pBarra, pLblInformacion, pLblTiempo,
                                pLblItemActual, pDtHorInic, pLblDesProc, pStResRgpr);
}

void FinalizarEstadoProceso()
{
    if (gEstTimer)
        gEstTimer->FinalizarEstado();
}

void TerminarPausaProceso()
{
    if (gEstTimer)
        gEstTimer->TerminarPausa();
}

void LiberarEstadoProceso()
{
    delete gEstTimer;
    // With the pointer null again, the forwarding functions do nothing until IniciarEstadoProceso
    // creates a new tracker.
    gEstTimer = nullptr;
}

}  // namespace progress
