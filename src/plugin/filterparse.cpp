// Filter-string parse: a scan that collects a word until a blank, reads a quoted condition when a
// quote comes, and ends a word that is the whole remaining text. The scan is kept as the host has
// always run it, including its handling of odd input (a leading blank gives an empty first entry,
// a quote inside a word drops the word's first letter, an unclosed quote gives an empty entry),
// because the host package reads the resulting list.

#include "plugin/filterparse.h"

#include "rtl/errors.h"
#include "rtl/text.h"

namespace plugin {

QStringList parseFilter(QString& filter)
{
    if (filter.size() > kMaxFilterLength)
        throw rtl::Exception(QStringLiteral("El filtro excede %1 caracteres").arg(kMaxFilterLength));

    // The remaining text S is text[b, e): removing a prefix or trimming moves the bounds instead
    // of copying the text, which keeps the parse linear in the length of the filter.
    constexpr char16_t kBlank = u' ';
    constexpr char16_t kQuote = u'"';
    const QString text = filter;
    qsizetype b = 0;
    qsizetype e = text.size();
    auto code = [&text](qsizetype i) { return text.at(i).unicode(); };
    auto trimS = [&] {
        while (b < e && code(b) <= 32)
            ++b;
        while (e > b && code(e - 1) <= 32)
            --e;
    };
    auto trimmedEnd = [&] {  // end of S trimmed; S trimmed is empty when it is not above b
        qsizetype te = e;
        while (te > b && code(te - 1) <= 32)
            --te;
        return te;
    };

    QStringList list;
    for (;;) {
        const qsizetype te = trimmedEnd();
        if (te <= b)
            break;  // S trimmed is empty
        // The token T is the characters of S from b up to the scan position; it ends at a blank,
        // or when T trimmed equals S trimmed, which (both starting at b) is the case exactly
        // when T reaches the last character of S above code 32, at te - 1.
        bool ended = false;
        for (qsizetype p = b; p < e && !ended; ++p) {
            const char16_t c = code(p);
            const bool appended = c != kBlank && c != kQuote;
            const qsizetype tokenEnd = appended ? p + 1 : p;
            if (c == kBlank || tokenEnd >= te) {
                list.append(rtl::trim(text.mid(b, tokenEnd - b)));
                b = tokenEnd;  // the token is a prefix of S: its first occurrence is at b
                trimS();
                ended = true;
            } else if (c == kQuote) {
                // Reads the quoted condition that opens the remaining text: the first character
                // of S is taken as the opening quote, even when the quote came after a word.
                ++b;
                const qsizetype close = text.indexOf(QChar(kQuote), b);
                if (close >= 0 && close < e) {
                    list.append(rtl::trim(text.mid(b, close - b)));
                    b = close + 1;
                } else {
                    list.append(QString());
                }
                trimS();
                ended = true;
            }
        }
        // The scan always ends at te - 1 at the latest; should it ever not, stopping here keeps a
        // malformed text from looping forever.
        if (!ended)
            b = e;
    }
    QString s = text.mid(b, e - b);

    if (list.size() > kMaxFilterEntries)
        throw rtl::Exception(QStringLiteral("El filtro excede %1 condiciones").arg(kMaxFilterEntries));

    // From the last entry to the first, so the connector left in s is the one nearest the start.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (rtl::upperCase(list.at(i)).startsWith(QLatin1String("AND"))) {
            s = list.at(i);
            list.removeAt(i);
        }
    }
    filter = s;
    return list;
}

}  // namespace plugin
