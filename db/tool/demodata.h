#pragma once
// Deterministic demo data: companies with logos, chart of accounts, process identifiers,
// countries and their divisions, programs, and balanced payroll entries for one date.

#include "data/database.h"
#include "rtl/datetime.h"

#include <QString>
#include <cstdint>

namespace orvdb {

struct DemoOptions {
    int entries = 20000;                          // entries of company 1 on the date; 0 or 2..1 000 000
    QString date = QStringLiteral("2026-11-30");  // yyyy-mm-dd
    uint32_t seed = 1;
    bool replace = false;  // delete earlier demo rows first instead of refusing
};

struct DemoSummary {
    int companies = 0;
    int accounts = 0;         // NM_NCMCO rows per company
    qint64 entries = 0;       // NM_DNCMO rows written, all companies
    qint64 entriesFirst = 0;  // of company 1
    qint64 debitCents = 0;    // sums over company 1 on the date
    qint64 creditCents = 0;
};

// Checks the options; EDatabaseError with a clear message for a count outside 0 or 2..1 000 000
// or a date that is not a valid yyyy-mm-dd.
rtl::TDateTime checkDemoOptions(const DemoOptions& options);

// Fills the demo data in one transaction (a prepared insert per table). The schema must exist.
// Refuses with EDatabaseError "La base de datos ya tiene empresas; use --replace para reemplazar
// los datos de demostración" when GN_EMPRE has rows and `replace` is off. Companies 2 and 3 get
// a tenth of the entries of company 1 (at least 2 when company 1 has any). Users are not made.
DemoSummary fillDemoData(data::SDatabase& db, const DemoOptions& options);

// A small PNG logo (coloured bands and a monogram-like shape) for a company, from its seed.
QByteArray demoLogoPng(int company, uint32_t seed);

}  // namespace orvdb
