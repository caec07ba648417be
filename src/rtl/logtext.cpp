// Values written into log lines.
#include "rtl/logtext.h"

namespace rtl {

QString logValue(const QString& text, int max)
{
    // The limit counts input units before escaping, so the result can be longer than `max`.
    const bool cut = text.size() > max;
    const QString kept = cut ? text.left(max) : text;
    QString out;
    out.reserve(kept.size() + 8);
    out += u'"';
    for (qsizetype i = 0; i < kept.size(); ++i) {
        const QChar c = kept.at(i);
        if (c == u'"' || c == u'\\') {
            out += u'\\';
            out += c;
            continue;
        }
        // A pair is copied whole; if its category is excluded, each half falls through and is
        // escaped on its own, like the lone half a cut can leave.
        if (c.isHighSurrogate() && i + 1 < kept.size() && kept.at(i + 1).isLowSurrogate()) {
            const char32_t ucs = QChar::surrogateToUcs4(c, kept.at(i + 1));
            const QChar::Category cat = QChar::category(ucs);
            if (cat != QChar::Other_Format && cat != QChar::Other_PrivateUse && cat != QChar::Other_NotAssigned) {
                out += c;
                out += kept.at(i + 1);
                ++i;
                continue;
            }
        }
        const QChar::Category cat = c.category();
        const bool unsafe = c.isSurrogate() || cat == QChar::Other_Control || cat == QChar::Other_Format
                            || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph
                            || cat == QChar::Other_NotAssigned || (cat == QChar::Separator_Space && c != u' ');
        if (unsafe)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    // Goes inside the closing quote.
    if (cut)
        out += QStringLiteral("...");
    out += u'"';
    return out;
}

}  // namespace rtl
