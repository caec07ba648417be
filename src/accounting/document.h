#pragma once
// A voucher's or invoice's head and lines as the reader hands them to the checks and the ledger.

#include "rtl/money.h"

#include <QString>
#include <string>
#include <vector>

namespace accounting {

// A line as the document carries it: texts in UTF-8, short enough to live inside std::string.
struct Line {
    int n = 0;
    std::string account, subAccount, nature, amountText, thirdParty, costCentre;
    QString message;  // why the line is rejected; empty for an accepted line
    rtl::Money amount;
};

struct Document {
    QString root;  // "Comprobante" or "Factura"
    QString company, date, key, note, taxNumber;
    std::vector<Line> lines;  // a reversal's; a submitted document's go through a LineFeed
    qsizetype lineCount = 0;  // lines read
    bool hasTotals = false;
    QString totalDebitsText, totalCreditsText, totalLinesText;
    // The key in `Totales`, where a sender that writes the document while it reads its lines
    // puts it (it is known only after the last line); `key` is the root's.
    QString totalsKey;
    QByteArray digest;  // SHA-256 of the body's bytes, in hexadecimal, once the body has been read
    QString parseError;
};

constexpr int kMaxLines = 2'000'000;

}  // namespace accounting
