#pragma once
// The project schema per dialect and its loading into a connection.

#include "data/database.h"

#include <QString>
#include <QStringList>

namespace orvdb {

// Text of db/<folder>/schema.sql for a driver identifier, the folder being its dialect's
// schemaFolder(); EDatabaseError "Unknown database driver: <name>" for an unknown identifier.
QString schemaText(const QString& driverName);

// Splits a script into statements at semicolons that end a statement, outside quoted text and
// comments; comment-only pieces are dropped. Scripts with procedural blocks (the Oracle trigger)
// are not split correctly and are meant for the database's own client.
QStringList splitStatements(const QString& script);

// Creates every table and index of the schema on `db` (SQLite or PostgreSQL) in one
// transaction; on failure nothing is left half-created and the driver's error is raised.
void createSchema(data::SDatabase& db);

}  // namespace orvdb
