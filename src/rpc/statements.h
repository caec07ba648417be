#pragma once
// Statement texts a client sends to the application server and the server recognises: the
// server runs only the texts it holds (server/allowlist.h), so both sides read them from here.

#include <QStringList>

namespace rpc {

// The entries statement of the accounting-entries dataset: its fifteen base lines (the last one
// empty) and its three grouping lines, appended after them.
const QStringList& entriesBaseLines();
const QStringList& entriesGroupLines();

}  // namespace rpc
