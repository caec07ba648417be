#pragma once
// The message of the error a call raises, for tests that compare messages exactly.

#include "rtl/errors.h"

#include <QString>
#include <functional>

namespace orvtest {

// The message of the rtl::Exception `f` throws; "<nothing raised>" when it throws none.
inline QString messageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const rtl::Exception& e) {
        return e.message();
    }
    return QStringLiteral("<nothing raised>");
}

}  // namespace orvtest
