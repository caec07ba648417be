// The Oracle dialect: reached through QtSql's QODBC driver (Oracle's ODBC driver by default).

#include "data/database.h"
#include "data/dialects.h"

#include <QStringList>

namespace data {

namespace {

class OracleDialect : public OdbcDialect {
public:
    QString name() const override { return QStringLiteral("ORA"); }
    QString schemaFolder() const override { return QStringLiteral("oracle"); }

    // "... RETURNING <key> INTO :<key>": Oracle answers the key in an output parameter named
    // like the column, not as a result row.
    QString insertReturning(const QString& insert, const QString& key) const override
    {
        valuesClause(insert);
        return insert + QStringLiteral(" RETURNING %1 INTO :%1").arg(key);
    }
    bool keyInOutputParameter() const override { return true; }

    QString columnType(FieldType type, int size) const override
    {
        switch (type) {
        case FieldType::DateTime:
            return QStringLiteral("DATE");
        case FieldType::Integer:
            return QStringLiteral("NUMBER(10)");
        case FieldType::SmallInt:
            return QStringLiteral("NUMBER(5)");
        case FieldType::String:
            return QStringLiteral("VARCHAR2(%1)").arg(size);
        default:
            return Dialect::columnType(type, size);
        }
    }

    // Date texts day first.
    QStringList sessionStatements() const override
    {
        return {QStringLiteral("ALTER SESSION SET NLS_DATE_FORMAT = 'DD/MM/YYYY'")};
    }

    // The schema's generated keys come from sequences through triggers that replace a 0.
    bool keyWrittenAsZero() const override { return true; }

    // The whole table locked for the transaction: a row that does not exist yet cannot be
    // locked by itself.
    QString counterLock(const CounterRow& row) const override
    {
        return QStringLiteral(" LOCK TABLE %1 IN EXCLUSIVE MODE ").arg(row.table);
    }

    // A VALUES list holds one row: "INSERT ALL INTO <table> (<columns>) VALUES <row> ...
    // SELECT 1 FROM DUAL".
    QString multiRowInsert(const QString& table, const QString& columns, const QStringList& rows) const override
    {
        QString text = QStringLiteral("INSERT ALL");
        for (const QString& r : rows)
            text += QStringLiteral(" INTO %1 (%2) VALUES %3").arg(table, columns, r);
        return text + QStringLiteral(" SELECT 1 FROM DUAL");
    }
    // 65 535 bound values in one statement.
    int multiRowInsertLimit(int boundPerRow) const override { return qBound(1, 65535 / qMax(1, boundPerRow), 1000); }

protected:
    QString defaultOdbcDriver() const override { return QStringLiteral("Oracle"); }
    QString databaseKeyword() const override { return QStringLiteral("DBQ="); }
};

}  // namespace

std::unique_ptr<Dialect> newOracleDialect()
{
    return std::make_unique<OracleDialect>();
}

}  // namespace data
