#pragma once
// The start every database benchmark's main shares: the Qt application, a temporary folder for
// its files, and any error printed as "<program>: <message>" with exit status 1.

#include "rtl/errors.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>
#include <functional>

namespace orvbench {

// Runs `body` with a fresh temporary folder (removed afterwards); answers the exit status.
inline int runMain(int argc, char** argv, const char* program, const std::function<void(const QTemporaryDir&)>& body)
{
    QCoreApplication app(argc, argv);
    try {
        QTemporaryDir dir;
        if (!dir.isValid())
            throw rtl::Exception(QStringLiteral("Cannot create a temporary folder"));
        body(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
    return 0;
}

}  // namespace orvbench
