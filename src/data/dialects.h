#pragma once
// The factories of the dialects that live in files of their own (dialect_sqlite.cpp,
// dialect_postgres.cpp), for Dialect::create; private to the data layer.

#include "data/dialect.h"

#include <memory>

namespace data {

std::unique_ptr<Dialect> newSqliteDialect();
std::unique_ptr<Dialect> newPostgresDialect();

}  // namespace data
