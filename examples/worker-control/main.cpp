// A pool of workers that a controller can pause, resume and stop, with no
// polling: each worker waits on its own control queue and the shared work
// queue at once with mpd::dequeueAny, control first, so a command is always
// served before more work. A paused worker waits on its control queue alone.
// The controller knows when all work handed out is processed through the
// work queue's taskDone() and waitDone().
#include <mpd/queue/BQueue.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

namespace {

enum class Command { pause, resume, stop };

struct Worker {
    mpd::BQueue<Command> control;
    std::size_t processed = 0;  // read by the controller only after waitDone()
};

// Runs until told to stop: work items as they come, commands before them.
void serve(Worker& worker, mpd::BQueue<int>& work, mpd::BQueue<int>& paused) {
    for (;;) {
        std::variant<Command, int> next = mpd::dequeueAny(worker.control, work);
        if (next.index() == 1) {
            ++worker.processed;  // the item itself: std::get<1>(next)
            work.taskDone();
            continue;
        }
        switch (std::get<Command>(next)) {
        case Command::stop: return;
        case Command::resume: break;
        case Command::pause:
            paused.enqueue(1);
            for (Command command = worker.control.dequeue(); command != Command::resume;
                 command = worker.control.dequeue())
                if (command == Command::stop) return;
            break;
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

    sendAll(Command::stop);
    for (auto& thread : threads) thread->wait();
    mpd::syncOut << "stopped: " << kWorkers << " workers\n";
}
