// INI reader with the Windows look-up rules (names without regard to case, first occurrence wins).

#include "rtl/ini.h"

#include "rtl/text.h"

#include <QFile>
#include <QStringDecoder>

namespace rtl {

namespace {

// Settings files written on Windows are UTF-8, UTF-16 with a byte-order mark, or in the Windows
// code page; text that is not valid UTF-8 is read as Latin-1 so that no byte is lost.
QString decode(const QByteArray& data)
{
    if (data.startsWith("\xFF\xFE") || data.startsWith("\xFE\xFF")) {
        auto enc = data.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE;
        QStringDecoder dec(enc);
        return dec.decode(data.mid(2));
    }
    QByteArray body = data;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    QStringDecoder dec(QStringConverter::Utf8);
    QString text = dec.decode(body);
    if (dec.hasError())
        return QString::fromLatin1(body);
    return text;
}

// A value enclosed in a pair of single or double quotes loses them, as the Windows reader does.
QString unquote(const QString& v)
{
    if (v.size() >= 2) {
        const QChar first = v.front();
        if ((first == u'"' || first == u'\'') && v.back() == first)
            return v.mid(1, v.size() - 2);
    }
    return v;
}

// Only plain decimal text counts: an optional sign and digits, within the 32-bit range.
bool parseDecimal(const QString& v, int& out)
{
    qsizetype i = 0;
    if (i < v.size() && (v.at(i) == u'+' || v.at(i) == u'-'))
        ++i;
    if (i == v.size())
        return false;
    for (qsizetype j = i; j < v.size(); ++j) {
        if (v.at(j) < u'0' || v.at(j) > u'9')
            return false;
    }
    bool ok = false;
    out = v.toInt(&ok, 10);
    return ok;
}

}  // namespace

IniFile::IniFile(const QString& path)
{
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        parse(decode(f.readAll()));
}

IniFile IniFile::fromText(const QString& text)
{
    IniFile ini;
    ini.parse(text);
    return ini;
}

void IniFile::parse(const QString& text)
{
    m_sections.clear();
    Section* current = nullptr;
    for (const QString& raw : splitLines(text)) {
        const QString line = trim(raw);
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            qsizetype close = line.indexOf(u']');
            const QString name = trim(close < 0 ? line.mid(1) : line.mid(1, close - 1));
            m_sections.push_back(Section{name, {}});
            current = &m_sections.back();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Lines outside any section and lines without '=' hold no value.
        if (!current || eq < 0)
            continue;
        const QString key = trim(line.left(eq));
        if (key.isEmpty())
            continue;
        current->entries.push_back(Entry{key, unquote(trim(line.mid(eq + 1)))});
    }
}

const IniFile::Section* IniFile::find(const QString& section) const
{
    const QString name = trim(section);
    for (const Section& s : m_sections) {
        if (sameText(s.name, name))
            return &s;
    }
    return nullptr;
}

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const
{
    const Section* s = find(section);
    if (!s)
        return def;
    const QString k = trim(key);
    for (const Entry& e : s->entries) {
        if (sameText(e.key, k))
            return e.value;
    }
    return def;
}

int IniFile::readInteger(const QString& section, const QString& key, int def) const
{
    int n = 0;
    if (!valueExists(section, key) || !parseDecimal(readString(section, key, QString()), n))
        return def;
    return n;
}

bool IniFile::readBool(const QString& section, const QString& key, bool def) const
{
    if (!valueExists(section, key))
        return def;
    const QString v = readString(section, key, QString());
    if (sameText(v, QStringLiteral("true")))
        return true;
    if (sameText(v, QStringLiteral("false")))
        return false;
    int n = 0;
    return parseDecimal(v, n) ? n != 0 : def;
}

bool IniFile::sectionExists(const QString& section) const
{
    return find(section) != nullptr;
}

bool IniFile::valueExists(const QString& section, const QString& key) const
{
    const Section* s = find(section);
    if (!s)
        return false;
    const QString k = trim(key);
    for (const Entry& e : s->entries) {
        if (sameText(e.key, k))
            return true;
    }
    return false;
}

QStringList IniFile::sections() const
{
    QStringList names;
    for (const Section& s : m_sections) {
        bool seen = false;
        for (const QString& n : names)
            seen = seen || sameText(n, s.name);
        if (!seen)
            names.append(s.name);
    }
    return names;
}

QStringList IniFile::keys(const QString& section) const
{
    QStringList names;
    const Section* s = find(section);
    if (!s)
        return names;
    for (const Entry& e : s->entries) {
        bool seen = false;
        for (const QString& n : names)
            seen = seen || sameText(n, e.key);
        if (!seen)
            names.append(e.key);
    }
    return names;
}

}  // namespace rtl
