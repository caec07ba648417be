// Names of the field kinds as data packets and the wire protocol write them.

#include "data/fielddef.h"

#include "rtl/errors.h"

#include <array>
#include <utility>

namespace data {

namespace {
// One table serves both directions, so a kind's name and its reading cannot drift apart. The array
// length is written out as 12, one entry for each kind of the enum; a new kind needs an entry here
// and a larger count.
constexpr std::array<std::pair<FieldType, const char*>, 12> kNames{{
    {FieldType::String, "string"},
    {FieldType::FixedString, "fixed"},
    {FieldType::SmallInt, "i2"},
    {FieldType::Integer, "i4"},
    {FieldType::LargeInt, "i8"},
    {FieldType::Float, "r8"},
    {FieldType::Currency, "cy"},
    {FieldType::DateTime, "datetime"},
    {FieldType::Boolean, "boolean"},
    {FieldType::Memo, "memo"},
    {FieldType::Blob, "blob"},
    {FieldType::AutoInc, "autoinc"},
}};
}  // namespace

QString fieldTypeName(FieldType t)
{
    for (const auto& [type, name] : kNames)
        if (type == t)
            return QString::fromLatin1(name);
    return QStringLiteral("string");
}

FieldType fieldTypeFromName(const QString& name)
{
    // The comparison is exact and case-sensitive: "i4" gives Integer, while "I4" ends in the
    // exception.
    for (const auto& [type, n] : kNames)
        if (name == QLatin1String(n))
            return type;
    throw rtl::EDatabaseError(QStringLiteral("Unknown field type '%1'").arg(name));
}

}  // namespace data
