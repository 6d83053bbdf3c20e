// The producer: starts the consumer, hands it seven messages through a
// blocking queue, waits for it to end and quits.
//
// Exit status 0 after a normal run. When standard output could not be
// written, the run goes on as usual, then one line on standard error names
// the failure and the exit status is 1; but a write to a pipe whose reader
// has gone ends the process by SIGPIPE on POSIX, unless that is ignored.
#include <mpd/demo/ChildThreadProc.h>
#include <mpd/platform/Platform.h>
#include <mpd/queue/BQueue.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>

#include <iostream>
#include <string>

using namespace mpd;

int main() {
    std::cout << "\n  Demonstrating Queued Message Passing";
    std::cout << "\n ======================================\n";
    // Out before anything can fail and end the process.
    std::cout.flush();

    BQueue<std::string> Q;
    ChildThreadProc tp(&Q);
    Thread t(tp);
    t.start();

    const std::string msgs[7] = {"first", "second", "third", "fourth", "fifth", "sixth", "quit"};
    for (unsigned int i = 0; i < 7; ++i) {
        syncOut << lock << "\n  enqueuing msg " << msgs[i] << unlock;
        Q.enqueue(msgs[i]);
        platform::sleep(100);
    }
    t.wait();
    syncOut << "\n  Application quitting\n\n";

    // Every insertion into syncOut flushed std::cout, so its state now tells
    // whether any of the output failed, the banner included.
    if (!std::cout) {
        std::cerr << "message-passing-demo: error: could not write to standard output\n";
        return 1;
    }
    return 0;
}
