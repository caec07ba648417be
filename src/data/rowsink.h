#pragma once
// Rows handed over one at a time as they are read: the cell of a streamed row and its receiver.

#include "data/fielddef.h"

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

}  // namespace data
