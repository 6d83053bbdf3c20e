// The reorder buffer: values given back in number order whatever order they
// came in, each as soon as all before it are there, and misuse refused.
#include "Reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using async_pipeline::ReorderBuffer;

// Adds the numbers in the given order, taking what comes out after each.
std::vector<std::uint64_t> feed(ReorderBuffer<std::uint64_t>& buffer, const std::vector<std::uint64_t>& order) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t n : order) {
        buffer.add(n, n * 10);
        while (std::optional<std::uint64_t> v = buffer.next()) out.push_back(*v / 10);
    }
    return out;
}

std::vector<std::uint64_t> oneTo(std::uint64_t n) {
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), std::uint64_t{1});
    return v;
}

TEST(ReorderBuffer, GivesBackInNumberOrderWhateverTheArrivalOrder) {
    std::vector<std::uint64_t> shuffled = oneTo(1000);
    std::mt19937_64 random(12345);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    std::vector<std::uint64_t> reversed = oneTo(50);
    std::reverse(reversed.begin(), reversed.end());
    for (const auto& order : {oneTo(50), reversed, shuffled}) {
        ReorderBuffer<std::uint64_t> buffer;
        EXPECT_EQ(feed(buffer, order), oneTo(order.size()));
        EXPECT_EQ(buffer.waiting(), 0u);
        EXPECT_EQ(buffer.expected(), order.size() + 1);
    }
}

// A value comes out the moment the gap before it closes, not later.
TEST(ReorderBuffer, HoldsValuesOnlyWhileAnEarlierOneIsMissing) {
    ReorderBuffer<std::string> buffer;
    buffer.add(2, "two");
    buffer.add(3, "three");
    EXPECT_FALSE(buffer.next());
    EXPECT_EQ(buffer.waiting(), 2u);
    EXPECT_EQ(buffer.expected(), 1u);

    buffer.add(1, "one");
    EXPECT_EQ(buffer.next(), "one");
    EXPECT_EQ(buffer.next(), "two");
    EXPECT_EQ(buffer.next(), "three");
    EXPECT_FALSE(buffer.next());
    EXPECT_EQ(buffer.expected(), 4u);
}

TEST(ReorderBuffer, StartsAtTheNumberGiven) {
    ReorderBuffer<int> buffer(0);
    buffer.add(1, 1);
    EXPECT_FALSE(buffer.next());
    buffer.add(0, 0);
    EXPECT_EQ(buffer.next(), 0);
    EXPECT_EQ(buffer.next(), 1);
}

// A number given back or held already is refused, and what is held stays.
TEST(ReorderBuffer, RefusesANumberSeenBefore) {
    ReorderBuffer<std::string> buffer;
    buffer.add(1, "one");
    buffer.add(3, "three");
    ASSERT_EQ(buffer.next(), "one");
    EXPECT_THROW(buffer.add(1, "again"), std::invalid_argument);
    EXPECT_THROW(buffer.add(3, "again"), std::invalid_argument);
    EXPECT_EQ(buffer.waiting(), 1u);
    buffer.add(2, "two");
    EXPECT_EQ(buffer.next(), "two");
    EXPECT_EQ(buffer.next(), "three");
}

}  // namespace
