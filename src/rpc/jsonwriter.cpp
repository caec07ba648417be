// Compact JSON text writer.
#include "rpc/jsonwriter.h"

#include <cstring>
#include <charconv>

namespace rpc {

void JsonWriter::separator()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_levels.empty()) {
        if (m_levels.back())
            m_out.push_back(',');
        else
            m_levels.back() = 1;
    }
}

void JsonWriter::beginObject()
{
    separator();
    m_out.push_back('{');
    m_levels.push_back(0);
}

void JsonWriter::endObject()
{
    m_out.push_back('}');
    m_levels.pop_back();
}

void JsonWriter::beginArray()
{
    separator();
    m_out.push_back('[');
    m_levels.push_back(0);
}

void JsonWriter::endArray()
{
    m_out.push_back(']');
    m_levels.pop_back();
}

void JsonWriter::key(const char* name)
{
    string(name);
    m_out.push_back(':');
    m_afterKey = true;
}

void JsonWriter::key(const QString& name)
{
    string(name);
    m_out.push_back(':');
    m_afterKey = true;
}

void JsonWriter::null()
{
    separator();
    m_out.append("null");
}

void JsonWriter::boolean(bool v)
{
    separator();
    m_out.append(v ? "true" : "false");
}

void JsonWriter::integer(int64_t v)
{
    separator();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_out.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(uint64_t v)
{
    separator();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_out.append(buf, r.ptr);
}

void JsonWriter::number(double v)
{
    separator();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_out.append(buf, r.ptr);
}

void JsonWriter::rawNumber(const char* text, size_t len)
{
    separator();
    m_out.append(text, len);
}

void JsonWriter::raw(const std::string& json)
{
    separator();
    m_out.append(json);
}

static void appendEscape(std::string& out, unsigned code)
{
    static const char hex[] = "0123456789abcdef";
    out.append("\\u");
    out.push_back(hex[(code >> 12) & 15]);
    out.push_back(hex[(code >> 8) & 15]);
    out.push_back(hex[(code >> 4) & 15]);
    out.push_back(hex[code & 15]);
}

// The escape of a character JSON does not take as it is in a string (a quote, a backslash, a
// control character): the short form where JSON has one, else "\u00XX".
static inline void appendEscaped(std::string& out, unsigned c)
{
    switch (c) {
    case '"':
        out.append("\\\"");
        break;
    case '\\':
        out.append("\\\\");
        break;
    case '\n':
        out.append("\\n");
        break;
    case '\r':
        out.append("\\r");
        break;
    case '\t':
        out.append("\\t");
        break;
    default:
        appendEscape(out, c);
    }
}

void JsonWriter::string(const QString& v)
{
    separator();
    quoted(v);
}

void JsonWriter::quoted(const QString& v)
{
    const char16_t* p = reinterpret_cast<const char16_t*>(v.utf16());
    const qsizetype n = v.size();
    // Room for the usual text, one byte a character, at once.
    m_out.reserve(m_out.size() + static_cast<size_t>(n) + 2);
    m_out.push_back('"');
    // ASCII characters, the quote and the backslash among them (an XML text such as an 8 MB
    // answer has a quote every few characters), go in through a small buffer without ending it;
    // any other character is written after the buffer's bytes.
    char run[4096];
    size_t k = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned c = p[i];
        if (c >= 0x20 && c < 0x80) {
            if (k + 2 > sizeof run) {
                m_out.append(run, k);
                k = 0;
            }
            if (c == '"' || c == '\\')
                run[k++] = '\\';
            run[k++] = static_cast<char>(c);
            continue;
        }
        if (k > 0) {
            m_out.append(run, k);
            k = 0;
        }
        if (c < 0x80) {
            appendEscaped(m_out, c);  // a control character
        } else if (c < 0x800) {
            m_out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            m_out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            unsigned cp = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
            m_out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            m_out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate has no UTF-8 form; the escape keeps it.
            appendEscape(m_out, c);
        } else {
            m_out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            m_out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    m_out.append(run, k);
    m_out.push_back('"');
}

void JsonWriter::string(const char* utf8)
{
    string(QString::fromUtf8(utf8));
}

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one (overlong
// forms, surrogates and code points above U+10FFFF are not valid).
static size_t utf8Sequence(const unsigned char* p, size_t n)
{
    const unsigned c = p[0];
    size_t len = 0;
    unsigned cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else
        return 0;
    if (len > n)
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

void JsonWriter::stringUtf8(const char* utf8, size_t len)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    separator();
    // One pass: plain bytes are copied in runs, escapes written, multi-byte sequences checked.
    const size_t start = m_out.size();
    m_out.push_back('"');
    size_t plain = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < len;) {
        // Eight plain bytes at a time: none at or above 0x80, below 0x20, a quote or a backslash.
        if (i + 8 <= len) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            auto zeroByte = [](uint64_t x) { return (x - ones) & ~x & highs; };
            if (((w & highs) | ((w - 0x20 * ones) & ~w & highs) | zeroByte(w ^ ('"' * ones))
                 | zeroByte(w ^ ('\\' * ones)))
                == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned c = p[i];
        if (c >= 0x80) {
            const size_t seq = utf8Sequence(p + i, len - i);
            if (seq == 0) {
                // Not UTF-8: written again from the text as the Qt reader decodes it.
                m_out.resize(start);
                quoted(QString::fromUtf8(utf8, static_cast<qsizetype>(len)));
                return;
            }
            i += seq;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        m_out.append(utf8 + plain, i - plain);
        plain = i + 1;
        appendEscaped(m_out, c);
        ++i;
    }
    m_out.append(utf8 + plain, len - plain);
    m_out.push_back('"');
}

std::string shortestDouble(double v)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string shortestFloat(float v)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // A JSON reader parses into a double; the float's own shortest text can, near a rounding
    // boundary, round differently through the double. Then the double text of the float is used.
    double back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    if (static_cast<float>(back) != v)
        return shortestDouble(static_cast<double>(v));
    return s;
}

}  // namespace rpc
