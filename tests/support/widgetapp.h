#pragma once
// The one QApplication of a widget test program: made on first use, kept to the program's end.

#include <QApplication>

namespace orvtest {

// The test program's QApplication, created on the first call and named after the program.
QApplication& qtApp();

}  // namespace orvtest
