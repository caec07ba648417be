#pragma once
// A scanner of JSON text for the client's one-pass readers of JSON-RPC responses (internal to the
// wire protocol): values read in place, strings decoded to UTF-16, the rare parts as QJsonValue.

#include "rpc/jsonrpc.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstring>
#include <string>
#include <string_view>

namespace rpc::detail {

// The character a short escape (\" \\ \/ \b \f \n \r \t) stands for; -1 for any other letter.
inline int shortEscape(char e)
{
    switch (e) {
    case '"':
    case '\\':
    case '/':
        return e;
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return -1;
    }
}

// The length of the UTF-8 sequence of two to four bytes at `s` (the text ends before `e`), its
// character in `cp`; 0 when the bytes there are not a well-formed one (overlong, a surrogate,
// past U+10FFFF, or cut short by `e`).
inline int utf8Sequence(const char* s, const char* e, unsigned& cp)
{
    const auto c = static_cast<unsigned char>(*s);
    int extra = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        cp = c & 0x1F;
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        cp = c & 0x0F;
        extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
        cp = c & 0x07;
        extra = 3;
    } else {
        return 0;
    }
    if (e - s <= extra)
        return 0;
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)))
        || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return extra + 1;
}

// The characters of a string are written straight into a buffer sized once for all of them
// (the bytes of the JSON text are as many as the characters at most); the string is then cut
// to the characters written.
inline char16_t* sized(std::u16string& out, size_t n)
{
    out.resize(n);
    return out.data();
}
inline char16_t* sized(QString& out, size_t n)
{
    out.resize(static_cast<qsizetype>(n));
    return reinterpret_cast<char16_t*>(out.data());
}
inline void cutTo(std::u16string& out, size_t n)
{
    out.resize(n);
}
inline void cutTo(QString& out, size_t n)
{
    out.truncate(static_cast<qsizetype>(n));
}

[[noreturn]] inline void malformedJson()
{
    throw RpcError(kParseError, QStringLiteral("Respuesta del servidor de aplicaciones mal formada"));
}

// Thrown by a scanner over the first part of a text when a value goes on past what it holds.
struct NeedMore {};

// A scanner over JSON text: values are read in place, strings decoded into reusable buffers.
// Every fault of the text throws RpcError kParseError (malformedJson). With `partial` the text
// is the first part of a longer one: reading past its end throws NeedMore instead, and the
// reader starts the value again once more text has come.
struct Scanner {
    const char* p;
    const char* end;
    bool partial = false;

    // The text ends in the middle of a value.
    [[noreturn]] void cut() const
    {
        if (partial)
            throw NeedMore{};
        malformedJson();
    }

    void ws()
    {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }
    char peek()
    {
        ws();
        if (p < end)
            return *p;
        if (partial)
            throw NeedMore{};
        return '\0';
    }
    void expect(char c)
    {
        if (peek() != c)
            malformedJson();
        ++p;
    }
    // After an element: true when another follows (a comma), false at the closing bracket.
    bool more(char close)
    {
        const char c = peek();
        if (c == ',') {
            ++p;
            return true;
        }
        if (c != close)
            malformedJson();
        ++p;
        return false;
    }
    bool literal(const char* word)
    {
        const size_t n = std::strlen(word);
        const auto have = static_cast<size_t>(end - p);
        if (have < n) {
            if (partial && std::memcmp(p, word, have) == 0)
                throw NeedMore{};
            return false;
        }
        if (std::memcmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    }
    static unsigned hex(char c)
    {
        if (c >= '0' && c <= '9')
            return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<unsigned>(c - 'A' + 10);
        malformedJson();
    }
    // The closing quote of the string whose characters start at `from` (after its opening
    // quote): the first quote not escaped by an odd number of backslashes; nullptr when the text
    // ends first.
    const char* closingQuote(const char* from) const
    {
        const char* q = from;
        while (true) {
            q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
            if (!q)
                return nullptr;
            const char* b = q;
            while (b > from && b[-1] == '\\')
                --b;
            if ((q - b) % 2 == 0)
                return q;
            ++q;
        }
    }
    // A string (the opening quote next) decoded to UTF-16 into `out`.
    template <class Out>
    void string(Out& out)
    {
        expect('"');
        const char* q = closingQuote(p);
        if (!q)
            cut();
        char16_t* const first = sized(out, static_cast<size_t>(q - p));
        char16_t* o = first;
        const char* s = p;
        while (s < q) {
            // A run of plain ASCII characters, the usual case, one a step; an escaped quote (every
            // attribute of an XML text has two) is taken in the same run.
            while (s < q) {
                const auto a = static_cast<unsigned char>(*s);
                if (a >= 0x20 && a < 0x80 && a != '\\') {
                    *o++ = static_cast<char16_t>(a);
                    ++s;
                } else if (a == '\\' && s[1] == '"') {
                    *o++ = u'"';
                    s += 2;
                } else {
                    break;
                }
            }
            if (s >= q)
                break;
            const auto c = static_cast<unsigned char>(*s);
            if (c < 0x20)
                malformedJson();
            if (c == '\\') {
                if (q - s < 2)
                    malformedJson();
                const char e = s[1];
                s += 2;
                if (const int plain = shortEscape(e); plain >= 0) {
                    *o++ = static_cast<char16_t>(plain);
                    continue;
                }
                switch (e) {
                case 'u': {
                    if (q - s < 4)
                        malformedJson();
                    *o++ = static_cast<char16_t>((hex(s[0]) << 12) | (hex(s[1]) << 8) | (hex(s[2]) << 4) | hex(s[3]));
                    s += 4;
                    break;
                }
                default:
                    malformedJson();
                }
                continue;
            }
            // A sequence cut by the closing quote is not UTF-8 (its bytes are never a quote).
            unsigned cp = 0;
            const int length = utf8Sequence(s, q, cp);
            if (length == 0)
                malformedJson();
            s += length;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
                *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                *o++ = static_cast<char16_t>(cp);
            }
        }
        p = q + 1;
        cutTo(out, static_cast<size_t>(o - first));
    }
    // A string (the opening quote next) of plain ASCII characters only, no escapes: its
    // characters in place, the scanner after it. False, with nothing read, for any other
    // string (string() reads it then).
    bool asciiString(std::string_view& out)
    {
        if (peek() != '"')
            malformedJson();
        const char* s = p + 1;
        while (s < end && static_cast<unsigned char>(*s) >= 0x20 && static_cast<unsigned char>(*s) < 0x80 && *s != '"'
               && *s != '\\')
            ++s;
        if (s >= end)
            cut();
        if (*s != '"')
            return false;
        out = std::string_view(p + 1, static_cast<size_t>(s - p - 1));
        p = s + 1;
        return true;
    }
    // The text of a number (not checked beyond its characters).
    std::string_view number()
    {
        ws();
        const char* s = p;
        while (p < end && ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E'))
            ++p;
        if (p == end && partial)
            throw NeedMore{};  // the number may go on
        if (p == s)
            malformedJson();
        return std::string_view(s, static_cast<size_t>(p - s));
    }
    // Skips one value of any kind.
    void skip()
    {
        std::u16string scratch;
        switch (peek()) {
        case '{':
            ++p;
            if (peek() == '}') {
                ++p;
                return;
            }
            do {
                string(scratch);
                expect(':');
                skip();
            } while (more('}'));
            return;
        case '[':
            ++p;
            if (peek() == ']') {
                ++p;
                return;
            }
            do
                skip();
            while (more(']'));
            return;
        case '"':
            string(scratch);
            return;
        case 't':
            if (!literal("true"))
                malformedJson();
            return;
        case 'f':
            if (!literal("false"))
                malformedJson();
            return;
        case 'n':
            if (!literal("null"))
                malformedJson();
            return;
        default:
            number();
            return;
        }
    }
    // One value as a QJsonValue (for the small and the rare parts: fields, errors, wrapped values).
    QJsonValue value()
    {
        ws();
        const char* s = p;
        skip();
        QByteArray doc("[");
        doc.append(s, p - s);
        doc.append(']');
        QJsonParseError pe;
        const QJsonDocument d = QJsonDocument::fromJson(doc, &pe);
        if (pe.error != QJsonParseError::NoError)
            malformedJson();
        return d.array().at(0);
    }
};

// The members of a JSON-RPC response envelope {"jsonrpc", "id", "result" | "error"} as they are
// read: an error object is thrown as the RpcError it carries (whatever its id), a result with an
// id other than the one asked for as kInvalidRequest.
struct Envelope {
    qint64 id;
    bool haveResult = false, haveId = false, seenId = false;

    static RpcError otherRequest()
    {
        return RpcError(kInvalidRequest,
                        QStringLiteral("Respuesta del servidor de aplicaciones sin resultado o de otra solicitud"));
    }
    // Reads the value of member `key` (its colon read); false for "result", whose value is then
    // next for the caller to read.
    bool member(Scanner& sc, const std::u16string& key)
    {
        if (key == u"error") {
            const QJsonObject e = sc.value().toObject();
            throw RpcError(e.value(QLatin1String("code")).toInt(kInternalError),
                           e.value(QLatin1String("message")).toString());
        }
        if (key == u"id") {
            // An error answer may carry another id (null when the request was unreadable): the
            // id is judged when the result comes, or at the end.
            haveId = sc.value().toInteger(-1) == id;
            seenId = true;
            if (!haveId && haveResult)
                throw otherRequest();
            return true;
        }
        if (key != u"result") {
            sc.skip();
            return true;
        }
        if (haveResult || (!haveId && seenId))
            throw otherRequest();
        haveResult = true;
        return false;
    }
    // After the envelope's closing brace: it had its result and id, and nothing follows.
    void end(Scanner& sc) const
    {
        if (!haveResult || !haveId)
            throw otherRequest();
        sc.ws();
        if (sc.p != sc.end)
            malformedJson();
    }
};

// Reads a JSON-RPC response envelope from `sc` in one pass (see Envelope); `readResult(sc)` reads
// the result's value where it stands.
template <class ReadResult>
void scanResponse(Scanner& sc, qint64 id, ReadResult&& readResult)
{
    Envelope env{id};
    std::u16string key;
    sc.expect('{');
    if (sc.peek() == '}')
        malformedJson();
    do {
        sc.string(key);
        sc.expect(':');
        if (!env.member(sc, key))
            readResult(sc);
    } while (sc.more('}'));
    env.end(sc);
}

}  // namespace rpc::detail
