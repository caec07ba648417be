// Columnar row storage of the in-memory dataset and the conversion of values to field kinds.

#include "data/dataset_storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace data {

// Holds a dataset's rows column by column and turns values into the form a column can take.
// storeKindOf picks the vector a field type lives in, canonicalValue converts a value for that
// field, and Storage passes one value per column to Column, which changes the cell. A cell's row
// number is its index both in the null flags and in the vector of the column's kind, so those two
// must grow and shrink together. Text adds a step: the row leads to a reference into the column's
// shared characters.
StoreKind storeKindOf(FieldType t)
{
    switch (t) {
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
    case FieldType::Blob:
        return StoreKind::Text;
    case FieldType::SmallInt:
        return StoreKind::I16;
    case FieldType::Integer:
    case FieldType::AutoInc:
        return StoreKind::I32;
    case FieldType::LargeInt:
        return StoreKind::I64;
    case FieldType::Currency:
        return StoreKind::Currency;
    case FieldType::Float:
    case FieldType::DateTime:
        return StoreKind::F64;
    case FieldType::Boolean:
        return StoreKind::Bool;
    }
    return StoreKind::Text;
}

// Null and empty both come back as Null, so later code has one form of no value to handle.
// Column::push and Column::set read the result through the raw accessors, which is why values are
// converted here first.
rtl::Variant canonicalValue(const FieldDef& def, const rtl::Variant& v, bool cut)
{
    if (v.isNull() || v.isEmpty())
        return rtl::Variant::null();
    switch (def.type) {
    case FieldType::String:
    case FieldType::FixedString: {
        QString s = v.toText();
        // A size of 0 sets no limit. With size 3, ABCDE becomes ABC when cut is true and stays
        // whole when it is false.
        if (cut && def.size > 0 && s.size() > def.size)
            s.truncate(def.size);
        return rtl::Variant(s);
    }
    case FieldType::Memo:
    case FieldType::Blob:
        return rtl::Variant(v.toText());
    case FieldType::SmallInt:
        return rtl::Variant::fromI2(v.toI2());
    case FieldType::Integer:
    case FieldType::AutoInc:
        return rtl::Variant::fromI4(v.toI4());
    case FieldType::LargeInt:
        return rtl::Variant::fromI8(v.toI8());
    case FieldType::Float:
        return rtl::Variant::fromDouble(v.toDouble());
    case FieldType::Currency:
        return rtl::Variant::fromCurrency(v.toCurrency());
    case FieldType::DateTime:
        return rtl::Variant::fromDate(v.toDate());
    case FieldType::Boolean:
        return rtl::Variant(v.toBool());
    }
    return v;
}

// ---- Column ---------------------------------------------------------------------------------

void ClientDataSet::Storage::Column::reserve(size_t n)
{
    nulls.reserve(n);
    switch (kind) {
    case StoreKind::Text:
        refs.reserve(n);
        break;
    case StoreKind::I16:
        i16.reserve(n);
        break;
    case StoreKind::I32:
        i32.reserve(n);
        break;
    case StoreKind::I64:
    case StoreKind::Currency:
        i64.reserve(n);
        break;
    case StoreKind::F64:
        f64.reserve(n);
        break;
    case StoreKind::Bool:
        b.reserve(n);
        break;
    }
}

void ClientDataSet::Storage::Column::shrink()
{
    nulls.shrink_to_fit();
    refs.shrink_to_fit();
    pool.shrink_to_fit();
    narrow.shrink_to_fit();
    i16.shrink_to_fit();
    i32.shrink_to_fit();
    i64.shrink_to_fit();
    f64.shrink_to_fit();
    b.shrink_to_fit();
}

// Each Latin-1 byte has the same number as its UTF-16 unit, so copying element by element keeps
// every text at its position. The offsets in refs therefore stay valid and no reference is
// touched. Dead characters move along, so garbage stays right too.
void ClientDataSet::Storage::Column::widen()
{
    GrowArray<char16_t> all;
    all.reserve(narrow.size() + narrow.size() / 4 + 64);  // room for the texts still to come
    all.assign(narrow.begin(), narrow.end());
    pool.swap(all);
    GrowArray<uint8_t>().swap(narrow);
    wide = true;
}

uint32_t ClientDataSet::Storage::Column::storeText(QStringView s)
{
    const size_t off = wide ? pool.size() : narrow.size();
    if (off + static_cast<size_t>(s.size()) > std::numeric_limits<uint32_t>::max())
        throw rtl::EDatabaseError(QStringLiteral("Text storage of a dataset column exceeds 4G characters"));
    const char16_t* from = reinterpret_cast<const char16_t*>(s.data());
    const char16_t* to = from + s.size();
    if (!wide) {
        // The letter U+00F1 still fits a byte; a euro sign, U+20AC, does not and moves the whole
        // column to UTF-16, where it stays until clear. An empty text passes the test and adds
        // nothing.
        if (std::all_of(from, to, [](char16_t c) { return c < 0x100; })) {
            narrow.insert(narrow.end(), from, to);  // each character in its byte
            return static_cast<uint32_t>(off);
        }
        // off was taken from narrow and still holds afterwards, because pool then has exactly as
        // many characters as narrow had.
        widen();
    }
    pool.insert(pool.end(), from, to);
    return static_cast<uint32_t>(off);
}

uint32_t ClientDataSet::Storage::Column::storeText(QLatin1StringView s)
{
    const size_t off = wide ? pool.size() : narrow.size();
    if (off + static_cast<size_t>(s.size()) > std::numeric_limits<uint32_t>::max())
        throw rtl::EDatabaseError(QStringLiteral("Text storage of a dataset column exceeds 4G characters"));
    const auto* from = reinterpret_cast<const uint8_t*>(s.data());
    if (wide)
        pool.insert(pool.end(), from, from + s.size());  // each byte its character
    else
        narrow.insert(narrow.end(), from, from + s.size());
    return static_cast<uint32_t>(off);
}

// Returns a copy, so the result outlives later changes to the column, unlike the view heldText
// gives. A null cell has an empty reference and reads as an empty text.
QString ClientDataSet::Storage::Column::text(size_t row) const
{
    const TextRef& r = refs[row];
    const auto n = static_cast<qsizetype>(r.size());
    if (wide)
        return QString(reinterpret_cast<const QChar*>(pool.data() + r.off), n);
    return QString::fromLatin1(reinterpret_cast<const char*>(narrow.data() + r.off), n);
}

void ClientDataSet::Storage::Column::pushNull()
{
    // A null still takes a slot in the typed vector, with a zero or an empty reference as filler;
    // without it the values of all later rows would sit one place too low.
    nulls.push_back(true);
    switch (kind) {
    case StoreKind::Text:
        refs.push_back({});
        break;
    case StoreKind::I16:
        i16.push_back(0);
        break;
    case StoreKind::I32:
        i32.push_back(0);
        break;
    case StoreKind::I64:
    case StoreKind::Currency:
        i64.push_back(0);
        break;
    case StoreKind::F64:
        f64.push_back(0);
        break;
    case StoreKind::Bool:
        b.push_back(0);
        break;
    }
}

template <class View>
ClientDataSet::Storage::TextRef ClientDataSet::Storage::Column::place(View s)
{
    // The top bit of the length is the padding flag, so a length that reaches it could not be told
    // from a padded text.
    if (static_cast<size_t>(s.size()) >= TextRef::kPadded)
        throw rtl::EDatabaseError(QStringLiteral("A text value of a dataset exceeds 2G characters"));
    uint32_t flag = 0;
    // Only a value of exactly the column's width that ends in a blank is trimmed. With width 5, AB
    // and three blanks is held as length 2 plus the flag, and five blanks as length 0 plus the
    // flag. AB and one blank is shorter than the width, so it keeps its blank.
    if (padTo > 0 && static_cast<size_t>(s.size()) == padTo && s.back() == QChar(u' ')) {
        qsizetype n = s.size();
        while (n > 0 && s[n - 1] == QChar(u' '))
            --n;
        s = s.first(n);
        flag = TextRef::kPadded;
    }
    const uint32_t off = storeText(s);
    return {off, static_cast<uint32_t>(s.size()) | flag};
}

QString ClientDataSet::Storage::Column::fullText(size_t row) const
{
    // Undoes the trimming in place: AB with the flag in a column of width 5 comes back with its
    // three blanks. Texts without the flag come back as held, even when shorter than the width.
    QString t = text(row);
    if (padded(row))
        t = t.leftJustified(static_cast<qsizetype>(padTo), u' ');
    return t;
}

void ClientDataSet::Storage::Column::pushText(QStringView s)
{
    refs.push_back(place(s));
    nulls.push_back(false);
}

void ClientDataSet::Storage::Column::pushText(QLatin1StringView s)
{
    refs.push_back(place(s));
    nulls.push_back(false);
}

void ClientDataSet::Storage::Column::pushCellText(QAnyStringView s)
{
    // visit calls the lambda with the view's actual type. UTF-8 has no storage form here, so it is
    // decoded to a temporary QString, which lives until pushText has copied its characters.
    s.visit([this](auto v) {
        if constexpr (std::is_same_v<decltype(v), QUtf8StringView>)
            pushText(QStringView(v.toString()));
        else
            pushText(v);
    });
}

void ClientDataSet::Storage::Column::pushInt(int64_t v)
{
    switch (kind) {
    case StoreKind::I16:
        i16.push_back(static_cast<int16_t>(v));
        break;
    case StoreKind::I32:
        i32.push_back(static_cast<int32_t>(v));
        break;
    case StoreKind::I64:
    case StoreKind::Currency:
        i64.push_back(v);
        break;
    case StoreKind::F64:
        f64.push_back(static_cast<double>(v));
        break;
    case StoreKind::Bool:
        b.push_back(v != 0);
        break;
    case StoreKind::Text:
        // pushText adds the null flag itself, so this case returns early; going on to the push
        // below would add a second flag and shift the later rows.
        pushText(QString::number(v));
        return;
    }
    nulls.push_back(false);
}

void ClientDataSet::Storage::Column::pushReal(double v)
{
    if (kind != StoreKind::F64) {
        pushInt(static_cast<int64_t>(v));
        return;
    }
    f64.push_back(v);
    nulls.push_back(false);
}

void ClientDataSet::Storage::Column::pushBool(bool v)
{
    pushInt(v ? 1 : 0);
}

void ClientDataSet::Storage::Column::push(const rtl::Variant& v)
{
    if (v.isNull() || v.isEmpty())
        return pushNull();
    switch (kind) {
    case StoreKind::Text:
        return pushText(v.rawText());
    case StoreKind::Currency:
        i64.push_back(v.rawCurrency().scaled);
        nulls.push_back(false);
        return;
    case StoreKind::F64:
        return pushReal(static_cast<double>(v.rawReal()));
    default:
        return pushInt(v.rawInt());
    }
}

void ClientDataSet::Storage::Column::insertAt(size_t row, const rtl::Variant& v)
{
    if (row >= nulls.size())
        return push(v);
    // Push at the end, then rotate the new cell into place: one move per column.
    push(v);
    // Inserting D at row 1 of A, B, C first gives A, B, C, D and then A, D, B, C. For text only
    // the references turn, because offsets need not follow row order.
    auto rot = [row](auto& vec) { std::rotate(vec.begin() + static_cast<long>(row), vec.end() - 1, vec.end()); };
    {
        const bool n = nulls.back();
        nulls.pop_back();
        nulls.insert(nulls.begin() + static_cast<long>(row), n);
    }
    switch (kind) {
    case StoreKind::Text:
        rot(refs);
        break;
    case StoreKind::I16:
        rot(i16);
        break;
    case StoreKind::I32:
        rot(i32);
        break;
    case StoreKind::I64:
    case StoreKind::Currency:
        rot(i64);
        break;
    case StoreKind::F64:
        rot(f64);
        break;
    case StoreKind::Bool:
        rot(b);
        break;
    }
}

void ClientDataSet::Storage::Column::set(size_t row, const rtl::Variant& v)
{
    const bool null = v.isNull() || v.isEmpty();
    if (kind == StoreKind::Text) {
        TextRef& r = refs[row];
        // The old characters are counted as dead before the reference is overwritten. r stays
        // valid through place, which adds characters but does not touch refs.
        garbage += r.size();
        r = null ? TextRef() : place(v.rawText());
        nulls[row] = null;
        compactIfWasteful();
        return;
    }
    nulls[row] = null;
    switch (kind) {
    case StoreKind::I16:
        i16[row] = null ? 0 : static_cast<int16_t>(v.rawInt());
        break;
    case StoreKind::I32:
        i32[row] = null ? 0 : static_cast<int32_t>(v.rawInt());
        break;
    case StoreKind::I64:
        i64[row] = null ? 0 : v.rawInt();
        break;
    case StoreKind::Currency:
        i64[row] = null ? 0 : v.rawCurrency().scaled;
        break;
    case StoreKind::F64:
        f64[row] = null ? 0 : static_cast<double>(v.rawReal());
        break;
    case StoreKind::Bool:
        b[row] = null ? 0 : (v.rawInt() != 0);
        break;
    case StoreKind::Text:
        break;
    }
}

void ClientDataSet::Storage::Column::erase(size_t row)
{
    nulls.erase(nulls.begin() + static_cast<long>(row));
    auto er = [row](auto& vec) { vec.erase(vec.begin() + static_cast<long>(row)); };
    switch (kind) {
    case StoreKind::Text:
        // The length must be read before the reference is removed, and compaction must follow the
        // removal so that the erased text is not copied.
        garbage += refs[row].size();
        er(refs);
        compactIfWasteful();
        break;
    case StoreKind::I16:
        er(i16);
        break;
    case StoreKind::I32:
        er(i32);
        break;
    case StoreKind::I64:
    case StoreKind::Currency:
        er(i64);
        break;
    case StoreKind::F64:
        er(f64);
        break;
    case StoreKind::Bool:
        er(b);
        break;
    }
}

void ClientDataSet::Storage::Column::compactIfWasteful()
{
    // Edits and deletes leave dead characters in the pool; rewrite it once they are the majority.
    auto compact = [this](auto& chars) {
        // Both limits must be met: at least 4096 dead characters, and at least half of all held.
        // With 10000 characters, 4500 dead ones are left alone, while 5000 start a rewrite that
        // keeps the other 5000.
        if (garbage < 4096 || garbage * 2 < chars.size())
            return;
        std::remove_reference_t<decltype(chars)> fresh;
        fresh.reserve(chars.size() - garbage);
        for (size_t i = 0; i < refs.size(); ++i) {
            TextRef& r = refs[i];
            const size_t off = fresh.size();
            fresh.insert(fresh.end(), chars.begin() + r.off, chars.begin() + r.off + r.size());
            // Only the offset changes; len is left alone, so the padding flag survives.
            r.off = static_cast<uint32_t>(off);
        }
        chars.swap(fresh);
        garbage = 0;
    };
    if (wide)
        compact(pool);
    else
        compact(narrow);
}

void ClientDataSet::Storage::Column::clear()
{
    nulls.clear();
    refs.clear();
    pool.clear();
    narrow.clear();
    // The next load starts in bytes again. type, kind and padTo are kept, so the emptied column
    // can be filled anew with the same field.
    wide = false;
    i16.clear();
    i32.clear();
    i64.clear();
    f64.clear();
    b.clear();
    garbage = 0;
}

rtl::Variant ClientDataSet::Storage::Column::get(size_t row, FieldType type) const
{
    if (nulls[row])
        return rtl::Variant::null();
    // Without this the switch could read a vector the column never fills: asking an Integer column
    // for Float would index the empty f64. Integer and AutoInc share I32, so either request is
    // served as asked.
    if (storeKindOf(type) != kind)
        type = this->type;
    switch (type) {
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
    case FieldType::Blob:
        return rtl::Variant(fullText(row));
    case FieldType::SmallInt:
        return rtl::Variant::fromI2(i16[row]);
    case FieldType::Integer:
    case FieldType::AutoInc:
        return rtl::Variant::fromI4(i32[row]);
    case FieldType::LargeInt:
        return rtl::Variant::fromI8(i64[row]);
    case FieldType::Currency:
        return rtl::Variant::fromCurrency(rtl::Currency::fromScaled(i64[row]));
    case FieldType::Float:
        return rtl::Variant::fromDouble(f64[row]);
    case FieldType::DateTime:
        return rtl::Variant::fromDate(f64[row]);
    case FieldType::Boolean:
        return rtl::Variant(b[row] != 0);
    }
    return {};
}

size_t ClientDataSet::Storage::Column::bytes() const
{
    // Counts capacity, not size, so reserved room is included. The null flags are bits, rounded up
    // to bytes: room for 9 flags counts as 2.
    return (nulls.capacity() + 7) / 8 + refs.capacity() * sizeof(TextRef) + pool.capacity() * sizeof(char16_t)
           + narrow.capacity() + i16.capacity() * 2 + i32.capacity() * 4 + i64.capacity() * 8 + f64.capacity() * 8
           + b.capacity() + sizeof(Column);
}

// ---- Storage --------------------------------------------------------------------------------

ClientDataSet::Storage::Storage(const FieldDefs& defs)
{
    cols.resize(defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
        cols[i].type = defs[i].type;
        cols[i].kind = storeKindOf(defs[i].type);
        // padTo stays 0 for every other column, which switches the trimming in place off.
        if (defs[i].type == FieldType::FixedString && defs[i].size > 0)
            cols[i].padTo = static_cast<uint32_t>(defs[i].size);
    }
}

void ClientDataSet::Storage::reserve(size_t n)
{
    for (Column& c : cols)
        c.reserve(n);
}

void ClientDataSet::Storage::shrink()
{
    for (Column& c : cols)
        c.shrink();
}

void ClientDataSet::Storage::append(const std::vector<rtl::Variant>& values)
{
    // values needs at least one entry per column, in the order of the field definitions given to
    // the constructor.
    for (size_t i = 0; i < cols.size(); ++i)
        cols[i].push(values[i]);
    ++rows;
}

void ClientDataSet::Storage::insert(size_t row, const std::vector<rtl::Variant>& values)
{
    for (size_t i = 0; i < cols.size(); ++i)
        cols[i].insertAt(row, values[i]);
    ++rows;
}

void ClientDataSet::Storage::set(size_t row, const std::vector<rtl::Variant>& values)
{
    for (size_t i = 0; i < cols.size(); ++i)
        cols[i].set(row, values[i]);
}

void ClientDataSet::Storage::erase(size_t row)
{
    for (Column& c : cols)
        c.erase(row);
    --rows;
}

void ClientDataSet::Storage::clear()
{
    for (Column& c : cols)
        c.clear();
    rows = 0;
}

size_t ClientDataSet::Storage::bytes() const
{
    size_t n = sizeof(Storage);
    for (const Column& c : cols)
        n += c.bytes();
    return n;
}

}  // namespace data
