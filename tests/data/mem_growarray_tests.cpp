// The growing array of the dataset's columns against std::vector: the same values through every
// operation, on both sides of the size from which a buffer is a mapping of its own.
#include "data/growarray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

template <class T>
void expectSame(const data::GrowArray<T>& a, const std::vector<T>& v)
{
    ASSERT_EQ(a.size(), v.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), v.begin()));
}

// Steps that grow past a mebibyte (the buffer becomes a mapping, then is remapped), edit in the
// middle, shrink back below it (the values move to the heap again) and copy.
TEST(GrowArray, KeepsItsValuesAcrossGrowingAndShrinking)
{
    data::GrowArray<int32_t> a;
    std::vector<int32_t> v;
    for (int32_t i = 0; i < 700000; ++i) {  // 2.8 MB: heap, a mapping, remapped twice
        a.push_back(i * 7);
        v.push_back(i * 7);
    }
    expectSame(a, v);
    const int32_t extra[] = {-1, -2, -3};
    a.insert(a.begin() + 5, std::begin(extra), std::end(extra));
    v.insert(v.begin() + 5, std::begin(extra), std::end(extra));
    a.erase(a.begin() + 100);
    v.erase(v.begin() + 100);
    expectSame(a, v);
    a.shrink_to_fit();
    EXPECT_EQ(a.capacity(), a.size());
    expectSame(a, v);

    data::GrowArray<int32_t> copy(a);
    expectSame(copy, v);
    // Down to a few values and shrunk: from a mapping back to the heap, values kept.
    std::vector<int32_t> few(v.begin(), v.begin() + 10);
    copy.assign(few.begin(), few.end());
    copy.shrink_to_fit();
    expectSame(copy, few);
    expectSame(a, v);  // the copy owns its own buffer

    // Reserved past the bound at once, then filled with values converted on the way in.
    data::GrowArray<uint8_t> narrow;
    narrow.reserve(2 << 20);
    const std::u16string text(3 << 20, u'x');
    narrow.insert(narrow.end(), text.begin(), text.end());
    EXPECT_EQ(narrow.size(), text.size());
    EXPECT_EQ(narrow[0], 'x');
    EXPECT_EQ(narrow.back(), 'x');
    data::GrowArray<uint8_t>().swap(narrow);
    EXPECT_TRUE(narrow.empty());
}

}  // namespace
