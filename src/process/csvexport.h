#pragma once
// The CSV export of the loaded entries, written as the dataset is read.

#include <QString>

namespace data {
class ClientDataSet;
}

namespace process {

// Writes the loaded entries as CSV: a title row, one row per group, then the debit and credit
// totals. Numbers with the regional decimal separator; fields separated by ';' when that
// separator is a comma, else by ','; UTF-8 with a byte-order mark (spreadsheets read the
// accents), CR LF. Throws rtl::Exception when nothing is loaded (`entries` null or closed),
// rtl::EInOutError when the file cannot be written.
void exportEntriesCsv(const data::ClientDataSet* entries, const QString& path);

}  // namespace process
