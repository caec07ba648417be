#pragma once
// Small helpers shared by the library utility tests: building date-times and comparing reals.

#include "rtl/datetime.h"

#include <cmath>
#include <gtest/gtest.h>

namespace utiltest {

// A date-time from its parts, built with the runtime codec.
inline rtl::TDateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return rtl::encodeDate(y, mo, d) + rtl::encodeTime(h, mi, s, ms);
}

// Extended results are compared within a few units of the last place of a long double: tight
// enough that any wrong digit of an amount fails, loose enough for the last-bit noise of x87.
inline ::testing::AssertionResult nearExtended(long double got, long double want)
{
    const long double tol = 1e-16L * (std::fabs(want) > 1.0L ? std::fabs(want) : 1.0L);
    if (std::fabs(got - want) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << static_cast<double>(got) << " (diff "
                                         << static_cast<double>(got - want) << "), want " << static_cast<double>(want);
}

}  // namespace utiltest
