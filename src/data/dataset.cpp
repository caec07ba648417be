// In-memory client dataset: field definitions, states, editing, cursor, filter and locate.

#include "data/dataset.h"

#include "data/dataset_storage.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QHash>
#include <QSet>
#include <cmath>
#include <cstring>

namespace data {

namespace {

[[noreturn]] void dbError(const QString& msg)
{
    throw rtl::EDatabaseError(msg);
}

QString closedMsg()
{
    return QStringLiteral("Cannot perform this operation on a closed dataset");
}

}  // namespace

// ---- Field ----------------------------------------------------------------------------------

const FieldDef& Field::def() const
{
    // Looked up by position on each call, so a Field sees later changes to its definition. A
    // position outside the list raises the standard library's range exception.
    return m_ds->m_defs.at(static_cast<size_t>(m_index));
}
QString Field::name() const
{
    return def().name;
}
QString Field::displayLabel() const
{
    const FieldDef& d = def();
    return d.displayLabel.isEmpty() ? d.name : d.displayLabel;
}
rtl::Variant Field::value() const
{
    // Goes through currentValue(), so during an edit or insert the readers below return the
    // unposted value.
    return m_ds->currentValue(m_index);
}
void Field::setValue(const rtl::Variant& v)
{
    m_ds->setBufferValue(m_index, v);
}
bool Field::isNull() const
{
    const rtl::Variant v = value();
    // An unassigned value counts as null here just as an explicit null does.
    return v.isNull() || v.isEmpty();
}
QString Field::asString() const
{
    const rtl::Variant v = value();
    // The typed readers test for null first and answer with an empty string or zero, so a null
    // never reaches the conversion.
    return v.isNull() ? QString() : v.toText();
}
int32_t Field::asInteger() const
{
    const rtl::Variant v = value();
    return v.isNull() ? 0 : v.toI4();
}
double Field::asFloat() const
{
    const rtl::Variant v = value();
    return v.isNull() ? 0.0 : v.toDouble();
}
rtl::TDateTime Field::asDateTime() const
{
    const rtl::Variant v = value();
    return v.isNull() ? 0.0 : v.toDate();
}

// ---- hash index -----------------------------------------------------------------------------

namespace {

// The result depends on the order of the calls, so rowHash() and locate() must both feed the key
// fields in the order of cols.
inline uint64_t mix(uint64_t h, uint64_t v)
{
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

inline char16_t foldChar(char16_t c)
{
    // ASCII letters are folded by arithmetic, which spares the common case a Unicode lookup: 'A'
    // (65) becomes 'a' (97).
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
    return static_cast<char16_t>(QChar(c).toCaseFolded().unicode());
}

// Used for stored cells and for search values alike. With ci set it folds through foldChar() as
// textEqual() does, so texts that compare equal also hash equal.
uint64_t hashText(QStringView s, bool ci)
{
    uint64_t h = 1469598103934665603ULL;
    for (QChar qc : s) {
        const char16_t c = ci ? foldChar(qc.unicode()) : qc.unicode();
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

bool textEqual(QStringView a, QStringView b, bool ci)
{
    // Folding maps one UTF-16 unit to one unit, so texts of different length cannot be equal even
    // when case is ignored.
    if (a.size() != b.size())
        return false;
    if (!ci)
        return std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size()) * sizeof(QChar)) == 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (foldChar(a[i].unicode()) != foldChar(b[i].unicode()))
            return false;
    return true;
}

// Hashes the bit pattern, which agrees with == once the two zeros are made one. A NaN compares
// unequal to everything, so a NaN key finds no row.
uint64_t hashReal(double d)
{
    if (d == 0)
        d = 0;  // -0.0 and 0.0 are equal
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

}  // namespace

// Hash table with linear probing from key values to physical rows, built by locate() on first use.
// Rows with equal keys each take their own slot. Hidden rows are included, so switching the filter
// on or off leaves it usable. There is no removal: changes that alter keys or shift row numbers
// drop all indexes, and the next locate() builds anew.
struct ClientDataSet::Index {
    QString keyText;  // the key-field list as given to locate
    bool ci = false;
    std::vector<int> cols;
    std::vector<int32_t> table;  // physical row + 1; 0 = free
    // Table size minus one. The size is a power of two, so "hash & mask" gives a slot number.
    size_t mask = 0;
    size_t used = 0;

    uint64_t cellHash(const Storage& st, int col, size_t row) const
    {
        const Storage::Column& c = st.cols[static_cast<size_t>(col)];
        // The same constant as in valueHash(), so that a null key finds null cells.
        if (c.nulls[row])
            return 0x5bd1e995ULL;
        switch (c.kind) {
        case StoreKind::Text:
            return hashText(c.fullText(row), ci);
        case StoreKind::I16:
            // Integers are widened to 64 bits before the multiplication, so the hash depends on
            // the number and not on the column's width.
            return static_cast<uint64_t>(c.i16[row]) * 0xff51afd7ed558ccdULL;
        case StoreKind::I32:
            return static_cast<uint64_t>(c.i32[row]) * 0xff51afd7ed558ccdULL;
        case StoreKind::I64:
        case StoreKind::Currency:
            return static_cast<uint64_t>(c.i64[row]) * 0xff51afd7ed558ccdULL;
        case StoreKind::F64:
            return hashReal(c.f64[row]);
        case StoreKind::Bool:
            return c.b[row] ? 3 : 5;
        }
        return 0;
    }
    // Counterpart of cellHash() for a search value; the two must change together, or locate()
    // misses rows that exist. The value must already be converted to the column's kind, because
    // c.kind alone decides which raw accessor is used.
    static uint64_t valueHash(const Storage::Column& c, const rtl::Variant& v, bool ci)
    {
        if (v.isNull())
            return 0x5bd1e995ULL;
        switch (c.kind) {
        case StoreKind::Text:
            return hashText(v.rawText(), ci);
        case StoreKind::I16:
        case StoreKind::I32:
        case StoreKind::I64:
            return static_cast<uint64_t>(v.rawInt()) * 0xff51afd7ed558ccdULL;
        case StoreKind::Currency:
            return static_cast<uint64_t>(v.rawCurrency().scaled) * 0xff51afd7ed558ccdULL;
        case StoreKind::F64:
            return hashReal(static_cast<double>(v.rawReal()));
        case StoreKind::Bool:
            return v.rawInt() ? 3 : 5;
        }
        return 0;
    }
    static bool cellEquals(const Storage::Column& c, size_t row, const rtl::Variant& v, bool ci)
    {
        // Null equals null and nothing else; past this point both sides hold a value.
        if (c.nulls[row] || v.isNull())
            return c.nulls[row] && v.isNull();
        switch (c.kind) {
        case StoreKind::Text:
            return textEqual(c.fullText(row), v.rawText(), ci);
        case StoreKind::I16:
            return c.i16[row] == v.rawInt();
        case StoreKind::I32:
            return c.i32[row] == v.rawInt();
        case StoreKind::I64:
            return c.i64[row] == v.rawInt();
        case StoreKind::Currency:
            return c.i64[row] == v.rawCurrency().scaled;
        case StoreKind::F64:
            return c.f64[row] == static_cast<double>(v.rawReal());
        case StoreKind::Bool:
            return (c.b[row] != 0) == (v.rawInt() != 0);
        }
        return false;
    }

    // Starts from 0 as the hash in locate() does; both must keep the same start.
    uint64_t rowHash(const Storage& st, size_t row) const
    {
        uint64_t h = 0;
        for (int col : cols)
            h = mix(h, cellHash(st, col, row));
        return h;
    }

    void place(const Storage& st, size_t row)
    {
        // Takes the next free slot, wrapping at the end: with mask 15, hash 31 starts at slot 15
        // and, if that is taken, goes on to slot 0. The loop ends because build() and add() keep
        // the table at most half full.
        size_t i = rowHash(st, row) & mask;
        while (table[i] != 0)
            i = (i + 1) & mask;
        table[i] = static_cast<int32_t>(row) + 1;
        ++used;
    }

    void build(const Storage& st)
    {
        // Picks the smallest power of two, at least 16, that holds twice the rows plus two: 7 rows
        // need 16 slots, 8 rows need 18 and get 32.
        size_t cap = 16;
        while (cap < st.rows * 2 + 2)
            cap <<= 1;
        table.assign(cap, 0);
        mask = cap - 1;
        used = 0;
        for (size_t r = 0; r < st.rows; ++r)
            place(st, r);
    }

    void add(const Storage& st, size_t row)
    {
        // With 16 slots the ninth row would exceed half, so the table is rebuilt with 32. The
        // rebuild reads every stored row, so the new one must not be placed again afterwards.
        if ((used + 1) * 2 > table.size()) {
            build(st);  // grows; `row` is already in the storage
            return;
        }
        place(st, row);
    }
};

// ---- ClientDataSet --------------------------------------------------------------------------

ClientDataSet::ClientDataSet(QObject* parent) : QObject(parent) {}

ClientDataSet::~ClientDataSet() = default;

void ClientDataSet::setFieldDefs(const FieldDefs& defs)
{
    // Definitions cannot be replaced or added while open, because storage columns and the edit
    // buffer are addressed by field position.
    if (active())
        dbError(QStringLiteral("Cannot perform this operation on an open dataset"));
    m_defs = defs;
}

FieldDef& ClientDataSet::addFieldDef(const QString& name, FieldType type, int size, bool required)
{
    if (active())
        dbError(QStringLiteral("Cannot perform this operation on an open dataset"));
    FieldDef d;
    d.name = name;
    d.type = type;
    d.size = size;
    d.required = required;
    m_defs.push_back(d);
    // The reference points into m_defs, so the caller can set further properties directly on the
    // stored definition.
    return m_defs.back();
}

// Works on an open dataset too, which lets flags such as required or readOnly change at any time.
// A type changed this way does not convert the stored column; setBufferValue() and locate() allow
// for that.
FieldDef& ClientDataSet::fieldDef(const QString& name)
{
    const int i = fieldIndex(name);
    if (i < 0)
        dbError(QStringLiteral("Field '%1' not found").arg(name));
    return m_defs[static_cast<size_t>(i)];
}

int ClientDataSet::fieldIndex(const QString& name) const
{
    for (size_t i = 0; i < m_defs.size(); ++i)
        if (m_defs[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    // Callers test for -1 and raise their own error.
    return -1;
}

Field ClientDataSet::fieldByName(const QString& name)
{
    const int i = fieldIndex(name);
    if (i < 0)
        dbError(QStringLiteral("Field '%1' not found").arg(name));
    return Field(this, i);
}

Field ClientDataSet::field(int index)
{
    if (index < 0 || index >= fieldCount())
        dbError(QStringLiteral("Field index out of range"));
    return Field(this, index);
}

void ClientDataSet::requireActive() const
{
    if (!active())
        dbError(closedMsg());
}

void ClientDataSet::setState(DataSetState s)
{
    // Setting the current state again emits nothing, so receivers hear only real changes.
    if (m_state == s)
        return;
    m_state = s;
    emit stateChanged();
}

namespace {
void checkDefs(const FieldDefs& defs)
{
    if (defs.empty())
        throw rtl::EDatabaseError(QStringLiteral("No fields defined. Cannot create dataset"));
    QSet<QString> seen;
    for (const FieldDef& d : defs) {
        // Names are compared in upper case because fieldIndex() ignores case: of "Id" and "ID"
        // only the first could ever be found.
        const QString key = d.name.toUpper();
        if (d.name.isEmpty())
            throw rtl::EDatabaseError(QStringLiteral("Field name missing"));
        if (seen.contains(key))
            throw rtl::EDatabaseError(QStringLiteral("Duplicate field name '%1'").arg(d.name));
        seen.insert(key);
    }
}
}  // namespace

void ClientDataSet::createDataSet()
{
    if (active())
        dbError(QStringLiteral("Cannot perform this operation on an open dataset"));
    checkDefs(m_defs);
    // No undo step is passed: adoptStorage() binds an active filter before it changes anything, so
    // a filter that does not fit leaves the dataset closed.
    runOpening([&] { adoptStorage(std::make_unique<Storage>(m_defs), m_defs); }, nullptr);
}

// Has no rows to deliver and always fails; a dataset of this kind is opened with createDataSet()
// or by handing rows to adoptStorage().
void ClientDataSet::doOpen()
{
    dbError(QStringLiteral("Missing data provider or data packet"));
}

void ClientDataSet::open()
{
    if (active())
        return;
    runOpening(
        [&] {
            prepareOpen();
            if (beforeOpen)
                beforeOpen(*this);
            doOpen();
            // doOpen() may return without having delivered rows; this turns that into an error, so
            // a dataset never counts as opened without storage.
            if (!m_rows)
                dbError(QStringLiteral("Missing data provider or data packet"));
        },
        [&] {
            // Also runs when the failure came after the rows were adopted, taking the dataset back
            // to closed.
            dropRows();
            setState(DataSetState::Inactive);
        });
}

void ClientDataSet::runOpening(const std::function<void()>& load, const std::function<void()>& undo)
{
    // While set, adoptStorage() keeps back its own opened signal and callbacks, so that they come
    // once, from here, after the whole load has succeeded.
    m_inOpen = true;
    try {
        load();
    } catch (...) {
        // Cleared before undo and before the callbacks below, so that rows adopted from a callback
        // are announced in the normal way.
        m_inOpen = false;
        if (undo)
            undo();
        throw;
    }
    m_inOpen = false;
    emit opened();
    // Outside the try block: an exception from afterOpen reaches the caller but leaves the dataset
    // open.
    if (afterOpen)
        afterOpen(*this);
    scrolled();
}

void ClientDataSet::dropRows()
{
    m_rows.reset();
    m_buffer.clear();
    m_indexes.clear();
    m_visible.clear();
    m_visPos.clear();
    m_cursor = 0;
    // Without rows the cursor is at both ends at once.
    m_eof = m_bof = true;
    rowsCleared();
}

void ClientDataSet::close()
{
    if (!active())
        return;
    // An unposted edit or insert is discarded with the buffer; close() does not post it.
    dropRows();
    setState(DataSetState::Inactive);
    emit closed();
    if (afterClose)
        afterClose(*this);
}

// Takes ownership of the storage and makes it the dataset's rows, whether the dataset was closed
// or already open.
void ClientDataSet::adoptStorage(std::unique_ptr<Storage> s, FieldDefs defs)
{
    const bool wasActive = active();
    // Bind the filter to the new definitions before anything changes, so that a filter that does
    // not fit the new rows leaves the dataset as it was.
    std::shared_ptr<FilterNode> bound;
    if (m_filtered && !m_filterText.trimmed().isEmpty()) {
        // Parsed again from the text instead of rebinding m_filter, so the filter in use stays
        // bound to the old rows if this one fails.
        bound = parseFilterExpression(m_filterText);
        bindFilterExpression(*bound, defs);
    }
    if (wasActive && m_state != DataSetState::Browse) {
        // The buffer is laid out for the old fields and cannot be posted into the new rows.
        m_buffer.clear();
        m_insertAt = -1;
    }
    rowsCleared();
    m_defs = std::move(defs);
    m_rows = std::move(s);
    // Indexes hold column and row numbers of the storage just replaced.
    m_indexes.clear();
    if (bound) {
        m_filter = bound;
        m_filterBound = true;
    }
    // Must precede resetCursor(), which asks recordCount() and so needs the new list of visible
    // rows.
    rebuildVisible();
    setState(DataSetState::Browse);
    resetCursor();
    if (!m_inOpen) {
        // Replacing the rows of an open dataset is announced as a reset only, not as another
        // opening.
        if (!wasActive) {
            emit opened();
            if (afterOpen)
                afterOpen(*this);
        }
        emit rowsReset();
        scrolled();
    } else {
        emit rowsReset();
    }
}

void ClientDataSet::resetCursor()
{
    m_cursor = 0;
    m_bof = true;
    m_eof = recordCount() == 0;
}

void ClientDataSet::scrolled()
{
    if (afterScroll)
        afterScroll(*this);
}

int ClientDataSet::physicalRowCount() const
{
    return m_rows ? static_cast<int>(m_rows->rows) : 0;
}

int ClientDataSet::recordCount() const
{
    if (!m_rows)
        return 0;
    // m_filter is null for a blank expression, so switching filtering on without a filter still
    // counts all rows.
    return m_filter && m_filtered ? static_cast<int>(m_visible.size()) : static_cast<int>(m_rows->rows);
}

// Translates a visible position to a storage row, or -1 when out of range. With m_visible = {2,
// 5}, position 1 gives row 5, and m_visPos[5] gives 1 back.
int ClientDataSet::physicalRow(int visibleRow) const
{
    if (visibleRow < 0 || visibleRow >= recordCount())
        return -1;
    return m_filter && m_filtered ? m_visible[static_cast<size_t>(visibleRow)] : visibleRow;
}

int ClientDataSet::currentPhys() const
{
    return physicalRow(m_cursor);
}

// Does no range checks; callers must have an open dataset and valid numbers.
rtl::Variant ClientDataSet::physicalCell(int phys, int col) const
{
    return m_rows->cols[static_cast<size_t>(col)].get(static_cast<size_t>(phys), m_defs[static_cast<size_t>(col)].type);
}

rtl::Variant ClientDataSet::cell(int row, int col) const
{
    // Reads the stored rows, so an unposted edit does not show here. A position outside the data
    // gives an empty value, not an error.
    const int phys = physicalRow(row);
    if (phys < 0 || col < 0 || col >= fieldCount())
        return {};
    return physicalCell(phys, col);
}

bool ClientDataSet::cellIsNull(int row, int col) const
{
    const int phys = physicalRow(row);
    if (phys < 0 || col < 0 || col >= fieldCount())
        return true;
    return m_rows->cols[static_cast<size_t>(col)].nulls[static_cast<size_t>(phys)];
}

QAnyStringView ClientDataSet::cellTextHeld(int row, int col) const
{
    const int phys = physicalRow(row);
    if (phys < 0 || col < 0 || col >= fieldCount())
        return {};
    const Storage::Column& c = m_rows->cols[static_cast<size_t>(col)];
    if (c.kind != StoreKind::Text || c.nulls[static_cast<size_t>(phys)])
        return {};
    // The view does not own its text and must not be kept across a change of the rows.
    return c.heldText(static_cast<size_t>(phys));
}

size_t ClientDataSet::storageBytes() const
{
    if (!m_rows)
        return 0;
    // Counts reserved capacity rather than used size. The locate indexes and the edit buffer are
    // not included.
    return m_rows->bytes() + m_visible.capacity() * sizeof(int) + m_visPos.capacity() * sizeof(int);
}

rtl::Variant ClientDataSet::currentValue(int col) const
{
    if (!active())
        dbError(closedMsg());
    // During an insert there is no stored row yet, and during an edit the changes exist only in
    // the buffer.
    if (m_state == DataSetState::Edit || m_state == DataSetState::Insert)
        return m_buffer[static_cast<size_t>(col)];
    const int phys = currentPhys();
    if (phys < 0)
        return {};
    return physicalCell(phys, col);
}

void ClientDataSet::setBufferValue(int col, const rtl::Variant& v)
{
    requireActive();
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        dbError(QStringLiteral("Dataset not in edit or insert mode"));
    // A copy, because the type may be adjusted below for the conversion alone.
    FieldDef d = m_defs[static_cast<size_t>(col)];
    if (d.readOnly)
        dbError(QStringLiteral("Field '%1' cannot be modified").arg(d.name));
    // The column's kind was fixed when the storage was made. If the definition now names a type of
    // another kind, the value is converted for the column that will really hold it.
    if (storeKindOf(d.type) != m_rows->cols[static_cast<size_t>(col)].kind)
        d.type = m_rows->cols[static_cast<size_t>(col)].type;
    m_buffer[static_cast<size_t>(col)] = canonicalValue(d, v);
}

// ---- editing --------------------------------------------------------------------------------

void ClientDataSet::checkBrowseMode()
{
    // Moving away from a row posts it. If post() throws, for instance over a missing required
    // value, the calling operation stops and the edit stays open.
    if (m_state == DataSetState::Edit || m_state == DataSetState::Insert)
        post();
}

void ClientDataSet::append()
{
    requireActive();
    checkBrowseMode();
    m_buffer.assign(m_defs.size(), rtl::Variant::null());
    // -1 stands for "at the end". Nothing reaches the storage before post(), and the cursor stays
    // where it was.
    m_insertAt = -1;
    setState(DataSetState::Insert);
}

void ClientDataSet::insert()
{
    requireActive();
    checkBrowseMode();
    m_buffer.assign(m_defs.size(), rtl::Variant::null());
    // A visible position, which post() translates to a storage row. An empty dataset has no row to
    // insert before, so the new row goes to the end.
    m_insertAt = recordCount() == 0 ? -1 : m_cursor;
    setState(DataSetState::Insert);
}

void ClientDataSet::edit()
{
    requireActive();
    // A second call keeps the values already typed into the buffer.
    if (m_state == DataSetState::Edit || m_state == DataSetState::Insert)
        return;
    if (recordCount() == 0) {
        append();
        return;
    }
    const int phys = currentPhys();
    // Runs before buffer and state change, so a refusal by exception leaves the dataset browsing.
    checkModify(phys);
    m_buffer.resize(m_defs.size());
    for (size_t c = 0; c < m_defs.size(); ++c)
        m_buffer[c] = physicalCell(phys, static_cast<int>(c));
    setState(DataSetState::Edit);
}

void ClientDataSet::post()
{
    requireActive();
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        dbError(QStringLiteral("Dataset not in edit or insert mode"));
    // All fields are checked before anything is stored, so a missing value leaves the state and
    // buffer intact for correction. AutoInc fields may be null.
    for (size_t c = 0; c < m_defs.size(); ++c) {
        const FieldDef& d = m_defs[c];
        if (d.required && d.type != FieldType::AutoInc && m_buffer[c].isNull())
            dbError(QStringLiteral("Field '%1' must have a value").arg(d.name));
    }
    if (m_state == DataSetState::Edit) {
        const int phys = currentPhys();
        m_rows->set(static_cast<size_t>(phys), m_buffer);
        // A key value may have changed, and an index cannot move a row to another slot.
        m_indexes.clear();
        m_buffer.clear();
        setState(DataSetState::Browse);
        if (m_filter && m_filtered) {
            rebuildVisible();
            const int pos = m_visPos[static_cast<size_t>(phys)];
            // The edited row may no longer pass the filter. The cursor then keeps its position,
            // limited to the last visible row: at position 4 of 5 rows it moves to 3.
            m_cursor = pos >= 0 ? pos : std::min(m_cursor, std::max(0, recordCount() - 1));
            emit rowsReset();
        } else {
            emit rowChanged(m_cursor);
        }
    } else {
        size_t phys;
        const bool atEnd = m_insertAt < 0;
        if (atEnd) {
            // Appending leaves the other row numbers alone, so the indexes can be extended instead
            // of dropped, and a run of appends with locates in between stays fast.
            phys = m_rows->rows;
            m_rows->append(m_buffer);
            for (auto& ix : m_indexes)
                ix->add(*m_rows, phys);
        } else {
            phys = static_cast<size_t>(physicalRow(m_insertAt));
            // Later rows move up by one, which makes the row numbers held in every index wrong.
            m_rows->insert(phys, m_buffer);
            m_indexes.clear();
        }
        m_buffer.clear();
        m_insertAt = -1;
        // The state changes before the notifications, so that receivers read the stored row and
        // not the emptied buffer.
        setState(DataSetState::Browse);
        rowPostedNew(static_cast<int>(phys));
        if (m_filter && m_filtered) {
            if (atEnd) {
                // The new row is last in the storage, so both lists grow by one entry at most and
                // the other rows need not be evaluated again. If the filter hides the row, the
                // cursor stays and no signal is sent.
                m_visPos.push_back(-1);
                if (rowVisible(phys)) {
                    m_visPos[phys] = static_cast<int>(m_visible.size());
                    m_visible.push_back(static_cast<int>(phys));
                    m_cursor = m_visPos[phys];
                    emit rowInserted(m_cursor);
                }
            } else {
                rebuildVisible();
                const int pos = m_visPos[phys];
                if (pos >= 0)
                    m_cursor = pos;
                emit rowsReset();
            }
        } else {
            m_cursor = static_cast<int>(phys);
            emit rowInserted(m_cursor);
        }
        m_eof = m_bof = false;
    }
    if (afterPost)
        afterPost(*this);
}

void ClientDataSet::cancel()
{
    if (m_state != DataSetState::Edit && m_state != DataSetState::Insert)
        return;
    m_buffer.clear();
    m_insertAt = -1;
    // The cursor was not moved by edit(), insert() or append(), so the row that was current before
    // is current again.
    setState(DataSetState::Browse);
}

void ClientDataSet::deleteRecord()
{
    requireActive();
    // The new row was never stored, so there is nothing to erase.
    if (m_state == DataSetState::Insert) {
        cancel();
        return;
    }
    if (recordCount() == 0)
        dbError(QStringLiteral("Cannot perform this operation on an empty dataset"));
    cancel();
    // Taken before the erase, which may pull the cursor back: deleting the last of three rows
    // reports position 2 and leaves the cursor at 1.
    const int pos = m_cursor;
    const int phys = currentPhys();
    checkModify(phys);
    const int n = erasePhysicalRow(phys);
    m_eof = n == 0;
    m_bof = n == 0;
    emit rowRemoved(pos);
    scrolled();
}

int ClientDataSet::erasePhysicalRow(int phys)
{
    // Called while the row can still be read.
    rowAboutToBeRemoved(phys);
    m_rows->erase(static_cast<size_t>(phys));
    m_indexes.clear();
    if (m_filter && m_filtered)
        rebuildVisible();
    const int n = recordCount();
    // Below the end the cursor keeps its number and thereby lands on the row that followed the
    // erased one.
    if (m_cursor >= n)
        m_cursor = std::max(0, n - 1);
    return n;
}

// Removes a row by storage number, visible or not. Unlike deleteRecord() it skips checkModify()
// and the scroll callback, and it ignores a number out of range.
void ClientDataSet::removePhysicalRow(int phys)
{
    requireActive();
    if (phys < 0 || phys >= physicalRowCount())
        return;
    // Read before the erase, which rebuilds m_visPos. A row hidden by the filter has -1 here and
    // is removed without a rowRemoved signal.
    const int pos = m_filter && m_filtered ? m_visPos[static_cast<size_t>(phys)] : phys;
    const int n = erasePhysicalRow(phys);
    if (n == 0)
        m_eof = m_bof = true;
    if (pos >= 0)
        emit rowRemoved(pos);
}

void ClientDataSet::emptyDataSet()
{
    requireActive();
    // A pending edit is dropped, not posted, since its row is about to vanish. The field
    // definitions and the open state remain.
    cancel();
    m_rows->clear();
    m_indexes.clear();
    m_visible.clear();
    m_visPos.clear();
    rowsCleared();
    resetCursor();
    emit rowsReset();
}

// ---- cursor ---------------------------------------------------------------------------------

void ClientDataSet::first()
{
    requireActive();
    checkBrowseMode();
    resetCursor();
    scrolled();
}

void ClientDataSet::last()
{
    requireActive();
    checkBrowseMode();
    const int n = recordCount();
    m_cursor = std::max(0, n - 1);
    m_eof = true;
    m_bof = n == 0;
    scrolled();
}

void ClientDataSet::next()
{
    requireActive();
    checkBrowseMode();
    if (m_cursor + 1 < recordCount()) {
        ++m_cursor;
        m_bof = false;
        m_eof = false;
        scrolled();
    } else {
        // Arriving on the last row does not set m_eof; only a further next() does. A loop that
        // runs until the end flag is set therefore still handles the last row.
        m_eof = true;
    }
}

void ClientDataSet::prior()
{
    requireActive();
    checkBrowseMode();
    if (m_cursor > 0) {
        --m_cursor;
        m_eof = false;
        m_bof = false;
        scrolled();
    } else {
        // As in next(), the flag is set by the attempt to pass the first row, not by reaching it,
        // and no scroll is reported.
        m_bof = true;
    }
}

int ClientDataSet::recNo() const
{
    if (!active() || recordCount() == 0)
        return 0;
    if (m_state == DataSetState::Insert)
        return m_insertAt < 0 ? recordCount() + 1 : m_insertAt + 1;
    return m_cursor + 1;
}

void ClientDataSet::setRecNo(int recNo)
{
    requireActive();
    checkBrowseMode();
    const int n = recordCount();
    // Numbers out of range go to the nearest row: with 5 rows, 9 selects index 4 and 0 selects
    // index 0. The inner max keeps the upper bound valid when there are no rows.
    m_cursor = std::clamp(recNo - 1, 0, std::max(0, n - 1));
    m_bof = m_eof = n == 0;
    scrolled();
}

// ---- filter ---------------------------------------------------------------------------------

void ClientDataSet::setFilter(const QString& expression)
{
    // Parsing and binding come before any change, so a faulty expression raises its error while
    // the old filter stays in force.
    std::shared_ptr<FilterNode> node;
    if (!expression.trimmed().isEmpty())
        node = parseFilterExpression(expression);
    if (node && active() && m_filtered)
        bindFilterExpression(*node, m_defs);
    // A pending edit is posted under the old filter, before positions change their meaning.
    checkBrowseMode();
    m_filterText = expression;
    m_filter = node;
    // Stays false while the dataset is closed or filtering is off; the binding is then made when
    // it is needed.
    m_filterBound = node && active() && m_filtered;
    if (active()) {
        rebuildVisible();
        m_indexes.clear();
        resetCursor();
        emit rowsReset();
        scrolled();
    }
}

void ClientDataSet::setFiltered(bool on)
{
    if (on == m_filtered)
        return;
    // Binding may fail, so it is done before m_filtered changes.
    if (on && m_filter && active())
        bindFilterExpression(*m_filter, m_defs);
    if (active())
        checkBrowseMode();
    m_filtered = on;
    m_filterBound = on && m_filter && active();
    if (active()) {
        rebuildVisible();
        resetCursor();
        emit rowsReset();
        scrolled();
    }
}

bool ClientDataSet::rowVisible(size_t phys) const
{
    // Without an active filter every row is visible and no expression is evaluated.
    return !(m_filter && m_filtered) || evaluateFilter(*m_filter, *m_rows, m_defs, phys);
}

void ClientDataSet::rebuildVisible()
{
    m_visible.clear();
    m_visPos.clear();
    // Both lists stay empty without an active filter; visible and physical numbers are then the
    // same.
    if (!m_rows || !(m_filter && m_filtered))
        return;
    if (!m_filterBound) {
        bindFilterExpression(*m_filter, m_defs);
        m_filterBound = true;
    }
    // The two lists are inverse to each other and must be rebuilt together; -1 marks a hidden row.
    m_visPos.assign(m_rows->rows, -1);
    for (size_t r = 0; r < m_rows->rows; ++r) {
        if (evaluateFilter(*m_filter, *m_rows, m_defs, r)) {
            m_visPos[r] = static_cast<int>(m_visible.size());
            m_visible.push_back(static_cast<int>(r));
        }
    }
}

// ---- locate ---------------------------------------------------------------------------------

bool ClientDataSet::locate(const QString& keyFields, const rtl::Variant& values, LocateOptions options)
{
    requireActive();
    // Posting may drop the indexes, so it has to happen before one is looked up.
    checkBrowseMode();
    Index* ix = nullptr;
    for (auto& candidate : m_indexes)
        if (candidate->ci == options.caseInsensitive && candidate->keyText == keyFields) {
            ix = candidate.get();
            break;
        }
    if (!ix) {
        auto fresh = std::make_unique<Index>();
        fresh->keyText = keyFields;
        fresh->ci = options.caseInsensitive;
        for (const QString& part : keyFields.split(QLatin1Char(';'))) {
            const QString name = part.trimmed();
            const int col = fieldIndex(name);
            if (col < 0)
                dbError(QStringLiteral("Field '%1' not found").arg(name));
            fresh->cols.push_back(col);
        }
        // The index joins m_indexes only when complete; an unknown field name throws earlier and
        // leaves nothing behind.
        fresh->build(*m_rows);
        m_indexes.push_back(std::move(fresh));
        ix = m_indexes.back().get();
    }
    const size_t nk = ix->cols.size();
    // A single key field takes either a plain value or an array of one.
    if (nk > 1 && (!values.isArray() || values.size() != nk))
        dbError(QStringLiteral("Locate on %1 fields needs an array of %1 values").arg(nk));
    // Search values converted to the key fields' kinds; one that cannot be converted matches nothing.
    rtl::Variant keys[8];
    std::vector<rtl::Variant> more;
    rtl::Variant* key = keys;
    // Up to eight keys fit the array on the stack, which saves an allocation per search.
    if (nk > 8) {
        more.resize(nk);
        key = more.data();
    }
    uint64_t h = 0;
    try {
        for (size_t k = 0; k < nk; ++k) {
            const rtl::Variant& raw =
                nk == 1 ? (values.isArray() && values.size() == 1 ? values[0] : values) : values[k];
            FieldDef d = m_defs[static_cast<size_t>(ix->cols[k])];
            const auto& column = m_rows->cols[static_cast<size_t>(ix->cols[k])];
            // The same adjustment as in setBufferValue(): the value must take the kind of the
            // stored column, or hash and comparison would read the wrong raw value.
            if (storeKindOf(d.type) != column.kind)
                d.type = column.type;
            key[k] = canonicalValue(d, raw, false);
            h = mix(h, Index::valueHash(m_rows->cols[static_cast<size_t>(ix->cols[k])], key[k], ix->ci));
        }
    } catch (const rtl::Exception&) {
        return false;
    }
    const bool filtered = m_filter && m_filtered;
    int best = -1;
    // A free slot ends the search; one always exists because the table is at most half full. The
    // walk does not stop at the first match, since rows with equal keys may sit in any order.
    for (size_t i = h & ix->mask; ix->table[i] != 0; i = (i + 1) & ix->mask) {
        const size_t row = static_cast<size_t>(ix->table[i] - 1);
        bool eq = true;
        for (size_t k = 0; k < nk && eq; ++k)
            eq = Index::cellEquals(m_rows->cols[static_cast<size_t>(ix->cols[k])], row, key[k], ix->ci);
        // Rows with other keys can lie on the same run of slots, so the values themselves decide.
        if (!eq)
            continue;
        const int pos = filtered ? m_visPos[row] : static_cast<int>(row);
        // Keeps the match that comes first in visible order and passes over hidden rows: matches
        // at positions 7, -1 and 3 give 3.
        if (pos >= 0 && (best < 0 || pos < best))
            best = pos;
    }
    // A failed search leaves the cursor and both end flags as they were.
    if (best < 0)
        return false;
    m_cursor = best;
    m_eof = m_bof = false;
    scrolled();
    return true;
}

}  // namespace data
