#pragma once
// Error log of the library data module: the database log session (one GN_DLOGE row per log with
// one line per error), its cached mode (one pending row per error, sent in batches), the
// client-side error list, the error text file and the server-side clean-up of log and process
// records. The data module TDtmGnLibre derives from GnLog, so these members are the module's own.

#include "data/cachedquery.h"
#include "data/database.h"
#include "data/dataset.h"
#include "data/query.h"
#include "data/remote.h"
#include "rtl/datetime.h"
#include "rtl/textfile.h"
#include "rtl/variant.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace lib {

class GnLog : public QObject {
    Q_OBJECT
public:
    // Creates the log's components as children of this object, named after their members.
    explicit GnLog(QObject* parent = nullptr);
    ~GnLog() override;

    // ---- state of the current log ---------------------------------------------------------
    int16_t gSmCodigoEmpresa = 0;    // company, COD_EMPR
    rtl::TextFile gTxArcErro;        // error text file written by GrabarTitulo
    bool gBoIndErro = false;         // set by every write, cleared by each InicLog; read by callers
    bool gBoArchivoAbierto = false;  // the error text file is open for writing
    QString gStCodUsua;              // user, COD_USUA and ACT_USUA
    QString gStCodProg;              // program, COD_PROG as the programs master stores it
    QString gStRptDefinicion;        // second header line of the error report (set by callers)
    QString gStTituloRpt;            // title of the error report (set by callers)
    rtl::TDateTime gDtFecProc = 0;   // process date, FEC_PROC
    int32_t gInRmtLogP = 0;          // log number, RMT_LOGP (the host session id)
    int32_t gInRmtThrd = 0;          // thread number, RMT_THRD

    // ---- components (owned by this object) ------------------------------------------------
    data::SQuery* QryInsGnDloge = nullptr;            // declared with the module, not used by the log
    data::SQuery* QryUpdGnDloge = nullptr;            // append statement, text built by InicLog
    data::SQuery* QryGnProgr = nullptr;               // programs master look-up
    data::SQuery* QryGnDlogeCount = nullptr;          // rows of the current log
    data::SQuery* QryGnDlogeIns = nullptr;            // insert statement, text built by InicLog
    data::CachedQuery* QryInsGnDlogeCache = nullptr;  // pending GN_DLOGE inserts of the cached mode
    data::ClientDataSet* CdsRptErrores = nullptr;     // client error list, column TXT_ERRO (1024)
    data::ClientDataSet* CdsRptErrorAux = nullptr;    // packet reader of CopiarErrores, column TEX_EROR

    // ---- database log session -------------------------------------------------------------

    // Starts a database-mode log: keeps an earlier non-blank user code (else takes pStCodUsua),
    // takes program and company, clears the indicator, empties the client list, binds every query
    // to pDataBase, looks the program up in GN_PROGR (the executable's name when pStNomProg is
    // blank) and builds the insert and append statements for the connection's driver.
    // pStSqlQbe is accepted and has no effect. Throws rtl::Exception "Error al iniciar Log de
    // Errores: El código de programa no ha sido encontrado en el maestro de programas." when
    // there is no program code or GN_PROGR does not hold it; database errors of the look-up
    // reach the caller unchanged.
    void InicLog(const QString& pStNomProg, int16_t pSmCodigoEmpresa, int32_t pInSessionID, data::SDatabase* pDataBase,
                 const QString& pStCodUsua, rtl::TDateTime pDtFecProc, const QString& pStSqlQbe, int32_t pInThreadID);
    // Resets the indicator, the cached-mode flag and the client list; nothing else changes and
    // the database is not touched.
    void InicLog();

    // Writes one coded line "<b>code:</b>  message" (numeric codes rounded to whole numbers,
    // other codes by their text). Database mode: the first line of a log inserts its row (cut to
    // 1024 characters), later lines are appended whole after CR LF; database failures are raised
    // with the prefix "Error GrabarLog: ". Cached mode: the line, cut to 1024, becomes a pending
    // row. Sets gBoIndErro.
    void GrabarLog(const rtl::Variant& pVaCodigo, const QString& pStMenErro);
    // As GrabarLog with the cleaned message alone as the line (no code, no markup, never cut,
    // neither in the inserted row nor in the cache).
    void GrabarLogQ2(const QString& pStMenErro);
    // Writes pStMenErro followed by one blank as a line of the error text file. Throws
    // rtl::EInOutError when the file is not open for writing or the write fails.
    void GrabarTitulo(const QString& pStMenErro);
    // Gives the end time of the log (the client's current date-time) in pDtHorFina; nothing is
    // written, closed or reset. pDtHorInic is accepted and not used.
    void CerrarLog(rtl::TDateTime pDtHorInic, rtl::TDateTime& pDtHorFina);

    // Opens the error text file for GrabarTitulo: assigns pStRuta to gTxArcErro and creates or
    // truncates it (pBoAgregar false) or opens it at its end (pBoAgregar true); sets
    // gBoArchivoAbierto. Throws rtl::EInOutError when the file cannot be opened (the flag is then
    // false).
    void AbrirArchivoErrores(const QString& pStRuta, bool pBoAgregar);
    // Closes the error text file when it is open and clears gBoArchivoAbierto.
    void CerrarArchivoErrores();

    // ---- cached log -----------------------------------------------------------------------

    // Starts a cached log: InicLog with the same arguments, then every GrabarLog/GrabarLogQ2
    // becomes a pending row of QryInsGnDlogeCache, sent when 50 are pending or on
    // AplicarLogCache. Where the dialect writes generated keys as 0 (Oracle's schema numbers them
    // in a trigger), RMT_ERRO becomes a client-written field carrying 0.
    void InicLogCache(const QString& pStNomProg, int16_t pSmCodigoEmpresa, int32_t pInSessionID,
                      data::SDatabase* pDataBase, const QString& pStCodUsua, rtl::TDateTime pDtFecProc,
                      const QString& pStSqlQbe, int32_t pInThreadID);
    // Sends the pending rows in one transaction of its own. All rows applied: committed and
    // forgotten. A row failing: the transaction is rolled back and the rows stay pending for the
    // next apply. While the caller has a transaction open on the connection nothing is sent (the
    // rows wait; the caller's transaction is never touched). Never raises. With nothing pending
    // the connection is not touched.
    void AplicarLogCache();
    // Applies the rows still pending (the module's release calls it); rows that still cannot be
    // sent are written to standard error, one line per row with its text (CR, LF and "\" escaped),
    // and dropped. Never raises.
    void AplicarLogCachePendiente() noexcept;
    // Number of pending rows of the cached log.
    int PendientesLogCache() const;

    // ---- client-side error list -----------------------------------------------------------

    // Adds "<b>code:</b>  " and the cleaned, trimmed message to CdsRptErrores, cut to 1024
    // characters; sets gBoIndErro. Fails with the data layer's closed-dataset error when no
    // InicLog has created the list.
    void GrabarLogCli(const rtl::Variant& pVaCodigo, const QString& pStMenErro);
    // Adds the cleaned, trimmed message (no markup) to CdsRptErrores, cut to 1024; sets gBoIndErro.
    void GrabarLogQ2Cli(const QString& pStMenErro);
    // Adds the TEX_EROR lines of an error-list data packet after the lines already in
    // CdsRptErrores (each cut to 1024). A malformed packet, or one without TEX_EROR, fails before
    // any line is added. No cleaning; gBoIndErro unchanged.
    void CopiarErrores(const QString& pStErrores);

    // ---- clean-up on the application server -----------------------------------------------

    // Deletes the log's GN_DLOGE rows, then its GN_LOGPR rows, through EjecutarSQL (user and
    // program trimmed and upper-cased). Throws rtl::Exception "Error al Borrar el Detalle del Log
    // de Errores: <server text>" (the header delete is then not attempted) or "Error al Borrar el
    // Log de Errores: <server text>" when the server answers 1; call failures reach the caller
    // as the connection raises them.
    void LimpiarLogErrores(data::IAppServer& pDcomCnction, int16_t pSmCodEmpr, int32_t pInSessionID,
                           const QString& pStCodUsua, const QString& pStCodProg);
    // Deletes the process record GN_RGPRO of pInSessionID (user and program as given). Throws
    // rtl::Exception "Error al Borrar el Registro del Proceso: <server text>" when the server
    // answers 1.
    void LimpiarRegistroProc(data::IAppServer& pDcomCnction, int16_t pSmCodEmpr, int32_t pInSessionID,
                             const QString& pStCodUsua, const QString& pStCodProg);

    // ---- statement texts (also used to check the dialects that tests cannot connect to) ----

    // Lines of the append statement for a connection whose driver name is pStDriver: the
    // dialect's appendLine (SQL Server's NVARCHAR(MAX) concatenation, the || form elsewhere).
    // The name is compared as written: only the identifier itself selects its dialect.
    static QStringList LineasActualizacion(const QString& pStDriver);
    // Lines of the insert statement; where the dialect writes generated keys as 0 (Oracle), it
    // adds RMT_ERRO (sent as 0).
    static QStringList LineasInsercion(const QString& pStDriver);

    // Path of the running executable; the program code falls back to its file name. Defaults to
    // the application's file path (or /proc/self/exe without an application object); tests
    // replace it.
    std::function<QString()> rutaEjecutable;

protected:
    // Binds the module's query components to pDataBase. Derived modules that add queries
    // override it and call this one. A query already on pDataBase is left as it is, so pending
    // cached rows survive a restart of the log on the same connection.
    virtual void bindQueries(data::SDatabase* pDataBase);
    // Removes the database-driver tags "[Phys]", "[ODBC]", "[Microsoft]", the SQL Server Native
    // Client 10.0/11.0/12.0 tags, "[SQL Server]", "dbo." and "[Firedac]" in any letter case; no
    // trimming.
    static QString LimpiarMensaje(const QString& pStMensaje);

private:
    void escribirLinea(const QString& pStLinea, bool pBoCortar);
    void escribirCache(const QString& pStLinea);
    void agregarCliente(const QString& pStLinea);
    void prepararCache();
    void vaciarListaCliente();

    bool gBoCacheLogErrores = false;  // writes go to the cache instead of the database
    bool FBoRmtErroCliente = false;   // RMT_ERRO written by the client (Oracle), for the module's life
};

}  // namespace lib
