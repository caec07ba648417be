// The accounting-entries data module.

#include "process/dnmixtal.h"

#include "process/unmixtal.h"
#include "rtl/text.h"

#include <QGroupBox>

namespace process {

using data::FieldType;

TDtmNmIxtal* DtmNmIxtal = nullptr;

TDtmNmIxtal::TDtmNmIxtal(QObject* parent) : QObject(parent)
{
    setupDesign();
    DtmNmIxtal = this;
}

TDtmNmIxtal::~TDtmNmIxtal()
{
    // The dataset must not tell a form about its closing while the module goes away.
    CdsNmIxtal->afterClose = nullptr;
    CdsNmIxtal->setRemoteServer(nullptr);
    if (DtmNmIxtal == this)
        DtmNmIxtal = nullptr;
}

const QStringList& TDtmNmIxtal::baseLines()
{
    static const QStringList lines = {
        QStringLiteral("SELECT A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,SUM(A.VAL_TRAN) VAL_TRAN,A.CCO_RELA,"),
        QStringLiteral("A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,B.NOM_IPRO,c.NOM_CUEN"),
        QStringLiteral("FROM NM_DNCMO A, NM_NCIPR B, NM_NCMCO C"),
        QStringLiteral("WHERE A.COD_EMPR = B.COD_EMPR"),
        QStringLiteral("AND A.COD_IPRO = B.COD_IPRO"),
        QStringLiteral("and a.COD_EMPR = c.COD_EMPR"),
        QStringLiteral("and a.COD_CUEN = c.COD_CUEN"),
        QStringLiteral("and a.SUB_CUE1 = c.SUB_CUE1"),
        QStringLiteral("and a.SUB_CUE2 = c.SUB_CUE2"),
        QStringLiteral("and a.SUB_CUE3 = c.SUB_CUE3"),
        QStringLiteral("and a.SUB_CUE4 = c.SUB_CUE4"),
        QStringLiteral("and a.SUB_CUE5 = c.SUB_CUE5"),
        QStringLiteral("AND A.COD_EMPR = :PSMCOD_EMPR"),
        QStringLiteral("AND A.FEC_PROC=:PDTFEC_PROC"),
        QString(),
    };
    return lines;
}

const QStringList& TDtmNmIxtal::groupLines()
{
    static const QStringList lines = {
        QStringLiteral("GROUP BY A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,A.CCO_RELA,"),
        QStringLiteral("A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,"),
        QStringLiteral("B.NOM_IPRO,c.NOM_CUEN"),
    };
    return lines;
}

data::FieldDefs TDtmNmIxtal::persistentFields()
{
    data::FieldDefs defs;
    auto add = [&](const char* name, FieldType t, int size, const char* label, bool readOnly = false,
                   bool required = false) {
        data::FieldDef d;
        d.name = QString::fromLatin1(name);
        d.type = t;
        d.size = size;
        d.displayLabel = QString::fromUtf8(label);
        d.readOnly = readOnly;
        d.required = required;
        defs.push_back(d);
    };
    add("FEC_PROC", FieldType::DateTime, 0, "Fecha");
    add("OBS_ERVA", FieldType::FixedString, 250, "Observaciones");
    add("COD_CUEN", FieldType::FixedString, 30, "Cuenta");
    add("VAL_TRAN", FieldType::Float, 0, "Valor", true);
    add("CCO_RELA", FieldType::String, 100, "Centro de Costo");
    add("COD_TERC", FieldType::Float, 0, "Tercero");
    add("COD_TREL", FieldType::FixedString, 30, "Tercero Relacionado");
    add("SUB_CUE1", FieldType::String, 30, "Subcuenta 1");
    add("NAT_TRAN", FieldType::FixedString, 1, "Naturaleza");
    add("COD_IPRO", FieldType::SmallInt, 0, "Identificador de Proceso");
    add("NOM_IPRO", FieldType::FixedString, 40, "Nombre Identificador", false, true);
    add("NOM_CUEN", FieldType::FixedString, 60, "Nombre Cuenta", false, true);
    return defs;
}

void TDtmNmIxtal::setupDesign()
{
    setObjectName(QStringLiteral("DtmNmIxtal"));
    CdsNmIxtal = new data::SClientDataSet(this);
    CdsNmIxtal->setObjectName(QStringLiteral("CdsNmIxtal"));
    CdsNmIxtal->setProviderName(QStringLiteral("DtsPNmIxtal"));
    CdsNmIxtal->setCompany(0);
    CdsNmIxtal->setSAuditFields(false);
    CdsNmIxtal->setSQL(baseLines());
    CdsNmIxtal->setCommandText(rtl::joinLinesCrLf(baseLines()));
    CdsNmIxtal->params().add(QStringLiteral("PSMCOD_EMPR"), FieldType::SmallInt);
    CdsNmIxtal->params().add(QStringLiteral("PDTFEC_PROC"), FieldType::DateTime);
    CdsNmIxtal->setPersistentFields(persistentFields());
    CdsNmIxtal->beforeOpen = [this](data::ClientDataSet& ds) { CdsNmIxtalBeforeOpen(ds); };
    CdsNmIxtal->afterOpen = [this](data::ClientDataSet& ds) { CdsNmIxtalAfterOpen(ds); };
    CdsNmIxtal->afterClose = [this](data::ClientDataSet& ds) { CdsNmIxtalAfterClose(ds); };
}

void TDtmNmIxtal::CdsNmIxtalBeforeOpen(data::ClientDataSet&)
{
    CdsNmIxtal->setSQL(baseLines());
    for (const QString& line : groupLines())
        CdsNmIxtal->addSQLLine(line);
}

void TDtmNmIxtal::CdsNmIxtalAfterOpen(data::ClientDataSet&)
{
    if (!FrmNmIxtal)
        return;
    FrmNmIxtal->grbGrilla->setTitle(QStringLiteral("Nro.Reg(") + QString::number(CdsNmIxtal->recordCount()) + u')');
    FrmNmIxtal->MostrarTotales();
}

void TDtmNmIxtal::CdsNmIxtalAfterClose(data::ClientDataSet&)
{
    if (!FrmNmIxtal)
        return;
    FrmNmIxtal->grbGrilla->setTitle(QStringLiteral("Nro.Reg(0)"));
    FrmNmIxtal->MostrarTotales();
}

}  // namespace process
