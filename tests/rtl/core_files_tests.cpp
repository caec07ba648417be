// Text files (output cycle and its I/O errors) and the INI reader's look-up rules.

#include "rtl/errors.h"
#include "rtl/ini.h"
#include "rtl/textfile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <unistd.h>

using namespace rtl;

namespace {

class Files : public testing::Test {
protected:
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QByteArray contents(const QString& name) const
    {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    void writeBytes(const QString& name, const QByteArray& bytes) const
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

// The I/O error a call raises, as "code|message"; "none" when it raises nothing.
template <typename F>
std::string ioError(F&& f)
{
    try {
        f();
    } catch (const EInOutError& e) {
        return std::to_string(e.errorCode()) + "|" + e.message().toStdString();
    }
    return "none";
}

TEST_F(Files, RewriteWriteAppendClose)
{
    TextFile tx;
    tx.assign(path("log.txt"));
    tx.rewrite();
    EXPECT_TRUE(tx.isOpen());
    tx.writeLine(QStringLiteral("Año"));
    tx.write(QStringLiteral("a"));
    tx.write(QStringLiteral("b"));
    tx.close();
    EXPECT_FALSE(tx.isOpen());
    EXPECT_EQ(contents("log.txt"), QByteArray("A\xC3\xB1o\r\nab"));

    tx.append();
    tx.writeLine(QStringLiteral("c"));
    tx.close();
    EXPECT_EQ(contents("log.txt"), QByteArray("A\xC3\xB1o\r\nabc\r\n"));

    tx.rewrite();
    tx.writeLine(QStringLiteral("new"));
    tx.close();
    EXPECT_EQ(contents("log.txt"), QByteArray("new\r\n"));
}

TEST_F(Files, AppendCreatesAMissingFile)
{
    TextFile tx;
    tx.assign(path("new.txt"));
    tx.append();
    tx.writeLine(QStringLiteral("x"));
    tx.close();
    EXPECT_EQ(contents("new.txt"), QByteArray("x\r\n"));
}

TEST_F(Files, DestructorFlushesAndCloses)
{
    {
        TextFile tx;
        tx.assign(path("d.txt"));
        tx.rewrite();
        tx.write(QStringLiteral("kept"));
    }
    EXPECT_EQ(contents("d.txt"), QByteArray("kept"));
}

TEST_F(Files, FileNotOpen)
{
    const std::string p = path("f.txt").toStdString();
    TextFile tx;
    tx.assign(path("f.txt"));
    EXPECT_EQ(ioError([&] { tx.writeLine(QStringLiteral("x")); }),
              "103|Error de E/S 103: el archivo no está abierto para escritura: " + p);
    EXPECT_EQ(ioError([&] { tx.close(); }), "103|Error de E/S 103: el archivo no está abierto: " + p);
    tx.rewrite();
    tx.close();
    EXPECT_EQ(ioError([&] { tx.write(QStringLiteral("x")); }),
              "103|Error de E/S 103: el archivo no está abierto para escritura: " + p);
    EXPECT_EQ(ioError([&] { tx.close(); }), "103|Error de E/S 103: el archivo no está abierto: " + p);
    TextFile never;
    EXPECT_EQ(ioError([&] { never.write(QStringLiteral("x")); }),
              "103|Error de E/S 103: el archivo no está abierto para escritura");
    EXPECT_EQ(ioError([&] { never.rewrite(); }), "102|Error de E/S 102: no se ha asignado un nombre de archivo");
}

TEST_F(Files, OpenErrors)
{
    TextFile tx;
    const QString missing = path("no/such/folder/f.txt");
    tx.assign(missing);
    EXPECT_EQ(ioError([&] { tx.rewrite(); }),
              "3|Error de E/S 3: no se encontró la ruta (No such file or directory): " + missing.toStdString());
    EXPECT_FALSE(tx.isOpen());
    EXPECT_EQ(ioError([&] { tx.append(); }).substr(0, 2), "3|");

    // A folder cannot be opened as a file, not even by root.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("sub")));
    tx.assign(path("sub"));
    EXPECT_EQ(ioError([&] { tx.rewrite(); }),
              "5|Error de E/S 5: acceso denegado (Is a directory): " + path("sub").toStdString());
}

TEST_F(Files, PermissionDenied)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root bypasses permission bits";
    writeBytes("ro.txt", "old");
    QFile::setPermissions(path("ro.txt"), QFileDevice::ReadOwner);
    TextFile tx;
    tx.assign(path("ro.txt"));
    EXPECT_EQ(ioError([&] { tx.rewrite(); }),
              "5|Error de E/S 5: acceso denegado (Permission denied): " + path("ro.txt").toStdString());
    EXPECT_EQ(contents("ro.txt"), QByteArray("old"));
}

TEST_F(Files, WriteFailureIsReported)
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full";
    TextFile tx;
    tx.assign(QStringLiteral("/dev/full"));
    tx.rewrite();
    tx.write(QStringLiteral("lost"));
    // The text is buffered; the full disk shows when it is flushed, and must not pass silently.
    EXPECT_EQ(ioError([&] { tx.close(); }),
              "101|Error de E/S 101: error de escritura en el disco (No space left on device): /dev/full");
    EXPECT_FALSE(tx.isOpen());
}

// ---------------------------------------------------------------------------------------------

const char* const kIni = "; comment line\n"
                         "orphan=outside any section\n"
                         "[Rutas]\r\n"
                         "  Reportes =  /srv/rep  \r\n"
                         "reportes=second\r\n"
                         "Vacio=\r\n"
                         "Citado=\"  con espacios  \"\r\n"
                         ";Comentado=1\r\n"
                         "sin igual\r\n"
                         "Url=http://x/?a=b\r\n"
                         "[ Numeros ]\n"
                         "Entero=42\n"
                         "Negativo=-7\n"
                         "Mixto=12abc\n"
                         "Hex=0x10\n"
                         "Grande=99999999999\n"
                         "Verdad=TRUE\n"
                         "Uno=1\n"
                         "Cero=0\n"
                         "[RUTAS]\n"
                         "Reportes=third\n"
                         "Otra=from duplicate section\n";

TEST(Ini, LookUpIgnoresCaseAndFirstOccurrenceWins)
{
    const IniFile ini = IniFile::fromText(QString::fromUtf8(kIni));
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"rutas", "REPORTES", "/srv/rep"}, {"Rutas", "Vacio", ""},        {"Rutas", "Citado", "  con espacios  "},
        {"Rutas", "Url", "http://x/?a=b"}, {"NUMEROS", "entero", "42"},   {"Rutas", "Comentado", "<def>"},
        {"Rutas", "Otra", "<def>"},  // only the first section of a name is read
        {"Rutas", "orphan", "<def>"},      {"Nada", "Reportes", "<def>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(ini.readString(QString::fromUtf8(c.section), QString::fromUtf8(c.key), QStringLiteral("<def>")),
                  QString::fromUtf8(c.value));
    }
    EXPECT_TRUE(ini.sectionExists(QStringLiteral("numeros")));
    EXPECT_FALSE(ini.sectionExists(QStringLiteral("Otros")));
    EXPECT_TRUE(ini.valueExists(QStringLiteral("rutas"), QStringLiteral("vacio")));
    EXPECT_FALSE(ini.valueExists(QStringLiteral("rutas"), QStringLiteral("sin igual")));
    EXPECT_EQ(ini.sections(), QStringList({"Rutas", "Numeros"}));
    EXPECT_EQ(ini.keys(QStringLiteral("RUTAS")), QStringList({"Reportes", "Vacio", "Citado", "Url"}));
}

TEST(Ini, NumbersAndBooleans)
{
    const IniFile ini = IniFile::fromText(QString::fromUtf8(kIni));
    struct Case {
        const char* key;
        int integer;
        bool boolean;
    };
    // Defaults are -1 and true, so a value that is not read shows as such.
    const Case cases[] = {
        {"Entero", 42, true}, {"Negativo", -7, true}, {"Mixto", -1, true}, {"Hex", -1, true},   {"Grande", -1, true},
        {"Verdad", -1, true}, {"Uno", 1, true},       {"Cero", 0, false},  {"Falta", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ini.readInteger(QStringLiteral("Numeros"), QString::fromUtf8(c.key), -1), c.integer);
        EXPECT_EQ(ini.readBool(QStringLiteral("Numeros"), QString::fromUtf8(c.key), true), c.boolean);
    }
    EXPECT_FALSE(ini.readBool(QStringLiteral("Numeros"), QStringLiteral("Mixto"), false));
}

TEST_F(Files, IniFromFile)
{
    IniFile missing(path("missing.ini"));
    EXPECT_EQ(missing.readString(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("def")),
              QStringLiteral("def"));
    EXPECT_TRUE(missing.sections().isEmpty());

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"utf8", QByteArray("[S]\nK=A\xC3\xB1o\n")},
        {"utf8_bom", QByteArray("\xEF\xBB\xBF[S]\nK=A\xC3\xB1o\n")},
        {"windows_code_page", QByteArray("[S]\nK=A\xF1o\n")},
        {"utf16", QByteArray("\xFF\xFE[\0S\0]\0\n\0K\0=\0A\0\xF1\0o\0", 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(QStringLiteral("t.ini"), c.bytes);
        IniFile ini(path("t.ini"));
        EXPECT_EQ(ini.readString(QStringLiteral("s"), QStringLiteral("k"), QString()), QStringLiteral("Año"));
    }
}

}  // namespace
