// The database dialects: SQLite, PostgreSQL, SQL Server and Oracle behind one interface, and
// the factory that creates them by driver identifier.

#include "data/dialect.h"

#include "data/database.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlResult>

#include <sqlite3.h>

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
    size = qMax(0, f.length());
    return FieldType::String;
}

// PostgreSQL folds unquoted names to lower case; the other databases answer a column with the
// name as the statement writes it. A lower-case PostgreSQL column name gets the spelling of its
// first unqualified occurrence as a word of the statement (an alias or a plain column; else its
// first qualified one), outside literals and comments, so that callers see "FEC_PROC" for
// "SELECT A.FEC_PROC" on every database; names not in the text stay as they are.
QString statementSpelling(const QString& sql, const QString& lowerName)
{
    QString firstQualified;  // "A.FEC_PROC": the name of an input column, used when no alias has it
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql.at(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            while (j < n && sql.at(j) != c)
                ++j;
            i = j + 1;
        } else if (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-')) {
            const qsizetype j = sql.indexOf(QLatin1Char('\n'), i);
            i = j < 0 ? n : j;
        } else if (c.isLetter() || c == QLatin1Char('_')) {
            qsizetype j = i + 1;
            while (j < n && isNameChar(sql.at(j)))
                ++j;
            if (j - i == lowerName.size()
                && QStringView(sql).mid(i, j - i).compare(lowerName, Qt::CaseInsensitive) == 0) {
                const bool qualified = i > 0 && sql.at(i - 1) == QLatin1Char('.');
                if (!qualified)
                    return sql.mid(i, j - i);
                if (firstQualified.isEmpty())
                    firstQualified = sql.mid(i, j - i);
            }
            i = j;
        } else {
            ++i;
        }
    }
    return firstQualified.isEmpty() ? lowerName : firstQualified;
}

// CHR(n): the character with code n (as the SQL Server/Oracle/PostgreSQL function of that name),
// NULL for NULL; codes outside Unicode give NULL rather than an invalid text.
void sqliteChr(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const sqlite3_int64 code = sqlite3_value_int64(argv[0]);
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        sqlite3_result_null(ctx);
        return;
    }
    const char32_t cp = static_cast<char32_t>(code);
    const QByteArray utf8 = QString::fromUcs4(&cp, 1).toUtf8();
    sqlite3_result_text(ctx, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
}

// Value for an ODBC connection-string attribute: braced when it holds separators.
QString odbcValue(const QString& v)
{
    if (!v.contains(QLatin1Char(';')) && !v.contains(QLatin1Char('{')) && !v.contains(QLatin1Char('}'))
        && !v.contains(QLatin1Char('=')) && v.trimmed() == v)
        return v;
    QString escaped = v;
    escaped.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

// Where the VALUES list of a plain "INSERT INTO T (...) VALUES (...)" starts; EDatabaseError
// when the statement has none.
qsizetype valuesClause(const QString& insert)
{
    const qsizetype at = insert.lastIndexOf(QStringLiteral(" VALUES"), -1, Qt::CaseInsensitive);
    if (at < 0)
        throw rtl::EDatabaseError(QStringLiteral("The statement has no VALUES list: %1").arg(insert.left(80)));
    return at;
}

// ---- SQLite -----------------------------------------------------------------------------------

// SQLite as the embedded database: a file (or memory), dates as ISO text, reals for currency.
class SqliteDialect : public Dialect {
public:
    QString name() const override { return QStringLiteral("SQLite"); }
    QString qtDriver() const override { return QStringLiteral("QSQLITE"); }

    void configure(QSqlDatabase& db, const QMap<QString, QString>& params) const override
    {
        db.setDatabaseName(params.value(QStringLiteral("DATABASE")));
        // A busy database is waited for instead of failing at once (several processes share
        // the file: server, tools, tests).
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    }

    // The CHR function of the other databases, and write-ahead logging for a file.
    void prepare(QSqlDatabase& db, const QMap<QString, QString>& params) const override
    {
        sqlite3* handle = sqliteHandle(db);
        if (!handle)
            throw rtl::EDatabaseError(QStringLiteral("The SQLite driver gave no connection handle"));
        if (sqlite3_create_function(handle, "CHR", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &sqliteChr, nullptr,
                                    nullptr)
            != SQLITE_OK)
            throw rtl::EDatabaseError(QString::fromUtf8(sqlite3_errmsg(handle)));
        const QString file = params.value(QStringLiteral("DATABASE"));
        const bool inMemory =
            file.isEmpty() || file == QLatin1String(":memory:") || file.startsWith(QLatin1String("file::memory:"));
        if (inMemory)
            return;
        // Write-ahead logging lets readers (the progress tracker's provider) go on while a run writes.
        QSqlQuery q(db);
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
            if (!q.exec(QString::fromLatin1(pragma)))
                throw rtl::EDatabaseError(driverErrorText(q.lastError()));
            q.finish();
        }
    }

    // ISO 8601 text, written exactly as QtSql writes a QDateTime, so that text comparisons of
    // equal moments agree whoever wrote them.
    QVariant dateValue(rtl::TDateTime value) const override { return isoDateTimeText(value, QLatin1Char('T')); }
    QVariant currencyValue(rtl::Currency value) const override { return value.toDouble(); }

    FieldType columnKind(const QSqlResult& result, const QSqlField& field, int column, int& size) const override
    {
        const QVariant h = result.handle();
        sqlite3_stmt* stmt = nullptr;
        if (h.isValid() && qstrcmp(h.typeName(), "sqlite3_stmt*") == 0)
            stmt = *static_cast<sqlite3_stmt* const*>(h.constData());
        return sqliteKind(stmt ? sqlite3_column_decltype(stmt, column) : nullptr, field.metaType().id(), size);
    }

    // SQLite has no statement time-out of its own; it asks a progress handler every few
    // thousand steps of a statement and stops the statement when the handler says so.
    void limitStatements(SDatabase& db, int, bool (*expired)()) const override
    {
        sqlite3* handle = sqliteHandle(db.handle());
        if (!handle || !expired)
            return;
        sqlite3_progress_handler(
            handle, 10000, [](void* f) { return reinterpret_cast<bool (*)()>(f)() ? 1 : 0; },
            reinterpret_cast<void*>(expired));
    }
};

// ---- PostgreSQL -------------------------------------------------------------------------------

class PostgresDialect : public Dialect {
public:
    QString name() const override { return QStringLiteral("PG"); }
    QString qtDriver() const override { return QStringLiteral("QPSQL"); }

    // Zone-less text, typed by the statement's context: a QDateTime would travel as a time
    // stamp with the client's zone and shift with the session's zone.
    QVariant dateValue(rtl::TDateTime value) const override { return isoDateTimeText(value, QLatin1Char(' ')); }

    QString columnName(const QString& reported, const QString& statement) const override
    {
        return reported == reported.toLower() ? statementSpelling(statement, reported) : reported;
    }

    FieldType columnKind(const QSqlResult&, const QSqlField& field, int, int& size) const override
    {
        return postgresKind(field.typeID(), field.length(), size);
    }

    // A failed statement aborts the transaction: every later statement fails until a rollback.
    bool failedStatementAbortsTransaction() const override { return true; }

    void limitStatements(SDatabase& db, int ms, bool (*)()) const override
    {
        db.execSQL(QStringLiteral("SET statement_timeout = %1").arg(ms));
    }
};

// ---- ODBC: SQL Server and Oracle --------------------------------------------------------------

// The databases reached through an ODBC data source or driver; they differ in the driver's
// default name and the keyword of the database.
class OdbcDialect : public Dialect {
public:
    QString qtDriver() const override { return QStringLiteral("QODBC"); }

    void configure(QSqlDatabase& db, const QMap<QString, QString>& params) const override
    {
        const QString dsn = params.value(QStringLiteral("DSN"));
        if (!dsn.isEmpty()) {
            db.setDatabaseName(dsn);
        } else {
            QString driver = params.value(QStringLiteral("ODBC_DRIVER"));
            if (driver.isEmpty())
                driver = defaultOdbcDriver();
            QStringList parts;
            parts << QStringLiteral("DRIVER=") + odbcValue(driver);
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
        db.execSQL(QStringLiteral("SET LOCK_TIMEOUT %1").arg(ms));
    }

    // "INSERT INTO T (...) OUTPUT INSERTED.<key> VALUES (...)": the key as a one-row result.
    QString insertReturning(const QString& insert, const QString& key) const override
    {
        QString text = insert;
        return text.insert(valuesClause(insert), QStringLiteral(" OUTPUT INSERTED.%1").arg(key));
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
        valuesClause(insert);
        return insert + QStringLiteral(" RETURNING %1 INTO :%1").arg(key);
    }

protected:
    QString defaultOdbcDriver() const override { return QStringLiteral("Oracle"); }
    QString databaseKeyword() const override { return QStringLiteral("DBQ="); }
};

}  // namespace

// ---- the base's defaults and the factory ------------------------------------------------------

std::unique_ptr<Dialect> Dialect::create(const QString& driverName)
{
    const QString id = rtl::upperCase(rtl::trim(driverName));
    if (id == QLatin1String("SQLITE"))
        return std::make_unique<SqliteDialect>();
    if (id == QLatin1String("PG"))
        return std::make_unique<PostgresDialect>();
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

bool Dialect::failedStatementAbortsTransaction() const
{
    return false;
}

void Dialect::limitStatements(SDatabase&, int, bool (*)()) const {}

QString Dialect::insertReturning(const QString& insert, const QString& key) const
{
    valuesClause(insert);
    return insert + QStringLiteral(" RETURNING ") + key;
}

FieldType sqliteKind(const char* decl, int valueMetaType, int& size)
{
    size = 0;
    if (!decl || !*decl) {
        switch (valueMetaType) {
        case QMetaType::Int:
        case QMetaType::LongLong:
            return FieldType::LargeInt;
        case QMetaType::Double:
            return FieldType::Float;
        case QMetaType::QByteArray:
            return FieldType::Blob;
        default:
            return FieldType::String;
        }
    }
    const QByteArray t = QByteArray(decl).toUpper();
    const qsizetype paren = t.indexOf('(');
    if (paren >= 0) {
        QByteArray inner = t.mid(paren + 1);
        inner.truncate(inner.indexOf(')') < 0 ? inner.size() : inner.indexOf(')'));
        size = inner.split(',').value(0).trimmed().toInt();
    }
    if (t.contains("SMALLINT") || t.contains("TINYINT"))
        return FieldType::SmallInt;
    if (t.contains("BIGINT"))
        return FieldType::LargeInt;
    if (t.contains("INT"))
        return FieldType::Integer;
    if (t.contains("BOOL"))
        return FieldType::Boolean;
    if (t.contains("DATE") || t.contains("TIME"))
        return FieldType::DateTime;
    if (t.contains("VARCHAR") || t.contains("VARYING"))
        return FieldType::String;
    if (t.contains("CHAR"))
        return FieldType::FixedString;
    if (t.contains("TEXT") || t.contains("CLOB"))
        return FieldType::Memo;
    if (t.contains("BLOB") || t.contains("BINARY"))
        return FieldType::Blob;
    if (t.contains("MONEY"))
        return FieldType::Currency;
    size = 0;
    return FieldType::Float;  // REAL, DOUBLE, FLOAT, NUMERIC, DECIMAL
}

FieldType postgresKind(int oid, int length, int& size)
{
    size = 0;
    switch (oid) {
    case 21:
        return FieldType::SmallInt;
    case 23:
        return FieldType::Integer;
    case 20:
        return FieldType::LargeInt;
    case 16:
        return FieldType::Boolean;
    case 700:
    case 701:
    case 1700:
        return FieldType::Float;
    case 790:
        return FieldType::Currency;
    case 1082:
    case 1083:
    case 1114:
    case 1184:
        return FieldType::DateTime;
    case 1042:
        size = qMax(0, length);
        return FieldType::FixedString;
    case 1043:
        size = qMax(0, length);
        return FieldType::String;
    case 25:
        return FieldType::Memo;
    case 17:
        return FieldType::Blob;
    default:
        break;
    }
    return FieldType::String;
}

sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QSqlDriver* driver = db.driver();
    if (!driver)
        return nullptr;
    const QVariant h = driver->handle();
    if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0)
        return *static_cast<sqlite3* const*>(h.constData());
    return nullptr;
}

QString isoDateTimeText(rtl::TDateTime dt, QChar separator)
{
    uint16_t y, mo, d, h, mi, s, ms;
    rtl::decodeDateTime(dt, y, mo, d, h, mi, s, ms);
    return QStringLiteral("%1-%2-%3%4%5:%6:%7.%8")
        .arg(y, 4, 10, QLatin1Char('0'))
        .arg(mo, 2, 10, QLatin1Char('0'))
        .arg(d, 2, 10, QLatin1Char('0'))
        .arg(separator)
        .arg(h, 2, 10, QLatin1Char('0'))
        .arg(mi, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'))
        .arg(ms, 3, 10, QLatin1Char('0'));
}

}  // namespace data
