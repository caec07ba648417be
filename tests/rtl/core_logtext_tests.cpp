// Log values: every character that could end a value, a field or a line is escaped.
#include "rtl/logtext.h"

#include <gtest/gtest.h>

namespace {

TEST(LogValue, QuotesAndEscapesWhatCouldForgeAFieldOrALine)
{
    const struct {
        const char* name;
        QString in;
        const char* out;
    } cases[] = {
        {"plain", QStringLiteral("Progreso"), "\"Progreso\""},
        {"spaces_and_equals_stay_inside_the_quotes", QStringLiteral("a b=c"), "\"a b=c\""},
        {"quote_and_backslash", QStringLiteral("x\" outcome=ok \\"), "\"x\\\" outcome=ok \\\\\""},
        {"line_breaks", QStringLiteral("a\nb\rc\td"), "\"a\\u000ab\\u000dc\\u0009d\""},
        {"unicode_line_and_paragraph_separators", QString(QChar(0x2028)) + QChar(0x2029) + QChar(0x0085),
         "\"\\u2028\\u2029\\u0085\""},
        {"bidirectional_override_and_zero_width", QString(QChar(0x202E)) + QChar(0x200B), "\"\\u202e\\u200b\""},
        {"no_break_space", QString(QChar(0x00A0)), "\"\\u00a0\""},
        {"lone_surrogate", QString(QChar(0xD800)), "\"\\ud800\""},
        {"accents_and_astral_stay", QStringLiteral("Nómina 😀"), "\"Nómina 😀\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rtl::logValue(c.in).toStdString(), c.out);
    }
    EXPECT_EQ(rtl::logValue(QStringLiteral("abcdef"), 3), QStringLiteral("\"abc...\""));
}

}  // namespace
