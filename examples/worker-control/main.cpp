// A pool of workers that a controller can pause, resume and stop, with no
// polling: each worker waits on its own control channel and the shared work
// queue at once through an mpd::QueueSet, control first, so a command is
// always served before more work. A paused worker waits on its control
// channel alone. The controller knows when all work handed out is processed
// through the work queue's taskDone() and waitDone(), and stops the workers
// by letting go of its ends of their control channels, the Senders: each
// worker's set reports its control's end once the commands sent before it
// are served, and the worker returns. A controller that an exception ended
// would stop them just the same, as its Senders went.
#include <mpd/queue/BQueue.h>
#include <mpd/queue/Channel.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace {

enum class Command { pause, resume };

struct Worker {
    explicit Worker(mpd::Receiver<Command> commands) : control(std::move(commands)) {}
    mpd::Receiver<Command> control;  // the controller holds its Sender
    std::size_t processed = 0;       // read by the controller only after waitDone()
};

// Runs until the controller lets go of this worker's control channel: work
// items as they come, commands before them.
void serve(Worker& worker, mpd::BQueue<int>& work, mpd::BQueue<int>& paused) {
    mpd::QueueSet set(worker.control, work);
    for (;;) {
        auto next = set.dequeue();
        if (next.ended()) return;  // control's end: the work queue is never closed
        if (next.index() == 1) {
            ++worker.processed;  // the item itself: std::get<1>(next.value())
            work.taskDone();
            continue;
        }
        if (std::get<Command>(next.value()) == Command::pause) {
            paused.enqueue(1);
            // Until a resume, or the control's end, which the set reports next.
            for (Command command : worker.control.values())
                if (command == Command::resume) break;
        }
    }
}

}  // namespace

int main() {
    constexpr int kWorkers = 4;
    mpd::BQueue<int> work;
    mpd::BQueue<int> paused;  // one value from each worker that has paused
    std::vector<mpd::Sender<Command>> controls;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::unique_ptr<mpd::Thread>> threads;
    for (int w = 0; w < kWorkers; ++w) {
        auto [control, commands] = mpd::makeChannel<Command>();
        controls.push_back(std::move(control));
        workers.push_back(std::make_unique<Worker>(std::move(commands)));
        Worker& worker = *workers.back();
        threads.push_back(std::make_unique<mpd::Thread>([&] { serve(worker, work, paused); }));
        threads.back()->start();
    }
    const auto sendAll = [&](Command command) {
        for (mpd::Sender<Command>& control : controls) control.enqueue(command);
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

    controls.clear();  // each worker's control ends
    for (auto& thread : threads) thread->wait();
    mpd::syncOut << "stopped: " << kWorkers << " workers\n";
}
