#pragma once
// The statements the application server runs on a client's behalf. A client's statement text is
// never run: it is compared, after folding white space, with the texts held here, and the server
// then runs its own copy with the values bound as parameters.

#include <QString>
#include <QStringList>

namespace server {

// The entries statement of the accounting-entries dataset: its fifteen base lines (the last one
// empty) followed by the three grouping lines, as the client joins them (CR LF after each line).
const QStringList& entriesStatementLines();
QString entriesStatement();

// The three clean-up deletes (log detail, log header, process record), with parameters
// PSM_COD_EMPR, PIN_RMT_LOGP or PIN_RMT_IPRO, PST_COD_USUA, PST_COD_PROG in this order.
const QStringList& cleanupStatements();

// The look-up statements of the generic provider (countries and political divisions).
const QStringList& lookupStatements();

// Index of `text` in `allowed` when it matches one after folding white space, else -1.
int matchStatement(const QString& text, const QStringList& allowed);

}  // namespace server
