#pragma once
// The receipt writer: a receipt's XML written straight into its bytes, line by line or whole.

#include "accounting/document.h"

#include <QByteArray>
#include <QString>

namespace accounting {

// One line of a receipt, with its state and, for a rejected line, why.
void appendReceiptLine(QByteArray& out, const Line& l);

// A whole receipt: `d`'s root attributes and lines.
QByteArray writeReceipt(const Document& d, const QString& number, bool accepted, rtl::Money debits, rtl::Money credits,
                        const QString& message, const QString& reverses = QString());

// The head (up to its lines) and the tail (after them) of a receipt whose lines were written
// before its head: the totals in the head are known only once every line is checked.
QByteArray receiptHead(const Document& d, const QString& number, bool accepted, rtl::Money debits, rtl::Money credits,
                       qsizetype lines);
QByteArray receiptTail(qsizetype lines, const QString& message);

}  // namespace accounting
