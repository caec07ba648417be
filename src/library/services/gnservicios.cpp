// The services base of the library data module: its look-up datasets with their statements,
// filters and field objects, and the release of the flags query.

#include "library/services/gnservicios.h"

#include "library/log/gnlog.h"

namespace lib {

namespace {

// Describes one field for consulta. `largo` stays 0 for the types given without a length, and
// without `titulo` the display label keeps its default.
data::FieldDef campo(const char* nombre, data::FieldType tipo, int largo = 0, const char* titulo = nullptr)
{
    data::FieldDef f;
    f.name = QString::fromLatin1(nombre);
    f.type = tipo;
    f.size = largo;
    if (titulo)
        f.displayLabel = QString::fromUtf8(titulo);
    return f;
}

// Builds a look-up dataset and leaves it closed: LocalQuerys sets its server and provider and
// opens it on first use. `modulo` becomes its parent and so deletes it.
data::SClientDataSet* consulta(GnLog& modulo, const char* nombre, const char* sentencia, const char* filtro,
                               const data::FieldDefs& campos)
{
    auto* ds = new data::SClientDataSet(&modulo);
    ds->setObjectName(QString::fromLatin1(nombre));
    // The provider runs the text exactly as written: its spacing is part of it.
    ds->setCommandText(QString::fromLatin1(sentencia));
    ds->setFilter(QString::fromLatin1(filtro));
    ds->setFiltered(true);
    ds->setCompany(0);
    ds->setSAuditFields(false);
    // An empty list is valid here and leaves the fields to be defined by the answer, as for
    // QryLoca.
    ds->setPersistentFields(campos);
    return ds;
}

}  // namespace

GnServicios::GnServicios(GnLog& modulo) : m_modulo(modulo)
{
    using FT = data::FieldType;
    QryPais =
        consulta(modulo, "QryPais", "select * from gn_paise", "cod_pais > 0",
                 {campo("cod_pais", FT::SmallInt, 0, "Pais"), campo("nom_pais", FT::String, 40, "Nombre Pais"),
                  campo("abr_pais", FT::String, 8), campo("ind_pais", FT::Integer), campo("cod_mone", FT::SmallInt),
                  campo("act_usua", FT::String, 8), campo("act_hora", FT::DateTime), campo("act_esta", FT::String, 1)});
    // A department is the gn_divip row whose cod_mpio is 0, and its name is in nom_mpio. The
    // fields listed must match the selected columns, because LocalQuerys searches and reads them
    // by name.
    QryDpto = consulta(modulo, "QryDpto", "select  cod_pais,cod_dpto,nom_mpio from gn_divip where  cod_mpio =  0",
                       "cod_dpto > 0",
                       {campo("cod_dpto", FT::SmallInt), campo("nom_mpio", FT::String, 30, "Nombre Departamento"),
                        campo("cod_pais", FT::SmallInt)});
    // The condition cod_loca = 0 keeps localities out; without it, a search by country, department
    // and municipality could stop on a locality's row and return its name.
    QryMpio = consulta(modulo, "QryMpio",
                       "select   cod_pais,cod_dpto,cod_mpio,nom_mpio from gn_divip where   cod_mpio  >  0 "
                       "and cod_loca = 0",
                       "cod_mpio > 0",
                       {campo("cod_pais", FT::SmallInt), campo("cod_dpto", FT::SmallInt),
                        campo("cod_mpio", FT::SmallInt), campo("nom_mpio", FT::String, 30)});
    // No field objects: the fields come from the answer.
    QryLoca = consulta(modulo, "QryLoca",
                       "select cod_pais,cod_dpto,cod_mpio,cod_loca,nom_mpio from gn_divip where cod_loca > 0",
                       "cod_loca > 0", {});
}

GnServicios::~GnServicios()
{
    // This query has no owner, so it is released here when CerrarBanderas was not called; after
    // that call the pointer is null and the delete does nothing. The look-up datasets are left to
    // their parent.
    delete gQrTemporalB;
    gQrTemporalB = nullptr;
}

const QString& GnServicios::NoExiste()
{
    static const QString k = QStringLiteral("NO EXISTE");
    return k;
}

}  // namespace lib
