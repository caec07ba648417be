#pragma once
// Services of the library data module: the flags log (text file and GN_DLOGF rows), RMT numbers
// per company and table (GN_CORMT), numbered and random file names and the in-use test, query
// re-execution, query-text and grid helpers, and the geographic look-ups. GnServicios is a plain
// base (not a QObject) of the data module TDtmGnLibre, next to its QObject base GnLog; its
// components are children of the module.

#include "data/clientdataset.h"
#include "data/database.h"
#include "data/query.h"
#include "data/remote.h"
#include "rtl/datetime.h"
#include "rtl/textfile.h"
#include "rtl/variant.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace host {
class TOrvaloDBgrid;
}

namespace lib {

class GnLog;

// The words of a phrase, in phrase order, indexed from 0.
using TArrayPalabras = QStringList;

// The statements of one RMT allocation for a driver, a target table T and a column C, in the
// order they may run. `bloqueo` runs first inside the allocation's transaction and serialises
// allocations of one company and table (empty where the transaction itself does it: SQLite's
// BEGIN IMMEDIATE).
struct SentenciasRMT {
    QString bloqueo;
    QString consulta;       // reads RMT_MAXI of the counter row
    QString maximo;         // highest C of the company in T, as SECUENCIAL
    QString actualizacion;  // stores the new counter
    QString insercion;      // first counter row of the company and table
};

class GnServicios {
public:
    // `modulo` is the data module: the look-up datasets become its children, its session fields
    // (company, user, program, date, log number) are the flags' keys, and its own SQuery children
    // are the ones InicBanderas re-binds.
    explicit GnServicios(GnLog& modulo);
    virtual ~GnServicios();
    GnServicios(const GnServicios&) = delete;
    GnServicios& operator=(const GnServicios&) = delete;

    // ---- fields -----------------------------------------------------------------------------
    rtl::TextFile gTxArcBand;              // the flags text file (opened by InicBanderas)
    bool gBoBanderasAbierto = false;       // the flags text file is open
    data::SQuery* gQrTemporalB = nullptr;  // the flags insert on DBGnLibre; no owner, released by CerrarBanderas
    QObject* gDtsProvider = nullptr;       // declared with the module; no operation uses it
    rtl::Variant gDataIB;                  // numbering request of the flags: company, GN_DLOGF, RMT_FLAG

    // ---- components: the geographic look-up datasets (children of the module) ---------------
    data::SClientDataSet* QryPais = nullptr;
    data::SClientDataSet* QryDpto = nullptr;
    data::SClientDataSet* QryMpio = nullptr;
    data::SClientDataSet* QryLoca = nullptr;

    // ---- flags ------------------------------------------------------------------------------

    // Starts the flags log: creates the folder of pStArchivoBanderas, opens that file for
    // appending (created when missing, UTF-8) and sets gBoBanderasAbierto, re-binds the module's
    // SQuery components to pDataBase, creates gQrTemporalB on DBGnLibre, fills an empty program
    // code with the executable's name without ".exe" and an empty user code with pStCodUsua,
    // takes the process date and builds gDataIB from the company code held now. A file that
    // cannot be opened raises rtl::EInOutError (the flag stays false, nothing else is changed).
    void InicBanderas(const QString& pStArchivoBanderas, data::SDatabase* pDataBase, const QString& pStCodUsua,
                      rtl::TDateTime pDtFecProc);
    // Records one flag: its text and a line break go to the flags file (and are flushed), then
    // the flag takes its number from GenerarRMT(gDataIB) and its GN_DLOGF row is inserted on
    // DBGnLibre. A line that cannot be written raises rtl::EInOutError before any number is
    // taken; numbering and insert errors reach the caller unchanged. Throws rtl::Exception
    // "GenerarBandera: no se ha iniciado el registro de banderas (InicBanderas)" before
    // InicBanderas.
    void GenerarBandera(const QString& pStMenBand);
    // Ends the flags log: closes the file when gBoBanderasAbierto (a failing close raises
    // rtl::EInOutError after the query is released), clears the flag, releases gQrTemporalB.
    // The two times are not used.
    void CerrarBanderas(rtl::TDateTime pDtHorInic, rtl::TDateTime pDtHorFina);

    // The flags insert, exactly as it is sent.
    static const QString& SentenciaBandera();

    // ---- sequences and file names -----------------------------------------------------------

    // The next RMT number of a company and table, already stored in GN_CORMT. pDataIn: an array
    // [company (its low 16 bits), table T, numbering column C of T]. The number is one above the
    // larger of the counter and the highest C of the company in T (1 for a first number). The
    // allocation is one transaction on DBGnLibre that locks the counter of the company and table
    // (see SentenciasRMT); when DBGnLibre is already inside a transaction the statements run in
    // it. Throws rtl::Exception "GenerarRMT: la solicitud debe ser un arreglo con la empresa, la
    // tabla y la columna" for another request, "GenerarRMT: el nombre de tabla "<T>" no es un
    // identificador válido" (or "de columna") for names outside [A-Za-z_][A-Za-z0-9_]* (at most
    // 30 characters, the width of NOM_TABL), and "GenerarRMT: la numeración de <T> para la
    // empresa <e> llegó a su máximo (2147483647)"; database errors reach the caller unchanged,
    // with GN_CORMT as it was.
    int32_t GenerarRMT(const rtl::Variant& pDataIn);
    // The statements of GenerarRMT for a driver name ("SQLite", "PG", "MSSQL", "ORA").
    static SentenciasRMT SentenciasGenerarRMT(const QString& pStDriver, const QString& pStTabla,
                                              const QString& pStColumna);

    // Numbered file name: folder and base of pStFileName, "_", the number k as "%.3d" and the
    // extension, for the first k from 1 whose file does not exist; with pBoUseExist an existing
    // file that ArchivoenUso finds free is reused. Throws rtl::Exception "No hay un nombre de
    // archivo libre para <name>: los números 001 a 32767 están ocupados" past 32 767.
    QString GenerarSecuenciaArchivo(const QString& pStFileName, bool pBoUseExist);
    // Random file name: pStFileName, a number 000 to 099 and "." pStFileExt, left in
    // pStArchivoError; a name whose file does not exist, or exists and can be opened for writing
    // with nobody else holding it. The 100 names are tried in random order, each once; when none
    // is usable, throws rtl::Exception "No hay un nombre de archivo libre entre <prefix>000.<ext>
    // y <prefix>099.<ext>" (pStArchivoError then holds the last name tried).
    void GenerarSecuenciaArchivo(const QString& pStFileName, const QString& pStFileExt, QString& pStArchivoError);
    // True when the file exists and cannot be had exclusively for reading and writing: another
    // process (or another descriptor of this one) holds it open, it is read-only, or it cannot be
    // opened. A missing file or a folder is false.
    static bool ArchivoenUso(const QString& pStFileName);

    // ---- query re-execution -----------------------------------------------------------------

    // Runs the dataset again with pValores (value i for parameter i) when it is closed, when a
    // value differs from its parameter (or is empty or null), or when pBoForzar; otherwise keeps
    // the open result. Each value is converted by the parameter's declared kind (or by its own
    // kind for other parameters); empty and null values leave their parameter as it is. Values
    // are set in order, so a failure leaves the ones before it set. Throws rtl::Exception
    // "No se ha asignado el parámetro %d de la consulta %s" for an input parameter without a
    // value (position from 1, dataset name; the dataset stays closed), and "ReConsultar: el valor
    // <i> no tiene parámetro en la consulta <name>, que tiene <n>" on reaching the first value
    // without a parameter. Ends on the first row when there is one.
    void ReConsultar(data::SClientDataSet& pDtsConsulta, const rtl::VariantArray& pValores);
    void ReConsultar(data::SQuery& pDtsConsulta, const rtl::VariantArray& pValores);
    void ReConsultar(data::SClientDataSet& pDtsConsulta, const rtl::VariantArray& pValores, bool pBoForzar);
    void ReConsultar(data::SQuery& pDtsConsulta, const rtl::VariantArray& pValores, bool pBoForzar);

    // ---- query text and grid helpers --------------------------------------------------------

    // The WHERE clause of the command text of pQry: from the first "WHERE" up to the character
    // before the first ORDER BY (else GROUP BY, else the last character), that character left
    // out. Empty without WHERE. Throws rtl::Exception "SentenciaWhere: el texto de la consulta
    // <name> tiene <n> caracteres; se admiten hasta 32767" for a longer text.
    static QString SentenciaWhere(const data::SClientDataSet& pQry);
    // Replaces the ORDER BY of pQuery's statement by " ORDER BY " pStFiltro (none for a blank
    // pStFiltro) and reopens it; the text before the first "ORDER BY" becomes one line, unchanged.
    // pStFiltro is the caller's own text, placed untrimmed; no error of its own (errors of the
    // opening reach the caller, the query closed with its new text).
    static void VerOrden(data::SQuery& pQuery, const QString& pStFiltro);
    // The words of pStFrase separated by blanks (U+0020); words made only of control characters
    // are dropped. Throws rtl::Exception "SepararPalabras: la frase tiene <n> caracteres; se
    // admiten hasta 32767" for a longer phrase.
    static TArrayPalabras SepararPalabras(const QString& pStFrase);
    // The dataset of the same name in the application object's child named like pDataset's
    // owner, when that name holds "_"; else pDataset itself. Null when there is no such child or
    // it holds no component of that name; rtl::Exception "BuscarDataset: el componente <name>
    // de <owner> no es un conjunto de datos" when the component is of another kind.
    static data::ClientDataSet* BuscarDataset(data::ClientDataSet* pDataset);
    static data::SQuery* BuscarDataset(data::SQuery* pDataset);
    // Position (from 0) of the grid column that shows the field NomCampo (exact name, case
    // counts). Throws rtl::Exception "NumeroColumna: la grilla <name> no tiene una columna del
    // campo <field>" when none does.
    static int NumeroColumna(const host::TOrvaloDBgrid& Grilla, const QString& NomCampo);

    // ---- geographic look-ups ----------------------------------------------------------------

    // Names of a country, department, municipality and locality: the four look-up datasets load
    // once through the provider "DtsPTemporal" of DComConnection (datasets already open are used
    // as they are, whatever connection is passed), then every call searches them locally. A code
    // not found gives "NO EXISTE"; a null Loca gives an empty NomLoca, and so does a locality 0
    // that is not found. Provider errors reach the caller; the datasets opened before stay open.
    void LocalQuerys(data::IRemoteServer* DComConnection, const rtl::Variant& Pais, const rtl::Variant& Dpto,
                     const rtl::Variant& Mpio, const rtl::Variant& Loca, QString& NomPais, QString& NomDpto,
                     QString& NomMpio, QString& NomLoca);
    // Asks the server's "DiviPol" for the names of pVrValores (nulls sent as 0) and writes the
    // answer's elements, as text, into the fields pStCampos of pDataset (in edit or insert
    // state), in order. A non-zero answer raises rtl::Exception with the server's error text and
    // touches no field; the dataset's own errors (field not found, state) and a short answer
    // (rtl::EVariantBadIndexError) reach the caller, the fields set before keeping their values.
    void DiviPol(data::IAppServer& pDcomCnction, data::ClientDataSet& pDataset, const rtl::VariantArray& pVrValores,
                 const QStringList& pStCampos);

    // The text written for a code that is not found.
    static const QString& NoExiste();

protected:
    // The module's own connection DBGnLibre.
    virtual data::SDatabase* conexionLibre() const = 0;

private:
    GnLog& m_modulo;
};

}  // namespace lib
