// Text rules of the host runtime: blank trimming, ASCII-only case mapping, line splitting.

#include "rtl/text.h"

#include <algorithm>

namespace rtl {

namespace {

// Implements the string helpers as free functions that take their input by const reference and
// return a new value, with no shared state. Trimming rests on isBlank, and case mapping,
// comparison and token removal rest on upperAscii and lowerAscii, so non-ASCII letters pass
// through unchanged and lengths never alter. Line splitting and joining are separate single passes
// over their input.
inline bool isBlank(QChar c)
{
    return c.unicode() <= 0x20;
}

inline char16_t upperAscii(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
}
inline char16_t lowerAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
}

// True when `token` occurs in `s` at `pos`, ASCII letters compared without regard to case.
bool matchesAt(const QString& s, qsizetype pos, const QString& token)
{
    // This test keeps s.at(pos + i) in range for the whole loop; a token longer than the rest of
    // the text simply does not match.
    if (pos + token.size() > s.size())
        return false;
    for (qsizetype i = 0; i < token.size(); ++i) {
        if (upperAscii(s.at(pos + i).unicode()) != upperAscii(token.at(i).unicode()))
            return false;
    }
    return true;
}

}  // namespace

QString trim(const QString& s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBlank(s.at(begin)))
        ++begin;
    // For all-blank text begin has already reached end, so this loop does not run and the result
    // is empty.
    while (end > begin && isBlank(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

QString trimLeft(const QString& s)
{
    qsizetype begin = 0;
    while (begin < s.size() && isBlank(s.at(begin)))
        ++begin;
    return s.mid(begin);
}

QString trimRight(const QString& s)
{
    qsizetype end = s.size();
    while (end > 0 && isBlank(s.at(end - 1)))
        --end;
    return s.left(end);
}

QString upperCase(const QString& s)
{
    QString r = s;
    for (QChar& c : r)
        c = QChar(upperAscii(c.unicode()));
    return r;
}

QString lowerCase(const QString& s)
{
    QString r = s;
    for (QChar& c : r)
        c = QChar(lowerAscii(c.unicode()));
    return r;
}

bool sameText(const QString& a, const QString& b)
{
    // ASCII folding keeps the length, so different sizes settle the answer without a scan.
    return a.size() == b.size() && compareText(a, b) == 0;
}

int compareText(const QString& a, const QString& b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = upperAscii(a.at(i).unicode());
        const char16_t y = upperAscii(b.at(i).unicode());
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

QString removeAllIgnoreCase(const QString& s, const QString& token)
{
    // An empty token would match everywhere and advance i by zero, so the loop below would never
    // end.
    if (token.isEmpty())
        return s;
    QString r;
    r.reserve(s.size());
    qsizetype i = 0;
    while (i < s.size()) {
        // Kept text is not scanned again: removing "ab" from "aabb" leaves "ab".
        if (matchesAt(s, i, token)) {
            i += token.size();
        } else {
            r.append(s.at(i));
            ++i;
        }
    }
    return r;
}

QStringList splitLines(const QString& s)
{
    QStringList lines;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < s.size()) {
        const QChar c = s.at(i);
        if (c == u'\r' || c == u'\n') {
            lines.append(s.mid(start, i - start));
            // CR LF counts as one break, so "a\r\n\r\nb" gives "a", "" and "b".
            if (c == u'\r' && i + 1 < s.size() && s.at(i + 1) == u'\n')
                ++i;
            ++i;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < s.size())
        lines.append(s.mid(start));
    return lines;
}

QString joinLinesCrLf(const QStringList& lines)
{
    QString r;
    for (const QString& line : lines) {
        r += line;
        r += QStringLiteral("\r\n");
    }
    return r;
}

}  // namespace rtl
