#pragma once
// What the service's receipt says: an attribute of its root element and the one line that sums
// up an answered run.

#include <QString>

namespace process {

// An attribute of the root element of a receipt ("" when absent or not XML).
QString receiptAttribute(const QString& receipt, const QString& name);

// One line saying what an answered run did: the receipt, its lines and totals, or that the
// posting was there already.
QString resumenRecibo(const QString& receipt, bool factura);

}  // namespace process
