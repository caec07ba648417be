// SQL query over QtSql: ":NAME" parameters read from the statement text and bound positionally,
// values converted to the declared kinds, dialect blocks expanded, rows read into variants.

#include "data/query.h"

#include "rtl/datetime.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <QSqlResult>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace data {

namespace {

QString driverErrorText(const QSqlError& e)
{
    QString text = e.text().trimmed();
    if (text.isEmpty())
        text = QStringLiteral("Database error without a description");
    return text;
}

bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') || c == QLatin1Char('#');
}

// Rewrites ":NAME" parameters as "?" and lists the name of each, skipping quoted literals,
// quoted identifiers, comments and "::" casts. `driverText` may be null when only names matter.
// `numbered` writes "$1", "$2", ... (PostgreSQL's own placeholders) instead of "?".
void translateParams(const QString& sql, QString* driverText, QStringList& names, bool numbered = false)
{
    const qsizetype n = sql.size();
    if (driverText)
        driverText->reserve(n);
    qsizetype i = 0;
    auto copyUpTo = [&](qsizetype end) {
        if (driverText)
            *driverText += QStringView(sql).mid(i, end - i);
        i = end;
    };
    while (i < n) {
        const QChar c = sql.at(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            while (j < n) {
                if (sql.at(j) == c) {
                    if (j + 1 < n && sql.at(j + 1) == c) {
                        j += 2;
                        continue;
                    }  // doubled quote
                    break;
                }
                ++j;
            }
            copyUpTo(qMin(j + 1, n));
        } else if (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-')) {
            qsizetype j = sql.indexOf(QLatin1Char('\n'), i);
            copyUpTo(j < 0 ? n : j);
        } else if (c == QLatin1Char('/') && i + 1 < n && sql.at(i + 1) == QLatin1Char('*')) {
            qsizetype j = sql.indexOf(QStringLiteral("*/"), i + 2);
            copyUpTo(j < 0 ? n : j + 2);
        } else if (c == QLatin1Char(':') && i + 1 < n && sql.at(i + 1) == QLatin1Char(':')) {
            copyUpTo(i + 2);
        } else if (c == QLatin1Char(':') && i + 1 < n && isNameChar(sql.at(i + 1))) {
            qsizetype j = i + 1;
            while (j < n && isNameChar(sql.at(j)))
                ++j;
            names << sql.mid(i + 1, j - i - 1);
            if (driverText) {
                if (numbered)
                    *driverText += QLatin1Char('$') + QString::number(names.size());
                else
                    *driverText += QLatin1Char('?');
            }
            i = j;
        } else {
            qsizetype j = i + 1;
            while (j < n) {
                const QChar d = sql.at(j);
                if (d == QLatin1Char('\'') || d == QLatin1Char('"') || d == QLatin1Char('-') || d == QLatin1Char('/')
                    || d == QLatin1Char(':'))
                    break;
                ++j;
            }
            copyUpTo(j);
        }
    }
}

QMetaType metaTypeOf(FieldType t)
{
    switch (t) {
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::AutoInc:
        return QMetaType(QMetaType::Int);
    case FieldType::LargeInt:
        return QMetaType(QMetaType::LongLong);
    case FieldType::Float:
    case FieldType::Currency:
        return QMetaType(QMetaType::Double);
    case FieldType::DateTime:
        return QMetaType(QMetaType::QDateTime);
    case FieldType::Boolean:
        return QMetaType(QMetaType::Bool);
    case FieldType::Blob:
        return QMetaType(QMetaType::QByteArray);
    case FieldType::String:
    case FieldType::FixedString:
    case FieldType::Memo:
        break;
    }
    return QMetaType(QMetaType::QString);
}

// The value of a parameter as the driver binds it.
QVariant bindValue(const Param& p, const Dialect& dialect)
{
    const rtl::Variant& v = p.value;
    const bool byKind = !(p.declared || p.dataType != FieldType::String);
    if (v.isEmpty() && byKind)
        throw rtl::EDatabaseError(QStringLiteral("No value for parameter '%1'").arg(p.name));
    if (v.isEmpty() || v.isNull())
        return byKind ? QVariant() : QVariant(metaTypeOf(p.dataType));
    if (v.isArray())
        throw rtl::EDatabaseError(QStringLiteral("Parameter '%1' cannot hold an array").arg(p.name));
    try {
        if (byKind) {
            switch (v.type()) {
            case rtl::VarType::I1:
            case rtl::VarType::U1:
            case rtl::VarType::I2:
            case rtl::VarType::U2:
            case rtl::VarType::I4:
                return static_cast<int>(v.rawInt());
            case rtl::VarType::U4:
            case rtl::VarType::I8:
                return static_cast<qlonglong>(v.rawInt());
            case rtl::VarType::U8:
                return static_cast<qulonglong>(v.rawUInt());
            case rtl::VarType::Single:
            case rtl::VarType::Double:
                return static_cast<double>(v.rawReal());
            case rtl::VarType::Currency:
                return dialect.currencyValue(v.rawCurrency());
            case rtl::VarType::Date:
                return dialect.dateValue(static_cast<rtl::TDateTime>(v.rawReal()));
            case rtl::VarType::Boolean:
                return v.rawInt() != 0;
            case rtl::VarType::Text:
                return v.rawText();
            default:
                return QVariant();
            }
        }
        switch (p.dataType) {
        case FieldType::String:
        case FieldType::FixedString:
        case FieldType::Memo:
            return v.toText();
        case FieldType::SmallInt:
            return static_cast<int>(v.toI2());
        case FieldType::Integer:
        case FieldType::AutoInc:
            return static_cast<int>(v.toI4());
        case FieldType::LargeInt:
            return static_cast<qlonglong>(v.toI8());
        case FieldType::Float:
            return v.toDouble();
        case FieldType::Currency:
            return dialect.currencyValue(v.toCurrency());
        case FieldType::DateTime:
            return dialect.dateValue(v.toDate());
        case FieldType::Boolean:
            return v.toBool();
        case FieldType::Blob:
            return v.toText().toLatin1();
        }
    } catch (const rtl::Exception&) {
        rtl::rethrowWithPrefix(QStringLiteral("Parameter '%1': ").arg(p.name));
    }
    return QVariant();
}

// PostgreSQL's blank-padded character type (CHAR(n)): its values arrive padded to the declared
// length, and the padding carries no meaning (the database ignores it in comparisons).
constexpr int kPgBpchar = 1042;

QString withoutTrailingBlanks(QString s)
{
    qsizetype n = s.size();
    while (n > 0 && s.at(n - 1) == u' ')
        --n;
    s.truncate(n);
    return s;
}

rtl::TDateTime oleFromQt(const QDateTime& dt)
{
    const QDate d = dt.date();
    const QTime t = dt.time();
    return rtl::encodeDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

}  // namespace

// ---- Params --------------------------------------------------------------------------------

Param& Params::add(const QString& name, FieldType type, ParamDirection dir)
{
    if (Param* p = find(name)) {
        p->setDataType(type);
        p->direction = dir;
        return *p;
    }
    Param p;
    p.name = name;
    p.setDataType(type);
    p.direction = dir;
    m_items.push_back(std::move(p));
    return m_items.back();
}

Param* Params::find(const QString& name)
{
    for (Param& p : m_items)
        if (rtl::sameText(p.name, name))
            return &p;
    return nullptr;
}

const Param* Params::find(const QString& name) const
{
    for (const Param& p : m_items)
        if (rtl::sameText(p.name, name))
            return &p;
    return nullptr;
}

Param& Params::byName(const QString& name)
{
    if (Param* p = find(name))
        return *p;
    throw rtl::EDatabaseError(QStringLiteral("Parameter '%1' not found").arg(name));
}

const Param& Params::byName(const QString& name) const
{
    if (const Param* p = find(name))
        return *p;
    throw rtl::EDatabaseError(QStringLiteral("Parameter '%1' not found").arg(name));
}

// ---- SQuery --------------------------------------------------------------------------------

SQuery::SQuery(QObject* parent) : QObject(parent) {}

SQuery::~SQuery()
{
    dropPrepared();
}

void SQuery::setConnection(SDatabase* db)
{
    if (db == m_db)
        return;
    close();
    dropPrepared();
    if (m_db)
        disconnect(m_db, nullptr, this, nullptr);
    m_db = db;
    if (m_db)
        connect(m_db, &SDatabase::aboutToDisconnect, this, &SQuery::dropPrepared);
}

QStringList SQuery::parseParamNames(const QString& text)
{
    QStringList names;
    translateParams(text, nullptr, names);
    QStringList unique;
    for (const QString& n : names) {
        bool seen = false;
        for (const QString& u : unique)
            if (rtl::sameText(u, n)) {
                seen = true;
                break;
            }
        if (!seen)
            unique << n;
    }
    return unique;
}

void SQuery::setSQL(const QStringList& lines)
{
    close();
    dropPrepared();
    m_sql = lines;
    Params next;
    for (const QString& name : parseParamNames(text())) {
        if (const Param* old = m_params.find(name)) {
            Param kept = *old;
            kept.name = name;
            Param& p = next.add(name, kept.dataType, kept.direction);
            p.declared = kept.declared;
            p.value = kept.value;
        } else {
            Param& p = next.add(name, FieldType::String);
            p.declared = false;
        }
    }
    m_params = std::move(next);
}

void SQuery::setSQLText(const QString& text)
{
    setSQL(rtl::splitLines(text));
}

void SQuery::addLine(const QString& line)
{
    QStringList lines = m_sql;
    lines << line;
    setSQL(lines);
}

QString SQuery::text() const
{
    return m_sql.join(QStringLiteral("\r\n"));
}

QString SQuery::preparedText() const
{
    return expandDialectBlocks(text(), m_db ? m_db->driverName() : QString());
}

void SQuery::open()
{
    close();
    bindAndRun(true);
}

void SQuery::execSQL()
{
    close();
    bindAndRun(false);
}

void SQuery::close()
{
    m_active = false;
    m_fields.clear();
    m_rows.clear();
    m_cursor = 0;
}

void SQuery::dropPrepared()
{
    m_prepared.reset();
    m_preparedDriver.clear();
    m_positional.clear();
    m_positionalIndex.clear();
}

void SQuery::bindAndRun(bool expectRows)
{
    if (!m_db)
        throw rtl::EDatabaseError(QStringLiteral("No connection"));
    m_db->ensureConnected();
    if (m_db->simulated())
        throw rtl::EDatabaseError(QStringLiteral("Queries cannot run on a simulated connection"));
    const Dialect& dialect = m_db->dialect();

    // The statement stays prepared while its text, the connection and its driver stay the same
    // (setSQL and a reconnect drop it), so repeated runs only bind and execute.
    if (!m_prepared || m_preparedConnect != m_db->connectCount() || m_preparedDriver != m_db->driverName()) {
        dropPrepared();
        QString driverText;
        QStringList names;
        translateParams(preparedText(), &driverText, names);
        auto q = std::make_unique<QSqlQuery>(m_db->handle());
        q->setForwardOnly(true);
        // Decimals arrive as doubles (the connection's type map), not as text.
        q->setNumericalPrecisionPolicy(QSql::LowPrecisionDouble);
        if (!q->prepare(driverText))
            throw rtl::EDatabaseError(driverErrorText(q->lastError()));
        m_prepared = std::move(q);
        m_preparedConnect = m_db->connectCount();
        m_preparedDriver = m_db->driverName();
        m_positional = names;
        m_positionalIndex.assign(static_cast<size_t>(names.size()), -1);
    }
    QSqlQuery& q = *m_prepared;
    for (int i = 0; i < m_positional.size(); ++i) {
        // The index of each placeholder's parameter is remembered; it is checked by name, since
        // the caller may have changed the parameter list since.
        int& at = m_positionalIndex[static_cast<size_t>(i)];
        if (at < 0 || at >= m_params.count() || m_params[at].name != m_positional.at(i)) {
            at = -1;
            for (int k = 0; k < m_params.count(); ++k)
                if (rtl::sameText(m_params[k].name, m_positional.at(i))) {
                    at = k;
                    break;
                }
            if (at < 0)
                throw rtl::EDatabaseError(QStringLiteral("Parameter '%1' not found").arg(m_positional.at(i)));
        }
        q.bindValue(i, bindValue(m_params[at], dialect));
    }
    if (!q.exec()) {
        const QString text = driverErrorText(q.lastError());
        q.finish();
        throw rtl::EDatabaseError(text);
    }
    if (expectRows) {
        if (!q.isSelect()) {
            q.finish();
            throw rtl::EDatabaseError(QStringLiteral("The statement returned no result set"));
        }
        try {
            readRows(q);
        } catch (...) {
            q.finish();
            close();
            throw;
        }
        m_active = true;
        m_cursor = 0;
    } else {
        m_rowsAffected = q.numRowsAffected();
    }
    q.finish();  // releases the statement's locks and cursor; the prepared text stays
}

void SQuery::readRows(QSqlQuery& q)
{
    const QSqlRecord rec = q.record();
    const int n = rec.count();
    const Dialect& dialect = m_db->dialect();
    m_fields.clear();
    m_fields.reserve(static_cast<size_t>(n));
    std::vector<FieldType> kinds(static_cast<size_t>(n));
    std::vector<bool> padded(static_cast<size_t>(n));
    const bool postgres = m_db->isPostgres();
    const QString statement = preparedText();
    for (int i = 0; i < n; ++i) {
        const QSqlField f = rec.field(i);
        FieldDef def;
        def.name = dialect.columnName(f.name(), statement);
        int size = 0;
        def.type = dialect.columnKind(*q.result(), f, i, size);
        def.size = size;
        kinds[static_cast<size_t>(i)] = def.type;
        padded[static_cast<size_t>(i)] = postgres && f.typeID() == kPgBpchar;
        m_fields.push_back(def);
    }
    struct DateCache {
        bool valid = false;
        QString text;
        rtl::TDateTime value = 0;
    };
    std::vector<DateCache> dateCache(static_cast<size_t>(n));
    m_rows.clear();
    if (q.size() > 0)
        m_rows.reserve(static_cast<size_t>(q.size()));
    while (q.next()) {
        std::vector<rtl::Variant> row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const QVariant v = q.value(i);
            if (v.isNull()) {
                row.push_back(rtl::Variant::null());
                continue;
            }
            switch (kinds[static_cast<size_t>(i)]) {
            case FieldType::FixedString:
                if (padded[static_cast<size_t>(i)]) {
                    row.emplace_back(withoutTrailingBlanks(v.toString()));
                    break;
                }
                [[fallthrough]];
            case FieldType::String:
            case FieldType::Memo:
                row.emplace_back(v.toString());
                break;
            case FieldType::SmallInt:
                row.push_back(rtl::Variant::fromI2(static_cast<int16_t>(v.toInt())));
                break;
            case FieldType::Integer:
            case FieldType::AutoInc:
                row.push_back(rtl::Variant::fromI4(v.toInt()));
                break;
            case FieldType::LargeInt:
                row.push_back(rtl::Variant::fromI8(v.toLongLong()));
                break;
            case FieldType::Float:
                row.push_back(rtl::Variant::fromDouble(v.toDouble()));
                break;
            case FieldType::Currency:
                row.push_back(v.metaType().id() == QMetaType::QString
                                  ? rtl::Variant::fromCurrency(rtl::Currency::fromDecimalText(v.toString()))
                                  : rtl::Variant::fromCurrency(rtl::Currency::fromDouble(v.toDouble())));
                break;
            case FieldType::DateTime: {
                rtl::TDateTime dt = 0;
                const int id = v.metaType().id();
                if (id == QMetaType::QDateTime) {
                    dt = oleFromQt(v.toDateTime());
                } else if (id == QMetaType::QDate) {
                    const QDate d = v.toDate();
                    dt = rtl::encodeDate(d.year(), d.month(), d.day());
                } else if (id == QMetaType::QTime) {
                    const QTime t = v.toTime();
                    dt = rtl::encodeTime(t.hour(), t.minute(), t.second(), t.msec());
                } else {
                    // Rows of one statement often share their dates (entries of one process
                    // date): the last text read per column is decoded once.
                    QString text = v.toString();
                    DateCache& cache = dateCache[static_cast<size_t>(i)];
                    if (cache.valid && cache.text == text) {
                        dt = cache.value;
                    } else if (rtl::tryParseIsoDateTime(text, dt)) {
                        cache.valid = true;
                        cache.text = std::move(text);
                        cache.value = dt;
                    } else {
                        throw rtl::EDatabaseError(QStringLiteral("Invalid date-time value '%1' in column '%2'")
                                                      .arg(text, m_fields[static_cast<size_t>(i)].name));
                    }
                }
                row.push_back(rtl::Variant::fromDate(dt));
                break;
            }
            case FieldType::Boolean:
                row.emplace_back(v.toBool());
                break;
            case FieldType::Blob:
                row.emplace_back(QString::fromLatin1(v.toByteArray()));
                break;
            }
        }
        m_rows.push_back(std::move(row));
    }
    if (q.lastError().isValid())
        throw rtl::EDatabaseError(driverErrorText(q.lastError()));
}

bool SQuery::eof() const
{
    return !m_active || m_cursor >= static_cast<int>(m_rows.size());
}

void SQuery::first()
{
    m_cursor = 0;
}

void SQuery::next()
{
    if (!eof())
        ++m_cursor;
}

int SQuery::recordCount() const
{
    return m_active ? static_cast<int>(m_rows.size()) : 0;
}

int SQuery::fieldCount() const
{
    return static_cast<int>(m_fields.size());
}

FieldDefs SQuery::fieldDefs() const
{
    return m_fields;
}

rtl::Variant SQuery::field(int index) const
{
    if (!m_active)
        throw rtl::EDatabaseError(QStringLiteral("Cannot perform this operation on a closed dataset"));
    if (index < 0 || index >= fieldCount())
        throw rtl::EDatabaseError(QStringLiteral("Field index out of range: %1").arg(index));
    if (eof())
        return rtl::Variant::null();
    return m_rows[static_cast<size_t>(m_cursor)][static_cast<size_t>(index)];
}

rtl::Variant SQuery::fieldByName(const QString& name) const
{
    if (!m_active)
        throw rtl::EDatabaseError(QStringLiteral("Cannot perform this operation on a closed dataset"));
    for (int i = 0; i < fieldCount(); ++i)
        if (rtl::sameText(m_fields[static_cast<size_t>(i)].name, name))
            return field(i);
    throw rtl::EDatabaseError(QStringLiteral("Field '%1' not found").arg(name));
}

// ---- streamed reading ----------------------------------------------------------------------

namespace {

// The text bytes of a Latin-1 blob as UTF-8 (blobs travel as the Latin-1 text of their bytes).
void latin1ToUtf8(const unsigned char* p, size_t n, std::string& out)
{
    out.clear();
    out.reserve(n * 2);
    for (size_t k = 0; k < n; ++k) {
        const unsigned c = p[k];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// Date-time text of a column, decoded once per distinct text: rows of one statement often share
// their dates (the entries of one process date).
struct DateColumn {
    std::string last;
    rtl::TDateTime value = 0;
    bool valid = false;

    bool read(const char* p, size_t n, rtl::TDateTime& out)
    {
        if (valid && last.size() == n && std::memcmp(last.data(), p, n) == 0) {
            out = value;
            return true;
        }
        if (n > 64)
            return false;
        char16_t wide[64];
        for (size_t k = 0; k < n; ++k)
            wide[k] = static_cast<unsigned char>(p[k]);
        if (!rtl::tryParseIsoDateTime(QStringView(wide, static_cast<qsizetype>(n)), out))
            return false;
        last.assign(p, n);
        value = out;
        valid = true;
        return true;
    }
};

[[noreturn]] void badDate(const char* p, size_t n, const QString& column)
{
    throw rtl::EDatabaseError(QStringLiteral("Invalid date-time value '%1' in column '%2'")
                                  .arg(QString::fromUtf8(p, static_cast<qsizetype>(qMin<size_t>(n, 40))), column));
}

bool parseInt64(const char* p, size_t n, int64_t& out)
{
    const auto r = std::from_chars(p, p + n, out);
    return r.ec == std::errc() && r.ptr == p + n;
}

bool parseDouble(const char* p, size_t n, double& out)
{
    if (n == 0 || n > 200)
        return false;
    char buf[256];
    std::memcpy(buf, p, n);
    buf[n] = 0;
    char* end = nullptr;
    out = std::strtod(buf, &end);  // accepts "NaN" and "Infinity", as the server writes them
    return end == buf + n;
}

}  // namespace

void SQuery::stream(RowSink& sink)
{
    close();
    if (!m_db)
        throw rtl::EDatabaseError(QStringLiteral("No connection"));
    m_db->ensureConnected();
    if (m_db->simulated())
        throw rtl::EDatabaseError(QStringLiteral("Queries cannot run on a simulated connection"));
    if (m_db->isSQLite())
        return streamSqlite(sink);
    if (m_db->isPostgres())
        return streamPostgres(sink);
    streamGeneric(sink);
}

void SQuery::streamGeneric(RowSink& sink)
{
    open();
    const size_t n = m_fields.size();
    sink.columns(m_fields);
    std::vector<StreamCell> cells(n);
    std::vector<QByteArray> texts(n);
    for (const auto& row : m_rows) {
        for (size_t c = 0; c < n; ++c) {
            const rtl::Variant& v = row[c];
            StreamCell& cell = cells[c];
            cell = StreamCell();
            if (v.isNull() || v.isEmpty())
                continue;
            cell.null = false;
            switch (m_fields[c].type) {
            case FieldType::String:
            case FieldType::FixedString:
            case FieldType::Memo:
            case FieldType::Blob:
                texts[c] = v.toText().toUtf8();
                cell.text = texts[c].constData();
                cell.len = static_cast<size_t>(texts[c].size());
                break;
            case FieldType::SmallInt:
            case FieldType::Integer:
            case FieldType::AutoInc:
            case FieldType::LargeInt:
                cell.i = v.toI8();
                break;
            case FieldType::Boolean:
                cell.i = v.toBool() ? 1 : 0;
                break;
            case FieldType::Currency:
                cell.i = v.toCurrency().scaled;
                break;
            case FieldType::Float:
                cell.d = v.toDouble();
                break;
            case FieldType::DateTime:
                cell.d = v.toDate();
                break;
            }
        }
        sink.row(cells.data());
    }
    close();
}

void SQuery::streamSqlite(RowSink& sink)
{
    sqlite3* db = sqliteHandle(m_db->handle());
    if (!db)
        return streamGeneric(sink);
    QString driverText;
    QStringList names;
    translateParams(preparedText(), &driverText, names);
    const QByteArray sql = driverText.toUtf8();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
        throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
    for (int i = 0; i < names.size(); ++i) {
        const QVariant v = bindValue(m_params.byName(names.at(i)), m_db->dialect());
        int rc = SQLITE_OK;
        if (v.isNull()) {
            rc = sqlite3_bind_null(raw, i + 1);
        } else {
            switch (v.metaType().id()) {
            case QMetaType::Bool:
                rc = sqlite3_bind_int(raw, i + 1, v.toBool() ? 1 : 0);
                break;
            case QMetaType::Int:
            case QMetaType::LongLong:
            case QMetaType::UInt:
            case QMetaType::ULongLong:
                rc = sqlite3_bind_int64(raw, i + 1, v.toLongLong());
                break;
            case QMetaType::Double:
                rc = sqlite3_bind_double(raw, i + 1, v.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray b = v.toByteArray();
                rc = sqlite3_bind_blob(raw, i + 1, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
                break;
            }
            default: {
                const QByteArray t = v.toString().toUtf8();
                rc = sqlite3_bind_text(raw, i + 1, t.constData(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
                break;
            }
            }
        }
        if (rc != SQLITE_OK)
            throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    int rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    const int n = sqlite3_column_count(raw);
    FieldDefs fields;
    for (int i = 0; i < n; ++i) {
        FieldDef def;
        def.name = QString::fromUtf8(sqlite3_column_name(raw, i)).remove(u'"');
        // Expressions without a declared type take the kind of their value in the first row.
        int valueKind = QMetaType::UnknownType;
        if (rc == SQLITE_ROW) {
            switch (sqlite3_column_type(raw, i)) {
            case SQLITE_INTEGER:
                valueKind = QMetaType::LongLong;
                break;
            case SQLITE_FLOAT:
                valueKind = QMetaType::Double;
                break;
            case SQLITE_BLOB:
                valueKind = QMetaType::QByteArray;
                break;
            case SQLITE_TEXT:
                valueKind = QMetaType::QString;
                break;
            default:
                break;
            }
        }
        int size = 0;
        def.type = sqliteKind(sqlite3_column_decltype(raw, i), valueKind, size);
        def.size = size;
        fields.push_back(def);
    }
    sink.columns(fields);
    std::vector<StreamCell> cells(static_cast<size_t>(n));
    std::vector<DateColumn> dates(static_cast<size_t>(n));
    std::string scratch;
    while (rc == SQLITE_ROW) {
        for (int i = 0; i < n; ++i) {
            StreamCell& cell = cells[static_cast<size_t>(i)];
            const int type = sqlite3_column_type(raw, i);
            cell.null = type == SQLITE_NULL;
            if (cell.null)
                continue;
            const FieldDef& def = fields[static_cast<size_t>(i)];
            switch (def.type) {
            case FieldType::String:
            case FieldType::FixedString:
            case FieldType::Memo:
                cell.text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
                cell.len = static_cast<size_t>(sqlite3_column_bytes(raw, i));
                if (!cell.text)
                    cell.text = "";
                break;
            case FieldType::Blob: {
                const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(raw, i));
                latin1ToUtf8(p, static_cast<size_t>(sqlite3_column_bytes(raw, i)), scratch);
                cell.text = scratch.data();
                cell.len = scratch.size();
                break;
            }
            case FieldType::SmallInt:
                cell.i = static_cast<int16_t>(sqlite3_column_int64(raw, i));
                break;
            case FieldType::Integer:
            case FieldType::AutoInc:
                cell.i = static_cast<int32_t>(sqlite3_column_int64(raw, i));
                break;
            case FieldType::LargeInt:
                cell.i = sqlite3_column_int64(raw, i);
                break;
            case FieldType::Boolean:
                cell.i = sqlite3_column_int64(raw, i) != 0 ? 1 : 0;
                break;
            case FieldType::Float:
                cell.d = sqlite3_column_double(raw, i);
                break;
            case FieldType::Currency:
                if (type == SQLITE_TEXT)
                    cell.i = rtl::Currency::fromDecimalText(
                                 QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(raw, i))))
                                 .scaled;
                else
                    cell.i = rtl::Currency::fromDouble(sqlite3_column_double(raw, i)).scaled;
                break;
            case FieldType::DateTime: {
                const char* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
                const size_t len = static_cast<size_t>(sqlite3_column_bytes(raw, i));
                if (!p || type != SQLITE_TEXT || !dates[static_cast<size_t>(i)].read(p, len, cell.d))
                    badDate(p ? p : "", p ? len : 0, def.name);
                break;
            }
            }
        }
        sink.row(cells.data());
        rc = sqlite3_step(raw);
    }
    if (rc != SQLITE_DONE)
        throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
}

void SQuery::streamPostgres(RowSink& sink)
{
    PGconn* conn = nullptr;
    if (const QSqlDriver* driver = m_db->handle().driver()) {
        const QVariant h = driver->handle();
        // Qt 6 names the type after the struct behind libpq's typedef ("pg_conn*").
        if (h.isValid() && (qstrcmp(h.typeName(), "PGconn*") == 0 || qstrcmp(h.typeName(), "pg_conn*") == 0))
            conn = *static_cast<PGconn* const*>(h.constData());
    }
    if (!conn)
        return streamGeneric(sink);
    QString driverText;
    QStringList names;
    translateParams(preparedText(), &driverText, names, true);
    const QByteArray sql = driverText.toUtf8();
    // Values travel as text (bytes in binary), typed by the statement's context, as QtSql sends them.
    std::vector<QByteArray> values(static_cast<size_t>(names.size()));
    std::vector<const char*> ptrs(values.size(), nullptr);
    std::vector<int> lengths(values.size(), 0), formats(values.size(), 0);
    for (int i = 0; i < names.size(); ++i) {
        const QVariant v = bindValue(m_params.byName(names.at(i)), m_db->dialect());
        const size_t k = static_cast<size_t>(i);
        if (v.isNull())
            continue;
        switch (v.metaType().id()) {
        case QMetaType::Bool:
            values[k] = v.toBool() ? "true" : "false";
            break;
        case QMetaType::Double:
            values[k] = QByteArray::number(v.toDouble(), 'g', 17);
            break;
        case QMetaType::QByteArray:
            values[k] = v.toByteArray();
            formats[k] = 1;
            break;
        case QMetaType::QDateTime:
            values[k] = isoDateTimeText(oleFromQt(v.toDateTime()), QLatin1Char(' ')).toUtf8();
            break;
        default:
            values[k] = v.toString().toUtf8();
            break;
        }
        ptrs[k] = values[k].constData();
        lengths[k] = static_cast<int>(values[k].size());
    }
    // QtSql reads its own statements a row at a time too and may leave the end of an earlier one
    // unread (it was finished, not drained); libpq takes a new statement only after it.
    while (PGresult* r = PQgetResult(conn))
        PQclear(r);
    if (!PQsendQueryParams(conn, sql.constData(), names.size(), nullptr, ptrs.data(), lengths.data(), formats.data(),
                           0))
        throw rtl::EDatabaseError(QString::fromUtf8(PQerrorMessage(conn)).trimmed());
    PQsetSingleRowMode(conn);  // rows arrive one by one instead of the whole result at once
    struct Results {
        PGconn* conn;
        // Every result is read, so that the connection is ready for its next statement.
        ~Results()
        {
            while (PGresult* r = PQgetResult(conn))
                PQclear(r);
        }
    } drain{conn};
    FieldDefs fields;
    std::vector<bool> padded;
    std::vector<int> oids;
    std::vector<StreamCell> cells;
    std::vector<DateColumn> dates;
    std::vector<std::string> scratch;
    bool described = false;
    QString error;
    while (PGresult* res = PQgetResult(conn)) {
        std::unique_ptr<PGresult, void (*)(PGresult*)> owned(res, PQclear);
        const ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
            if (error.isEmpty()) {
                error = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
                if (error.isEmpty())
                    error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
                if (status == PGRES_COMMAND_OK)
                    error = QStringLiteral("The statement returned no result set");
            }
            continue;
        }
        if (!error.isEmpty())
            continue;
        const int n = PQnfields(res);
        if (!described) {
            described = true;
            const QString statement = preparedText();
            for (int i = 0; i < n; ++i) {
                FieldDef def;
                def.name = QString::fromUtf8(PQfname(res, i));
                def.name = m_db->dialect().columnName(def.name, statement);
                const int oid = static_cast<int>(PQftype(res, i));
                const int mod = PQfmod(res, i);
                int size = 0;
                def.type = postgresKind(oid, mod >= 4 ? mod - 4 : -1, size);
                def.size = size;
                fields.push_back(def);
                oids.push_back(oid);
                padded.push_back(oid == kPgBpchar);
            }
            cells.resize(static_cast<size_t>(n));
            dates.resize(static_cast<size_t>(n));
            scratch.resize(static_cast<size_t>(n));
            sink.columns(fields);
        }
        const int rows = PQntuples(res);
        for (int r = 0; r < rows; ++r) {
            for (int i = 0; i < n; ++i) {
                const size_t k = static_cast<size_t>(i);
                StreamCell& cell = cells[k];
                cell.null = PQgetisnull(res, r, i) != 0;
                if (cell.null)
                    continue;
                const char* p = PQgetvalue(res, r, i);
                size_t len = static_cast<size_t>(PQgetlength(res, r, i));
                const FieldDef& def = fields[k];
                auto bad = [&]() {
                    throw rtl::EDatabaseError(
                        QStringLiteral("Invalid value '%1' for field '%2'")
                            .arg(QString::fromUtf8(p, static_cast<qsizetype>(qMin<size_t>(len, 40))), def.name));
                };
                switch (def.type) {
                case FieldType::FixedString:
                    if (padded[k])
                        while (len > 0 && p[len - 1] == ' ')
                            --len;
                    [[fallthrough]];
                case FieldType::String:
                case FieldType::Memo:
                    cell.text = p;
                    cell.len = len;
                    break;
                case FieldType::Blob: {
                    size_t bytes = 0;
                    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &bytes);
                    if (!raw)
                        bad();
                    latin1ToUtf8(raw, bytes, scratch[k]);
                    PQfreemem(raw);
                    cell.text = scratch[k].data();
                    cell.len = scratch[k].size();
                    break;
                }
                case FieldType::SmallInt:
                case FieldType::Integer:
                case FieldType::AutoInc:
                case FieldType::LargeInt:
                    if (!parseInt64(p, len, cell.i))
                        bad();
                    break;
                case FieldType::Boolean:
                    cell.i = (len > 0 && (p[0] == 't' || p[0] == 'T' || p[0] == '1')) ? 1 : 0;
                    break;
                case FieldType::Float:
                    if (!parseDouble(p, len, cell.d))
                        bad();
                    break;
                case FieldType::Currency: {
                    // money text carries the server's currency symbol and grouping: only the
                    // sign, the digits and the decimal point are kept.
                    QString digitsOnly;
                    for (size_t c = 0; c < len; ++c)
                        if ((p[c] >= '0' && p[c] <= '9') || p[c] == '.' || p[c] == '-')
                            digitsOnly += QLatin1Char(p[c]);
                    try {
                        cell.i = rtl::Currency::fromDecimalText(digitsOnly).scaled;
                    } catch (const rtl::Exception&) {
                        bad();
                    }
                    break;
                }
                case FieldType::DateTime:
                    if (oids[k] == 1083) {  // time of day
                        char16_t wide[32] = u"1899-12-30 ";
                        if (len > 20)
                            badDate(p, len, def.name);
                        for (size_t c = 0; c < len; ++c)
                            wide[11 + c] = static_cast<unsigned char>(p[c]);
                        if (!rtl::tryParseIsoDateTime(QStringView(wide, static_cast<qsizetype>(11 + len)), cell.d))
                            badDate(p, len, def.name);
                    } else if (!dates[k].read(p, len, cell.d)) {
                        badDate(p, len, def.name);
                    }
                    break;
                }
            }
            sink.row(cells.data());
        }
    }
    if (!error.isEmpty())
        throw rtl::EDatabaseError(error);
    if (!described)
        throw rtl::EDatabaseError(QStringLiteral("The statement returned no result set"));
}

}  // namespace data
