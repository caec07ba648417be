// The SQL Server dialect: reached through QtSql's QODBC driver (FreeTDS by default).

#include "data/database.h"
#include "data/dialects.h"

#include <QStringList>

namespace data {

namespace {

class SqlServerDialect : public OdbcDialect {
public:
    QString name() const override { return QStringLiteral("MSSQL"); }
    QString schemaFolder() const override { return QStringLiteral("mssql"); }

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

    QString columnType(FieldType type, int size) const override
    {
        switch (type) {
        case FieldType::DateTime:
            return QStringLiteral("DATETIME");
        case FieldType::Integer:
            return QStringLiteral("INT");
        default:
            return Dialect::columnType(type, size);
        }
    }

    // Counts of touched rows reported (ODBC callers read them), date texts day first.
    QStringList sessionStatements() const override
    {
        return {QStringLiteral("SET NOCOUNT OFF"), QStringLiteral("SET DATEFORMAT dmy")};
    }

    // "+" joins texts; a TEXT or NTEXT column is cast first, since "+" refuses those kinds.
    QString appendLine(const QString& column, const QString& value) const override
    {
        return QStringLiteral("CAST(%1 AS NVARCHAR(MAX)) + CHAR(13) + CHAR(10) + %2").arg(column, value);
    }

    // The row read with an update lock held to the end of the transaction; HOLDLOCK keeps the
    // key range locked, so a missing row is covered too.
    QString counterLock(const CounterRow& row) const override
    {
        return QStringLiteral(" SELECT %1 FROM %2 WITH (UPDLOCK, HOLDLOCK)  WHERE %3 ")
            .arg(row.counterColumn, row.table, row.condition);
    }

    // At most 1 000 rows in one VALUES list, and 2 100 parameters in one request.
    int multiRowInsertLimit(int boundPerRow) const override { return qBound(1, 2099 / qMax(1, boundPerRow), 1000); }

protected:
    QString defaultOdbcDriver() const override { return QStringLiteral("FreeTDS"); }
    QString databaseKeyword() const override { return QStringLiteral("DATABASE="); }
};

}  // namespace

std::unique_ptr<Dialect> newSqlServerDialect()
{
    return std::make_unique<SqlServerDialect>();
}

}  // namespace data
