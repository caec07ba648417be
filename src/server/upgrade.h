#pragma once
// Tables and columns that later versions of the server added to the schema, added at start-up to
// a database made before them.

#include "data/database.h"

#include <QStringList>

namespace server {

// Adds the table of period claims (NM_PERIO) and the columns of instances and leases
// (GN_SESIO.INS_SERV, NM_EJECU.INS_SERV and FEC_LEAS) and the sessions' stored expiry
// (GN_SESIO.FEC_VENC) when the database lacks them, with the types
// db/<dialect>/schema.sql gives them. Answers what was added ("NM_PERIO", "GN_SESIO.INS_SERV", ...).
// Throws rtl::EDatabaseError when one cannot be added.
QStringList addMissingColumns(data::SDatabase& db);

}  // namespace server
