// Error log of the library data module: database log session, cached mode, client-side error
// list, error text file and the server-side clean-up calls.

#include "library/log/gnlog.h"

#include "data/dialect.h"
#include "library/utils/gnutils.h"
#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/text.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

namespace lib {

namespace {

constexpr int kMaxLinea = 1024;  // characters of a first log line and of a client-list line
constexpr int kLoteCache = 50;   // pending cached rows that trigger an apply

const QString kPrefijoGrabarLog = QStringLiteral("Error GrabarLog: ");
const QString kSinPrograma =
    QStringLiteral("Error al iniciar Log de Errores: El código de programa no ha sido encontrado en el maestro "
                   "de programas.");

// Cuts a line to kMaxLinea characters without splitting a UTF-16 surrogate pair: a pair that
// would straddle the limit is dropped whole instead of leaving half a character behind.
QString cortarLinea(const QString& s)
{
    if (s.size() <= kMaxLinea)
        return s;
    qsizetype n = kMaxLinea;
    if (s.at(n - 1).isHighSurrogate())
        --n;
    return s.left(n);
}

// Null and Empty values read as the empty text (a NULL column of a row, an unset by-reference
// argument); everything else by its variant text form.
QString textoDe(const rtl::Variant& v)
{
    if (v.isNull() || v.isEmpty())
        return QString();
    return v.toText();
}

// Code text of a log line: numbers (and texts that read as numbers) rounded to whole numbers
// with the pattern "0", anything else by its text form.
QString textoCodigo(const rtl::Variant& pVaCodigo)
{
    if (GnUtils::EsNumero(pVaCodigo))
        return rtl::formatFloat(QStringLiteral("0"), pVaCodigo.toExtended());
    return pVaCodigo.toText();
}

QString lineaConCodigo(const rtl::Variant& pVaCodigo, const QString& pStMensaje)
{
    return QStringLiteral("<b>") + textoCodigo(pVaCodigo) + QStringLiteral(":</b>  ") + pStMensaje;
}

// Parameter kinds follow the naming rule of the statements: PSM 16-bit, PIN 32-bit, PDT
// date-time, the error text a memo, every other one text.
void tiparParametros(data::SQuery* q)
{
    data::Params& ps = q->params();
    for (int i = 0; i < ps.count(); ++i) {
        data::Param& p = ps[i];
        const QString n = rtl::upperCase(p.name);
        if (n.startsWith(QLatin1String("PSM")))
            p.dataType = data::FieldType::SmallInt;
        else if (n.startsWith(QLatin1String("PIN")))
            p.dataType = data::FieldType::Integer;
        else if (n.startsWith(QLatin1String("PDT")))
            p.dataType = data::FieldType::DateTime;
        else if (n == QLatin1String("PST_TXT_ERRO"))
            p.dataType = data::FieldType::Memo;
        else
            p.dataType = data::FieldType::String;
    }
}

QString rutaPorDefecto()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// "Equals 1" of the server's answer without raising on an answer of another kind: numbers
// compare by value, texts only when they read as a number; anything else is success.
bool esFalloServidor(const rtl::Variant& v)
{
    try {
        if (v.isNumeric())
            return v.toDouble() == 1.0;
        if (v.isText())
            return v.toDouble() == 1.0;
    } catch (const rtl::Exception&) {
    }
    return false;
}

// One EjecutarSQL call with the statement and its four parameter values; raises
// pStPrefijo + the server's error text when the server answers 1.
void ejecutarEnServidor(data::IAppServer& servidor, const QString& sentencia, int16_t empresa, int32_t numero,
                        const QString& usuario, const QString& programa, const QString& pStPrefijo)
{
    rtl::Variant entrada =
        rtl::Variant::array({rtl::Variant(sentencia), rtl::Variant::fromI2(empresa), rtl::Variant::fromI4(numero),
                             rtl::Variant(usuario), rtl::Variant(programa)});
    rtl::Variant salida;
    rtl::Variant error = rtl::Variant(QString());
    const rtl::Variant resultado = servidor.call(QStringLiteral("EjecutarSQL"), {&entrada, &salida, &error});
    if (esFalloServidor(resultado)) {
        QString texto;
        try {
            texto = textoDe(error);
        } catch (const rtl::Exception&) {
            // An error argument the server left as something without a text form: the prefix
            // alone still tells the user which delete failed.
        }
        throw rtl::Exception(pStPrefijo + texto);
    }
}

}  // namespace

GnLog::GnLog(QObject* parent) : QObject(parent)
{
    auto consulta = [this](const char* nombre) {
        auto* q = new data::SQuery(this);
        q->setObjectName(QString::fromLatin1(nombre));
        return q;
    };
    QryInsGnDloge = consulta("QryInsGnDloge");
    QryUpdGnDloge = consulta("QryUpdGnDloge");
    QryGnProgr = consulta("QryGnProgr");
    QryGnDlogeCount = consulta("QryGnDlogeCount");
    QryGnDlogeIns = consulta("QryGnDlogeIns");

    QryGnProgr->setSQL({QStringLiteral("SELECT COD_PROG"), QStringLiteral("FROM GN_PROGR"),
                        QStringLiteral("WHERE UPPER (COD_PROG) = UPPER (:PSTCODPROG)")});
    tiparParametros(QryGnProgr);

    QryGnDlogeCount->setSQL({QStringLiteral("SELECT COUNT(COD_EMPR) AS CONTEO"), QStringLiteral("FROM GN_DLOGE"),
                             QStringLiteral("WHERE COD_EMPR = :PSM_COD_EMPR"),
                             QStringLiteral("  AND RMT_LOGP = :PIN_RMT_LOGP"),
                             QStringLiteral("  AND UPPER(RTRIM(COD_USUA)) = UPPER(:PST_COD_USUA)"),
                             QStringLiteral("  AND UPPER(RTRIM(COD_PROG)) = UPPER(:PST_COD_PROG)"),
                             QStringLiteral("  AND RMT_THRD = :PIN_RMT_THRD")});
    tiparParametros(QryGnDlogeCount);

    QryInsGnDlogeCache = new data::CachedQuery(this);
    QryInsGnDlogeCache->setObjectName(QStringLiteral("QryInsGnDlogeCache"));
    QryInsGnDlogeCache->setSQL({QStringLiteral("SELECT ACT_USUA, ACT_HORA, ACT_ESTA,"),
                                QStringLiteral("COD_EMPR, RMT_LOGP, COD_USUA,"),
                                QStringLiteral("COD_PROG, FEC_PROC, RMT_ERRO,"), QStringLiteral("RMT_THRD, TXT_ERRO"),
                                QStringLiteral("FROM GN_DLOGE"), QStringLiteral("WHERE 1 = 0")});

    CdsRptErrores = new data::ClientDataSet(this);
    CdsRptErrores->setObjectName(QStringLiteral("CdsRptErrores"));
    CdsRptErrores->addFieldDef(QStringLiteral("TXT_ERRO"), data::FieldType::String, kMaxLinea);
    CdsRptErrorAux = new data::ClientDataSet(this);
    CdsRptErrorAux->setObjectName(QStringLiteral("CdsRptErrorAux"));
    CdsRptErrorAux->addFieldDef(QStringLiteral("TEX_EROR"), data::FieldType::Memo);

    rutaEjecutable = rutaPorDefecto;
}

GnLog::~GnLog()
{
    AplicarLogCachePendiente();
}

void GnLog::AplicarLogCachePendiente() noexcept
{
    try {
        if (PendientesLogCache() == 0)
            return;
        AplicarLogCache();
        data::CachedQuery* c = QryInsGnDlogeCache;
        if (PendientesLogCache() == 0)
            return;
        // The rows could not reach the database (no connection, a refused row, a transaction of
        // the caller still open): their text goes to standard error rather than being lost.
        const int filas = c->recordCount();
        const int texto = c->fieldIndex(QStringLiteral("TXT_ERRO"));
        std::fprintf(stderr,
                     "GnLog: %d filas del registro de errores no se grabaron en GN_DLOGE "
                     "(empresa %d, log %d, usuario %s, programa %s, hilo %d):\n",
                     PendientesLogCache(), gSmCodigoEmpresa, gInRmtLogP, qUtf8Printable(gStCodUsua),
                     qUtf8Printable(gStCodProg), gInRmtThrd);
        for (int i = 0; i < filas; ++i) {
            QString t = textoDe(c->cell(i, texto));
            t.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
                .replace(QLatin1Char('\r'), QLatin1String("\\r"))
                .replace(QLatin1Char('\n'), QLatin1String("\\n"));
            std::fprintf(stderr, "GnLog: %s\n", qUtf8Printable(t));
        }
        std::fflush(stderr);
        c->cancelUpdates();
    } catch (...) {
        // A release never fails; what could be written has been.
    }
}

// ---- statement texts ----------------------------------------------------------------------

namespace {

// The dialect of a driver name written exactly as its identifier: the log's statement texts
// compare the name as written (docs/decisions.md, "Statement texts per dialect"), so another
// spelling gets the base's forms.
const data::Dialect& dialectAsWritten(const QString& driver)
{
    const data::Dialect& d = data::Dialect::of(driver);
    return d.name() == driver ? d : data::Dialect::of(QString());
}

}  // namespace

QStringList GnLog::LineasActualizacion(const QString& pStDriver)
{
    QStringList l;
    l << QStringLiteral(" UPDATE GN_DLOGE SET ");
    l << QStringLiteral(" TXT_ERRO = %1 ")
             .arg(dialectAsWritten(pStDriver).appendLine(QStringLiteral("TXT_ERRO"), QStringLiteral(":PST_TXT_ERRO")));
    l << QStringLiteral(" WHERE COD_EMPR = :PSM_COD_EMPR ") << QStringLiteral("   AND RMT_LOGP = :PIN_RMT_LOGP ")
      << QStringLiteral("   AND UPPER(RTRIM(COD_USUA)) = UPPER(:PST_COD_USUA) ")
      << QStringLiteral("   AND UPPER(RTRIM(COD_PROG)) = UPPER(:PST_COD_PROG) ")
      << QStringLiteral("   AND RMT_THRD = :PIN_RMT_THRD ");
    return l;
}

QStringList GnLog::LineasInsercion(const QString& pStDriver)
{
    const bool clientKey = dialectAsWritten(pStDriver).keyWrittenAsZero();
    QStringList l;
    l << QStringLiteral(" INSERT INTO GN_DLOGE (ACT_USUA, ACT_HORA, ACT_ESTA, ")
      << QStringLiteral("                       COD_EMPR, RMT_LOGP, COD_USUA, ")
      << QStringLiteral("                       COD_PROG, FEC_PROC, ")
      << QStringLiteral("                       RMT_THRD, TXT_ERRO  ");
    if (clientKey)
        l << QStringLiteral(", RMT_ERRO ");
    l << QStringLiteral(") ") << QStringLiteral(" VALUES (:PST_ACT_USUA, :PDT_ACT_HORA, :PST_ACT_ESTA, ")
      << QStringLiteral("         :PSM_COD_EMPR, :PIN_RMT_LOGP, :PST_COD_USUA, ")
      << QStringLiteral("         :PST_COD_PROG, :PDT_FEC_PROC, ")
      << QStringLiteral("         :PIN_RMT_THRD, :PST_TXT_ERRO  ");
    if (clientKey)
        l << QStringLiteral(", :PIN_RMT_ERRO ");
    l << QStringLiteral(") ");
    return l;
}

// ---- message cleaning ---------------------------------------------------------------------

QString GnLog::LimpiarMensaje(const QString& pStMensaje)
{
    static const char* const kEtiquetas[] = {
        "[Phys]",
        "[ODBC]",
        "[Microsoft]",
        "[SQL Server Native Client 10.0]",
        "[SQL Server Native Client 11.0]",
        "[SQL Server Native Client 12.0]",
        "[SQL Server]",
        "dbo.",
        "[Firedac]",
    };
    QString s = pStMensaje;
    for (const char* e : kEtiquetas)
        s = rtl::removeAllIgnoreCase(s, QString::fromLatin1(e));
    return s;
}

// ---- log session --------------------------------------------------------------------------

void GnLog::vaciarListaCliente()
{
    if (!CdsRptErrores->active())
        CdsRptErrores->createDataSet();
    CdsRptErrores->emptyDataSet();
}

void GnLog::bindQueries(data::SDatabase* pDataBase)
{
    for (data::SQuery* q : {QryInsGnDloge, QryUpdGnDloge, QryGnProgr, QryGnDlogeCount, QryGnDlogeIns})
        if (q->connection() != pDataBase)
            q->setConnection(pDataBase);
    // Re-binding closes the cache and would drop its pending rows; on the same connection there
    // is nothing to change.
    if (QryInsGnDlogeCache->connection() != pDataBase)
        QryInsGnDlogeCache->setConnection(pDataBase);
}

void GnLog::InicLog(const QString& pStNomProg, int16_t pSmCodigoEmpresa, int32_t pInSessionID,
                    data::SDatabase* pDataBase, const QString& pStCodUsua, rtl::TDateTime pDtFecProc,
                    const QString& pStSqlQbe, int32_t pInThreadID)
{
    (void)pStSqlQbe;
    gBoCacheLogErrores = false;
    if (rtl::trim(gStCodUsua).isEmpty())
        gStCodUsua = pStCodUsua;
    gStCodProg = pStNomProg;
    gSmCodigoEmpresa = pSmCodigoEmpresa;
    gBoIndErro = false;
    vaciarListaCliente();
    bindQueries(pDataBase);

    if (rtl::trim(gStCodProg).isEmpty() && rutaEjecutable) {
        QString nombre = QFileInfo(rutaEjecutable()).fileName();
        gStCodProg = rtl::removeAllIgnoreCase(nombre, QStringLiteral(".exe"));
    }
    if (rtl::trim(gStCodProg).isEmpty())
        throw rtl::Exception(kSinPrograma);

    try {
        QryGnProgr->close();
        QryGnProgr->paramByName(QStringLiteral("PSTCODPROG")).value = gStCodProg;
        QryGnProgr->open();
        QString codigo;
        if (!QryGnProgr->eof())
            codigo = rtl::trim(textoDe(QryGnProgr->fieldByName(QStringLiteral("COD_PROG"))));
        gStCodProg = codigo;
        QryGnProgr->close();
    } catch (...) {
        QryGnProgr->close();
        throw;
    }
    // A program the master does not hold would log rows under an empty program code that no
    // report or clean-up can find again.
    if (gStCodProg.isEmpty())
        throw rtl::Exception(kSinPrograma);

    gDtFecProc = pDtFecProc;
    gInRmtLogP = pInSessionID;
    gInRmtThrd = pInThreadID;

    QryUpdGnDloge->clearSQL();
    QryUpdGnDloge->setSQL(LineasActualizacion(pDataBase ? pDataBase->driverName() : QString()));
    tiparParametros(QryUpdGnDloge);
    QryGnDlogeIns->clearSQL();
    data::SDatabase* cnxIns = QryGnDlogeIns->connection();
    QryGnDlogeIns->setSQL(LineasInsercion(cnxIns ? cnxIns->driverName() : QString()));
    tiparParametros(QryGnDlogeIns);
}

void GnLog::InicLog()
{
    gBoCacheLogErrores = false;
    gBoIndErro = false;
    vaciarListaCliente();
}

void GnLog::GrabarLog(const rtl::Variant& pVaCodigo, const QString& pStMenErro)
{
    const QString mensaje = LimpiarMensaje(pStMenErro);
    gBoIndErro = true;
    escribirLinea(lineaConCodigo(pVaCodigo, mensaje), true);
}

void GnLog::GrabarLogQ2(const QString& pStMenErro)
{
    const QString mensaje = LimpiarMensaje(pStMenErro);
    gBoIndErro = true;
    escribirLinea(mensaje, false);
}

void GnLog::escribirLinea(const QString& pStLinea, bool pBoCortar)
{
    if (gBoCacheLogErrores) {
        escribirCache(pBoCortar ? cortarLinea(pStLinea) : pStLinea);
        return;
    }
    const QString usuario = rtl::upperCase(rtl::trim(gStCodUsua));
    const QString programa = rtl::upperCase(rtl::trim(gStCodProg));
    try {
        QryGnDlogeCount->close();
        QryGnDlogeCount->paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(gSmCodigoEmpresa);
        QryGnDlogeCount->paramByName(QStringLiteral("PIN_RMT_LOGP")).value = rtl::Variant::fromI4(gInRmtLogP);
        QryGnDlogeCount->paramByName(QStringLiteral("PST_COD_USUA")).value = usuario;
        QryGnDlogeCount->paramByName(QStringLiteral("PST_COD_PROG")).value = programa;
        QryGnDlogeCount->paramByName(QStringLiteral("PIN_RMT_THRD")).value = rtl::Variant::fromI4(gInRmtThrd);
        QryGnDlogeCount->open();
        const rtl::Variant conteo = QryGnDlogeCount->fieldByName(QStringLiteral("CONTEO"));
        const int64_t filas = conteo.isNull() || conteo.isEmpty() ? 0 : conteo.toI8();
        QryGnDlogeCount->close();

        if (filas <= 0) {
            data::SQuery* q = QryGnDlogeIns;
            q->paramByName(QStringLiteral("PST_ACT_USUA")).value = gStCodUsua;
            q->paramByName(QStringLiteral("PDT_ACT_HORA")).value = rtl::Variant::fromDate(rtl::now());
            q->paramByName(QStringLiteral("PST_ACT_ESTA")).value = QStringLiteral("A");
            q->paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(gSmCodigoEmpresa);
            q->paramByName(QStringLiteral("PIN_RMT_LOGP")).value = rtl::Variant::fromI4(gInRmtLogP);
            q->paramByName(QStringLiteral("PST_COD_USUA")).value = gStCodUsua;
            q->paramByName(QStringLiteral("PST_COD_PROG")).value = gStCodProg;
            q->paramByName(QStringLiteral("PDT_FEC_PROC")).value = rtl::Variant::fromDate(gDtFecProc);
            if (data::Param* p = q->params().find(QStringLiteral("PIN_RMT_ERRO")))
                p->value = rtl::Variant::fromI4(0);
            q->paramByName(QStringLiteral("PIN_RMT_THRD")).value = rtl::Variant::fromI4(gInRmtThrd);
            // Only coded lines are cut; GrabarLogQ2's lines are stored whole.
            q->paramByName(QStringLiteral("PST_TXT_ERRO")).value = pBoCortar ? cortarLinea(pStLinea) : pStLinea;
            q->execSQL();
        } else {
            data::SQuery* q = QryUpdGnDloge;
            q->paramByName(QStringLiteral("PST_TXT_ERRO")).value = pStLinea;
            q->paramByName(QStringLiteral("PSM_COD_EMPR")).value = rtl::Variant::fromI2(gSmCodigoEmpresa);
            q->paramByName(QStringLiteral("PIN_RMT_LOGP")).value = rtl::Variant::fromI4(gInRmtLogP);
            q->paramByName(QStringLiteral("PST_COD_USUA")).value = usuario;
            q->paramByName(QStringLiteral("PST_COD_PROG")).value = programa;
            q->paramByName(QStringLiteral("PIN_RMT_THRD")).value = rtl::Variant::fromI4(gInRmtThrd);
            q->execSQL();
        }
    } catch (...) {
        QryGnDlogeCount->close();
        rtl::rethrowWithPrefix(kPrefijoGrabarLog);
    }
}

void GnLog::GrabarTitulo(const QString& pStMenErro)
{
    // The text file raises EInOutError 103 for a file that is not open and the runtime's codes
    // for a failing write.
    gTxArcErro.writeLine(pStMenErro + QLatin1Char(' '));
}

void GnLog::CerrarLog(rtl::TDateTime pDtHorInic, rtl::TDateTime& pDtHorFina)
{
    (void)pDtHorInic;
    pDtHorFina = rtl::now();
}

void GnLog::AbrirArchivoErrores(const QString& pStRuta, bool pBoAgregar)
{
    gBoArchivoAbierto = false;
    gTxArcErro.assign(pStRuta);
    if (pBoAgregar)
        gTxArcErro.append();
    else
        gTxArcErro.rewrite();
    gBoArchivoAbierto = true;
}

void GnLog::CerrarArchivoErrores()
{
    if (gTxArcErro.isOpen())
        gTxArcErro.close();
    gBoArchivoAbierto = false;
}

// ---- cached log ---------------------------------------------------------------------------

void GnLog::InicLogCache(const QString& pStNomProg, int16_t pSmCodigoEmpresa, int32_t pInSessionID,
                         data::SDatabase* pDataBase, const QString& pStCodUsua, rtl::TDateTime pDtFecProc,
                         const QString& pStSqlQbe, int32_t pInThreadID)
{
    InicLog(pStNomProg, pSmCodigoEmpresa, pInSessionID, pDataBase, pStCodUsua, pDtFecProc, pStSqlQbe, pInThreadID);
    data::SDatabase* cnx = QryInsGnDlogeCache->connection();
    if (cnx && dialectAsWritten(cnx->driverName()).keyWrittenAsZero()) {
        FBoRmtErroCliente = true;
        if (QryInsGnDlogeCache->active())
            prepararCache();
    }
    gBoCacheLogErrores = true;
}

// Opens the cache when needed and gives its fields the flags of a GN_DLOGE row: every column but
// the text required, the key columns marked, RMT_ERRO numbered by the database unless the
// client writes it (Oracle).
void GnLog::prepararCache()
{
    data::CachedQuery* c = QryInsGnDlogeCache;
    if (!c->active())
        c->open();
    static const char* const kClave[] = {"COD_EMPR", "RMT_LOGP", "COD_USUA", "COD_PROG", "RMT_THRD"};
    const data::FieldDefs defs = c->fieldDefs();  // copied: fieldDef() below changes the list
    for (const data::FieldDef& d : defs) {
        data::FieldDef& f = c->fieldDef(d.name);
        f.required = rtl::upperCase(d.name) != QLatin1String("TXT_ERRO");
        for (const char* k : kClave)
            if (rtl::upperCase(d.name) == QLatin1String(k))
                f.inKey = true;
    }
    data::FieldDef& rmt = c->fieldDef(QStringLiteral("RMT_ERRO"));
    rmt.inKey = true;
    if (FBoRmtErroCliente) {
        rmt.type = data::FieldType::Integer;
        rmt.readOnly = false;
        rmt.inUpdate = true;
        rmt.required = true;
    } else {
        rmt.type = data::FieldType::AutoInc;
        rmt.readOnly = true;
        rmt.inUpdate = false;
        rmt.required = false;
    }
}

void GnLog::escribirCache(const QString& pStLinea)
{
    data::CachedQuery* c = QryInsGnDlogeCache;
    if (!c->active())
        prepararCache();
    c->append();
    try {
        c->fieldByName(QStringLiteral("ACT_USUA")).setValue(gStCodUsua);
        c->fieldByName(QStringLiteral("ACT_HORA")).setValue(rtl::Variant::fromDate(rtl::now()));
        c->fieldByName(QStringLiteral("ACT_ESTA")).setValue(QStringLiteral("A"));
        c->fieldByName(QStringLiteral("COD_EMPR")).setValue(rtl::Variant::fromI2(gSmCodigoEmpresa));
        c->fieldByName(QStringLiteral("RMT_LOGP")).setValue(rtl::Variant::fromI4(gInRmtLogP));
        c->fieldByName(QStringLiteral("COD_USUA")).setValue(gStCodUsua);
        c->fieldByName(QStringLiteral("COD_PROG")).setValue(gStCodProg);
        c->fieldByName(QStringLiteral("FEC_PROC")).setValue(rtl::Variant::fromDate(gDtFecProc));
        if (FBoRmtErroCliente)
            c->fieldByName(QStringLiteral("RMT_ERRO")).setValue(rtl::Variant::fromI4(0));
        c->fieldByName(QStringLiteral("RMT_THRD")).setValue(rtl::Variant::fromI4(gInRmtThrd));
        c->fieldByName(QStringLiteral("TXT_ERRO")).setValue(pStLinea);
        c->post();
    } catch (...) {
        // The row that could not be posted is dropped, so the cache takes the next write.
        c->cancel();
        throw;
    }
    if (c->changeCount() >= kLoteCache)
        AplicarLogCache();
}

int GnLog::PendientesLogCache() const
{
    return QryInsGnDlogeCache->active() ? QryInsGnDlogeCache->changeCount() : 0;
}

void GnLog::AplicarLogCache()
{
    data::CachedQuery* c = QryInsGnDlogeCache;
    if (!c->active() || c->changeCount() == 0)
        return;
    data::SDatabase* cnx = c->connection();
    if (!cnx)
        return;
    // A transaction open on the connection is the caller's (an apply never leaves its own open):
    // rolling it back would lose the caller's work, so the rows wait for the next apply.
    if (cnx->inTransaction())
        return;
    try {
        cnx->startTransaction();
        const int fallidas = c->applyUpdates(-1);
        if (fallidas == 0) {
            // Commit first: rows are forgotten only once the database holds them.
            cnx->commit();
            c->commitUpdates();
            // The sent rows are the database's now; dropping them keeps a long log's cache
            // at one batch instead of growing with every batch sent.
            c->emptyDataSet();
        } else {
            // Nothing of the batch is kept, and no transaction is left open on the shared
            // connection, where the caller's next statements would land in it; the rows stay
            // pending and are all sent again by the next apply.
            cnx->rollback();
        }
    } catch (...) {
        try {
            if (cnx->inTransaction())
                cnx->rollback();
        } catch (...) {
            // The apply stays silent; the rows are still pending for the next attempt.
        }
    }
}

// ---- client-side error list ---------------------------------------------------------------

void GnLog::agregarCliente(const QString& pStLinea)
{
    CdsRptErrores->append();
    try {
        CdsRptErrores->fieldByName(QStringLiteral("TXT_ERRO")).setValue(cortarLinea(pStLinea));
        CdsRptErrores->post();
    } catch (...) {
        CdsRptErrores->cancel();
        throw;
    }
}

void GnLog::GrabarLogCli(const rtl::Variant& pVaCodigo, const QString& pStMenErro)
{
    const QString mensaje = LimpiarMensaje(pStMenErro);
    gBoIndErro = true;
    agregarCliente(lineaConCodigo(pVaCodigo, rtl::trim(mensaje)));
}

void GnLog::GrabarLogQ2Cli(const QString& pStMenErro)
{
    const QString mensaje = LimpiarMensaje(pStMenErro);
    gBoIndErro = true;
    agregarCliente(rtl::trim(mensaje));
}

void GnLog::CopiarErrores(const QString& pStErrores)
{
    CdsRptErrorAux->loadFromXml(pStErrores);
    // Both checks come before the first line is added, so a packet of the wrong shape adds
    // nothing.
    const int col = CdsRptErrorAux->fieldByName(QStringLiteral("TEX_EROR")).index();
    if (!CdsRptErrores->active())
        CdsRptErrores->append();  // raises the data layer's closed-dataset error
    const int filas = CdsRptErrorAux->recordCount();
    for (int i = 0; i < filas; ++i)
        agregarCliente(textoDe(CdsRptErrorAux->cell(i, col)));
}

// ---- clean-up on the application server ---------------------------------------------------

void GnLog::LimpiarLogErrores(data::IAppServer& pDcomCnction, int16_t pSmCodEmpr, int32_t pInSessionID,
                              const QString& pStCodUsua, const QString& pStCodProg)
{
    const QString usuario = rtl::upperCase(rtl::trim(pStCodUsua));
    const QString programa = rtl::upperCase(rtl::trim(pStCodProg));
    ejecutarEnServidor(pDcomCnction,
                       QStringLiteral(" DELETE FROM GN_DLOGE  WHERE (COD_EMPR = :PSM_COD_EMPR)    AND (RMT_LOGP = "
                                      ":PIN_RMT_LOGP)    AND (UPPER(RTRIM(COD_USUA)) = UPPER(RTRIM(:PST_COD_USUA)))"
                                      "    AND (UPPER(RTRIM(COD_PROG)) = UPPER(RTRIM(:PST_COD_PROG))) "),
                       pSmCodEmpr, pInSessionID, usuario, programa,
                       QStringLiteral("Error al Borrar el Detalle del Log de Errores: "));
    ejecutarEnServidor(pDcomCnction,
                       QStringLiteral(" DELETE FROM GN_LOGPR  WHERE (COD_EMPR = :PSM_COD_EMPR)    AND (RMT_LOGP = "
                                      ":PIN_RMT_LOGP)    AND (UPPER(RTRIM(COD_USUA)) = UPPER(RTRIM(:PST_COD_USUA)))"
                                      "    AND (UPPER(RTRIM(COD_PROG)) = UPPER(RTRIM(:PST_COD_PROG))) "),
                       pSmCodEmpr, pInSessionID, usuario, programa,
                       QStringLiteral("Error al Borrar el Log de Errores: "));
}

void GnLog::LimpiarRegistroProc(data::IAppServer& pDcomCnction, int16_t pSmCodEmpr, int32_t pInSessionID,
                                const QString& pStCodUsua, const QString& pStCodProg)
{
    ejecutarEnServidor(pDcomCnction,
                       QStringLiteral(" DELETE FROM GN_RGPRO  WHERE (COD_EMPR = :PSM_COD_EMPR) AND        "
                                      "(RMT_IPRO = :PIN_RMT_IPRO) AND        (UPPER (COD_USUA) = UPPER "
                                      "(:PST_COD_USUA)) AND        (UPPER (COD_PROG) = UPPER (:PST_COD_PROG)) "),
                       pSmCodEmpr, pInSessionID, pStCodUsua, pStCodProg,
                       QStringLiteral("Error al Borrar el Registro del Proceso: "));
}

}  // namespace lib
