// The library data module: components, DBGnLibre settings, after-connect statements and the
// readers of the shared text configuration file.

#include "library/gnlibre.h"

#include "data/dialect.h"
#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/ini.h"
#include "rtl/paths.h"
#include "rtl/text.h"

namespace lib {

TDtmGnLibre* DtmGnLibre = nullptr;

TDtmGnLibre::TDtmGnLibre(QObject* parent)
    : GnLog(parent), GnReport(static_cast<GnLog&>(*this)), GnServicios(static_cast<GnLog&>(*this))
{
    setupDesign();
    DtmGnLibre = this;
}

TDtmGnLibre::~TDtmGnLibre()
{
    if (DtmGnLibre == this)
        DtmGnLibre = nullptr;
    // Cached log rows still pending go out while their connection is still there.
    AplicarLogCachePendiente();
    // The queries go before the connection they use (children are destroyed in creation order,
    // and the connection was created last); closing first keeps the order irrelevant.
    DBGnLibre->close();
}

QString TDtmGnLibre::settingsPath()
{
    return rtl::orvaloPath(QStringLiteral("Config/GnLibre.ini"));
}

QString TDtmGnLibre::textosPath()
{
    return rtl::orvaloPath(QStringLiteral("Version/Textos.ini"));
}

void TDtmGnLibre::setupDesign()
{
    setObjectName(QStringLiteral("DtmGnLibre"));

    QryTemporal = new data::SQuery(this);
    QryTemporal->setObjectName(QStringLiteral("QryTemporal"));

    DBGnLibre = new data::SDatabase(this);
    DBGnLibre->setObjectName(QStringLiteral("DBGnLibre"));
    // Connection settings are deployment settings: the server address and the password come from
    // the settings file (the shipped file holds the documented default password), never from code.
    const rtl::IniFile ini(settingsPath());
    const QString section = QStringLiteral("DBGnLibre");
    DBGnLibre->setDriverName(ini.readString(section, QStringLiteral("DriverID"), QStringLiteral("MSSQL")));
    DBGnLibre->setParam(QStringLiteral("SERVER"), ini.readString(section, QStringLiteral("SERVER"), QString()));
    const QString port = ini.readString(section, QStringLiteral("PORT"), QString());
    if (!port.isEmpty())
        DBGnLibre->setParam(QStringLiteral("PORT"), port);
    DBGnLibre->setParam(QStringLiteral("DATABASE"),
                        ini.readString(section, QStringLiteral("DATABASE"), QStringLiteral("ORVALO")));
    DBGnLibre->setParam(QStringLiteral("USER_NAME"),
                        ini.readString(section, QStringLiteral("USER_NAME"), QStringLiteral("ORVALO")));
    DBGnLibre->setParam(QStringLiteral("PASSWORD"), ini.readString(section, QStringLiteral("PASSWORD"), QString()));
    for (const QString& key : {QStringLiteral("DSN"), QStringLiteral("ODBC_DRIVER")}) {
        const QString v = ini.readString(section, key, QString());
        if (!v.isEmpty())
            DBGnLibre->setParam(key, v);
    }
    // Decimals as doubles, time stamps as date-times, wide text as text: the QtSql drivers already
    // deliver these kinds; the rule set is kept as the setting it is.
    DBGnLibre->ownMapRules = ini.readBool(section, QStringLiteral("OwnMapRules"), true);
    DBGnLibre->afterConnect = [this](data::SDatabase& sender) { DBGnLibreAfterConnect(&sender); };

    // The error log's statements start bound to the module's own connection.
    bindQueries(DBGnLibre);
    QryTemporal->setConnection(nullptr);
}

void TDtmGnLibre::bindQueries(data::SDatabase* pDataBase)
{
    GnLog::bindQueries(pDataBase);
    QryTemporal->setConnection(pDataBase);
}

void TDtmGnLibre::DBGnLibreAfterConnect(QObject* Sender)
{
    Q_UNUSED(Sender);
    for (const QString& statement : data::Dialect::of(DBGnLibre->driverName()).sessionStatements())
        DBGnLibre->execSQL(statement);
}

int16_t TDtmGnLibre::VersionMSSQL()
{
    const rtl::IniFile ini(textosPath());
    const QString value = ini.readString(QStringLiteral("VERSION"), QStringLiteral("MSSQL"), QStringLiteral("65"));
    int32_t n = 0;
    if (!rtl::tryStrToInt(value, n))
        n = 65;
    return static_cast<int16_t>(n);  // kept as a 16-bit number, as the callers store it
}

QString TDtmGnLibre::FechaServidor(rtl::TDateTime pDTFecha)
{
    const rtl::IniFile ini(textosPath());
    const QString pattern =
        ini.readString(QStringLiteral("FormatoFechaServidor"), QStringLiteral("Formato"), QString());
    if (pattern.isEmpty())
        throw rtl::Exception(QStringLiteral("No se ha configurado un formato para fecha de servidor"));
    return rtl::formatDateTime(pattern, pDTFecha);
}

}  // namespace lib
