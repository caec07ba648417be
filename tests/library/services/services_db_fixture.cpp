// Helpers of the library-services tests on a real database.

#include "services_db_fixture.h"

#include "data/query.h"
#include "rtl/errors.h"

namespace servtest {

namespace {

// Runs SQL with named values over a caller's SDatabase. ejecutar and filas each build a local
// SQuery, attach the connection and go through preparar, which sets the text first and then types
// and fills the parameters; valor builds on filas, and filaBandera on ejecutar. moduloSobre
// creates a module and has apuntar aim its DBGnLibre at the test database, leaving the opening to
// later.
void preparar(data::SQuery& q, const QString& sql, const Binds& binds)
{
    q.setSQL({sql});
    for (const auto& [nombre, v] : binds) {
        data::Param& p = q.paramByName(nombre);
        switch (v.type()) {
        case rtl::VarType::I2:
            p.setDataType(data::FieldType::SmallInt);
            break;
        case rtl::VarType::I4:
            p.setDataType(data::FieldType::Integer);
            break;
        case rtl::VarType::Date:
            p.setDataType(data::FieldType::DateTime);
            break;
        // A Null has no type of its own, so it is declared Integer, which suits a counter row
        // seeded without a number.
        case rtl::VarType::Null:
            p.setDataType(data::FieldType::Integer);
            break;
        default:
            p.setDataType(data::FieldType::String);
            break;
        }
        p.value = v;
    }
}

}  // namespace

void apuntar(data::SDatabase& db, const QString& driver, const QMap<QString, QString>& params)
{
    // Closed first, so that driver and parameters change on a closed connection and take effect at
    // the next open.
    db.close();
    db.setDriverName(driver);
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        db.setParam(it.key(), it.value());
}

std::unique_ptr<lib::TDtmGnLibre> moduloSobre(const orvtest::TestDatabase& t)
{
    auto m = std::make_unique<lib::TDtmGnLibre>();
    apuntar(*m->DBGnLibre, t.driverName(), t.params());
    return m;
}

void ejecutar(data::SDatabase& db, const QString& sql, const Binds& binds)
{
    data::SQuery q;
    q.setConnection(&db);
    preparar(q, sql, binds);
    q.execSQL();
}

std::vector<std::vector<rtl::Variant>> filas(data::SDatabase& db, const QString& sql, const Binds& binds)
{
    data::SQuery q;
    q.setConnection(&db);
    preparar(q, sql, binds);
    q.open();
    return q.rows();
}

rtl::Variant valor(data::SDatabase& db, const QString& sql, const Binds& binds)
{
    const auto r = filas(db, sql, binds);
    // No row gives a default-constructed Variant; front() is reached only when a row exists.
    return r.empty() ? rtl::Variant() : r.front().front();
}

void filaBandera(data::SDatabase& db, int empresa, int rmt)
{
    // TXT_FLAG 'previa' marks the row as seeded, and H is bound once for both dates.
    ejecutar(db,
             QStringLiteral("INSERT INTO GN_DLOGF (ACT_USUA, ACT_HORA, ACT_ESTA, COD_EMPR, RMT_LOGP, COD_USUA, "
                            "COD_PROG, FEC_PROC, RMT_FLAG, TXT_FLAG) VALUES ('otro', :H, 'A', :E, 1, 'otro', "
                            "'OTRO', :H, :R, 'previa')"),
             {{QStringLiteral("H"), rtl::Variant::fromDate(45000.0)},
              {QStringLiteral("E"), rtl::Variant::fromI2(static_cast<int16_t>(empresa))},
              {QStringLiteral("R"), rtl::Variant::fromI4(rmt)}});
}

}  // namespace servtest
