#pragma once
// One QApplication for the whole test program, and a fixture that records dialogs.

#include "host/dialogs.h"
#include "host/session.h"

#include "widgetapp.h"

#include <QApplication>
#include <gtest/gtest.h>

inline QApplication& testApp()
{
    return orvtest::qtApp();
}

class HostTest : public ::testing::Test {
protected:
    // The application exists before any widget member of a derived fixture is built (a fixture
    // run first, or alone, would build its widgets without one).
    HostTest() { testApp(); }
    void SetUp() override
    {
        testApp();
        host::DialogService::setMode(host::DialogMode::Record);
        host::DialogService::clearRecorded();
        host::resetSession();
    }
    static QStringList recordedTexts()
    {
        QStringList out;
        for (const host::DialogCall& c : host::DialogService::recorded())
            out << c.text;
        return out;
    }
};
