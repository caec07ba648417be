// The database dialects' common part: the base's defaults and the factory that creates a dialect
// by driver identifier. Each database's dialect lives in a file of its own: dialect_sqlite.cpp,
// dialect_postgres.cpp, dialect_mssql.cpp, dialect_oracle.cpp (the last two share
// dialect_odbc.cpp).

#include "data/dialect.h"

#include "data/database.h"
#include "data/dialects.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QDateTime>
#include <QSqlField>

namespace data {

namespace {

// Gives the dialects their default behaviour and finds the dialect for a driver identifier.
// Dialect::create makes a new object that the caller owns, while Dialect::of hands out shared
// ones; both trim and upper-case the identifier before comparing. The virtual methods answer for a
// database that needs nothing special, and a derived dialect overrides those that differ. Two
// helpers support them: genericKind turns the value type QtSql reports into a field kind, and
// valuesClause checks that an insert has its VALUES list.
FieldType genericKind(const QSqlField& f, int& size)
{
    size = 0;
    switch (f.metaType().id()) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::UChar:
        return FieldType::SmallInt;
    case QMetaType::Int:
    case QMetaType::UInt:
        return FieldType::Integer;
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return FieldType::LargeInt;
    case QMetaType::Double:
    case QMetaType::Float:
        return FieldType::Float;
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
        return FieldType::DateTime;
    case QMetaType::Bool:
        return FieldType::Boolean;
    case QMetaType::QByteArray:
        return FieldType::Blob;
    default:
        break;
    }
    // QtSql reports a negative length when it does not know one; that becomes 0. Types not listed
    // above also end up here as String.
    size = qMax(0, f.length());
    return FieldType::String;
}

}  // namespace

// Returns the position of the blank before VALUES: 17 for INSERT INTO T (A) VALUES (1). The search
// runs from the end in any letter case, so an earlier match in the text is passed over.
qsizetype valuesClause(const QString& insert)
{
    const qsizetype at = insert.lastIndexOf(QStringLiteral(" VALUES"), -1, Qt::CaseInsensitive);
    if (at < 0)
        throw rtl::EDatabaseError(QStringLiteral("The statement has no VALUES list: %1").arg(insert.left(80)));
    return at;
}

// ---- the base's defaults and the factory ------------------------------------------------------

std::unique_ptr<Dialect> Dialect::create(const QString& driverName)
{
    const QString id = rtl::upperCase(rtl::trim(driverName));
    if (id == QLatin1String("SQLITE"))
        return newSqliteDialect();
    if (id == QLatin1String("PG"))
        return newPostgresDialect();
    if (id == QLatin1String("MSSQL"))
        return newSqlServerDialect();
    if (id == QLatin1String("ORA"))
        return newOracleDialect();
    throw rtl::EDatabaseError(QStringLiteral("Unknown database driver: %1").arg(driverName));
}

namespace {

// The base's defaults under an empty name, for Dialect::of with an unknown identifier.
class PlainDialect : public Dialect {
public:
    QString name() const override { return QString(); }
    QString qtDriver() const override { return QString(); }
};

}  // namespace

const Dialect& Dialect::of(const QString& driverName)
{
    // Built once, on first use (thread-safe statics); the dialects hold no state.
    static const std::unique_ptr<Dialect> sqlite = newSqliteDialect();
    // The first call builds all the dialects, whichever one is asked for. Callers get references
    // to these statics and must not delete them.
    static const std::unique_ptr<Dialect> postgres = newPostgresDialect();
    static const std::unique_ptr<Dialect> sqlServer = newSqlServerDialect();
    static const std::unique_ptr<Dialect> oracle = newOracleDialect();
    static const PlainDialect plain;
    const QString id = rtl::upperCase(rtl::trim(driverName));
    if (id == QLatin1String("SQLITE"))
        return *sqlite;
    if (id == QLatin1String("PG"))
        return *postgres;
    if (id == QLatin1String("MSSQL"))
        return *sqlServer;
    if (id == QLatin1String("ORA"))
        return *oracle;
    return plain;
}

void Dialect::configure(QSqlDatabase& db, const QMap<QString, QString>& params) const
{
    db.setHostName(params.value(QStringLiteral("SERVER")));
    const QString port = params.value(QStringLiteral("PORT"));
    // Without a PORT the connection's port is left unset, so the driver uses its own default.
    if (!port.isEmpty())
        db.setPort(port.toInt());
    db.setDatabaseName(params.value(QStringLiteral("DATABASE")));
    db.setUserName(params.value(QStringLiteral("USER_NAME")));
    db.setPassword(params.value(QStringLiteral("PASSWORD")));
}

void Dialect::prepare(QSqlDatabase&, const QMap<QString, QString>&) const {}

QVariant Dialect::dateValue(rtl::TDateTime value) const
{
    uint16_t y, mo, d, h, mi, s, ms;
    rtl::decodeDateTime(value, y, mo, d, h, mi, s, ms);
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

QVariant Dialect::currencyValue(rtl::Currency value) const
{
    return value.toDecimalText();
}

QString Dialect::columnName(const QString& reported, const QString&) const
{
    return reported;
}

FieldType Dialect::columnKind(const QSqlResult&, const QSqlField& field, int, int& size) const
{
    return genericKind(field, size);
}

QString Dialect::writeTransactionStart() const
{
    return QString();
}

bool Dialect::failedStatementAbortsTransaction() const
{
    return false;
}

void Dialect::limitStatements(SDatabase&, int, bool (*)()) const {}

bool Dialect::blankPadded(const QSqlField&) const
{
    return false;
}

bool Dialect::streamRows(const QSqlDatabase&, const QString&, const ParamValue&, RowSink&) const
{
    return false;
}

std::function<void()> Dialect::logCheckpoint(SDatabase&) const
{
    // An empty std::function; calling it would throw std::bad_function_call, so the caller has to
    // test it first.
    return {};
}

bool Dialect::keyInOutputParameter() const
{
    return false;
}

QString Dialect::insertReturning(const QString& insert, const QString& key) const
{
    // Called only for its check: an insert without a VALUES list throws here, and the position is
    // not used.
    valuesClause(insert);
    return insert + QStringLiteral(" RETURNING ") + key;
}

QString Dialect::columnType(FieldType type, int size) const
{
    switch (type) {
    case FieldType::DateTime:
        return QStringLiteral("TIMESTAMP");
    case FieldType::Integer:
        return QStringLiteral("INTEGER");
    case FieldType::SmallInt:
        return QStringLiteral("SMALLINT");
    case FieldType::String:
        return QStringLiteral("VARCHAR(%1)").arg(size);
    default:
        throw rtl::EDatabaseError(QStringLiteral("No column type for %1").arg(fieldTypeName(type)));
    }
}

QString Dialect::addColumnWords() const
{
    return QStringLiteral("ADD COLUMN");
}

void Dialect::releaseCaches(SDatabase&) const {}

bool Dialect::isFile() const
{
    return false;
}

QString Dialect::schemaFolder() const
{
    return QString();
}

QStringList Dialect::tuningStatements(const QMap<QString, QString>&) const
{
    return {};
}

int Dialect::tuningNumber(const QMap<QString, QString>& params, const QString& key, int fallback, int low, int high)
{
    const QString text = params.value(key).trimmed();
    // A value of blanks alone counts as left out. The fallback is returned without a check against
    // the range.
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const int value = text.toInt(&ok);
    // Both bounds are allowed: with 0 to 8, 8 passes, while 9 and -1 are refused. Text that is no
    // whole number, or one too large for int, clears ok and is refused as well.
    if (!ok || value < low || value > high)
        throw rtl::EDatabaseError(QStringLiteral("Valor no válido de %1: «%2» (un número entero de %3 a %4)")
                                      .arg(key, text)
                                      .arg(low)
                                      .arg(high));
    return value;
}

QStringList Dialect::sessionStatements() const
{
    return {};
}

QString Dialect::appendLine(const QString& column, const QString& value) const
{
    // value goes into the statement as it is, so it must be an SQL expression or a parameter. The
    // two-argument arg fills both places in one pass, so a %2 inside column is not replaced.
    return QStringLiteral("%1 || CHR(13)||CHR(10) || %2").arg(column, value);
}

bool Dialect::keyWrittenAsZero() const
{
    return false;
}

QString Dialect::counterLock(const CounterRow&) const
{
    return QString();
}

QString Dialect::multiRowInsert(const QString& table, const QString& columns, const QStringList& rows) const
{
    // rows must hold at least one tuple, or the statement ends after VALUES. They are joined on
    // after arg has run, so a percent sign in a row is not taken for a place marker.
    return QStringLiteral("INSERT INTO %1 (%2) VALUES ").arg(table, columns) + rows.join(QStringLiteral(", "));
}

int Dialect::multiRowInsertLimit(int boundPerRow) const
{
    // The inner qMax avoids a division by zero. 10 values per row give 3276, cut to 1000; 50 give
    // 655; 40000 give 0, raised to 1.
    return qBound(1, 32766 / qMax(1, boundPerRow), 1000);
}

QString isoDateTimeText(rtl::TDateTime dt, QChar separator)
{
    return rtl::dateTimeText(dt, QStringLiteral("%1-%2-%3") + separator + QStringLiteral("%4:%5:%6.%7"));
}

}  // namespace data
