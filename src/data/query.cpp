// SQL query over QtSql: ":NAME" parameters read from the statement text and bound positionally,
// values converted to the declared kinds, dialect blocks expanded, rows read into variants.

#include "data/query.h"

#include "data/rowread.h"
#include "data/sqltext.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <QSqlResult>

#include <string>

namespace data {

using rowread::oleFromQt;

namespace {

// Runs one SQL statement through QtSql or the connection's simulator and holds the whole result in
// memory for cursor reading. Setting the text rebuilds the parameter list; open and execSQL then
// close the old result, prepare the translated text if needed, bind a value for each placeholder
// and either read the rows or collect output parameters. Repeated runs share the prepared
// statement, which is dropped when the text or the connection changes. stream hands the rows to a
// sink, through the dialect where it can and otherwise by way of open. A connection has to be set
// before a run.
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
    // byKind means that no type was stated: the parameter is undeclared and still has the default
    // String kind. The variant's own type then decides how it is bound. Otherwise the value is
    // converted to the stated kind, so the integer 5 goes out as an int when undeclared and as the
    // text "5" when declared String.
    const bool byKind = !(p.declared || p.dataType != FieldType::String);
    if (v.isEmpty() && byKind)
        throw rtl::EDatabaseError(QStringLiteral("No value for parameter '%1'").arg(p.name));
    // With a stated kind, both an unset and a Null value become a null that carries the kind's
    // meta type; an empty LargeInt is bound as a null LongLong. Without one, Null goes out as an
    // untyped QVariant.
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
            // U4 needs the wider type: 3000000000 fits an unsigned 32-bit value but exceeds the
            // int limit of 2147483647.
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

// Strips blanks from the end only: "AB  " gives "AB" and text of nothing but blanks gives an empty
// string, while tabs and leading blanks stay.
QString withoutTrailingBlanks(QString s)
{
    qsizetype n = s.size();
    while (n > 0 && s.at(n - 1) == u' ')
        --n;
    s.truncate(n);
    return s;
}

// How QtSql binds a parameter of a direction: an output one is written by the statement.
QSql::ParamType paramType(ParamDirection d)
{
    switch (d) {
    case ParamDirection::Output:
        return QSql::Out;
    case ParamDirection::InputOutput:
        return QSql::InOut;
    case ParamDirection::Unknown:
    case ParamDirection::Input:
        break;
    }
    return QSql::In;
}

// The value the statement left in an output parameter, as its declared kind (Null when none).
rtl::Variant outputValue(const QVariant& v, FieldType t)
{
    // Checked first, because toInt and its kin turn a null into 0 or an empty text, which the
    // caller could not tell from a real value.
    if (!v.isValid() || v.isNull())
        return rtl::Variant::null();
    switch (t) {
    case FieldType::SmallInt:
        return rtl::Variant::fromI2(static_cast<int16_t>(v.toInt()));
    case FieldType::Integer:
    case FieldType::AutoInc:
        return rtl::Variant::fromI4(v.toInt());
    case FieldType::LargeInt:
        return rtl::Variant::fromI8(v.toLongLong());
    case FieldType::Float:
        return rtl::Variant::fromDouble(v.toDouble());
    case FieldType::Boolean:
        return rtl::Variant(v.toBool());
    default:
        return rtl::Variant(v.toString());
    }
}

}  // namespace

// ---- Params --------------------------------------------------------------------------------

Param& Params::add(const QString& name, FieldType type, ParamDirection dir)
{
    // A known name is updated in place: kind and direction change, its value stays.
    // insertReturningKey therefore clears the value itself.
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
    // The result and the prepared statement belong to the old connection and go before m_db
    // changes, since a QSqlQuery should not outlive the connection it was made on.
    close();
    dropPrepared();
    if (m_db)
        disconnect(m_db, nullptr, this, nullptr);
    m_db = db;
    // The statement has to be released before the connection goes down. Rows already read stay, as
    // they are held in m_rows.
    if (m_db)
        connect(m_db, &SDatabase::aboutToDisconnect, this, &SQuery::dropPrepared);
}

// Gives the names in order of first appearance. For "a = :ID or b = :ID" translateParams reports
// ID twice and this list holds it once; bindAndRun keeps the full list, since it binds by
// position.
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

// Replaces the text and rebuilds the parameters from it. A parameter whose name occurs in the new
// text keeps its value, kind, direction and declared flag; others are dropped, including those
// added by hand without a placeholder. References into the old list become invalid.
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
            // Set after add, which calls setDataType: the flag must end as it was, because
            // bindValue picks its conversion by it.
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

// Dialect blocks depend on the driver, so they are expanded at run time and not in setSQL, which
// reads the parameter names from the unexpanded text. Without a connection the driver name is
// empty.
QString SQuery::preparedText() const
{
    return expandDialectBlocks(text(), m_db ? m_db->driverName() : QString());
}

// The old result is closed first, so a failed run leaves the query closed and not on stale rows.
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

// Clears the result but leaves m_prepared alone, so the next run of the same text can skip the
// prepare.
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
        return runSimulated(expectRows);
    const Dialect& dialect = m_db->dialect();

    // The statement stays prepared while its text, the connection and its driver stay the same
    // (setSQL and a reconnect drop it), so repeated runs only bind and execute.
    if (!m_prepared || m_preparedConnect != m_db->connectCount() || m_preparedDriver != m_db->driverName()) {
        dropPrepared();
        QString driverText;
        QStringList names;
        translateParams(preparedText(), &driverText, names);
        auto q = std::make_unique<QSqlQuery>(m_db->handle());
        // The rows are read once, front to back, so the driver need not cache them for moving
        // back. QtSql expects this to be set before the statement is executed.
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
        // The exact comparison is the quick path. A name that only sameText accepts fails it and
        // is searched for again on each run, with the same result.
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
        q.bindValue(i, bindValue(m_params[at], dialect), paramType(m_params[at].direction));
    }
    if (!q.exec()) {
        // Taken before finish, which resets the query's last error.
        const QString text = driverErrorText(q.lastError());
        q.finish();
        throw rtl::EDatabaseError(text);
    }
    if (expectRows) {
        // Checked after exec, so a statement without rows has already been carried out when this
        // throws.
        if (!q.isSelect()) {
            q.finish();
            throw rtl::EDatabaseError(QStringLiteral("The statement returned no result set"));
        }
        // readRows fills m_fields and m_rows as it goes; after a failure the partial result is
        // thrown away and the error passed on. m_active is set only once reading has succeeded.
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
        // Output values are read back by position before finish. The bind loop of this same run
        // has checked m_positionalIndex, so it can be used as is. If a name occurs twice, the
        // later placeholder's value stands.
        for (int i = 0; i < m_positional.size(); ++i) {
            Param& p = m_params[m_positionalIndex[static_cast<size_t>(i)]];
            if (paramType(p.direction) != QSql::In)
                p.value = outputValue(q.boundValue(i), p.dataType);
        }
    }
    q.finish();  // releases the statement's locks and cursor; the prepared text stays
}

// Follows bindAndRun without a database: the text is translated and the values are converted the
// same way, but the simulator gets the statement and fills in the answer in place.
void SQuery::runSimulated(bool expectRows)
{
    const auto& simulator = m_db->querySimulator();
    if (!simulator)
        throw rtl::EDatabaseError(QStringLiteral("Queries cannot run on a simulated connection"));
    const Dialect& dialect = m_db->dialect();
    SDatabase::SimulatedStatement st;
    QStringList names;
    translateParams(preparedText(), &st.text, names);
    std::vector<Param*> bound;
    // names has an entry for each placeholder, so values, directions and bound run in step and one
    // parameter may appear several times.
    for (const QString& name : names) {
        Param& p = m_params.byName(name);
        bound.push_back(&p);
        st.values.push_back(bindValue(p, dialect));
        st.directions.push_back(paramType(p.direction));
    }
    simulator(st);
    for (size_t i = 0; i < bound.size(); ++i)
        if (st.directions[i] != QSql::In && i < st.values.size())
            bound[i]->value = outputValue(st.values[i], bound[i]->dataType);
    if (expectRows) {
        if (!st.answersRows)
            throw rtl::EDatabaseError(QStringLiteral("The statement returned no result set"));
        m_fields = st.columns;
        m_rows = std::move(st.rows);
        m_active = true;
        m_cursor = 0;
    } else {
        m_rowsAffected = 0;
    }
}

// Runs the stored insert in the dialect's form that also delivers the new key, and returns that
// key, or Null if none came. Depending on the dialect, the key arrives in an output parameter or
// in the first column of the first row.
rtl::Variant SQuery::insertReturningKey(const QString& key)
{
    if (!m_db)
        throw rtl::EDatabaseError(QStringLiteral("No connection"));
    const Dialect& dialect = m_db->dialect();
    const QStringList insert = m_sql;
    // The query keeps its plain text: the dialect's form is run and the text set back, values
    // kept (setSQL keeps the values of parameters that keep their name).
    const auto restore = qScopeGuard([&] { setSQL(insert); });
    setSQLText(dialect.insertReturning(text(), key));
    if (dialect.keyInOutputParameter()) {
        // Added after setSQLText, which rebuilds the list. LargeInt is a stated kind, so the empty
        // value set next is bound as a typed null and not refused as missing.
        Param& out = m_params.add(key, FieldType::LargeInt, ParamDirection::Output);
        out.value = rtl::Variant();
        execSQL();
        // The result is copied before the guard runs setSQL and replaces the list that out refers
        // to.
        return out.value.isEmpty() ? rtl::Variant::null() : out.value;
    }
    open();
    const rtl::Variant answer = eof() ? rtl::Variant::null() : field(0);
    close();
    return answer;
}

// Turns the executed statement's result into m_fields and m_rows. Column kinds are settled once
// from the record, then the rows are converted by them. The caller marks the result active or, on
// an exception, clears it.
void SQuery::readRows(QSqlQuery& q)
{
    const QSqlRecord rec = q.record();
    const int n = rec.count();
    const Dialect& dialect = m_db->dialect();
    m_fields.clear();
    m_fields.reserve(static_cast<size_t>(n));
    std::vector<FieldType> kinds(static_cast<size_t>(n));
    std::vector<bool> padded(static_cast<size_t>(n));
    const QString statement = preparedText();
    for (int i = 0; i < n; ++i) {
        const QSqlField f = rec.field(i);
        FieldDef def;
        def.name = dialect.columnName(f.name(), statement);
        int size = 0;
        def.type = dialect.columnKind(*q.result(), f, i, size);
        def.size = size;
        kinds[static_cast<size_t>(i)] = def.type;
        padded[static_cast<size_t>(i)] = dialect.blankPadded(f);
        m_fields.push_back(def);
    }
    struct DateCache {
        bool valid = false;
        QString text;
        rtl::TDateTime value = 0;
    };
    // One entry per column, so that two date columns with different dates do not push each other's
    // text out.
    std::vector<DateCache> dateCache(static_cast<size_t>(n));
    m_rows.clear();
    // QtSql gives -1 when the driver does not report a row count; the reserve is then skipped and
    // the vector grows as needed.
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
                // Blanks are removed only where the dialect says the column is padded; other fixed
                // text falls through and keeps them.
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
                // A decimal that comes as text is converted from its digits, without a detour over
                // double and its rounding.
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
                        // Only a text that parsed is remembered. In a column reading A, A, B the
                        // first and third rows are parsed and the second reuses the stored value.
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
    // next returns false both at the end and on a fetch error; without this check a broken read
    // would pass for a shorter result.
    if (q.lastError().isValid())
        throw rtl::EDatabaseError(driverErrorText(q.lastError()));
}

// The cursor runs from 0 to the row count: with three rows, 3 means past the end. A closed query
// also counts as at its end, so a loop over it does nothing.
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

// Past the last row this gives Null and does not throw, as it does for an empty result. A closed
// query or a bad index is an error, and both are checked first.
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

void SQuery::stream(RowSink& sink)
{
    close();
    if (!m_db)
        throw rtl::EDatabaseError(QStringLiteral("No connection"));
    m_db->ensureConnected();
    if (m_db->simulated())
        throw rtl::EDatabaseError(QStringLiteral("Queries cannot run on a simulated connection"));
    const Dialect& dialect = m_db->dialect();
    // The dialect asks for values by parameter name and gets them converted as open would bind
    // them; an unknown name throws.
    const auto value = [&](const QString& name) { return bindValue(m_params.byName(name), dialect); };
    // After a false answer streamGeneric sends the columns and rows from the start, so a dialect
    // that declines must have left the sink untouched.
    if (!dialect.streamRows(m_db->handle(), preparedText(), value, sink))
        streamGeneric(sink);
}

// The fallback when the dialect declines: open loads the whole result, which is then passed on row
// by row, so memory use grows with the result.
void SQuery::streamGeneric(RowSink& sink)
{
    open();
    const size_t n = m_fields.size();
    sink.columns(m_fields);
    std::vector<StreamCell> cells(n);
    // Holds the UTF-8 bytes that cell.text points to. They last until the same column of a later
    // row is converted, so a sink that wants to keep them has to copy.
    std::vector<QByteArray> texts(n);
    for (const auto& row : m_rows) {
        for (size_t c = 0; c < n; ++c) {
            const rtl::Variant& v = row[c];
            StreamCell& cell = cells[c];
            // The cells are reused; the reset keeps a value of the previous row from showing
            // through a null.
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
                // The scaled integer is passed as it is, which keeps the four decimals exact.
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

}  // namespace data
