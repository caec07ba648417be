#pragma once
// Text-file handle with the runtime's assign / rewrite / append / writeln / close cycle and its
// input/output errors (EInOutError with the runtime's codes: 2 file not found, 3 path not found,
// 5 access denied, 103 file not open, 105 file not open for output).

#include <QString>
#include <cstdio>

namespace rtl {

class TextFile {
public:
    TextFile() = default;
    ~TextFile();  // closes silently
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    void assign(const QString& path);     // names the file; nothing is opened
    void rewrite();                       // create or truncate, open for output
    void append();                        // open for output at the end (creates when missing)
    void write(const QString& text);      // UTF-8, no byte-order mark
    void writeLine(const QString& text);  // text and CR LF
    // Hands the buffered text to the system now; EInOutError 103 when not open, 101 when the
    // write fails (a full disk, a removed device), so a caller learns of it line by line.
    void flush();
    void close();  // EInOutError 103 when not open
    bool isOpen() const { return m_file != nullptr; }
    const QString& path() const { return m_path; }

private:
    QString m_path;
    std::FILE* m_file = nullptr;
};

}  // namespace rtl
