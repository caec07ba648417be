// Dataset benchmarks: locate through the hash index against a plain linear search of the same
// keys, loading entry-shaped rows from a SQLite file against iterating the same query with
// QSqlQuery alone, and the memory the loaded rows take against the size of their values.

#include "data/dataset.h"
#include "rtl/datetime.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

using data::ClientDataSet;
using data::FieldDef;
using data::FieldType;
using rtl::Variant;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run cannot bend a figure.
double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The size is the declared width of a text field; the dates, floats and small integers leave it at
// 0.
FieldDef def(const char* name, FieldType t, int size = 0)
{
    FieldDef d;
    d.name = QString::fromLatin1(name);
    d.type = t;
    d.size = size;
    return d;
}

// The shape of the entries' groups.
data::FieldDefs entryFields()
{
    // These twelve fields stand in the same order as the columns of kSelect, and benchLoad hands
    // both to loadFrom. A column added here also has to go into the table, the INSERT, kSelect and
    // the literal 12 of the plain reading loop.
    return {def("FEC_PROC", FieldType::DateTime),        def("OBS_ERVA", FieldType::FixedString, 250),
            def("COD_CUEN", FieldType::FixedString, 30), def("VAL_TRAN", FieldType::Float),
            def("CCO_RELA", FieldType::String, 100),     def("COD_TERC", FieldType::Float),
            def("COD_TREL", FieldType::FixedString, 30), def("SUB_CUE1", FieldType::String, 30),
            def("NAT_TRAN", FieldType::FixedString, 1),  def("COD_IPRO", FieldType::SmallInt),
            def("NOM_IPRO", FieldType::FixedString, 40), def("NOM_CUEN", FieldType::FixedString, 60)};
}

// ---- locate ---------------------------------------------------------------------------------

void benchLocate()
{
    const int rows = 100000;
    ClientDataSet ds;
    ds.addFieldDef("COD_CUEN", FieldType::FixedString, 30);
    ds.addFieldDef("COD_IPRO", FieldType::SmallInt);
    ds.addFieldDef("VAL_TRAN", FieldType::Float);
    ds.createDataSet();
    std::vector<std::pair<QString, int>> plain;  // the same keys in a plain vector
    plain.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        // Ten rows in a row share one account and differ only in the small integer, so neither
        // field finds a row alone but the pair is unique. Row 12345 gets "5105001234" and 5.
        const QString cuenta = QStringLiteral("5105%1").arg(i / 10, 6, 10, QLatin1Char('0'));
        const int ipro = i % 10;
        ds.append();
        ds.fieldByName("COD_CUEN").setValue(cuenta);
        ds.fieldByName("COD_IPRO").setValue(ipro);
        ds.fieldByName("VAL_TRAN").setValue(i * 1.5);
        ds.post();
        plain.emplace_back(cuenta, ipro);
    }
    // The fixed seed makes each run of the bench search the same rows in the same order.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, rows - 1);
    // The count is a power of two, so `i & 4095` below wraps round the targets without a division.
    // One million look-ups pass over them about 244 times.
    std::vector<int> targets(4096);
    for (int& t : targets)
        t = pick(rng);
    // The key variants are made before any clock starts, which leaves only the search itself in
    // the timed loop. The second value is a 16-bit integer, like the SmallInt field it is compared
    // with.
    std::vector<Variant> keys;
    for (int t : targets)
        keys.push_back(Variant::array({plain[static_cast<size_t>(t)].first,
                                       Variant::fromI2(static_cast<int16_t>(plain[static_cast<size_t>(t)].second))}));
    const QString fields = QStringLiteral("COD_CUEN;COD_IPRO");

    // The first search is timed apart, because its one-time cost would otherwise be spread over
    // the look-ups. The build figure therefore includes one search too.
    auto t0 = Clock::now();
    ds.locate(fields, keys[0]);  // builds the index
    const double build = secondsSince(t0);

    const int lookups = 1000000;
    long found = 0;
    t0 = Clock::now();
    // Each key was copied from an existing row, so each call has to answer true and `found` must
    // end equal to `lookups`. Adding up the answers also gives the loop a result that is used.
    for (int i = 0; i < lookups; ++i)
        found += ds.locate(fields, keys[static_cast<size_t>(i) & 4095]);
    const double indexed = secondsSince(t0) / lookups;
    if (found != lookups)
        std::fprintf(stderr, "locate missed %ld keys\n", lookups - found);

    // Baseline: the plain loop that finds the first row with both key values.
    const int scans = 2000;
    // The sum of the row positions found is printed as a checksum, so the compiler cannot drop the
    // scan as work without effect.
    long sum = 0;
    t0 = Clock::now();
    for (int i = 0; i < scans; ++i) {
        const auto& k = plain[static_cast<size_t>(targets[static_cast<size_t>(i) & 4095])];
        // The integer is compared first: nine rows in ten fail there, and the dearer text
        // comparison runs only for the rest. Targets are spread evenly, so a search walks about
        // half of the 100 000 rows on average.
        for (size_t r = 0; r < plain.size(); ++r)
            if (plain[r].second == k.second && plain[r].first == k.first) {
                sum += static_cast<long>(r);
                break;
            }
    }
    const double linear = secondsSince(t0) / scans;
    std::printf("# locate: %d rows, two-field key (fixed text, small integer), index built in %.1f ms, "
                "plain scan %.1f us per search (checksum %ld)\n",
                rows, build * 1e3, linear * 1e6, sum % 7);
    // Look-ups per second against the bound of one million per second.
    std::printf("locate_per_second=%.0f ratio=%.2f target=>=1.00\n", 1.0 / indexed, (1.0 / indexed) / 1e6);
    // Both times are per search, so the quotient tells how many indexed look-ups fit into one
    // scan: 100 us against 0.5 us would print 200.0.
    std::printf("locate_vs_linear_scan=%.1f ratio=%.1f target=>=50\n", linear / indexed, linear / indexed);
}

// ---- load -----------------------------------------------------------------------------------

struct EntryText {
    // The texts are far shorter than the declared widths, and SQLite stores CHAR values without
    // padding them.
    const char* obs[4] = {"Nomina primera quincena empleados planta", "Provision prestaciones sociales",
                          "Aportes seguridad social salud y pension", "Horas extras y recargos nocturnos"};
    const char* ipro[3] = {"Liquidacion nomina", "Liquidacion prima", "Liquidacion vacaciones"};
    const char* cuen[4] = {"Sueldos y salarios personal", "Horas extras y recargos", "Aportes a EPS",
                           "Cesantias consolidadas"};
};

bool createEntries(QSqlDatabase& db, int rows)
{
    QSqlQuery q(db);
    if (!q.exec("CREATE TABLE NM_DNCMO (FEC_PROC TIMESTAMP, OBS_ERVA CHAR(250), COD_CUEN CHAR(30), VAL_TRAN REAL, "
                "CCO_RELA VARCHAR(100), COD_TERC REAL, COD_TREL CHAR(30), SUB_CUE1 VARCHAR(30), NAT_TRAN CHAR(1), "
                "COD_IPRO SMALLINT, NOM_IPRO CHAR(40), NOM_CUEN CHAR(60))"))
        return false;
    // One transaction holds all the inserts; without it SQLite would commit each row to disk on
    // its own and the preparation would take far longer.
    db.transaction();
    q.prepare("INSERT INTO NM_DNCMO VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    EntryText t;
    for (int i = 0; i < rows; ++i) {
        // The remainder of 28 keeps the day between 01 and 28, a valid date for any row number.
        q.bindValue(0, QStringLiteral("2024-03-%1T00:00:00.000").arg(1 + i % 28, 2, 10, QLatin1Char('0')));
        q.bindValue(1, QString::fromLatin1(t.obs[i % 4]));
        q.bindValue(2, QStringLiteral("5105%1").arg(i % 9000, 4, 10, QLatin1Char('0')));
        // The columns repeat with different periods, so rows vary while staying the same from run
        // to run. Row 1000 gets account "51051000", amount 1000 + 23 * 13.25 = 1304.75 and
        // "CC-100".
        q.bindValue(3, 1000.0 + (i % 977) * 13.25);
        q.bindValue(4, QStringLiteral("CC-%1").arg(i % 300));
        q.bindValue(5, 800000000.0 + i);
        q.bindValue(6, QStringLiteral("9001%1").arg(i % 100000, 5, 10, QLatin1Char('0')));
        q.bindValue(7, QStringLiteral("%1").arg(i % 20, 2, 10, QLatin1Char('0')));
        q.bindValue(8, QString::fromLatin1(i % 2 ? "D" : "C"));
        q.bindValue(9, i % 3 + 1);
        q.bindValue(10, QString::fromLatin1(t.ipro[i % 3]));
        q.bindValue(11, QString::fromLatin1(t.cuen[i % 4]));
        if (!q.exec())
            return false;
    }
    return db.commit();
}

// Shared by the plain reading and the dataset's loading, so that both put the same work on SQLite
// and their ratio shows only what the dataset adds.
const char* kSelect =
    "SELECT FEC_PROC, OBS_ERVA, COD_CUEN, VAL_TRAN, CCO_RELA, COD_TERC, COD_TREL, SUB_CUE1, NAT_TRAN, COD_IPRO, "
    "NOM_IPRO, NOM_CUEN FROM NM_DNCMO";

// Bytes of the rows' values: UTF-16 characters of the texts, 8 per real or date, 2 per small integer.
size_t valueBytes(const ClientDataSet& ds)
{
    // This total is the divisor of both memory ratios. A null cell adds nothing, and a text such
    // as "CC-12" adds 5 * 2 = 10 bytes.
    size_t n = 0;
    for (int r = 0; r < ds.recordCount(); ++r)
        for (int c = 0; c < ds.fieldCount(); ++c) {
            if (ds.cellIsNull(r, c))
                continue;
            switch (ds.fieldDefs()[static_cast<size_t>(c)].type) {
            case FieldType::SmallInt:
                n += 2;
                break;
            case FieldType::Float:
            case FieldType::DateTime:
                n += 8;
                break;
            default:
                n += static_cast<size_t>(ds.cell(r, c).rawText().size()) * 2;
                break;
            }
        }
    return n;
}

void benchLoad()
{
    const int rows = 200000;
    QTemporaryDir dir;
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bench");
    db.setDatabaseName(dir.filePath("entries.db"));
    if (!db.open() || !createEntries(db, rows)) {
        std::fprintf(stderr, "cannot create the entries: %s\n", qPrintable(db.lastError().text()));
        return;
    }
    const data::FieldDefs fields = entryFields();
    // The starting values are larger than any real time in seconds, so the first round replaces
    // them.
    double bestPlain = 1e9, bestLoad = 1e9;
    size_t heapDelta = 0, storage = 0, values = 0;
    for (int round = 0; round < 3; ++round) {
        {
            QSqlQuery q(db);
            // Forward-only keeps Qt from caching the rows already passed, which would add time and
            // memory to the reading.
            q.setForwardOnly(true);
            const auto t0 = Clock::now();
            q.exec(kSelect);
            long touched = 0;
            // Each cell is fetched as a QVariant, as a plain reader would have to do. No column is
            // ever inserted as null, so the count must reach 200 000 * 12 = 2 400 000.
            while (q.next())
                for (int c = 0; c < 12; ++c)
                    touched += q.value(c).isNull() ? 0 : 1;
            bestPlain = std::min(bestPlain, secondsSince(t0));
            if (touched != static_cast<long>(rows) * 12)
                std::fprintf(stderr, "plain read %ld values\n", touched);
        }
        {
            // The dataset lives for one round only, so its rows are freed before the next round
            // takes its starting heap figure.
            ClientDataSet ds;
            QSqlQuery q(db);
            q.setForwardOnly(true);
            const size_t before = mallinfo2().uordblks;
            const auto t0 = Clock::now();
            q.exec(kSelect);
            ds.loadFrom(q, fields);
            bestLoad = std::min(bestLoad, secondsSince(t0));
            // The statement is released before the second heap reading, so that its own buffers do
            // not count as the dataset's memory. The clock has already been read.
            q.finish();
            // The memory figures are those of the last round, while the times keep the best of the
            // three.
            heapDelta = mallinfo2().uordblks - before;
            storage = ds.storageBytes();
            // The walk over all cells comes after the clock and heap readings, so neither includes
            // it.
            values = valueBytes(ds);
            if (ds.recordCount() != rows)
                std::fprintf(stderr, "loaded %d rows\n", ds.recordCount());
        }
    }
    std::printf("# load: %d rows, best of 3; QSqlQuery alone %.1f ms; values %zu bytes (UTF-16 text, 8 per "
                "real or date, 2 per small integer); heap = malloc bytes in use after the load\n",
                rows, bestPlain * 1e3, values);
    std::printf("load_200k_entries_ms=%.1f ratio=%.2f target=<=1.5\n", bestLoad * 1e3, bestLoad / bestPlain);
    std::printf("dataset_bytes=%zu ratio=%.2f target=<=2.0\n", storage,
                static_cast<double>(storage) / static_cast<double>(values));
    std::printf("dataset_heap_bytes=%zu ratio=%.2f target=<=2.0\n", heapDelta,
                static_cast<double>(heapDelta) / static_cast<double>(values));
    // Qt wants no query or handle left on a connection when it is removed. The queries ended with
    // their blocks, and assigning an empty QSqlDatabase drops the last handle before the removal.
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("bench");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchLocate();
    benchLoad();
    return 0;
}
