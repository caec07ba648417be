#pragma once
// Columns that later versions of the server added to tables of the schema, added at start-up to a
// database made before them.

#include "data/database.h"

#include <QStringList>

namespace server {

// Adds the columns of instances and leases (GN_SESIO.INS_SERV, NM_EJECU.INS_SERV and FEC_LEAS)
// when the database lacks them, with the type db/<dialect>/schema.sql gives them. Answers the
// columns added ("GN_SESIO.INS_SERV", ...). Throws rtl::EDatabaseError when one cannot be added.
QStringList addMissingColumns(data::SDatabase& db);

}  // namespace server
