#pragma once
// What the run table says of a run's period (company, process date, kind): its accepted posting,
// how many postings of it were reversed, and the send of unknown outcome to repeat.

#include "data/database.h"
#include "rtl/datetime.h"
#include "server/engine/document.h"
#include "server/engine/engine.h"

#include <QString>

namespace engine {

// The accepted postings of a company, date and kind, and how many postings of it were reversed.
struct Period {
    bool posted = false;
    QString receipt, user, key;
    rtl::TDateTime sentAt = 0;
    int reversals = 0;
    QString pendingKey;              // key of the latest send of unknown outcome (none when posted)
    PackedDocument pendingDocument;  // the document of that send, as it was sent
    int pendingLines = 0;            // its lines
};

// The period's postings as the run table has them now.
Period readPeriod(data::SDatabase& db, int16_t company, rtl::TDateTime processDate, Kind kind);

}  // namespace engine
