#include "records/packed_optional.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/boxed_optional.h"

namespace bcx {
namespace {

static_assert(sizeof(OptionalU64) == 8 && sizeof(OptionalI64) == 8);
static_assert(sizeof(BoxedOptional<std::string>) == 8);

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

TEST(BoxedOptional, BehavesAsStdOptionalAndCopiesReadAsValues) {
    BoxedOptional<std::string> a;
    EXPECT_FALSE(a.has_value());
    EXPECT_EQ(a, std::nullopt);
    EXPECT_EQ(static_cast<std::optional<std::string>>(a), std::nullopt);
    EXPECT_EQ(a.value_or("x"), "x");
    EXPECT_THROW((void)a.value(), std::bad_optional_access);
    a = "/tmp/snap";
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "/tmp/snap");
    EXPECT_EQ(a->size(), 9u);
    EXPECT_EQ(a, std::string("/tmp/snap"));
    EXPECT_EQ(a, std::optional<std::string>("/tmp/snap"));
    BoxedOptional<std::string> b = a;
    b = *b + "2";
    EXPECT_EQ(*a, "/tmp/snap");
    EXPECT_NE(a, b);
    b = a;
    EXPECT_EQ(a, b);
    BoxedOptional<std::string> moved = std::move(b);
    EXPECT_EQ(moved, a);
    moved = std::optional<std::string>{};
    EXPECT_FALSE(moved);
    moved.emplace(3, 'z');
    EXPECT_EQ(moved, "zzz");
    moved = moved;
    EXPECT_EQ(moved, "zzz");
    moved.reset();
    EXPECT_NE(moved, a);
    const std::optional<std::string> back = a;
    EXPECT_EQ(back, "/tmp/snap");
}

// Empty values share one instance: present, equal to every other empty value, and never freed or
// changed through a row (the sanitizer build checks the frees).
TEST(BoxedOptional, EmptyValuesArePresentAndShared) {
    using Bytes = BoxedOptional<std::vector<uint8_t>>;
    Bytes a = std::vector<uint8_t>{};
    Bytes b = std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(a->empty());
    EXPECT_EQ(&*a, &*b);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Bytes{});
    EXPECT_EQ(a, std::vector<uint8_t>{});
    Bytes copy = a;
    EXPECT_EQ(copy, a);
    copy = std::vector<uint8_t>{1, 2};
    EXPECT_EQ(*copy, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(a->empty());
    a.reset();
    b = std::nullopt;
    copy = Bytes(std::vector<uint8_t>{});
    EXPECT_TRUE(copy->empty());
    std::vector<Bytes> many(1000, copy);
    many.emplace_back(std::vector<uint8_t>{9});
    EXPECT_EQ(many.front(), copy);
    EXPECT_EQ(many.back(), std::vector<uint8_t>{9});
}

// A copy holds the value it was made from rather than a second one (a row's copy does not copy its
// content); the value stays until its last holder goes, wherever the holders go (the sanitizer build
// checks the frees).
TEST(BoxedOptional, CopiesShareTheirValueUntilTheLastGoes) {
    using Bytes = BoxedOptional<std::vector<uint8_t>>;
    const std::vector<uint8_t> content{1, 2, 3};
    auto first = std::make_unique<Bytes>(content);
    Bytes second = *first;
    EXPECT_EQ(&**first, &*second);
    Bytes third;
    third = second;
    EXPECT_EQ(&*third, &*second);
    first.reset();
    EXPECT_EQ(*second, content);
    second = std::vector<uint8_t>{4};
    EXPECT_EQ(*third, content);
    EXPECT_EQ(*second, std::vector<uint8_t>{4});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&third, &content] {
            const std::vector<Bytes> copies(500, third);
            for (size_t i = 0; i < copies.size(); ++i)
                if (*copies[i] != content) ADD_FAILURE();
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(*third, content);
}

// Common extensions are kept once: boxes of one of them share that copy; any other text gets a box of
// its own. Either way they read and compare alike.
TEST(BoxedOptional, CommonExtensionsAreSharedAndOtherTextsBoxed) {
    using Text = BoxedOptional<std::string, ShareShortTexts>;
    static_assert(sizeof(Text) == 8);
    Text a = std::string("txt");
    Text b = std::optional<std::string>("txt");
    EXPECT_EQ(&*a, &*b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, "txt");
    Text copy = a;
    EXPECT_EQ(&*copy, &*a);
    copy = "docx";
    EXPECT_EQ(*a, "txt");
    EXPECT_EQ(copy, "docx");
    // Not in the table: a short text read from a disk, a long one, the case of a name as it stands.
    for (const std::string other : {std::string("q7z"), std::string(17, 'x'), std::string("TXT")}) {
        Text c = other, d = other;
        EXPECT_NE(&*c, &*d) << other;
        EXPECT_EQ(c, d);
        EXPECT_EQ(*c, other);
        Text moved = std::move(c);
        EXPECT_EQ(moved, other);
        EXPECT_FALSE(c.has_value());
    }
    // The table's first and last texts are found too.
    EXPECT_EQ(&*Text(std::string("3gp")), &*Text(std::string("3gp")));
    EXPECT_EQ(&*Text(std::string("zip")), &*Text(std::string("zip")));
    Text absent;
    EXPECT_NE(absent, a);
    EXPECT_EQ(absent, std::nullopt);
}

}  // namespace
}  // namespace bcx
