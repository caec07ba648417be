#pragma once
// The factories of the dialects, one file each (dialect_sqlite.cpp, dialect_postgres.cpp,
// dialect_mssql.cpp, dialect_oracle.cpp), for Dialect::create, and what several of them share;
// private to the data layer.

#include "data/dialect.h"

#include <memory>

namespace data {

std::unique_ptr<Dialect> newSqliteDialect();
std::unique_ptr<Dialect> newPostgresDialect();
std::unique_ptr<Dialect> newSqlServerDialect();
std::unique_ptr<Dialect> newOracleDialect();

// Where the VALUES list of a plain "INSERT INTO T (...) VALUES (...)" starts; EDatabaseError
// "The statement has no VALUES list: <text>" when the statement has none.
qsizetype valuesClause(const QString& insert);

// The databases reached through an ODBC data source or driver; they differ in the driver's
// default name and the keyword of the database.
class OdbcDialect : public Dialect {
public:
    QString qtDriver() const override { return QStringLiteral("QODBC"); }
    // DSN when given; else DRIVER (ODBC_DRIVER or the default), SERVER, PORT and the database,
    // each value braced when it holds separators.
    void configure(QSqlDatabase& db, const QMap<QString, QString>& params) const override;
    QString addColumnWords() const override { return QStringLiteral("ADD"); }

protected:
    virtual QString defaultOdbcDriver() const = 0;
    virtual QString databaseKeyword() const = 0;  // "DATABASE=" or "DBQ="
};

}  // namespace data
