// Exceptions (context prefixes keep the error's class) and the runtime's text rules.

#include "rtl/errors.h"
#include "rtl/text.h"

#include <gtest/gtest.h>

#include <functional>

using namespace rtl;

namespace {

TEST(Exception, WhatFollowsTheCurrentMessage)
{
    EConvertError e(QStringLiteral("Año inválido"));
    EXPECT_STREQ(e.what(), "Año inválido");
    e.setMessage(QStringLiteral("Error GrabarLog: Año inválido"));
    EXPECT_EQ(e.message(), QStringLiteral("Error GrabarLog: Año inválido"));
    EXPECT_STREQ(e.what(), "Error GrabarLog: Año inválido");
}

TEST(Exception, RethrowWithPrefixKeepsTheClass)
{
    try {
        try {
            throw EInOutError(103, QStringLiteral("Error de E/S 103"));
        } catch (...) {
            rethrowWithPrefix(QStringLiteral("Iniciar Registro del Proceso: "));
        }
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.errorCode(), 103);
        EXPECT_EQ(e.message(), QStringLiteral("Iniciar Registro del Proceso: Error de E/S 103"));
        return;
    }
    FAIL() << "the rethrown error lost its class";
}

TEST(Exception, RethrowWithPrefixKeepsADeclaredSubclass)
{
    try {
        try {
            throw EVariantTypeCastError(QStringLiteral("Could not convert"));
        } catch (const Exception&) {
            rethrowWithPrefix(QStringLiteral("P: "));
        }
    } catch (const EVariantTypeCastError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("P: Could not convert"));
        return;
    }
    FAIL() << "the rethrown error lost its class";
}

TEST(Exception, ForeignErrorsBecomeRuntimeErrors)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* message;
    };
    const Case cases[] = {
        {"std", [] { throw std::runtime_error("disk full"); }, "Error: disk full"},
        {"unknown", [] { throw 42; }, "Error: Error desconocido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            try {
                c.raise();
            } catch (...) {
                EXPECT_EQ(currentErrorMessage(), QString::fromUtf8(c.message).mid(7));
                rethrowWithPrefix(QStringLiteral("Error: "));
            }
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        }
    }
}

TEST(Exception, OutsideAHandler)
{
    EXPECT_EQ(currentErrorMessage(), QString());
    try {
        rethrowWithPrefix(QStringLiteral("Sin error"));
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Sin error"));
    }
}

// ---------------------------------------------------------------------------------------------

TEST(Text, Trim)
{
    struct Case {
        QString in, both, left, right;
    };
    const QString nbsp = QString(QChar(0x00A0));
    const Case cases[] = {
        {QStringLiteral(" \t\r\n a b \x01\x1f"), QStringLiteral("a b"), QStringLiteral("a b \x01\x1f"),
         QStringLiteral(" \t\r\n a b")},
        {QStringLiteral("   "), QString(), QString(), QString()},
        {QString(), QString(), QString(), QString()},
        // Only codes up to 32 are blanks: a no-break space stays.
        {nbsp + QStringLiteral("x "), nbsp + QStringLiteral("x"), nbsp + QStringLiteral("x "),
         nbsp + QStringLiteral("x")},
        {QString(QChar(0)) + QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("x"),
         QString(QChar(0)) + QStringLiteral("x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(trim(c.in), c.both);
        EXPECT_EQ(trimLeft(c.in), c.left);
        EXPECT_EQ(trimRight(c.in), c.right);
    }
}

TEST(Text, CaseMappingTouchesOnlyAsciiLetters)
{
    EXPECT_EQ(upperCase(QStringLiteral("año zeta-1")), QStringLiteral("AñO ZETA-1"));
    EXPECT_EQ(lowerCase(QStringLiteral("AÑO ZETA")), QStringLiteral("aÑo zeta"));
    EXPECT_TRUE(sameText(QStringLiteral("OnmIxtal"), QStringLiteral("ONMIXTAL")));
    EXPECT_FALSE(sameText(QStringLiteral("ñ"), QStringLiteral("Ñ")));
    EXPECT_FALSE(sameText(QStringLiteral("ab"), QStringLiteral("abc")));
    EXPECT_EQ(compareText(QStringLiteral("abc"), QStringLiteral("ABD")), -1);
    EXPECT_EQ(compareText(QStringLiteral("B"), QStringLiteral("a")), 1);
    EXPECT_EQ(compareText(QStringLiteral("ab"), QStringLiteral("AB")), 0);
    EXPECT_EQ(compareText(QStringLiteral("ab"), QStringLiteral("abc")), -1);
    // '_' lies between the upper and lower letters: folding to upper case puts it after them.
    EXPECT_EQ(compareText(QStringLiteral("_"), QStringLiteral("a")), 1);
}

TEST(Text, RemoveAllIgnoreCase)
{
    struct Case {
        const char* in;
        const char* token;
        const char* out;
    };
    const Case cases[] = {
        {"ONmIxtal.EXE", ".exe", "ONmIxtal"}, {"a.exe.ExE", ".exe", "a"}, {"..exeexe", ".exe", ".exe"},
        {"sin cambio", ".exe", "sin cambio"}, {"abc", "", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(removeAllIgnoreCase(QString::fromUtf8(c.in), QString::fromUtf8(c.token)), QString::fromUtf8(c.out));
    }
}

TEST(Text, SplitAndJoinLines)
{
    struct Case {
        QString in;
        QStringList lines;
    };
    const Case cases[] = {
        {QStringLiteral("a\r\nb\rc\nd"), {"a", "b", "c", "d"}},
        {QStringLiteral("a\r\n"), {"a"}},
        {QStringLiteral("a\n\n"), {"a", ""}},
        {QStringLiteral("\r\n"), {""}},
        {QStringLiteral("a\n\rb"), {"a", "", "b"}},
        {QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(splitLines(c.in), c.lines);
    }
    EXPECT_EQ(joinLinesCrLf({"uno", "", "dos"}), QStringLiteral("uno\r\n\r\ndos\r\n"));
    EXPECT_EQ(joinLinesCrLf({}), QString());
    EXPECT_EQ(splitLines(joinLinesCrLf({"x", "", "y"})), QStringList({"x", "", "y"}));
}

}  // namespace
