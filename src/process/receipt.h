#pragma once
// What the service's receipt says: an attribute of its root element and the one line that sums
// up an answered run.

#include <QString>

namespace rtl {
class Spool;
}

namespace process {

// An attribute of the root element of a receipt ("" when absent or not XML); the receipt as text
// or as the UTF-8 of a spool (the response as it arrived).
QString receiptAttribute(const QString& receipt, const QString& name);
QString receiptAttribute(const rtl::Spool& receipt, const QString& name);

// One line saying what an answered run did: the receipt, its lines and totals, or that the
// posting was there already.
QString resumenRecibo(const QString& receipt, bool factura);
QString resumenRecibo(const rtl::Spool& receipt, bool factura);

}  // namespace process
