#pragma once
// Reader of sectioned key=value files with the Windows look-up rules: section and key names are
// compared without regard to case, the first occurrence wins, values are trimmed of blanks, a
// missing file reads as if every key were absent. The one INI reader of the project.

#include <QString>
#include <QStringList>
#include <vector>

namespace rtl {

class IniFile {
public:
    // Reads the whole file once; a missing or unreadable file gives an empty reader.
    explicit IniFile(const QString& path);
    static IniFile fromText(const QString& text);

    QString readString(const QString& section, const QString& key, const QString& def) const;
    // The value as a decimal integer, or `def` when it is absent or not an integer.
    int readInteger(const QString& section, const QString& key, int def) const;
    bool readBool(const QString& section, const QString& key, bool def) const;
    bool sectionExists(const QString& section) const;
    bool valueExists(const QString& section, const QString& key) const;
    QStringList sections() const;
    QStringList keys(const QString& section) const;

private:
    IniFile() = default;
    void parse(const QString& text);
    struct Entry {
        QString key;
        QString value;
    };
    struct Section {
        QString name;
        std::vector<Entry> entries;
    };
    std::vector<Section> m_sections;
    const Section* find(const QString& section) const;
};

}  // namespace rtl
