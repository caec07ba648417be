// BSTR layout and round trip; the root folder, the plain path-component check, and private
// folders and files whatever the umask.

#include "rtl/bstr.h"
#include "rtl/paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <sys/stat.h>
#include <map>
#include <optional>

using namespace rtl;

namespace {

TEST(Bstr, LayoutAndRoundTrip)
{
    // A character outside the basic plane takes two UTF-16 units.
    const QString text = QStringLiteral("Año 😀");
    BSTR b = bstrAlloc(text);
    ASSERT_NE(b, nullptr);
    uint32_t prefix = 0;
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
    EXPECT_EQ(bstrToQString(b), QString::fromUtf16(chars, 3));
    EXPECT_EQ(wideToQString(b), QStringLiteral("a"));  // a plain wide pointer stops at the NUL
    bstrFree(b);

    BSTR zeros = bstrAllocLen(nullptr, 2);
    EXPECT_EQ(bstrToQString(zeros), QString(2, QChar(0)));
    bstrFree(zeros);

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
    EXPECT_EQ(bstrAllocLen(nullptr, 0x80000000u), nullptr);
}

// ---------------------------------------------------------------------------------------------

// Sets or clears environment variables for one test and restores them afterwards.
class Env : public testing::Test {
protected:
    void set(const char* name, const std::optional<QByteArray>& value)
    {
        if (!m_saved.count(name))
            m_saved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    void TearDown() override
    {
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
    EXPECT_EQ(orvaloRoot(), QStringLiteral("/data/orvalo"));
    set("XDG_DATA_HOME", QByteArray("relative/dir"));
    EXPECT_EQ(orvaloRoot(), QStringLiteral("/home/ana/.local/share/orvalo"));
    set("XDG_DATA_HOME", std::nullopt);
    set("ORVALO_ROOT", std::nullopt);
    EXPECT_EQ(orvaloRoot(), QStringLiteral("/home/ana/.local/share/orvalo"));
}

TEST_F(Env, PathsUnderTheRoot)
{
    set("ORVALO_ROOT", QByteArray("/srv/orvalo/"));
    EXPECT_EQ(orvaloPath(QStringLiteral("Version/Textos.ini")), QStringLiteral("/srv/orvalo/Version/Textos.ini"));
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

// The permission bits of `path` (-1 when it does not exist).
int modeOf(const QString& path)
{
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets the umask for one test and restores it after.
struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(Paths, PrivateFoldersAndFilesAreTheUsersAloneWhateverTheUmask)
{
    const Umask open(022);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Every folder made is 0700; an existing leaf of this user is tightened, its parents kept.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString leaf = dir.filePath(QStringLiteral("ridi/nm/wrk/ANA/Temp"));
    ASSERT_TRUE(makePrivatePath(leaf));
    for (const char* f : {"ridi", "ridi/nm", "ridi/nm/wrk", "ridi/nm/wrk/ANA", "ridi/nm/wrk/ANA/Temp"})
        EXPECT_EQ(modeOf(dir.filePath(QString::fromLatin1(f))), 0700) << f;
    EXPECT_EQ(modeOf(dir.path()), 0755);
    const QString shared = dir.filePath(QStringLiteral("compartida"));
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0755), 0);
    EXPECT_TRUE(makePrivatePath(shared));
    EXPECT_EQ(modeOf(shared), 0700);
    // A file in the way is no folder.
    QFile stray(dir.filePath(QStringLiteral("archivo")));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    EXPECT_FALSE(makePrivatePath(dir.filePath(QStringLiteral("archivo/sub"))));

    // A file created is 0600; an existing file opened again keeps its mode.
    QFile nuevo(dir.filePath(QStringLiteral("respuesta.xml")));
    ASSERT_TRUE(openPrivate(nuevo, QIODevice::WriteOnly | QIODevice::NewOnly));
    nuevo.close();
    EXPECT_EQ(modeOf(nuevo.fileName()), 0600);
    ASSERT_EQ(::chmod(QFile::encodeName(nuevo.fileName()).constData(), 0640), 0);
    ASSERT_TRUE(openPrivate(nuevo, QIODevice::WriteOnly | QIODevice::Truncate));
    nuevo.close();
    EXPECT_EQ(modeOf(nuevo.fileName()), 0640);
}

TEST(Paths, ADatabaseAndItsCompanionFilesAreTightened)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("orvalo.db"));
    const struct {
        const char* suffix;
        int before, after;
    } cases[] = {
        {"", 0644, 0600}, {"-wal", 0666, 0600}, {"-shm", 0644, 0600}, {"-journal", 0604, 0600}, {".bak", 0644, 0644},
    };
    for (const auto& c : cases) {
        QFile f(db + QLatin1String(c.suffix));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(f.fileName()).constData(), static_cast<mode_t>(c.before)), 0);
    }
    EXPECT_EQ(tightenDatabaseFiles(db), QStringList());
    for (const auto& c : cases)
        EXPECT_EQ(modeOf(db + QLatin1String(c.suffix)), c.after) << c.suffix;
    // A missing database and missing companions are no failure.
    EXPECT_EQ(tightenDatabaseFiles(dir.filePath(QStringLiteral("otra.db"))), QStringList());
}

}  // namespace
