// The database dialects' common part: the base's defaults, the factory that creates a dialect
// by driver identifier, and the ODBC dialects (SQL Server and Oracle); SQLite and PostgreSQL
// live in dialect_sqlite.cpp and dialect_postgres.cpp.

#include "data/dialect.h"

#include "data/database.h"
#include "data/dialects.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QDateTime>
#include <QSqlField>

namespace data {

namespace {

// Gathers what differs between databases behind the Dialect interface: connection settings, the
// kinds and types of columns, and the SQL that reads back a new key. Dialect::create picks the
// subclass from the driver identifier, and the base's methods supply the defaults a subclass may
// replace. OdbcDialect sets up the connection for both ODBC databases and asks its subclasses for
// the driver name and the database keyword. Result columns are classified from their Qt metatype,
// while columnType goes the other way, from a field kind to the words of a column definition.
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
    // Qt reports -1 for a length it does not know; that becomes 0, which canonicalValue takes as
    // no limit. Types without a case above are treated as text.
    size = qMax(0, f.length());
    return FieldType::String;
}

// Value for an ODBC connection-string attribute: braced when it holds separators.
QString odbcValue(const QString& v)
{
    // Blanks at either end also call for braces, since they could otherwise be lost. A blank
    // inside does not: "SQL Server" is returned as it is.
    if (!v.contains(QLatin1Char(';')) && !v.contains(QLatin1Char('{')) && !v.contains(QLatin1Char('}'))
        && !v.contains(QLatin1Char('=')) && v.trimmed() == v)
        return v;
    QString escaped = v;
    // Inside braces only the closing brace needs doubling, as it would end the value: "a;b}c"
    // becomes "{a;b}}c}".
    escaped.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

// Where the VALUES list of a plain "INSERT INTO T (...) VALUES (...)" starts; EDatabaseError
// when the statement has none.
qsizetype valuesClause(const QString& insert)
{
    // The position is that of the blank before the keyword, so text inserted there lands right
    // after the column list. For "INSERT INTO T (A) VALUES (1)" it is 17. The blank is part of the
    // search, so a line break before VALUES does not match.
    const qsizetype at = insert.lastIndexOf(QStringLiteral(" VALUES"), -1, Qt::CaseInsensitive);
    if (at < 0)
        throw rtl::EDatabaseError(QStringLiteral("The statement has no VALUES list: %1").arg(insert.left(80)));
    return at;
}

// ---- ODBC: SQL Server and Oracle --------------------------------------------------------------

// The databases reached through an ODBC data source or driver; they differ in the driver's
// default name and the keyword of the database.
class OdbcDialect : public Dialect {
public:
    QString qtDriver() const override { return QStringLiteral("QODBC"); }

    void configure(QSqlDatabase& db, const QMap<QString, QString>& params) const override
    {
        const QString dsn = params.value(QStringLiteral("DSN"));
        // A data source name takes precedence: the driver, server, port and database parameters
        // are then ignored. User and password are set in both cases, and outside the connection
        // string.
        if (!dsn.isEmpty()) {
            db.setDatabaseName(dsn);
        } else {
            QString driver = params.value(QStringLiteral("ODBC_DRIVER"));
            if (driver.isEmpty())
                driver = defaultOdbcDriver();
            QStringList parts;
            parts << QStringLiteral("DRIVER=") + odbcValue(driver);
            // Empty parameters are left out rather than sent as empty attributes. For SQL Server
            // with server "db1" and database "shop" the result is
            // "DRIVER=FreeTDS;SERVER=db1;DATABASE=shop".
            for (const auto& [key, keyword] :
                 {std::pair{"SERVER", QStringLiteral("SERVER=")}, std::pair{"PORT", QStringLiteral("PORT=")},
                  std::pair{"DATABASE", databaseKeyword()}}) {
                const QString v = params.value(QString::fromLatin1(key));
                if (!v.isEmpty())
                    parts << keyword + odbcValue(v);
            }
            db.setDatabaseName(parts.join(QLatin1Char(';')));
        }
        db.setUserName(params.value(QStringLiteral("USER_NAME")));
        db.setPassword(params.value(QStringLiteral("PASSWORD")));
    }

    // SQL Server and Oracle both add a column with ADD alone, without the word COLUMN that the
    // base's default includes.
    QString addColumnWords() const override { return QStringLiteral("ADD"); }

protected:
    virtual QString defaultOdbcDriver() const = 0;
    virtual QString databaseKeyword() const = 0;  // "DATABASE=" or "DBQ="
};

class SqlServerDialect : public OdbcDialect {
public:
    QString name() const override { return QStringLiteral("MSSQL"); }

    // SQL Server has no time-out for a whole statement on the server side; a statement waiting
    // for a lock gives up at the call's time instead of holding the call.
    void limitStatements(SDatabase& db, int ms, bool (*)()) const override
    {
        // The setting is in milliseconds, like ms, and lasts for the session, so it also governs
        // the statements that follow on this connection.
        db.execSQL(QStringLiteral("SET LOCK_TIMEOUT %1").arg(ms));
    }

    // "INSERT INTO T (...) OUTPUT INSERTED.<key> VALUES (...)": the key as a one-row result.
    QString insertReturning(const QString& insert, const QString& key) const override
    {
        QString text = insert;
        // OUTPUT has to stand between the column list and VALUES: with key ID, "INSERT INTO T (A)
        // VALUES (1)" becomes "INSERT INTO T (A) OUTPUT INSERTED.ID VALUES (1)".
        return text.insert(valuesClause(insert), QStringLiteral(" OUTPUT INSERTED.%1").arg(key));
    }

    QString columnType(FieldType type, int size) const override
    {
        switch (type) {
        case FieldType::DateTime:
            // In SQL Server TIMESTAMP names a row version and not a date, so the base's word
            // cannot be used here.
            return QStringLiteral("DATETIME");
        case FieldType::Integer:
            return QStringLiteral("INT");
        default:
            return Dialect::columnType(type, size);
        }
    }

protected:
    QString defaultOdbcDriver() const override { return QStringLiteral("FreeTDS"); }
    QString databaseKeyword() const override { return QStringLiteral("DATABASE="); }
};

class OracleDialect : public OdbcDialect {
public:
    QString name() const override { return QStringLiteral("ORA"); }

    // "... RETURNING <key> INTO :<key>": Oracle answers the key in an output parameter named
    // like the column, not as a result row.
    QString insertReturning(const QString& insert, const QString& key) const override
    {
        // Called only for its check: it throws when there is no VALUES list, and the position is
        // not needed because the clause goes at the end.
        valuesClause(insert);
        // arg() fills both places with the key, giving " RETURNING ID INTO :ID". It applies to the
        // added clause alone, so a percent sign in the statement itself is left untouched.
        return insert + QStringLiteral(" RETURNING %1 INTO :%1").arg(key);
    }
    bool keyInOutputParameter() const override { return true; }

    QString columnType(FieldType type, int size) const override
    {
        switch (type) {
        case FieldType::DateTime:
            return QStringLiteral("DATE");
        case FieldType::Integer:
            // Ten digits cover the 32-bit range, whose largest value is 2147483647; five do the
            // same for SmallInt with 32767.
            return QStringLiteral("NUMBER(10)");
        case FieldType::SmallInt:
            return QStringLiteral("NUMBER(5)");
        case FieldType::String:
            return QStringLiteral("VARCHAR2(%1)").arg(size);
        default:
            return Dialect::columnType(type, size);
        }
    }

protected:
    QString defaultOdbcDriver() const override { return QStringLiteral("Oracle"); }
    QString databaseKeyword() const override { return QStringLiteral("DBQ="); }
};

}  // namespace

// ---- the base's defaults and the factory ------------------------------------------------------

std::unique_ptr<Dialect> Dialect::create(const QString& driverName)
{
    // Case and surrounding blanks do not matter, so " pg " selects PostgreSQL. An identifier that
    // matches none of the four, including an empty one, ends in the exception, which quotes the
    // name as it was given.
    const QString id = rtl::upperCase(rtl::trim(driverName));
    if (id == QLatin1String("SQLITE"))
        return newSqliteDialect();
    if (id == QLatin1String("PG"))
        return newPostgresDialect();
    if (id == QLatin1String("MSSQL"))
        return std::make_unique<SqlServerDialect>();
    if (id == QLatin1String("ORA"))
        return std::make_unique<OracleDialect>();
    throw rtl::EDatabaseError(QStringLiteral("Unknown database driver: %1").arg(driverName));
}

void Dialect::configure(QSqlDatabase& db, const QMap<QString, QString>& params) const
{
    db.setHostName(params.value(QStringLiteral("SERVER")));
    const QString port = params.value(QStringLiteral("PORT"));
    // Without a PORT parameter the port is left unset, so the driver uses its own default.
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
    // Passed as decimal text, which avoids the rounding a binary double could bring to an amount.
    return value.toDecimalText();
}

QString Dialect::columnName(const QString& reported, const QString&) const
{
    return reported;
}

FieldType Dialect::columnKind(const QSqlResult&, const QSqlField& field, int, int& size) const
{
    // The default relies on the field's metadata alone; the result and the column index are there
    // for dialects that need to look further.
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
    // The returned function is empty, and calling an empty std::function throws, so a caller must
    // test it first.
    return {};
}

bool Dialect::keyInOutputParameter() const
{
    return false;
}

QString Dialect::insertReturning(const QString& insert, const QString& key) const
{
    // As in the Oracle dialect, this only makes sure there is a VALUES list. The clause is then
    // appended, so the statement must not end in a semicolon.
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
        // Kinds such as Float, Currency or Memo have no column type here. The ODBC dialects pass
        // the kinds they do not handle to this method, so they throw for these as well.
        throw rtl::EDatabaseError(QStringLiteral("No column type for %1").arg(fieldTypeName(type)));
    }
}

QString Dialect::addColumnWords() const
{
    return QStringLiteral("ADD COLUMN");
}

void Dialect::releaseCaches(SDatabase&) const {}

QString isoDateTimeText(rtl::TDateTime dt, QChar separator)
{
    // The separator goes between the date and the time: with "T" the pattern is
    // "%1-%2-%3T%4:%5:%6.%7".
    return rtl::dateTimeText(dt, QStringLiteral("%1-%2-%3") + separator + QStringLiteral("%4:%5:%6.%7"));
}

}  // namespace data
