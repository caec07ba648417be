// BSTR layout and round trip; the root folder and the plain path-component check.

#include "rtl/bstr.h"
#include "rtl/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>

using namespace rtl;

namespace {

// Checks the memory layout of BSTR strings, the choice of the root folder from environment
// variables, and which names pass as a single path component. The string tests allocate, inspect
// and free each BSTR themselves. The folder tests change the process environment through the Env
// fixture, which puts the old values back after each test.
TEST(Bstr, LayoutAndRoundTrip)
{
    // A character outside the basic plane takes two UTF-16 units.
    const QString text = QStringLiteral("Año 😀");
    BSTR b = bstrAlloc(text);
    ASSERT_NE(b, nullptr);
    uint32_t prefix = 0;
    // The length sits in the four bytes before the pointer and counts bytes without the
    // terminator: this text has 6 units, so the prefix is 12.
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(b) - 4, 4);
    EXPECT_EQ(prefix, uint32_t(text.size() * 2));
    EXPECT_EQ(bstrLen(b), uint32_t(text.size()));
    EXPECT_EQ(b[text.size()], u'\0');
    EXPECT_EQ(bstrToQString(b), text);
    EXPECT_EQ(wideToQString(b), text);
    bstrFree(b);
}

TEST(Bstr, EmbeddedNulAndEmpty)
{
    const char16_t chars[] = {u'a', 0, u'b'};
    BSTR b = bstrAllocLen(chars, 3);
    // The length comes from the prefix, so the NUL in the middle survives.
    EXPECT_EQ(bstrToQString(b), QString::fromUtf16(chars, 3));
    EXPECT_EQ(wideToQString(b), QStringLiteral("a"));  // a plain wide pointer stops at the NUL
    bstrFree(b);

    // A null source with a length gives that many zero units.
    BSTR zeros = bstrAllocLen(nullptr, 2);
    EXPECT_EQ(bstrToQString(zeros), QString(2, QChar(0)));
    bstrFree(zeros);

    // An empty string still gets a real allocation with a terminator; null is a separate case,
    // accepted by the calls below.
    BSTR empty = bstrAlloc(QString());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(bstrLen(empty), 0u);
    EXPECT_EQ(empty[0], u'\0');
    bstrFree(empty);

    bstrFree(nullptr);
    EXPECT_EQ(bstrLen(nullptr), 0u);
    EXPECT_EQ(bstrToQString(nullptr), QString());
    EXPECT_EQ(wideToQString(nullptr), QString());
}

TEST(Bstr, LengthBeyondThePrefixIsRefused)
{
    // 0x80000000 units would take 2^32 bytes, one more than a 32-bit prefix can hold.
    EXPECT_EQ(bstrAllocLen(nullptr, 0x80000000u), nullptr);
}

// ---------------------------------------------------------------------------------------------

// Sets or clears environment variables for one test and restores them afterwards.
class Env : public testing::Test {
protected:
    void set(const char* name, const std::optional<QByteArray>& value)
    {
        // Only the first change of a name is saved. A test may set the same variable several
        // times, and saving again would restore the test's own value.
        if (!m_saved.count(name))
            m_saved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    void TearDown() override
    {
        // A variable that was not set before is removed, since an empty value is not the same as
        // an unset one.
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name.c_str(), *value);
            else
                qunsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<QByteArray>> m_saved;
};

TEST_F(Env, RootFolderChoice)
{
    set("HOME", QByteArray("/home/ana"));
    set("ORVALO_ROOT", QByteArray("/srv/orvalo"));
    set("XDG_DATA_HOME", QByteArray("/data"));
    EXPECT_EQ(orvaloRoot(), QStringLiteral("/srv/orvalo"));
    set("ORVALO_ROOT", QByteArray(""));
    // An empty ORVALO_ROOT counts as unset, so the choice falls to XDG_DATA_HOME with the folder
    // name added.
    EXPECT_EQ(orvaloRoot(), QStringLiteral("/data/orvalo"));
    set("XDG_DATA_HOME", QByteArray("relative/dir"));
    // A relative XDG_DATA_HOME is passed over in favour of the default under HOME.
    EXPECT_EQ(orvaloRoot(), QStringLiteral("/home/ana/.local/share/orvalo"));
    set("XDG_DATA_HOME", std::nullopt);
    set("ORVALO_ROOT", std::nullopt);
    EXPECT_EQ(orvaloRoot(), QStringLiteral("/home/ana/.local/share/orvalo"));
}

TEST_F(Env, PathsUnderTheRoot)
{
    set("ORVALO_ROOT", QByteArray("/srv/orvalo/"));
    // The root's trailing slash must not be doubled in the result.
    EXPECT_EQ(orvaloPath(QStringLiteral("Version/Textos.ini")), QStringLiteral("/srv/orvalo/Version/Textos.ini"));
    // Backslashes become slashes, and a leading one still means a path below the root.
    EXPECT_EQ(orvaloPath(QStringLiteral("\\ridi\\nm\\wrk\\ANA\\Temp")),
              QStringLiteral("/srv/orvalo/ridi/nm/wrk/ANA/Temp"));
    EXPECT_EQ(orvaloPath(QString()), QStringLiteral("/srv/orvalo"));
}

TEST(Paths, PlainPathComponent)
{
    struct Case {
        QString s;
        bool plain;
    };
    // Only the exact names "." and ".." are refused for their dots, so "..." passes. Either kind
    // of slash, a NUL or an empty name is refused.
    const Case cases[] = {
        {QStringLiteral("ANA"), true},     {QStringLiteral("ana.perez"), true},
        {QStringLiteral("..."), true},     {QString(), false},
        {QStringLiteral("."), false},      {QStringLiteral(".."), false},
        {QStringLiteral("../etc"), false}, {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},   {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s.toStdString());
        EXPECT_EQ(isPlainPathComponent(c.s), c.plain);
    }
}

}  // namespace
