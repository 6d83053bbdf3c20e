// Several producers and several consumers on one queue: nothing lost,
// duplicated or reordered, and every consumer comes back.
#include <queue/BQueue.h>

#include <Eventually.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

using testing_support::eventually;

namespace {

struct Item {
    int producer = -1;  // -1: the end of the stream, one for each consumer
    int sequence = 0;
};

// How many values each producer sends: a build setting, since the kernel
// calls behind the queue cost far more under some platforms (Wine) than others.
constexpr int kItemsPerProducer = MPD_STRESS_ITEMS_PER_PRODUCER;

struct Shape {
    int producers;
    int consumers;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape) {
    return out << shape.producers << " producers, " << shape.consumers << " consumers";
}

class BQueueStressTest : public ::testing::TestWithParam<Shape> {};

TEST_P(BQueueStressTest, EveryValueArrivesOnceAndInEachProducersOrder) {
    const Shape shape = GetParam();
    BQueue<Item> queue;
    std::vector<std::vector<Item>> received(shape.consumers);
    std::atomic<int> finished{0};

    std::vector<std::thread> consumers;
    for (auto& mine : received)
        consumers.emplace_back([&] {
            for (Item item = queue.dequeue(); item.producer >= 0; item = queue.dequeue())
                mine.push_back(item);
            ++finished;
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < shape.producers; ++p)
        producers.emplace_back([&, p] {
            for (int s = 0; s < kItemsPerProducer; ++s) queue.enqueue(Item{p, s});
        });
    for (auto& producer : producers) producer.join();
    for (int c = 0; c < shape.consumers; ++c) queue.enqueue(Item{});

    const bool allBack = eventually([&] { return finished == shape.consumers; });
    EXPECT_TRUE(allBack) << "a consumer stayed blocked while its end marker was queued";
    while (finished < shape.consumers) {
        queue.enqueue(Item{});  // let the stuck ones go
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& consumer : consumers) consumer.join();

    std::vector<std::vector<int>> timesSeen(shape.producers,
                                            std::vector<int>(kItemsPerProducer, 0));
    for (const auto& mine : received) {
        std::vector<int> lastFrom(shape.producers, -1);
        for (const Item& item : mine) {
            ++timesSeen[item.producer][item.sequence];
            EXPECT_GT(item.sequence, lastFrom[item.producer])
                << "producer " << item.producer << " out of order";
            lastFrom[item.producer] = item.sequence;
        }
    }
    for (int p = 0; p < shape.producers; ++p)
        for (int s = 0; s < kItemsPerProducer; ++s)
            ASSERT_EQ(timesSeen[p][s], 1) << "item " << s << " of producer " << p;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BQueueStressTest,
                         ::testing::Values(Shape{1, 1}, Shape{1, 4}, Shape{4, 1}, Shape{4, 4},
                                           Shape{2, 8}, Shape{8, 3}));

}  // namespace
