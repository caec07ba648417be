// The worker thread of a run.

#include "process/thliquidador.h"

#include "host/session.h"
#include "rpc/connection.h"
#include "rpc/httpclient.h"
#include "rpc/requests.h"
#include "rtl/errors.h"
#include "rtl/spool.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <memory>

namespace process {

using rtl::Variant;

// Carries one server run on its own thread and leaves the outcome in fields that the creator reads
// afterwards. The fields have no lock, so the order of calls is what protects them: setters first,
// then start(), then the reads once the thread has finished. Execute() turns a failure into the
// text of Error(). The response is held either as a spool or as element 0 of the output, and
// DataOut() and Respuesta() each build the missing form on first demand.
TThLiquidador::TThLiquidador(bool pBoSusp, QObject* parent)
    : QThread(parent), FSession(host::currentSession()), FStCarpeta(QDir::tempPath())
{
    // Starting here leaves no moment to call the setters before the body may read the fields, so a
    // caller with input, an indicator or a folder to set passes true.
    if (!pBoSusp)
        start();
}

TThLiquidador::~TThLiquidador()
{
    // Releasing a running thread would destroy it under its own feet: wait for the body first.
    wait();
    // Execute() reads FSession by reference, so the secrets can only be wiped once the wait is
    // over.
    host::wipeSecret(FSession.password);
    host::wipeSecret(FSession.sessionToken);
}

void TThLiquidador::run()
{
    Execute();
}

const Variant& TThLiquidador::DataOut() const
{
    // The flag is set only when the response went to the spool. The first read decodes it whole
    // into element 0 and lowers the flag, so later reads cost nothing. This const method changes
    // fields, so two threads must not call it at once.
    if (FEnRespuesta) {
        FEnRespuesta = false;
        FDataOut[0] = Variant(QString::fromUtf8(FRespuesta->whole()));
    }
    return FDataOut;
}

void TThLiquidador::SetDataOut(const Variant& v)
{
    FDataOut = v;
    // The flag and the spool belong to the former output; if they stayed, DataOut() would
    // overwrite the new element 0 with the old response.
    FEnRespuesta = false;
    FRespuesta.reset();
}

const rtl::Spool& TThLiquidador::Respuesta()
{
    // Reading FDataOut directly is enough here: while FEnRespuesta is set the spool exists, so
    // this branch is not entered. The field is assigned last, so a failed conversion leaves it
    // null and the next call tries again.
    if (!FRespuesta) {
        auto bytes = std::make_unique<rtl::Spool>(FStCarpeta);
        const QByteArray text = FDataOut[0].toText().toUtf8();
        bytes->append(text.constData(), text.size());
        FRespuesta = std::move(bytes);
    }
    return *FRespuesta;
}

Variant TThLiquidador::loginData(const host::SessionContext& session)
{
    rpc::LoginRequest login;
    login.alias = session.alias;
    login.user = session.userCode;
    login.password = session.password;
    login.userType = session.userType;
    login.company = Variant(session.companyCode).toI4();
    login.program = session.programCode;
    login.clientAddress = session.clientAddress;
    login.protocol = session.protocol;
    return login.toVariant();
}

void TThLiquidador::Execute()
{
    try {
        auto connection = std::make_unique<rpc::SDCOMConnection>();
        // A borrowed pointer: the local unique_ptr owns the connection, so both exits below set
        // the field to null before releasing it.
        FDcomCnction = connection.get();
        QString errorText;
        try {
            const host::SessionContext& session = FSession;
            // Converted before connecting, so a company code that is not an integer ends the run
            // without contacting the server.
            Variant data = loginData(session);
            Variant output = Variant::arrayOf(0);
            Variant error = Variant(QString());

            FDcomCnction->close();
            FDcomCnction->setComputerName(session.server);
            FDcomCnction->setServerGUID(session.serverGuid);
            FDcomCnction->setServerName(session.serverName);
            FDcomCnction->setSServerGUID(QString());
            FDcomCnction->setSServerName(QString());
            FDcomCnction->setPublicKeyToken(QString());
            // The authority the host trusts for the server's certificate (host-shell --ca-file).
            FDcomCnction->setCaCertFile(session.serverCaFile);
            const bool dcom = session.protocol == QLatin1String("DCOM");
            if (!dcom) {
                // Outside DCOM the computer name stays empty and the server's name travels in the
                // Set_Appserver call after connecting.
                FDcomCnction->setComputerName(QString());
                FDcomCnction->setServerGUID(session.serverGuidNet);
                FDcomCnction->setServerName(session.serverNameNet);
                FDcomCnction->setSServerGUID(session.serverGuidNet);
                FDcomCnction->setSServerName(session.serverNameNet);
                FDcomCnction->setPublicKeyToken(session.publicKeyToken);
            }
            // The host's session is reused when there is one; otherwise the thread opens its own
            // with the session's credentials.
            if (!session.sessionToken.isEmpty()) {
                FDcomCnction->setSessionToken(session.sessionToken, session.sessionId);
            } else {
                FDcomCnction->setUser(session.userCode);
                FDcomCnction->setPassword(session.password);
                FDcomCnction->setCompany(data[rpc::LoginRequest::Company].toI4());
            }
            FDcomCnction->connect();
            data::IAppServer& server = FDcomCnction->appServer();

            if (!dcom) {
                Variant protocol(session.protocol);
                Variant serverText(session.server);
                server.call(QStringLiteral("Set_Appserver"), {&protocol, &serverText});
                // The server may write back into both texts. The session globals belong to the
                // user-interface thread, so a changed value is handed to it instead of being
                // written from here.
                const QString p = protocol.isNull() ? QString() : protocol.toText();
                const QString s = serverText.isNull() ? QString() : serverText.toText();
                // Without an application object there is no thread to queue the change to, so it
                // is dropped. The lambda holds copies because it may run after this block has
                // ended.
                if ((p != session.protocol || s != session.server) && QCoreApplication::instance())
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [p, s] {
                            gStProtocolo = p;
                            gStParSrv = s;
                        },
                        Qt::QueuedConnection);
            }

            const Variant login = server.call(QStringLiteral("ProgramLogin"), {&data, &output, &error});
            // A refused login leaves FInResultado as it was, 0 on a first run, so a zero result
            // means success only when Error() is empty too.
            if (login.toI4() != 0)
                throw rtl::Exception(QStringLiteral("Error al iniciar sesión: ")
                                     + (error.isNull() ? QString() : error.toText()));

            data = FDataIn;
            output = Variant::arrayOf(0);
            const QString method = FInDicadorProc == 0 ? QStringLiteral("procesar") : QStringLiteral("ProcFactura");
            // The response (element 0 of the output, the second argument) arrives as UTF-8
            // straight into its spool.
            auto respuesta = std::make_unique<rtl::Spool>(FStCarpeta);
            // The connection gets a plain pointer, so the spool has to stay alive during the call.
            FDcomCnction->setTextSpool(respuesta.get(), {1, 0});
            Variant result;
            try {
                result = server.call(method, {&data, &output, &error});
            } catch (const rpc::CallFailed& e) {
                // A request that surely never arrived is an ordinary failure and keeps the result
                // unchanged; only a doubtful one becomes 2.
                if (!e.mayHaveReached())
                    throw;
                // The server (or the proxy's instance) went away while it held the run: it may
                // have sent the document. The outcome is unknown (2), as the server says of a
                // send without answer.
                FInResultado = 2;
                // Indicator 0 gives "el comprobante pudo quedar contabilizado", any other "la
                // factura pudo quedar contabilizada". One arg() call fills the three places
                // together, so a percent mark in the error's message is not taken for a place.
                throw rtl::Exception(
                    QStringLiteral("Se perdió el servidor de aplicaciones durante el proceso: %1 pudo quedar "
                                   "contabilizad%2. Consulte el resultado antes de repetir: al ejecutar de nuevo el "
                                   "proceso, el servidor reenvía el mismo documento y el servicio responde «Ya "
                                   "enviado» si ya lo había contabilizado (%3)")
                        .arg(FInDicadorProc == 0 ? QStringLiteral("el comprobante") : QStringLiteral("la factura"),
                             FInDicadorProc == 0 ? QStringLiteral("o") : QStringLiteral("a"), e.message()));
            }
            FInResultado = result.toI4();
            FDataOut = output;
            // Otherwise the text is already in element 0 of the output and the unused spool is
            // dropped at the end of the block.
            if (FDcomCnction->textSpooled()) {
                FRespuesta = std::move(respuesta);
                FEnRespuesta = true;
            }
            FDcomCnction->setTextSpool(nullptr, {});
            errorText = error.isNull() ? QString() : error.toText();
        } catch (...) {
            FDcomCnction->close();
            FDcomCnction = nullptr;
            connection.reset();
            throw;
        }
        FDcomCnction->close();
        FDcomCnction = nullptr;
        connection.reset();
        // Thrown only after the connection is closed, so the server's own error text gets the same
        // prefix as other failures. The result and output stored above stay readable beside it.
        if (!errorText.isEmpty())
            throw rtl::Exception(errorText);
    } catch (...) {
        // An exception leaving QThread::run() would end the whole program, so it stops here as
        // text.
        FStError = QStringLiteral("Error en la ejecución del hilo de Liquidación: ") + rtl::currentErrorMessage();
    }
}

}  // namespace process
