// Query re-execution: a parameterised dataset runs again with a new list of values only when it
// is closed, when the values differ from the ones it ran with, or when the caller forces it.

#include "library/services/gnservicios.h"

#include "rtl/errors.h"

namespace lib {

namespace {

using data::FieldType;
using rtl::Variant;
using rtl::VarType;

bool sinValor(const Variant& v)
{
    return v.isEmpty() || v.isNull();
}

// Stores `v` into `p` by the parameter's declared kind; parameters of other kinds (and those
// never declared) take it by the kind of the value.
void asignar(data::Param& p, const Variant& v)
{
    if (p.declared) {
        switch (p.dataType) {
        case FieldType::String:
        case FieldType::FixedString:
            p.value = Variant(v.toText());
            return;
        case FieldType::SmallInt:
            // Read as a 32-bit integer and cut to its low 16 bits: 70000 gives 4464.
            p.value = Variant::fromI2(static_cast<int16_t>(v.toI4()));
            return;
        case FieldType::Integer:
        case FieldType::AutoInc:
            p.value = Variant::fromI4(v.toI4());
            return;
        case FieldType::Float:
        case FieldType::Currency:
            p.value = Variant::fromDouble(v.toDouble());
            return;
        case FieldType::DateTime:
            p.value = Variant::fromDate(v.toDouble());
            return;
        default:
            break;
        }
    }
    switch (v.type()) {
    case VarType::I2:
        p.value = Variant::fromI2(v.toI2());
        return;
    case VarType::I1:
    case VarType::U1:
    case VarType::U2:
    case VarType::I4:
    case VarType::U4:
    case VarType::U8:
        p.value = Variant::fromI4(v.toI4());
        return;
    case VarType::Single:
    case VarType::Double:
    case VarType::Currency:
        p.value = Variant::fromDouble(v.toDouble());
        return;
    case VarType::Date:
        p.value = Variant::fromDate(v.toDate());
        return;
    case VarType::Text:
        p.value = Variant(v.toText());
        return;
    default:
        p.value = v;  // Boolean, Int64, arrays: the variant itself
        return;
    }
}

// The values the open dataset ran with are the ones of the list: none empty or null, each equal
// by variant comparison. Values that cannot be compared count as different.
bool MismosParametros(data::Params& ps, const rtl::VariantArray& pValores)
{
    if (pValores.empty())
        return false;
    for (size_t i = 0; i < pValores.size(); ++i) {
        const Variant& v = pValores[i];
        if (sinValor(v))
            return false;
        try {
            if (!(v == ps[static_cast<int>(i)].value))
                return false;
        } catch (const rtl::EVariantError&) {
            return false;
        }
    }
    return true;
}

struct Cds {
    data::SClientDataSet& d;
    data::Params& params() { return d.params(); }
    bool active() const { return d.active(); }
    void close() { d.close(); }
    void open() { d.open(); }
    bool hasRows() const { return d.recordCount() > 0; }
    void first() { d.first(); }
};

struct Qry {
    data::SQuery& d;
    data::Params& params() { return d.params(); }
    bool active() const { return d.active(); }
    void close() { d.close(); }
    void open() { d.open(); }
    bool hasRows() const { return d.recordCount() > 0; }
    void first() { d.first(); }
};

template <class D>
void reConsultar(D ds, const QString& nombre, const rtl::VariantArray& pValores, bool pBoForzar)
{
    data::Params& ps = ds.params();
    if (pValores.size() > static_cast<size_t>(ps.count()))
        throw rtl::Exception(
            QStringLiteral("ReConsultar: la consulta %1 tiene %2 parámetros y se recibieron %3 valores")
                .arg(nombre)
                .arg(ps.count())
                .arg(pValores.size()));
    if (pBoForzar || !ds.active() || !MismosParametros(ps, pValores)) {
        ds.close();
        for (size_t i = 0; i < pValores.size(); ++i)
            if (!sinValor(pValores[i]))
                asignar(ps[static_cast<int>(i)], pValores[i]);
        for (int i = 0; i < ps.count(); ++i)
            if (ps[i].direction == data::ParamDirection::Input && sinValor(ps[i].value))
                throw rtl::Exception(
                    QStringLiteral("No se ha asignado el parámetro %1 de la consulta %2").arg(i + 1).arg(nombre));
        ds.open();
    }
    if (ds.active() && ds.hasRows())
        ds.first();
}

}  // namespace

void GnServicios::ReConsultar(data::SClientDataSet& pDtsConsulta, const rtl::VariantArray& pValores)
{
    reConsultar(Cds{pDtsConsulta}, pDtsConsulta.objectName(), pValores, false);
}

void GnServicios::ReConsultar(data::SQuery& pDtsConsulta, const rtl::VariantArray& pValores)
{
    reConsultar(Qry{pDtsConsulta}, pDtsConsulta.objectName(), pValores, false);
}

void GnServicios::ReConsultar(data::SClientDataSet& pDtsConsulta, const rtl::VariantArray& pValores, bool pBoForzar)
{
    reConsultar(Cds{pDtsConsulta}, pDtsConsulta.objectName(), pValores, pBoForzar);
}

void GnServicios::ReConsultar(data::SQuery& pDtsConsulta, const rtl::VariantArray& pValores, bool pBoForzar)
{
    reConsultar(Qry{pDtsConsulta}, pDtsConsulta.objectName(), pValores, pBoForzar);
}

}  // namespace lib
