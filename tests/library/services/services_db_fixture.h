#pragma once
// Helpers of the library-services tests on a real database: a data module whose DBGnLibre points
// at the fixture's database, and direct statements with bound values for seeding and checking.

#include "errortext.h"
#include "data/database.h"
#include "db_fixture.h"
#include "library/gnlibre.h"
#include "rtl/variant.h"

#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <ostream>

// Readable texts in the messages of failed comparisons.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace servtest {

using Binds = std::vector<std::pair<QString, rtl::Variant>>;

// A data module whose own connection DBGnLibre opens the database `t` (a connection of its own).
std::unique_ptr<lib::TDtmGnLibre> moduloSobre(const orvtest::TestDatabase& t);
// Points an existing module's DBGnLibre at the database with this driver and these parameters.
void apuntar(data::SDatabase& db, const QString& driver, const QMap<QString, QString>& params);

// Runs a statement without rows; values bound by name.
void ejecutar(data::SDatabase& db, const QString& sql, const Binds& binds = {});
// Rows of a query, every value as the driver returns it.
std::vector<std::vector<rtl::Variant>> filas(data::SDatabase& db, const QString& sql, const Binds& binds = {});
// The first column of the first row, or Empty when there is no row.
rtl::Variant valor(data::SDatabase& db, const QString& sql, const Binds& binds = {});

// The message of the rtl::Exception `f` throws; "<nothing raised>" when it throws none.
inline QString errorDe(const std::function<void()>& f)
{
    return orvtest::messageOf(f);
}

// A GN_DLOGF row of company `empresa` numbered `rmt`.
void filaBandera(data::SDatabase& db, int empresa, int rmt);

}  // namespace servtest
