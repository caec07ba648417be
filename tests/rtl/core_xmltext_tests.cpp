// XML text escaping: markup, blanks and the characters XML cannot carry, under each option.
#include "rtl/xmltext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(XmlEscaped, ReplacesWhatEachOptionAsks)
{
    using std::string_literals::operator""s;
    // The first flag turns tab, line feed and carriage return into character references; the
    // second replaces characters XML cannot carry with U+FFFD. Markup is escaped under the three
    // combinations used here.
    const rtl::XmlEscape attribute{true, false};      // the engine's document attributes
    const rtl::XmlEscape outside{true, true};         // the receipt's attributes
    const rtl::XmlEscape characterData{false, true};  // the receipt's message
    // The s suffix keeps the embedded NUL, which a plain literal would end at. The literals are
    // split after a hexadecimal escape because "\x01b" would be read as the single character 0x1B.
    const struct {
        const char* name;
        std::string in;
        rtl::XmlEscape how;
        std::string out;
    } cases[] = {
        {"empty", "", attribute, ""},
        {"plain_and_non_ascii", "Nómina año € 𝄞", attribute, "Nómina año € 𝄞"},
        {"markup_apostrophe_stays", "a<b>c&d\"e'f", attribute, "a&lt;b&gt;c&amp;d&quot;e'f"},
        {"references_stay_text", "&amp; &#10;", attribute, "&amp;amp; &amp;#10;"},
        {"blanks_in_an_attribute", "a\tb\nc\rd", attribute, "a&#9;b&#10;c&#13;d"},
        {"blanks_in_character_data", "a\tb\nc\rd", characterData, "a\tb\nc\rd"},
        {"controls_kept_without_replacing",
         "a\x01"s
         "b\x1f"
         "\0"s,
         attribute,
         "a\x01"
         "b\x1f"
         "\0"s},
        {"controls_replaced",
         "a\x01"s
         "b\x1f"
         "\0"s
         "c",
         outside,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\xEF\xBF\xBD"
         "c"},
        {"fffe_ffff_replaced", "x\xEF\xBF\xBEy\xEF\xBF\xBFz", characterData, "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
        {"fffe_kept_without_replacing", "x\xEF\xBF\xBE", attribute, "x\xEF\xBF\xBE"},
        {"fffd_and_cut_sequence_at_the_end_stay", "\xEF\xBF\xBD\xEF\xBF", outside, "\xEF\xBF\xBD\xEF\xBF"},
        {"markup_in_character_data", "<&>\"", characterData, "&lt;&amp;&gt;&quot;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with content, so the test fails if the function overwrites the buffer instead of
        // appending to it.
        QByteArray out = "pre:";
        rtl::appendXmlEscaped(out, c.in, c.how);
        // Both sides carry their length, so the NUL and what follows it take part in the
        // comparison.
        EXPECT_EQ(out.toStdString(), "pre:" + c.out);
    }
}

}  // namespace
