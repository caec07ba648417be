// Loading the in-memory dataset from QtSql queries and from provider answers, straight into the
// columnar storage (no intermediate row copies).

#include "data/dataset_storage.h"
#include "data/remote.h"
#include "rtl/datetime.h"

#include <QDate>
#include <QDateTime>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTime>

namespace data {

namespace {

// Fills the columns of a fresh Storage from an open QtSql SELECT, from rows of variants, or from
// cells pushed through a ProviderSink. Each load settles which source position feeds which target
// field, appends the values row by row with one value per column, and calls shrink(). Only then
// come checkBrowseMode() and adoptStorage(), so a missing field or a bad value throws before the
// new storage is handed over. In the other direction, feedProviderSink replays a finished
// ProviderAnswer as sink calls, and StorageLoader is the sink that turns such calls into storage.
FieldDef fieldDefFromSql(const QSqlField& f)
{
    FieldDef d;
    d.name = f.name();
    switch (f.metaType().id()) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        d.type = FieldType::SmallInt;
        break;
    case QMetaType::Int:
        // Only a plain Int column that the driver reports as auto-value becomes AutoInc; a 64-bit
        // key stays LargeInt.
        d.type = f.isAutoValue() ? FieldType::AutoInc : FieldType::Integer;
        break;
    // Unsigned 32-bit values need the wider kind: 4294967295 does not fit a signed 32-bit integer.
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        d.type = FieldType::LargeInt;
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        d.type = FieldType::Float;
        break;
    case QMetaType::Bool:
        d.type = FieldType::Boolean;
        break;
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
        d.type = FieldType::DateTime;
        break;
    case QMetaType::QByteArray:
        d.type = FieldType::Blob;
        break;
    // Text and every type not listed above are kept as strings. QtSql reports an unknown length as
    // a negative number, which is stored as 0.
    default:
        d.type = FieldType::String;
        d.size = f.length() > 0 ? f.length() : 0;
        break;
    }
    // A driver that does not know whether the column is required counts as "not required".
    d.required = f.requiredStatus() == QSqlField::Required;
    d.readOnly = f.isReadOnly();
    return d;
}

// Day zero of the date numbers used here: 1899-12-30 gives 0, 1900-01-01 gives 2.
const qint64 kJulian18991230 = QDate(1899, 12, 30).toJulianDay();

// Whole part is the day, fraction is the time of day. Before day zero the fraction is subtracted,
// because it counts away from zero: 1899-12-29 06:00 is day -1 and becomes -1.25, where adding
// would give -0.75.
double oleFromDate(const QDate& d, const QTime& t)
{
    const double day = static_cast<double>(d.toJulianDay() - kJulian18991230);
    // An invalid time, as passed for plain dates, counts as midnight.
    const double frac = t.isValid() ? t.msecsSinceStartOfDay() / rtl::kMsPerDay : 0.0;
    return day < 0 ? day - frac : day + frac;
}

// "yyyy-MM-dd", "yyyy-MM-dd[T| ]HH:mm[:ss[.zzz]]": the forms the drivers write; parsed by hand
// because this runs once per cell when large results are loaded.
bool fastIsoDate(QStringView s, double& out)
{
    // Reads exactly n digits starting at `at`. It checks the length itself and refuses signs and
    // blanks, so callers may use it before they know the text is long enough.
    auto num = [&s](qsizetype at, qsizetype n, int& v) {
        if (at + n > s.size())
            return false;
        v = 0;
        for (qsizetype i = at; i < at + n; ++i) {
            const char16_t c = s[i].unicode();
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        return true;
    };
    int y, mo, d, h = 0, mi = 0, se = 0, ms = 0;
    // The order matters: the size test must come before s[4] and s[7] are touched, while num()
    // guards its own reads.
    if (!num(0, 4, y) || s.size() < 10 || s[4] != u'-' || !num(5, 2, mo) || s[7] != u'-' || !num(8, 2, d))
        return false;
    if (s.size() > 10) {
        // Once anything follows the date, hours and minutes are both needed. The size test again
        // stands before the direct access to s[13].
        if ((s[10] != u'T' && s[10] != u' ') || !num(11, 2, h) || s.size() < 16 || s[13] != u':' || !num(14, 2, mi))
            return false;
        qsizetype at = 16;
        if (s.size() > at) {
            if (s[at] != u':' || !num(at + 1, 2, se))
                return false;
            at += 3;
            if (s.size() > at) {
                if (s[at] != u'.')
                    return false;
                // One to three fraction digits are taken. Longer fractions and zone suffixes are
                // refused here and left to the slower parsing in textToDate.
                qsizetype n = s.size() - at - 1;
                if (n < 1 || n > 3 || !num(at + 1, n, ms))
                    return false;
                // Scales the fraction to milliseconds: ".5" reads as 5 and grows to 500, ".05"
                // reads as 5 with n = 2 and grows to 50.
                for (; n < 3; ++n)
                    ms *= 10;
            }
        }
    }
    rtl::TDateTime date = 0, time = 0;
    // Only the digits were checked so far; whether they form a real date and time is decided by
    // these calls.
    if (!rtl::tryEncodeDate(y, mo, d, date) || !rtl::tryEncodeTime(h, mi, se, ms, time))
        return false;
    // Same sign rule as in oleFromDate.
    out = date < 0 ? date - time : date + time;
    return true;
}

// Tries the quick ISO form first, then a plain number, then Qt's ISO parsers. Returns false when
// none fits, and also for blank text, which is therefore an invalid value and not a null.
bool textToDate(const QString& s, double& out)
{
    if (fastIsoDate(s, out))
        return true;
    QString t = s.trimmed();
    if (t.isEmpty())
        return false;
    bool ok = false;
    // A number is taken as a ready day count. This comes before the ISO parsers, so "20240131" is
    // read as the number 20240131 and not as a date.
    const double num = t.toDouble(&ok);
    if (ok) {
        out = num;
        return true;
    }
    t.replace(QLatin1Char(' '), QLatin1Char('T'));
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(t, Qt::ISODate);
    if (dt.isValid()) {
        // A zone offset in the text is not applied; the date and time are stored as they were
        // written.
        out = oleFromDate(dt.date(), dt.time());
        return true;
    }
    const QDate d = QDate::fromString(t, Qt::ISODate);
    if (d.isValid()) {
        out = oleFromDate(d, QTime());
        return true;
    }
    return false;
}

// Being noreturn, it also ends the branches that call it, so the switch cases in pushSql cannot
// run on into the next one. The value is cut to 40 characters to keep the message short.
[[noreturn]] void badValue(const QVariant& v, const FieldDef& d)
{
    throw rtl::EDatabaseError(QStringLiteral("Invalid value '%1' for field '%2'").arg(v.toString().left(40), d.name));
}

// Appends one QtSql value to a column of kind `d`.
void pushSql(ClientDataSet::Storage::Column& c, const FieldDef& d, const QVariant& v)
{
    // Must come before the conversions, which would turn a null into 0, false or empty text.
    if (v.isNull())
        return c.pushNull();
    const int id = v.metaType().id();
    bool ok = true;
    // The column's storage kind picks the case; the type of the incoming value only decides how it
    // is converted.
    switch (c.kind) {
    case StoreKind::Text:
        // Bytes are kept one per character, so 0xFF becomes U+00FF and can be turned back.
        // QVariant's own toString() would decode them as UTF-8 and change such bytes.
        if (id == QMetaType::QByteArray)
            return c.pushText(QString::fromLatin1(v.toByteArray()));
        if (id == QMetaType::QString)
            return c.pushText(v.toString());
        return c.pushText(v.toString());
    case StoreKind::I16:
    case StoreKind::I32:
    case StoreKind::I64: {
        const qlonglong x = v.toLongLong(&ok);
        if (!ok)
            badValue(v, d);
        // The value is fetched as 64 bits so that an overflow is seen instead of cut off: 40000
        // for an I16 column is an error. I64 needs no test.
        if ((c.kind == StoreKind::I16 && (x < INT16_MIN || x > INT16_MAX))
            || (c.kind == StoreKind::I32 && (x < INT32_MIN || x > INT32_MAX)))
            badValue(v, d);
        return c.pushInt(x);
    }
    case StoreKind::Bool:
        return c.pushBool(v.toBool());
    // fieldDefFromSql never chooses a currency type, so this case serves declared field lists.
    case StoreKind::Currency:
        try {
            // Decimal text is parsed directly, which spares it the rounding of a detour through
            // double.
            if (id == QMetaType::QString)
                return c.pushInt(rtl::Currency::fromDecimalText(v.toString().trimmed()).scaled);
            return c.pushInt(rtl::Currency::fromDouble(v.toDouble()).scaled);
        } catch (const rtl::Exception&) {
            // Replaces the conversion's own error with one that names the field.
            badValue(v, d);
        }
    case StoreKind::F64:
        // Floats and dates share this storage kind, so the field type has to tell them apart.
        if (d.type == FieldType::DateTime) {
            double day = 0;
            if (id == QMetaType::QDateTime) {
                const QDateTime dt = v.toDateTime();
                return c.pushReal(oleFromDate(dt.date(), dt.time()));
            }
            if (id == QMetaType::QDate)
                return c.pushReal(oleFromDate(v.toDate(), QTime()));
            // A time alone is a fraction of day zero: 06:00 gives 0.25.
            if (id == QMetaType::QTime)
                return c.pushReal(v.toTime().msecsSinceStartOfDay() / rtl::kMsPerDay);
            if (id == QMetaType::QString) {
                if (!textToDate(v.toString(), day))
                    badValue(v, d);
                return c.pushReal(day);
            }
            // Any other type has to convert to a number, which is stored as the day count.
            day = v.toDouble(&ok);
            if (!ok)
                badValue(v, d);
            return c.pushReal(day);
        } else {
            const double x = v.toDouble(&ok);
            if (!ok)
                badValue(v, d);
            return c.pushReal(x);
        }
    }
}

// src[i] is the query column for defs[i], and `st` must have been built from the same defs so that
// st.cols[i] belongs to it too.
void loadQuery(QSqlQuery& q, const FieldDefs& defs, const std::vector<int>& src, ClientDataSet::Storage& st)
{
    const size_t n = defs.size();
    // A forward-only query cannot be rewound, so one that has already moved is refused rather than
    // loaded without its first rows.
    if (q.at() != QSql::BeforeFirstRow && q.isForwardOnly())
        throw rtl::EDatabaseError(QStringLiteral("The query was already read forward"));
    if (q.at() != QSql::BeforeFirstRow)
        q.seek(QSql::BeforeFirstRow);
    // Drivers that cannot tell the size return -1; the columns then simply grow as rows arrive.
    const int size = q.size();
    if (size > 0)
        st.reserve(static_cast<size_t>(size));
    while (q.next()) {
        for (size_t i = 0; i < n; ++i)
            pushSql(st.cols[i], defs[i], q.value(src[i]));
        // Counted only after every column got its value, so the row count and the column lengths
        // agree.
        ++st.rows;
    }
    // next() returns false at the end and on a failed fetch alike. Without this test a broken
    // fetch would pass for a short result.
    if (q.lastError().isValid())
        throw rtl::EDatabaseError(q.lastError().text());
    st.shrink();
}

// The position of the field `name` among `source` (compared without regard to case); EDatabaseError
// "Field '<name>' not found" when it is not there.
size_t sourceIndex(const FieldDefs& source, const QString& name)
{
    // The first match wins if the source holds the same name twice.
    for (size_t i = 0; i < source.size(); ++i)
        if (source[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    throw rtl::EDatabaseError(QStringLiteral("Field '%1' not found").arg(name));
}

}  // namespace

// Takes the field list from the result itself, so source and target positions are the same.
void ClientDataSet::loadFrom(QSqlQuery& query)
{
    if (!query.isActive() || !query.isSelect())
        throw rtl::EDatabaseError(QStringLiteral("The query is not an open SELECT"));
    const QSqlRecord rec = query.record();
    FieldDefs defs;
    std::vector<int> src;
    for (int i = 0; i < rec.count(); ++i) {
        defs.push_back(fieldDefFromSql(rec.field(i)));
        src.push_back(i);
    }
    auto st = std::make_unique<Storage>(defs);
    loadQuery(query, defs, src, *st);
    checkBrowseMode();
    // `defs` is moved from here, so this must stay after loadQuery, which still reads it.
    adoptStorage(std::move(st), std::move(defs));
}

// Picks columns by name in declared order and ignores the rest of the result: with columns ID,
// Name, Price and declared Price, ID, src becomes {2, 0}.
void ClientDataSet::loadFrom(QSqlQuery& query, const FieldDefs& declared)
{
    if (!query.isActive() || !query.isSelect())
        throw rtl::EDatabaseError(QStringLiteral("The query is not an open SELECT"));
    const QSqlRecord rec = query.record();
    std::vector<int> src;
    for (const FieldDef& d : declared) {
        // QSqlRecord looks names up without regard to case and returns -1 when there is none.
        const int i = rec.indexOf(d.name);
        if (i < 0)
            throw rtl::EDatabaseError(QStringLiteral("Field '%1' not found").arg(d.name));
        src.push_back(i);
    }
    auto st = std::make_unique<Storage>(declared);
    loadQuery(query, declared, src, *st);
    checkBrowseMode();
    adoptStorage(std::move(st), declared);
}

void ClientDataSet::loadRows(const FieldDefs& target, const FieldDefs& source,
                             const std::vector<std::vector<rtl::Variant>>& rows)
{
    std::vector<size_t> src;
    // Positions are looked up once, before any row is read, so a missing field fails early and the
    // row loop only indexes.
    for (const FieldDef& d : target) {
        src.push_back(sourceIndex(source, d.name));
    }
    auto st = std::make_unique<Storage>(target);
    st->reserve(rows.size());
    // One buffer serves all rows; each slot is overwritten before append() sees it.
    std::vector<rtl::Variant> values(target.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        // row[src[i]] is not bounds-checked, so every row must be as wide as the source list.
        if (row.size() != source.size())
            throw rtl::EDatabaseError(
                QStringLiteral("Row %1 has %2 values for %3 fields").arg(r + 1).arg(row.size()).arg(source.size()));
        for (size_t i = 0; i < target.size(); ++i) {
            try {
                values[i] = canonicalValue(target[i], row[src[i]], false);
            } catch (const rtl::Exception& e) {
                // Adds the field name and the row number, counted from one, to the conversion's
                // message.
                throw rtl::EDatabaseError(QStringLiteral("Invalid value for field '%1' in row %2: %3")
                                              .arg(target[i].name)
                                              .arg(r + 1)
                                              .arg(e.message()));
            }
        }
        st->append(values);
    }
    st->shrink();
    checkBrowseMode();
    adoptStorage(std::move(st), target);
}

void ClientDataSet::loadFrom(const ProviderAnswer& answer)
{
    loadRows(answer.fields, answer.fields, answer.rows);
}

void ClientDataSet::loadFrom(ProviderAnswer&& answer)
{
    // Moving the answer into a local means its rows are freed when this call returns, not when the
    // caller's object dies.
    const ProviderAnswer taken = std::move(answer);
    loadRows(taken.fields, taken.fields, taken.rows);
}

// Fetches the complete answer first and then replays it, so all rows are in memory before the sink
// sees the first one.
void IRemoteServer::openProvider(const ProviderRequest& request, ProviderSink& sink)
{
    feedProviderSink(openProvider(request), sink);
}

// Calls fields() once and then row() for each row. The same cell array is reused, so a sink must
// take what it needs before row() returns.
void feedProviderSink(const ProviderAnswer& answer, ProviderSink& sink)
{
    sink.fields(answer.fields);
    const size_t n = answer.fields.size();
    std::vector<AnswerCell> cells(n);
    for (size_t r = 0; r < answer.rows.size(); ++r) {
        const auto& row = answer.rows[r];
        if (row.size() != n)
            throw rtl::EDatabaseError(
                QStringLiteral("Row %1 has %2 values for %3 fields").arg(r + 1).arg(row.size()).arg(n));
        for (size_t c = 0; c < n; ++c) {
            const rtl::Variant& v = row[c];
            AnswerCell& cell = cells[c];
            // Clears what the previous row left. A fresh cell counts as null, which is what the
            // skip below relies on.
            cell = AnswerCell();
            if (v.isNull() || v.isEmpty())
                continue;
            cell.null = false;
            const FieldType t = answer.fields[c].type;
            const rtl::VarType k = v.type();
            // A value whose variant type suits the field's storage goes into the plain member.
            // Anything else is passed as a pointer into the answer, and the receiver converts it.
            switch (storeKindOf(t)) {
            case StoreKind::Text:
                if (k == rtl::VarType::Text)
                    cell.text = v.rawText();
                else
                    cell.other = &v;
                break;
            case StoreKind::I16:
            case StoreKind::I32:
            case StoreKind::I64:
                // Each of these types fits a signed 64-bit integer without loss.
                if (k == rtl::VarType::I1 || k == rtl::VarType::U1 || k == rtl::VarType::I2 || k == rtl::VarType::U2
                    || k == rtl::VarType::I4 || k == rtl::VarType::U4 || k == rtl::VarType::I8)
                    cell.i = v.rawInt();
                else
                    cell.other = &v;
                break;
            case StoreKind::Bool:
                if (k == rtl::VarType::Boolean)
                    cell.i = v.rawInt() != 0 ? 1 : 0;
                else
                    cell.other = &v;
                break;
            case StoreKind::Currency:
                if (k == rtl::VarType::Currency)
                    cell.i = v.rawCurrency().scaled;
                else
                    cell.other = &v;
                break;
            case StoreKind::F64:
                // The pair must match exactly: a Double in a DateTime field takes the `other`
                // route and is converted by the sink.
                if ((t == FieldType::Float && k == rtl::VarType::Double)
                    || (t == FieldType::DateTime && k == rtl::VarType::Date))
                    cell.d = static_cast<double>(v.rawReal());
                else
                    cell.other = &v;
                break;
            }
        }
        sink.row(cells.data());
    }
}

namespace {

// The value of a cell as a variant of its source field's kind (for conversions to another kind).
rtl::Variant cellVariant(FieldType t, const AnswerCell& c)
{
    // `other` is tested first, since a cell that carries a variant leaves its plain members unset.
    if (c.other)
        return *c.other;
    if (c.null)
        return rtl::Variant::null();
    // The text is handed over as a function, so a string is built only if the called overload asks
    // for it.
    return cellVariant(t, c.i, c.d, [&] { return c.text.toString(); });
}

// Builds the storage of a dataset from an answer as it is decoded.
class StorageLoader : public ProviderSink {
public:
    // An empty declared list means "take the fields of the answer".
    explicit StorageLoader(const FieldDefs& declared) : m_declared(declared) {}

    // Has to come before the first row(): it builds the storage and the lookup tables that row()
    // indexes.
    void fields(const FieldDefs& source) override
    {
        m_source = source;
        m_target = m_declared.empty() ? source : m_declared;
        m_src.clear();
        m_direct.clear();
        for (const FieldDef& d : m_target) {
            const size_t found = sourceIndex(source, d.name);
            m_src.push_back(found);
            // Same kind on both sides: the cell goes in as it is, without a variant.
            m_direct.push_back(source[found].type == d.type);
        }
        m_st = std::make_unique<ClientDataSet::Storage>(m_target);
    }

    void row(const AnswerCell* cells) override
    {
        ++m_rows;
        for (size_t i = 0; i < m_target.size(); ++i) {
            const AnswerCell& c = cells[m_src[i]];
            ClientDataSet::Storage::Column& col = m_st->cols[i];
            // A cell with a variant in `other` needs conversion even when both field types are
            // equal.
            if (m_direct[i] && !c.other) {
                if (c.null) {
                    col.pushNull();
                    continue;
                }
                switch (col.kind) {
                case StoreKind::Text:
                    col.pushCellText(c.text);
                    break;
                case StoreKind::F64:
                    col.pushReal(c.d);
                    break;
                case StoreKind::Bool:
                    col.pushBool(c.i != 0);
                    break;
                case StoreKind::Currency:
                    // The scaled integer goes in directly. Value and null flag must be added
                    // together, or the later rows of this column would shift against each other.
                    col.i64.push_back(c.i);
                    col.nulls.push_back(false);
                    break;
                default:
                    col.pushInt(c.i);
                    break;
                }
                continue;
            }
            try {
                // Reached when the types differ or the cell carries a variant; nulls of differing
                // types pass through here as well.
                col.push(canonicalValue(m_target[i], cellVariant(m_source[m_src[i]].type, c), false));
            } catch (const rtl::Exception& e) {
                throw rtl::EDatabaseError(QStringLiteral("Invalid value for field '%1' in row %2: %3")
                                              .arg(m_target[i].name)
                                              .arg(m_rows)
                                              .arg(e.message()));
            }
        }
        ++m_st->rows;
    }

    FieldDefs m_declared, m_source, m_target;
    // m_src and m_direct run parallel to m_target: the source position of each target field, and
    // whether its cells need no conversion.
    std::vector<size_t> m_src;
    std::vector<bool> m_direct;
    std::unique_ptr<ClientDataSet::Storage> m_st;
    size_t m_rows = 0;
};

}  // namespace

// `fill` drives the loader, and this dataset is handed the result only after it returns, so an
// exception from it leaves before adoptStorage().
void ClientDataSet::loadStreamed(const FieldDefs& declared, const std::function<void(ProviderSink&)>& fill)
{
    StorageLoader loader(declared);
    fill(loader);
    // No storage means fields() was never called. An answer with fields but no rows is fine and
    // gives an empty dataset.
    if (!loader.m_st)
        throw rtl::EDatabaseError(QStringLiteral("The provider answered no fields"));
    loader.m_st->shrink();
    checkBrowseMode();
    adoptStorage(std::move(loader.m_st), loader.m_target);
}

}  // namespace data
