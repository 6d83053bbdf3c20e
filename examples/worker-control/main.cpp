// A pool of workers that a controller can pause and resume, with no polling:
// each worker waits on its own control queue and the shared work queue at
// once through an mpd::QueueSet, control first, so a command is always
// served before more work. A paused worker waits on its control queue alone.
// The controller knows when all work handed out is processed through the
// work queue's taskDone() and waitDone(), and ends the workers by closing
// the work queue: each worker's set reports the work's end once the queue is
// drained, though its control queue is still open.
#include <mpd/queue/BQueue.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

namespace {

enum class Command { pause, resume };

struct Worker {
    mpd::BQueue<Command> control;
    std::size_t processed = 0;  // read by the controller only after waitDone()
};

// Runs until the work ends: work items as they come, commands before them.
void serve(Worker& worker, mpd::BQueue<int>& work, mpd::BQueue<int>& paused) {
    mpd::QueueSet<Command, int> set(worker.control, work);
    for (;;) {
        auto next = set.dequeue();
        if (next.ended()) {
            if (next.index() == 1) return;  // the work queue is closed and drained
            continue;                       // control closed: serve the work alone
        }
        if (next.index() == 1) {
            ++worker.processed;  // the item itself: std::get<1>(next.value())
            work.taskDone();
            continue;
        }
        if (std::get<Command>(next.value()) == Command::pause) {
            paused.enqueue(1);
            while (worker.control.dequeue() != Command::resume) {
            }
        }
    }
}

}  // namespace

int main() {
    constexpr int kWorkers = 4;
    mpd::BQueue<int> work;
    mpd::BQueue<int> paused;  // one value from each worker that has paused
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::unique_ptr<mpd::Thread>> threads;
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(std::make_unique<Worker>());
        Worker& worker = *workers.back();
        threads.push_back(std::make_unique<mpd::Thread>([&] { serve(worker, work, paused); }));
        threads.back()->start();
    }
    const auto sendAll = [&](Command command) {
        for (auto& worker : workers) worker->control.enqueue(command);
    };

    for (int item = 0; item < 100; ++item) work.enqueue(item);
    work.waitDone();
    mpd::syncOut << "100 items done by " << kWorkers << " workers\n";

    sendAll(Command::pause);
    for (int w = 0; w < kWorkers; ++w) (void)paused.dequeue();
    for (int item = 100; item < 120; ++item) work.enqueue(item);
    mpd::syncOut << "paused: " << kWorkers << " workers, " << work.size() << " items waiting\n";

    sendAll(Command::resume);
    work.waitDone();
    std::size_t processed = 0;
    for (auto& worker : workers) processed += worker->processed;
    mpd::syncOut << processed << " items done\n";

    work.close();
    for (auto& thread : threads) thread->wait();
    mpd::syncOut << "stopped: " << kWorkers << " workers\n";
}
