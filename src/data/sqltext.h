#pragma once
// Statement text helpers the data layer's files share: ":NAME" parameters rewritten as the
// driver's placeholders, the characters of a name, and a driver's error as message text.

#include <QString>
#include <QStringList>

class QSqlError;

namespace data {

// True for a character that continues a name (letters, digits, "_", "$", "#").
bool isNameChar(QChar c);

// Rewrites ":NAME" parameters as "?" and lists the name of each occurrence, skipping quoted
// literals, quoted identifiers, comments and "::" casts. `driverText` may be null when only
// names matter. `numbered` writes "$1", "$2", ... (PostgreSQL's own placeholders) instead of "?".
void translateParams(const QString& sql, QString* driverText, QStringList& names, bool numbered = false);

// The driver's text of an error, trimmed; a fixed text when the driver gave none.
QString driverErrorText(const QSqlError& e);

}  // namespace data
