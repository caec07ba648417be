// The filter-string parse: worked examples, edge cases and the length limit, as one table.

#include "plugin/filterparse.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

namespace {

struct FilterCase {
    const char* name;
    QString input;
    QStringList entries;
    QString rest;  // the filter text after the parse
};

std::ostream& operator<<(std::ostream& os, const FilterCase& c)
{
    return os << c.name;
}

class FilterParse : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterParse, SplitsIntoEntriesAndKeepsTheFirstConnector)
{
    const FilterCase& c = GetParam();
    QString filter = c.input;
    const QStringList entries = plugin::parseFilter(filter);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(filter, c.rest);
}

const QString q = QStringLiteral("\"");

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterParse,
    ::testing::Values(
        FilterCase{"two_quoted_joined_by_and", q + "A = 1" + q + " AND " + q + "B = 2" + q, {"A = 1", "B = 2"}, "AND"},
        FilterCase{"unquoted_words_are_separate_entries", "COD_EMPR = 1", {"COD_EMPR", "=", "1"}, ""},
        FilterCase{"both_connectors_removed_first_kept",
                   q + "A = 1" + q + " AND " + q + "B = 2" + q + " and " + q + "C = 3" + q,
                   {"A = 1", "B = 2", "C = 3"},
                   "AND"},
        FilterCase{"first_connector_kept_as_written",
                   q + "A" + q + " and " + q + "B" + q + " AND " + q + "C" + q,
                   {"A", "B", "C"},
                   "and"},
        FilterCase{"single_word_ends_at_end_of_text", "X1", {"X1"}, ""},
        FilterCase{"quoted_condition_beginning_with_and_is_removed",
                   q + "andrea = 1" + q + " OR " + q + "B" + q,
                   {"OR", "B"},
                   "andrea = 1"},
        FilterCase{"other_connector_stays", q + "A = 1" + q + " OR " + q + "B = 2" + q, {"A = 1", "OR", "B = 2"}, ""},
        FilterCase{"blanks_inside_quotes_kept", q + "A = 1" + q, {"A = 1"}, ""},
        FilterCase{"identical_conditions_kept_twice", q + "A" + q + " AND " + q + "A" + q, {"A", "A"}, "AND"},
        FilterCase{"empty_quoted_condition", q + q, {""}, ""},
        FilterCase{"blanks_around_quoted_condition_trimmed",
                   q + "A = 1" + q + "   AND   " + q + "  B  " + q,
                   {"A = 1", "B"},
                   "AND"},
        FilterCase{"leading_blank_gives_empty_first_entry", " X1 Y", {"", "X1", "Y"}, ""},
        FilterCase{"quote_inside_word_drops_first_letter", "ab" + q + "c d" + q, {"b", "c", ""}, ""},
        FilterCase{"unclosed_quote_gives_empty_entry_then_words", q + "A = 1", {"", "A", "=", "1"}, ""},
        FilterCase{"control_characters_trimmed_from_entries", "\tX1\r\n", {"X1"}, ""},
        FilterCase{"blank_text_is_left_alone", "   ", {}, "   "}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(FilterParseLimits, LongestTextIsParsedAndLongerIsRefusedUnchanged)
{
    QString longest(plugin::kMaxFilterLength, QChar(u'x'));
    const QString original = longest;
    EXPECT_EQ(plugin::parseFilter(longest), QStringList{original});

    QString tooLong(plugin::kMaxFilterLength + 1, QChar(u'x'));
    const QString before = tooLong;
    try {
        plugin::parseFilter(tooLong);
        FAIL() << "a text over the limit was parsed";
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("El filtro excede 32767 caracteres"));
    }
    EXPECT_EQ(tooLong, before);
}

TEST(FilterParseLimits, ManyShortEntriesAtTheLimitStayLinear)
{
    // 16383 one-letter words: the parse must handle the whole list in one go.
    QString filter;
    for (int i = 0; i < 16383; ++i)
        filter += i ? QStringLiteral(" a") : QStringLiteral("a");
    ASSERT_LE(filter.size(), plugin::kMaxFilterLength);
    const QStringList entries = plugin::parseFilter(filter);
    EXPECT_EQ(entries.size(), 16383);
    EXPECT_EQ(entries.count(QStringLiteral("a")), 16383);
}

}  // namespace
