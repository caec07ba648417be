#pragma once
// The library data module TDtmGnLibre: its own database connection DBGnLibre (settings from
// <root>/Config/GnLibre.ini), the after-connect statements of the SQL dialects, the readers of
// <root>/Version/Textos.ini, and, through its bases, the error log, the library services (flags,
// sequences and file names, query re-execution and helpers, geographic look-ups) and the date,
// time, rounding and formatting operations.

#include "data/database.h"
#include "data/query.h"
#include "library/log/gnlog.h"
#include "library/report/gnreport.h"
#include "library/services/gnservicios.h"
#include "library/utils/gnutils.h"
#include "rtl/datetime.h"

#include <QObject>
#include <QString>
#include <cstdint>

namespace lib {

class TDtmGnLibre
    // ---- Base classes ---------------------------------------------------------------------
    // The one QObject base comes first (QObject may appear only once in the hierarchy); plain
    // bases (static operations, plain members) follow, one line each.
    : public GnLog  // error log: log session, cached mode, client list, clean-up (a QObject)
    ,
      public GnUtils  // calendar, time, rounding and formatting (static operations)
    ,
      public GnReport  // error report RptErrores: preview, PDF export (plain base over GnLog)
    ,
      public GnServicios  // flags, RMT numbers, file names, re-query, query helpers, look-ups
{
    Q_OBJECT
public:
    // Creates the module with its components as children (the plug-in passes the application
    // object as owner), reads the connection settings and makes this instance the one that
    // DtmGnLibre refers to.
    explicit TDtmGnLibre(QObject* parent = nullptr);
    ~TDtmGnLibre() override;

    // ---- components ----------------------------------------------------------------------
    data::SQuery* QryTemporal = nullptr;   // no connection and no text at creation
    data::SDatabase* DBGnLibre = nullptr;  // the library's own connection; connects on demand

    // After-connect handler of DBGnLibre: runs the session statements of the dialect of
    // DBGnLibre's driver (not of Sender; data::Dialect::sessionStatements: on SQL Server
    // "SET NOCOUNT OFF" then "SET DATEFORMAT dmy", on Oracle "ALTER SESSION SET NLS_DATE_FORMAT =
    // 'DD/MM/YYYY'", none on the others). A failing statement raises the database's error out of
    // the connect.
    void DBGnLibreAfterConnect(QObject* Sender);

    // Key MSSQL of section VERSION of <root>/Version/Textos.ini as a 16-bit number; 65 when the
    // file, section or key is missing or the value is not an integer. Never fails.
    int16_t VersionMSSQL();

    // pDTFecha written with the pattern of key Formato in section FormatoFechaServidor of
    // <root>/Version/Textos.ini. Throws rtl::Exception "No se ha configurado un formato para
    // fecha de servidor" when the pattern is missing or empty; a pattern the formatter rejects
    // raises the formatter's error.
    QString FechaServidor(rtl::TDateTime pDTFecha);

    // The settings file of DBGnLibre: <root>/Config/GnLibre.ini, section [DBGnLibre] with SERVER,
    // PORT, DATABASE, USER_NAME, PASSWORD, DriverID and OwnMapRules.
    static QString settingsPath();
    // The shared text configuration file <root>/Version/Textos.ini.
    static QString textosPath();

protected:
    // Binds the module's queries to pDataBase: the error log's and QryTemporal.
    void bindQueries(data::SDatabase* pDataBase) override;
    // The services' statements of their own (flags, RMT numbers) run on DBGnLibre.
    data::SDatabase* conexionLibre() const override { return DBGnLibre; }

private:
    // Names, settings and handlers of the components, in one place.
    void setupDesign();
};

// The module instance of the loaded plug-in (the last one created; null once it is destroyed).
extern TDtmGnLibre* DtmGnLibre;

}  // namespace lib
