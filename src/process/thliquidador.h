#pragma once
// The worker thread of a run: opens its own connection to the application server, logs in with
// the session's credentials, calls the process method of the chosen interface kind and keeps the
// result, the output and any error text for the form to read once it has finished.

#include "host/session.h"
#include "rtl/variant.h"

#include <QString>
#include <QThread>
#include <cstdint>

namespace rpc {
class SDCOMConnection;
}

namespace process {

class TThLiquidador : public QThread {
    Q_OBJECT
public:
    // pBoSusp: created suspended (the run starts it with start()); a thread created otherwise
    // starts at once. The thread never frees itself: its creator releases it. The session it
    // signs in with is copied from the session globals here, on the creator's thread.
    explicit TThLiquidador(bool pBoSusp, QObject* parent = nullptr);
    ~TThLiquidador() override;

    // The session the body signs in with; replaced before the thread starts.
    const host::SessionContext& Session() const { return FSession; }
    void SetSession(const host::SessionContext& s) { FSession = s; }

    // Written before the thread starts, read after it has finished.
    const rtl::Variant& DataIn() const { return FDataIn; }
    void SetDataIn(const rtl::Variant& v) { FDataIn = v; }
    const rtl::Variant& DataOut() const { return FDataOut; }
    void SetDataOut(const rtl::Variant& v) { FDataOut = v; }
    int32_t Resultado() const { return FInResultado; }
    const QString& Error() const { return FStError; }
    void SetError(const QString& e) { FStError = e; }
    int32_t Indicador() const { return FInDicadorProc; }
    void SetIndicador(int32_t v) { FInDicadorProc = v; }

    // The login data of the body: alias, user, password, user type, company (integer), program,
    // client address, protocol and "N". Throws rtl::EConvertError when the company code is not
    // an integer.
    static rtl::Variant loginData(const host::SessionContext& session);

protected:
    // The body: connect, Set_Appserver (protocols other than "DCOM"), ProgramLogin, procesar or
    // ProcFactura. Never lets an error escape: Error() becomes "Error en la ejecución del hilo de
    // Liquidación: " and the error's message.
    void run() override;

private:
    void Execute();

    rpc::SDCOMConnection* FDcomCnction = nullptr;
    host::SessionContext FSession;
    rtl::Variant FDataIn;
    int32_t FInResultado = 0;
    rtl::Variant FDataOut;
    int32_t FInDicadorProc = 0;
    QString FStError;
};

}  // namespace process
