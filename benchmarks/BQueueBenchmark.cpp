// How fast values pass through a BQueue: alone on one thread (the cost of
// the lock and the event calls), and from one producer to one consumer,
// where the consumer sleeps in the event whenever it catches up.
#include <mpd/queue/BQueue.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

using namespace mpd;

namespace {

void enqueueThenDequeueOnOneThread(benchmark::State& state) {
    BQueue<std::string> queue;
    const std::string message = "a message of some length";
    for (auto _ : state) {
        queue.enqueue(message);
        benchmark::DoNotOptimize(queue.dequeue());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(enqueueThenDequeueOnOneThread);

void producerToConsumer(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    BQueue<int> queue;
    std::thread consumer([&] {
        while (queue.dequeue() >= 0) {
        }
    });
    for (auto _ : state)
        for (int i = 0; i < batch; ++i) queue.enqueue(i);
    queue.enqueue(-1);
    consumer.join();
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(producerToConsumer)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
