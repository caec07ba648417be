// Fuzz target of the INI reader: any file reads without a crash (UTF-8, UTF-16 with a byte-order
// mark, or Latin-1), and what it reads follows the look-up rules: every listed section and key
// exists and is found again under other letter cases, a value never spans lines, and an integer
// is read exactly when the value is plain decimal text in range.

#include "rtl/ini.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> g_dir;

void endAll()
{
    g_dir.reset();
}

bool isAscii(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() > 127)
            return false;
    return true;
}

void check(const rtl::IniFile& ini)
{
    static const QRegularExpression kDecimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString absent = QStringLiteral("\x01absent");
    for (const QString& section : ini.sections()) {
        if (!ini.sectionExists(section))
            std::abort();
        const bool ascii = isAscii(section);
        if (ascii && (!ini.sectionExists(section.toUpper()) || !ini.sectionExists(section.toLower())))
            std::abort();
        for (const QString& key : ini.keys(section)) {
            if (!ini.valueExists(section, key))
                std::abort();
            const QString value = ini.readString(section, key, absent);
            if (value == absent || value.contains(u'\n') || value.contains(u'\r'))
                std::abort();
            if (ascii && isAscii(key) && ini.readString(section.toUpper(), key.toLower(), absent) != value)
                std::abort();
            bool inRange = false;
            const int n = value.toInt(&inRange, 10);
            const bool decimal = kDecimal.match(value).hasMatch() && inRange;
            const int read = ini.readInteger(section, key, decimal ? n + 1 : 7);
            if (decimal ? read != n : read != 7)
                std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = std::make_unique<QTemporaryDir>();
    std::atexit(endAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    check(rtl::IniFile::fromText(QString::fromUtf8(bytes)));
    const QString path = g_dir->filePath(QStringLiteral("fuzz.ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        std::abort();
    f.close();
    check(rtl::IniFile(path));
    return 0;
}
