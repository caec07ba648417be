// What the ODBC dialects (SQL Server and Oracle) share: the connection string.

#include "data/dialects.h"

#include <QStringList>

namespace data {

namespace {

// Value for an ODBC connection-string attribute: braced when it holds separators.
QString odbcValue(const QString& v)
{
    // Blanks at either end call for braces too, as trimmed() then differs from the value; an empty
    // text comes back bare.
    if (!v.contains(QLatin1Char(';')) && !v.contains(QLatin1Char('{')) && !v.contains(QLatin1Char('}'))
        && !v.contains(QLatin1Char('=')) && v.trimmed() == v)
        return v;
    QString escaped = v;
    // An undoubled closing brace would end the braced value early: "a}b" has to become "{a}}b}".
    escaped.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

}  // namespace

// A non-empty DSN wins and is passed on unescaped; driver, server, port and database are then
// ignored. User and password are set apart from the connection text in both cases.
void OdbcDialect::configure(QSqlDatabase& db, const QMap<QString, QString>& params) const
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
        // Empty parameters leave no attribute behind: with only SERVER "h" given, SQL Server's
        // defaults yield "DRIVER=FreeTDS;SERVER=h".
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

}  // namespace data
