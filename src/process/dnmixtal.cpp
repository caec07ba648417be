// The accounting-entries data module.

#include "process/dnmixtal.h"

#include "process/unmixtal.h"
#include "rpc/statements.h"
#include "rtl/text.h"

#include <QGroupBox>

namespace process {

using data::FieldType;

// Builds the dataset of accounting entries and ties its open and close events to the process form.
// The constructor assembles everything in setupDesign and only then publishes the module through
// DtmNmIxtal, the instance the form falls back on when it is given none. Each opening first
// rebuilds the statement and afterwards reports the row count to the form, while closing resets
// that caption. The handlers reach the form through the global FrmNmIxtal, so the dataset can also
// be opened and closed while no form exists.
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
    // The server was set by the form's FormCreate and does not belong to this module, so only the
    // link is dropped.
    CdsNmIxtal->setRemoteServer(nullptr);
    // A later instance may have taken the global over; it is cleared only while it still names
    // this one.
    if (DtmNmIxtal == this)
        DtmNmIxtal = nullptr;
}

const QStringList& TDtmNmIxtal::baseLines()
{
    return rpc::entriesBaseLines();
}

const QStringList& TDtmNmIxtal::groupLines()
{
    return rpc::entriesGroupLines();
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
    // The two flags after the label are read-only and required, in that order: the amount is the
    // one read-only field, and the two NOM_ fields below are the required ones.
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
    // Being a child of the module, the dataset is deleted by QObject after the module's destructor
    // body has run, which is why that body can still detach its handler.
    CdsNmIxtal = new data::SClientDataSet(this);
    CdsNmIxtal->setObjectName(QStringLiteral("CdsNmIxtal"));
    CdsNmIxtal->setProviderName(QStringLiteral("DtsPNmIxtal"));
    CdsNmIxtal->setCompany(0);
    CdsNmIxtal->setSAuditFields(false);
    CdsNmIxtal->setSQL(baseLines());
    // This text has no grouping lines yet; they join the SQL in the before-open handler.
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
