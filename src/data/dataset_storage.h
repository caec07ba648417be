#pragma once
// Columnar row storage of ClientDataSet (internal to the data layer): one typed vector per column,
// text cells as (offset, length) into one pool of characters per column (one byte a character
// while every character fits, UTF-16 from the first that does not), null flags as bits.

#include "data/dataset.h"
#include "data/growarray.h"
#include "rtl/errors.h"

#include <QAnyStringView>
#include <QStringView>
#include <cstdint>
#include <vector>

namespace data {

// How a field kind is held.
enum class StoreKind : uint8_t { Text, I16, I32, I64, F64, Currency, Bool };

StoreKind storeKindOf(FieldType t);

// Converts `v` to the canonical variant of a field kind (Null for Null/Empty): text for the text
// kinds (cut to `size` for String/FixedString when `cut`), the exact integer kind, Double, Currency,
// Date, Boolean. Conversion errors of the runtime propagate.
rtl::Variant canonicalValue(const FieldDef& def, const rtl::Variant& v, bool cut = true);

struct ClientDataSet::Storage {
    struct TextRef {
        // Characters held; the top bit marks a fixed-width text held without the blanks that
        // padded it to the column's width (they are given back when the value is read).
        static constexpr uint32_t kPadded = 0x80000000u;
        uint32_t off = 0;
        uint32_t len = 0;
        uint32_t size() const { return len & ~kPadded; }
        bool padded() const { return (len & kPadded) != 0; }
    };
    struct Column {
        // The kind the column was created with; values are read back as this kind even when the
        // field's definition is changed later (only flags and Integer <-> AutoInc are meant to change).
        FieldType type = FieldType::String;
        StoreKind kind = StoreKind::Text;
        // Width of a fixed-width text column (0 otherwise): a value padded to it with blanks is
        // held without them.
        uint32_t padTo = 0;
        std::vector<bool> nulls;
        GrowArray<int16_t> i16;
        GrowArray<int32_t> i32;
        GrowArray<int64_t> i64;  // LargeInt and Currency (scaled)
        GrowArray<double> f64;   // Float and DateTime
        GrowArray<uint8_t> b;
        // The characters of the texts: Latin-1 bytes in `narrow` while every one held is below
        // U+0100 (the usual texts take half the room), all in UTF-16 in `pool` from the first
        // text that has another; a reference counts characters in either.
        GrowArray<uint8_t> narrow;
        GrowArray<char16_t> pool;
        bool wide = false;
        GrowArray<TextRef> refs;
        size_t garbage = 0;  // pool characters no cell refers to any more

        void reserve(size_t n);
        void shrink();
        void pushNull();
        void pushText(QStringView s);
        void pushText(QLatin1StringView s);
        // A text of an answer's cell, in whichever form the cell holds it.
        void pushCellText(QAnyStringView s);
        void pushInt(int64_t v);
        void pushReal(double v);
        void pushBool(bool v);
        // `v` canonical for this column (see canonicalValue).
        void push(const rtl::Variant& v);
        void insertAt(size_t row, const rtl::Variant& v);
        void set(size_t row, const rtl::Variant& v);
        void erase(size_t row);
        void clear();
        bool isNull(size_t row) const { return nulls[row]; }
        // The characters held (without the padding of a padded fixed-width value).
        QString text(size_t row) const;
        bool padded(size_t row) const { return refs[row].padded(); }
        // The characters held, in place (Latin-1 or UTF-16 as the column holds them).
        QAnyStringView heldText(size_t row) const
        {
            const TextRef& r = refs[row];
            if (wide)
                return QStringView(pool.data() + r.off, static_cast<qsizetype>(r.size()));
            return QLatin1StringView(reinterpret_cast<const char*>(narrow.data() + r.off),
                                     static_cast<qsizetype>(r.size()));
        }
        // The value as it was stored (padding given back).
        QString fullText(size_t row) const;
        // Value as `type` (the field's current kind) when that is held the same way, else as the
        // column's own kind.
        rtl::Variant get(size_t row, FieldType type) const;
        size_t bytes() const;

    private:
        uint32_t storeText(QStringView s);
        uint32_t storeText(QLatin1StringView s);
        // Moves the characters held from `narrow` to `pool`.
        void widen();
        // The reference for text `s`: trimmed and marked when it is padded to padTo.
        template <class View>
        TextRef place(View s);
        void compactIfWasteful();
    };

    std::vector<Column> cols;
    size_t rows = 0;

    explicit Storage(const FieldDefs& defs);
    void reserve(size_t n);
    void shrink();
    // `values` canonical, one per column.
    void append(const std::vector<rtl::Variant>& values);
    void insert(size_t row, const std::vector<rtl::Variant>& values);
    void set(size_t row, const std::vector<rtl::Variant>& values);
    void erase(size_t row);
    void clear();
    size_t bytes() const;
};

// Filter expressions (dataset_filter.cpp). Parsing checks the syntax only; binding resolves field
// names and converts literals to the kinds of the fields they are compared with.
std::shared_ptr<ClientDataSet::FilterNode> parseFilterExpression(const QString& text);
void bindFilterExpression(ClientDataSet::FilterNode& node, const FieldDefs& defs);
bool evaluateFilter(const ClientDataSet::FilterNode& node, const ClientDataSet::Storage& rows, const FieldDefs& defs,
                    size_t phys);

}  // namespace data
