// XML text escaping of UTF-8 bytes.
#include "rtl/xmltext.h"

namespace rtl {

// Copies the text in runs: from marks the first byte not yet appended, and a run goes out only
// when a byte needs replacing, so text with nothing to escape takes a single append. "a<b" is
// appended as "a", "&lt;" and "b". Going byte by byte is enough, since no byte of a multi-byte
// UTF-8 character equals an ASCII one.
void appendXmlEscaped(QByteArray& out, std::string_view text, XmlEscape how)
{
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    size_t from = 0;                                             // start of the bytes not yet appended
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* rep = nullptr;
        size_t skip = 1;
        switch (c) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '"':
            rep = "&quot;";
            break;
        case '\t':
            rep = how.attribute ? "&#9;" : nullptr;
            break;
        case '\n':
            rep = how.attribute ? "&#10;" : nullptr;
            break;
        case '\r':
            rep = how.attribute ? "&#13;" : nullptr;
            break;
        default:
            if (!how.replaceUnrepresentable)
                break;
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                rep = kReplacement;
            } else if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF'
                       && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                rep = kReplacement;  // U+FFFE or U+FFFF
                skip = 3;
            }
            break;
        }
        if (!rep)
            continue;
        out.append(text.data() + from, qsizetype(i - from));
        out.append(rep);
        from = i + skip;
        // The loop's own ++i adds the last step.
        i += skip - 1;
    }
    out.append(text.data() + from, qsizetype(text.size() - from));
}

}  // namespace rtl
