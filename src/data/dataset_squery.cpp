// Loading the in-memory dataset from the rows an open SQuery holds.

#include "data/dataset.h"
#include "data/query.h"
#include "rtl/errors.h"

namespace data {

void ClientDataSet::loadFrom(SQuery& query)
{
    if (!query.active())
        throw rtl::EDatabaseError(QStringLiteral("The query is not open"));
    const FieldDefs defs = query.fieldDefs();
    loadRows(defs, defs, query.rows());
}

}  // namespace data
