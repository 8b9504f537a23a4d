#include "records/packed_optional.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace bcx {
namespace {

static_assert(sizeof(OptionalU64) == 8 && sizeof(OptionalI64) == 8);

// Every operation callers use gives what std::optional gives, for absent, zero, ordinary and the
// widest values each type holds.
template <class T>
void behaves_as_std_optional(const std::vector<std::optional<T>>& values) {
    for (const auto& a : values) {
        for (const auto& b : values) {
            const PackedOptional<T> pa = a, pb = b;
            SCOPED_TRACE(testing::Message() << (a ? std::to_string(*a) : "absent") << " vs "
                                            << (b ? std::to_string(*b) : "absent"));
            EXPECT_EQ(pa == pb, a == b);
            EXPECT_EQ(pa != pb, a != b);
            EXPECT_EQ(pa < pb, a < b);
            EXPECT_EQ(pa <= pb, a <= b);
            EXPECT_EQ(pa > pb, a > b);
            EXPECT_EQ(pa == b, a == b);
            EXPECT_EQ(b == pa, a == b);
            EXPECT_EQ(pa != b, a != b);
            if (b) {
                EXPECT_EQ(pa == *b, a == *b);
                EXPECT_EQ(*b == pa, a == *b);
                EXPECT_EQ(pa != *b, a != *b);
            }
        }
        PackedOptional<T> p = a;
        EXPECT_EQ(p.has_value(), a.has_value());
        EXPECT_EQ(static_cast<bool>(p), a.has_value());
        EXPECT_EQ(p == std::nullopt, !a);
        EXPECT_EQ(p != std::nullopt, a.has_value());
        EXPECT_EQ(p.value_or(7), a.value_or(7));
        EXPECT_EQ(static_cast<std::optional<T>>(p), a);
        if (a) {
            EXPECT_EQ(*p, *a);
            EXPECT_EQ(p.value(), *a);
            EXPECT_EQ(*p.operator->(), *a);
        } else {
            EXPECT_THROW((void)p.value(), std::bad_optional_access);
        }
        p.reset();
        EXPECT_FALSE(p.has_value());
        p = a;
        EXPECT_EQ(p, a);
        p = std::nullopt;
        EXPECT_FALSE(p);
        if (a) {
            p = *a;
            EXPECT_EQ(p, *a);
            p.reset();
            EXPECT_EQ(p.emplace(*a), *a);
            EXPECT_EQ(p, a);
        }
    }
}

TEST(PackedOptional, BehavesAsStdOptional) {
    behaves_as_std_optional<uint64_t>({std::nullopt, 0, 1, 512, UINT64_MAX - 1});
    behaves_as_std_optional<int64_t>({std::nullopt, INT64_MIN + 1, -1000, 0, 1700000000000, INT64_MAX});
}

TEST(PackedOptional, DefaultIsAbsentAndWritesThroughTheValue) {
    OptionalU64 n;
    EXPECT_FALSE(n.has_value());
    n = 5;
    *n += 2;
    EXPECT_EQ(n, 7u);
    const std::optional<uint64_t> copied = n;
    EXPECT_EQ(copied, 7u);
}

}  // namespace
}  // namespace bcx
