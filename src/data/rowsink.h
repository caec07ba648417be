#pragma once
// Rows handed over one at a time as they are read: the cell of a streamed row, its receiver,
// and a cell's value as a variant of its field type.

#include "data/fielddef.h"
#include "rtl/variant.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace data {

// One value of a streamed row (SQuery::stream), read as its column's field type; valid only
// during the RowSink::row call that receives it.
struct StreamCell {
    bool null = true;
    int64_t i = 0;               // SmallInt, Integer, AutoInc, LargeInt; Boolean 0/1; Currency scaled by 10 000
    double d = 0;                // Float; DateTime as the day number
    const char* text = nullptr;  // String, FixedString, Memo, Blob: UTF-8 bytes as the database holds them
    size_t len = 0;              // (SQLite may hold bytes that are not valid UTF-8)
};

// Receives the rows of SQuery::stream one at a time.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The columns, once, before the first row (also when there are no rows).
    virtual void columns(const FieldDefs& fields) = 0;
    // One row: one cell per column.
    virtual void row(const StreamCell* cells) = 0;
};

// The value of a non-null cell read as field type t, as a variant of that type: the integer
// types, Boolean (0/1) and Currency (scaled by 10 000) from i, Float and DateTime (day number)
// from d, the text types (String, FixedString, Memo, Blob) from text(), called only for them.
// Shared by the streamed rows and the rows of a provider answer, which hold their text apart.
template <class TextOf>
rtl::Variant cellVariant(FieldType t, int64_t i, double d, TextOf&& text)
{
    switch (t) {
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
    case FieldType::Blob:
        return rtl::Variant(text());
    case FieldType::SmallInt:
        return rtl::Variant::fromI2(static_cast<int16_t>(i));
    case FieldType::Integer:
    case FieldType::AutoInc:
        return rtl::Variant::fromI4(static_cast<int32_t>(i));
    case FieldType::LargeInt:
        return rtl::Variant::fromI8(i);
    case FieldType::Boolean:
        return rtl::Variant(i != 0);
    case FieldType::Currency:
        return rtl::Variant::fromCurrency(rtl::Currency::fromScaled(i));
    case FieldType::Float:
        return rtl::Variant::fromDouble(d);
    case FieldType::DateTime:
        return rtl::Variant::fromDate(d);
    }
    return {};
}

// A cell of a streamed row as a variant of its column's field type (null for a null cell).
inline rtl::Variant cellVariant(FieldType t, const StreamCell& c)
{
    if (c.null)
        return rtl::Variant::null();
    return cellVariant(t, c.i, c.d, [&] { return QString::fromUtf8(c.text, static_cast<qsizetype>(c.len)); });
}

}  // namespace data
