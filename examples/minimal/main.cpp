// Passes the numbers 1 to 1000 from a second thread to the main thread
// through a bounded BQueue, and checks that all of them arrive, in order.
#include <mpd/queue/BQueue.h>

#include <cstdio>
#include <thread>

int main() {
    mpd::BQueue<int> queue(16);
    std::thread producer([&] {
        for (int i = 1; i <= 1000; ++i) queue.enqueue(i);
        queue.close();
    });
    long sum = 0;
    int expected = 1;
    bool inOrder = true;
    try {
        for (;;) {
            const int value = queue.dequeue();
            inOrder = inOrder && value == expected++;
            sum += value;
        }
    } catch (const mpd::BQueueClosed&) {
        // the producer is done and every value has been taken
    }
    producer.join();
    std::printf("received %d values, sum %ld%s\n", expected - 1, sum, inOrder ? "" : ", out of order");
    return sum == 500500 && inOrder ? 0 : 1;
}
