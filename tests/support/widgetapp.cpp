// The one QApplication of a widget test program.
#include "widgetapp.h"

#include <cerrno>

namespace orvtest {

QApplication& qtApp()
{
    // QApplication keeps argc and argv for its whole life; the object itself outlives every test
    // (widgets and timers may still refer to it while static objects are destroyed).
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace orvtest
