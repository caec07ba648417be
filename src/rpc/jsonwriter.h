#pragma once
// Compact JSON text writer that appends to a byte buffer: exact control of number text (shortest
// round-trip form) and of string escapes, and fast enough for large provider answers.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <string>

namespace rpc {

class JsonWriter {
public:
    // Structural tokens; the writer puts the commas between members and elements itself.
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // A member name inside an object; the next value written is its value.
    void key(const char* name);
    void key(const QString& name);

    void null();
    void boolean(bool v);
    void integer(int64_t v);
    void unsignedInteger(uint64_t v);
    // A finite double in its shortest round-trip text; the caller handles NaN, infinities and -0.
    void number(double v);
    // A number whose text the caller made (must be valid JSON number text).
    void rawNumber(const char* text, size_t len);
    // UTF-16 text as a JSON string: UTF-8, with \" \\ control characters and unpaired surrogates
    // escaped, so that every UTF-16 text comes back unchanged.
    void string(const QString& v);
    void string(const char* utf8);
    // UTF-8 bytes as a JSON string, copied as they are when they are valid UTF-8; bytes that are
    // not are read as QString::fromUtf8 reads them (replacement characters).
    void stringUtf8(const char* utf8, size_t len);
    // Inserts already-encoded JSON text as one value.
    void raw(const std::string& json);

    const std::string& text() const { return m_out; }
    std::string take() { return std::move(m_out); }
    void reserve(size_t n) { m_out.reserve(n); }

private:
    void separator();
    void quoted(const QString& v);  // string() without the separator
    std::string m_out;
    // One flag per open level: true once the level holds an element (a comma goes before the next).
    std::string m_levels;
    bool m_afterKey = false;
};

// Shortest text that reads back as exactly `v` (finite values): std::to_chars.
std::string shortestDouble(double v);
// Shortest text that reads back, through a double, as exactly `v` (finite values).
std::string shortestFloat(float v);

}  // namespace rpc
