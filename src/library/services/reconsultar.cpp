// Query re-execution: a parameterised dataset runs again with a new list of values only when it
// is closed, when the values differ from the ones it ran with, or when the caller forces it.

#include "library/services/gnservicios.h"

#include "rtl/errors.h"

#include <optional>

namespace lib {

namespace {

using data::FieldType;
using rtl::Variant;
using rtl::VarType;

bool sinValor(const Variant& v)
{
    return v.isEmpty() || v.isNull();
}

// `v` converted for a parameter of type `t` into `out`; false for the types that take a value
// as it is.
bool convertir(FieldType t, const Variant& v, Variant& out)
{
    switch (t) {
    case FieldType::String:
    case FieldType::FixedString:
        out = Variant(v.toText());
        return true;
    case FieldType::SmallInt:
        // Read as a 32-bit integer and cut to its low 16 bits: 70000 gives 4464.
        out = Variant::fromI2(static_cast<int16_t>(v.toI4()));
        return true;
    case FieldType::Integer:
    case FieldType::AutoInc:
        out = Variant::fromI4(v.toI4());
        return true;
    case FieldType::Float:
    case FieldType::Currency:
        out = Variant::fromDouble(v.toDouble());
        return true;
    case FieldType::DateTime:
        out = Variant::fromDate(v.toDouble());
        return true;
    default:
        return false;
    }
}

// The parameter type a value of kind `k` is stored as when the parameter's own type does not
// decide; none for the kinds stored as they are (Boolean, Int64, arrays).
std::optional<FieldType> tipoDelValor(VarType k)
{
    switch (k) {
    case VarType::I2:
        return FieldType::SmallInt;
    case VarType::I1:
    case VarType::U1:
    case VarType::U2:
    case VarType::I4:
    case VarType::U4:
    case VarType::U8:
        return FieldType::Integer;
    case VarType::Single:
    case VarType::Double:
    case VarType::Currency:
        return FieldType::Float;
    case VarType::Date:
        return FieldType::DateTime;
    case VarType::Text:
        return FieldType::String;
    default:
        return std::nullopt;
    }
}

// Stores `v` into `p` by the parameter's declared type; parameters of other types (and those
// never declared) take it by the kind of the value.
void asignar(data::Param& p, const Variant& v)
{
    if (p.declared && convertir(p.dataType, v, p.value))
        return;
    const std::optional<FieldType> t = tipoDelValor(v.type());
    if (!t || !convertir(*t, v, p.value))
        p.value = v;
}

// Parameter i of `ps`; a value beyond the parameter list stops the operation there.
data::Param& parametro(data::Params& ps, size_t i, const QString& nombre)
{
    if (i >= static_cast<size_t>(ps.count()))
        throw rtl::Exception(
            QStringLiteral("ReConsultar: el valor %1 no tiene parámetro en la consulta %2, que tiene %3")
                .arg(i + 1)
                .arg(nombre)
                .arg(ps.count()));
    return ps[static_cast<int>(i)];
}

// The values the open dataset ran with are the ones of the list: none empty or null, each equal
// by variant comparison. Values that cannot be compared count as different.
bool MismosParametros(data::Params& ps, const QString& nombre, const rtl::VariantArray& pValores)
{
    if (pValores.empty())
        return false;
    for (size_t i = 0; i < pValores.size(); ++i) {
        const Variant& v = pValores[i];
        if (sinValor(v))
            return false;
        try {
            if (!(v == parametro(ps, i, nombre).value))
                return false;
        } catch (const rtl::EVariantError&) {
            return false;
        }
    }
    return true;
}

// D: SClientDataSet or SQuery.
template <class D>
void reConsultar(D& ds, const QString& nombre, const rtl::VariantArray& pValores, bool pBoForzar)
{
    data::Params& ps = ds.params();
    if (pBoForzar || !ds.active() || !MismosParametros(ps, nombre, pValores)) {
        ds.close();
        for (size_t i = 0; i < pValores.size(); ++i)
            if (!sinValor(pValores[i]))
                asignar(parametro(ps, i, nombre), pValores[i]);
        for (int i = 0; i < ps.count(); ++i)
            if (ps[i].direction == data::ParamDirection::Input && sinValor(ps[i].value))
                throw rtl::Exception(
                    QStringLiteral("No se ha asignado el parámetro %1 de la consulta %2").arg(i + 1).arg(nombre));
        ds.open();
    }
    if (ds.active() && ds.recordCount() > 0)
        ds.first();
}

}  // namespace

void GnServicios::ReConsultar(data::SClientDataSet& pDtsConsulta, const rtl::VariantArray& pValores)
{
    reConsultar(pDtsConsulta, pDtsConsulta.objectName(), pValores, false);
}

void GnServicios::ReConsultar(data::SQuery& pDtsConsulta, const rtl::VariantArray& pValores)
{
    reConsultar(pDtsConsulta, pDtsConsulta.objectName(), pValores, false);
}

void GnServicios::ReConsultar(data::SClientDataSet& pDtsConsulta, const rtl::VariantArray& pValores, bool pBoForzar)
{
    reConsultar(pDtsConsulta, pDtsConsulta.objectName(), pValores, pBoForzar);
}

void GnServicios::ReConsultar(data::SQuery& pDtsConsulta, const rtl::VariantArray& pValores, bool pBoForzar)
{
    reConsultar(pDtsConsulta, pDtsConsulta.objectName(), pValores, pBoForzar);
}

}  // namespace lib
