#pragma once
// The worker thread of a run: opens its own connection to the application server, logs in with
// the session's credentials, calls the process method of the chosen interface kind and keeps the
// result, the output and any error text for the form to read once it has finished.

#include "host/session.h"
#include "rtl/variant.h"

#include <QString>
#include <QThread>
#include <cstdint>
#include <memory>

namespace rpc {
class SDCOMConnection;
}
namespace rtl {
class Spool;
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
    // Element 0 is the response text; a long one is read back from Respuesta() the first time.
    const rtl::Variant& DataOut() const;
    void SetDataOut(const rtl::Variant& v);
    // The response text (element 0 of DataOut) as UTF-8, for the form to save, sum up and format
    // without a copy of it in UTF-16. A long response arrives straight into it (memory up to a
    // mebibyte, then a file without a name in CarpetaTemporal()) and is never decoded whole;
    // a short one is taken from DataOut. Throws as converting element 0 to text does.
    const rtl::Spool& Respuesta();
    // Where the file of a long response goes (default: the system's temporary folder).
    void SetCarpetaTemporal(const QString& folder) { FStCarpeta = folder; }
    const QString& CarpetaTemporal() const { return FStCarpeta; }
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
    mutable rtl::Variant FDataOut;
    int32_t FInDicadorProc = 0;
    QString FStError;
    QString FStCarpeta;
    std::unique_ptr<rtl::Spool> FRespuesta;
    // The response is in FRespuesta and not yet in element 0 of FDataOut.
    mutable bool FEnRespuesta = false;
};

}  // namespace process
