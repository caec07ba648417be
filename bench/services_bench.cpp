// Library services: (1) GenerarRMT, one allocation in a transaction that locks the counter,
// against the same three statements (read the counter, read the table's highest number, store
// the counter) run without a transaction, one process, on SQLite (a file in WAL mode) and on
// PostgreSQL when ORV_PG_HOST is set; (2) LocalQuerys once its datasets are loaded against the four
// locate calls (and name reads) it makes, on the same datasets. Prints
// `name=<figure> ratio=<value> target=<=N` lines; the ratio is our cost over the baseline's.

#include "benchmain.h"
#include "library/gnlibre.h"

#include "data/query.h"
#include "rtl/errors.h"
#include "tool/schema.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

using rtl::Variant;

// Both timed loops run this many allocations and both printed rates divide by it, so the two sides
// stay comparable when it changes.
constexpr int kAsignaciones = 2000;
// The row put into BENCH_T is written with a literal 1, so another company number here needs the
// same change there.
constexpr int16_t kEmpresa = 1;

double segundos(const QElapsedTimer& t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e9;
}

// The connection is closed before its driver and parameters change; the next use then opens with
// the new ones. SQLite gets just the file name, while PG also takes server, port and user from the
// environment.
void apuntar(data::SDatabase& db, const QString& driver, const QString& database)
{
    db.close();
    db.setDriverName(driver);
    db.setParam(QStringLiteral("DATABASE"), database);
    if (driver == QLatin1String("PG")) {
        db.setParam(QStringLiteral("SERVER"), qEnvironmentVariable("ORV_PG_HOST"));
        db.setParam(QStringLiteral("PORT"), qEnvironmentVariable("ORV_PG_PORT"));
        db.setParam(QStringLiteral("USER_NAME"), qEnvironmentVariable("ORV_PG_USER"));
    }
}

// The three statements of an allocation, each on its own, as they run when nothing serialises
// them.
int32_t sinTransaccion(data::SDatabase& db, data::SQuery& q, const lib::SentenciasRMT& s)
{
    // Setting the text comes before any binding, since the parameters are looked up in the new
    // statement. The company is expected in all three statements; the table name is looked up with
    // find because a statement may lack it.
    auto preparar = [&](const QString& texto) {
        q.close();
        q.setSQL({texto});
        q.paramByName(QStringLiteral("P_COD_EMPR")).setDataType(data::FieldType::Integer).value =
            Variant::fromI4(kEmpresa);
        if (data::Param* p = q.params().find(QStringLiteral("P_NOM_TABL")))
            p->setDataType(data::FieldType::String).value = QStringLiteral("BENCH_T");
    };
    (void)db;
    preparar(s.consulta);
    q.open();
    const int32_t c = q.fieldByName(QStringLiteral("RMT_MAXI")).toI4();
    preparar(s.maximo);
    q.open();
    const Variant mv = q.fieldByName(QStringLiteral("SECUENCIAL"));
    // The maximum over no rows is NULL, which counts as 0, so numbering would start at 1 when the
    // counter is 0 too.
    const int32_t m = mv.isNull() ? 0 : mv.toI4();
    // The higher of counter and table wins, so a counter that lags behind the table can't hand out
    // a used number. With counter 0 and highest number 10 the result is 11; on the next call the
    // counter is 11, the table still 10, and the result is 12.
    const int32_t n = (c < m ? m : c) + 1;
    preparar(s.actualizacion);
    // Bound after preparar, because this parameter belongs to the update text that preparar has
    // just set.
    q.paramByName(QStringLiteral("P_RMT_MAXI")).setDataType(data::FieldType::Integer).value = Variant::fromI4(n);
    q.execSQL();
    return n;
}

// Needs an empty database, as it creates the schema and BENCH_T itself. Both sides share one
// connection and one counter row, and nothing is inserted into BENCH_T while the clock runs, so
// the highest number stays 10 and the counter alone grows.
void benchRmt(const QString& driver, const QString& database, const char* etiqueta)
{
    lib::TDtmGnLibre m;
    apuntar(*m.DBGnLibre, driver, database);
    m.DBGnLibre->open();
    orvdb::createSchema(*m.DBGnLibre);
    m.DBGnLibre->execSQL(
        QStringLiteral("CREATE TABLE BENCH_T (COD_EMPR SMALLINT NOT NULL, RMT_BENC INTEGER NOT NULL)"));
    m.DBGnLibre->execSQL(QStringLiteral("INSERT INTO BENCH_T VALUES (1, 10)"));
    // The order is company, table, number column; the names must match those given to
    // SentenciasGenerarRMT below, or the two sides would work on different counters.
    const Variant pedido = Variant::array(
        {Variant::fromI2(kEmpresa), Variant(QStringLiteral("BENCH_T")), Variant(QStringLiteral("RMT_BENC"))});
    m.GenerarRMT(pedido);  // the counter row exists from here on, for both sides
    const lib::SentenciasRMT s =
        lib::TDtmGnLibre::SentenciasGenerarRMT(driver, QStringLiteral("BENCH_T"), QStringLiteral("RMT_BENC"));
    data::SQuery q;
    q.setConnection(m.DBGnLibre);

    // Larger than any real round, so the first round replaces it in std::min.
    double mejorNuestro = 1e30, mejorBase = 1e30;
    int32_t ultimo = 0;
    // The sides alternate within each round, so a slow spell of the machine is less likely to fall
    // on one of them alone, and the fastest round of each is kept.
    for (int ronda = 0; ronda < 3; ++ronda) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kAsignaciones; ++i)
            ultimo = sinTransaccion(*m.DBGnLibre, q, s);
        mejorBase = std::min(mejorBase, segundos(t));
        t.start();
        for (int i = 0; i < kAsignaciones; ++i)
            ultimo = m.GenerarRMT(pedido);
        mejorNuestro = std::min(mejorNuestro, segundos(t));
    }
    std::printf("# %s: %d allocations per round, best of 3; last number %d; without a transaction %.0f/s\n", etiqueta,
                kAsignaciones, ultimo, kAsignaciones / mejorBase);
    // The rate is allocations over seconds, but the ratio is seconds over seconds: 0.50 s against
    // 0.25 s prints 2.00, and lower is better. The target is printed, not enforced here.
    std::printf("generar_rmt_%s_per_s=%.0f ratio=%.2f target=<=2\n", etiqueta, kAsignaciones / mejorNuestro,
                mejorNuestro / mejorBase);
    m.DBGnLibre->close();
}

// A provider that answers the look-up statements from rows made up here: 200 countries, and for
// country 170 33 departments of 30 municipalities with 5 localities each.
class Geografia : public data::IRemoteServer {
public:
    // The statement's text alone decides the answer. Every row must list its values in the order
    // in which campo added the columns, since nothing else ties a value to its column.
    data::ProviderAnswer openProvider(const data::ProviderRequest& r) override
    {
        using FT = data::FieldType;
        data::ProviderAnswer a;
        auto campo = [&](const char* n, FT t) {
            data::FieldDef f;
            f.name = QString::fromLatin1(n);
            f.type = t;
            f.size = t == FT::String ? 40 : 0;
            a.fields.push_back(f);
        };
        auto i2 = [](int v) { return Variant::fromI2(static_cast<int16_t>(v)); };
        const QString t = r.commandText;
        if (t.contains(QLatin1String("gn_paise"))) {
            const std::pair<const char*, FT> columnas[] = {{"cod_pais", FT::SmallInt}, {"nom_pais", FT::String},
                                                           {"abr_pais", FT::String},   {"ind_pais", FT::SmallInt},
                                                           {"cod_mone", FT::SmallInt}, {"act_usua", FT::String},
                                                           {"act_hora", FT::DateTime}, {"act_esta", FT::String}};
            for (const auto& [n, tipo] : columnas)
                campo(n, tipo);
            for (int p = 1; p <= 200; ++p)
                a.rows.push_back({i2(p), Variant(QStringLiteral("PAIS %1").arg(p)), Variant(QString()), i2(p), i2(1),
                                  Variant(QString()), Variant::fromDate(45000), Variant(QStringLiteral("A"))});
            return a;
        }
        // The finest level is tested first, because a text that names localities may name
        // municipalities as well. A text with neither marker gets the departments.
        const bool loca = t.contains(QLatin1String("cod_loca,"));
        const bool mpio = !loca && t.contains(QLatin1String("cod_mpio,"));
        campo("cod_pais", FT::SmallInt);
        campo("cod_dpto", FT::SmallInt);
        if (mpio || loca)
            campo("cod_mpio", FT::SmallInt);
        if (loca)
            campo("cod_loca", FT::SmallInt);
        // The name column is called nom_mpio at all three levels, which is why the baseline below
        // reads that field for departments and localities too.
        campo("nom_mpio", FT::String);
        // The nested loops yield 33 departments, 33 x 30 = 990 municipalities or 990 x 5 = 4950
        // localities; each continue stops the descent at the level asked for.
        for (int d = 1; d <= 33; ++d) {
            if (!mpio && !loca) {
                a.rows.push_back({i2(170), i2(d), Variant(QStringLiteral("DPTO %1").arg(d))});
                continue;
            }
            for (int m = 1; m <= 30; ++m) {
                if (mpio) {
                    a.rows.push_back({i2(170), i2(d), i2(m), Variant(QStringLiteral("MPIO %1-%2").arg(d).arg(m))});
                    continue;
                }
                for (int l = 1; l <= 5; ++l)
                    a.rows.push_back(
                        {i2(170), i2(d), i2(m), i2(l), Variant(QStringLiteral("LOCA %1-%2-%3").arg(d).arg(m).arg(l))});
            }
        }
        return a;
    }
};

// The first call, outside the clock, fills the four datasets. The baseline depends on it, as it
// searches m's datasets directly and loads nothing itself.
void benchLocalQuerys()
{
    lib::TDtmGnLibre m;
    Geografia servidor;
    QString p, d, mu, l;
    m.LocalQuerys(&servidor, Variant(170), Variant(1), Variant(1), Variant(1), p, d, mu, l);  // the first load
    constexpr int kLlamadas = 200000;
    // Steps of 7 share no factor with 33, 30 or 5, so every code from 1 to n comes up and
    // neighbouring calls look for different rows. For i = 5 and n = 33, 35 % 33 is 2 and the code
    // is 3.
    auto codigo = [](int i, int n) { return Variant::fromI2(static_cast<int16_t>(1 + (i * 7) % n)); };
    double mejorNuestro = 1e30, mejorBase = 1e30;
    // Adding up the name lengths and printing the sum keeps the results in use, so the compiler
    // can't drop the reads being timed.
    size_t suma = 0;
    for (int ronda = 0; ronda < 3; ++ronda) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kLlamadas; ++i) {
            const Variant pais(170), dpto = codigo(i, 33), mpio = codigo(i, 30), loca = codigo(i, 5);
            m.LocalQuerys(&servidor, pais, dpto, mpio, loca, p, d, mu, l);
            suma += static_cast<size_t>(p.size() + d.size() + mu.size() + l.size());
        }
        mejorNuestro = std::min(mejorNuestro, segundos(t));
        t.start();
        for (int i = 0; i < kLlamadas; ++i) {
            const Variant pais(170), dpto = codigo(i, 33), mpio = codigo(i, 30), loca = codigo(i, 5);
            // A failed search yields an empty name. The key fields are separated by semicolons and
            // the array holds their values in the same order.
            p = m.QryPais->locate(QStringLiteral("cod_pais"), pais)
                    ? m.QryPais->fieldByName(QStringLiteral("nom_pais")).asString()
                    : QString();
            d = m.QryDpto->locate(QStringLiteral("cod_pais;cod_dpto"), Variant::array({pais, dpto}))
                    ? m.QryDpto->fieldByName(QStringLiteral("nom_mpio")).asString()
                    : QString();
            mu = m.QryMpio->locate(QStringLiteral("cod_pais;cod_dpto;cod_mpio"), Variant::array({pais, dpto, mpio}))
                     ? m.QryMpio->fieldByName(QStringLiteral("nom_mpio")).asString()
                     : QString();
            l = m.QryLoca->locate(QStringLiteral("cod_pais;cod_dpto;cod_mpio;cod_loca"),
                                  Variant::array({pais, dpto, mpio, loca}))
                    ? m.QryLoca->fieldByName(QStringLiteral("nom_mpio")).asString()
                    : QString();
            suma += static_cast<size_t>(p.size() + d.size() + mu.size() + l.size());
        }
        mejorBase = std::min(mejorBase, segundos(t));
    }
    std::printf("# LocalQuerys: %d calls per round, best of 3, on %d countries and %d localities; four locate calls "
                "%.2f us; checksum %zu\n",
                kLlamadas, m.QryPais->recordCount(), m.QryLoca->recordCount(), mejorBase * 1e6 / kLlamadas, suma);
    // Seconds per round times 1e6 over the calls gives microseconds per call: 0.4 s for 200000
    // calls is 2.00.
    std::printf("local_querys_loaded_us=%.2f ratio=%.2f target=<=1.5\n", mejorNuestro * 1e6 / kLlamadas,
                mejorNuestro / mejorBase);
}

}  // namespace

int main(int argc, char** argv)
{
    return orvbench::runMain(argc, argv, "bench_services", [](const QTemporaryDir& dir) {
        benchRmt(QStringLiteral("SQLite"), dir.filePath(QStringLiteral("bench_services.db")), "sqlite");
        if (!qEnvironmentVariable("ORV_PG_HOST").isEmpty()) {
            // Twelve hex digits of a fresh UUID keep runs on one server apart. They are lower
            // case, so the name means the same without quotes.
            const QString name =
                QStringLiteral("orv_bench_serv_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
            // A separate connection to another database creates and drops the benchmark's one,
            // since PostgreSQL refuses to drop the database a session is connected to.
            data::SDatabase admin;
            apuntar(admin, QStringLiteral("PG"), qEnvironmentVariable("ORV_PG_DB", QStringLiteral("postgres")));
            admin.execSQL(QStringLiteral("CREATE DATABASE ") + name);
            try {
                benchRmt(QStringLiteral("PG"), name, "pg");
            } catch (...) {
                // The database goes on failure as well, and the exception then travels on to
                // runMain. FORCE ends sessions still open on it, which would otherwise block the
                // drop.
                admin.execSQL(QStringLiteral("DROP DATABASE IF EXISTS ") + name + QStringLiteral(" WITH (FORCE)"));
                throw;
            }
            admin.execSQL(QStringLiteral("DROP DATABASE IF EXISTS ") + name + QStringLiteral(" WITH (FORCE)"));
        } else {
            std::printf("# PostgreSQL skipped: ORV_PG_HOST is not set\n");
        }
        benchLocalQuerys();
    });
}
