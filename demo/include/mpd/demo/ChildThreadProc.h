// The consumer of the demonstration, run on a Thread of its own.
//
// run() takes messages from the queue one by one, printing each through
// syncOut with its running number, and returns after it has taken and printed
// the message "quit" (an exact match). It blocks only while the queue is
// empty and in its pause after each message. The queue belongs to the caller
// and must outlive run(); a copy of a ChildThreadProc reads the same queue.
#pragma once

#include <mpd/demo/toString.h>
#include <mpd/platform/Platform.h>
#include <mpd/queue/BQueue.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>

#include <string>

namespace mpd {

class ChildThreadProc : public Thread_Processing<ChildThreadProc> {
public:
    explicit ChildThreadProc(BQueue<std::string>* queue) : pQueue(queue) {}

    void run() override {
        unsigned int msgCount = 0;
        std::string msg;
        do {
            ++msgCount;
            // Built before the wait, so the line is ready when the message is.
            const std::string msgHeader = "msg #" + toString(msgCount) + " ";
            msg = pQueue->dequeue();
            syncOut << lock << "\n    dequeued " << msgHeader << msg << unlock;
            platform::sleep(200);
        } while (msg != "quit");
        syncOut << "\n  Child thread quitting";
    }

private:
    BQueue<std::string>* pQueue;
};

}  // namespace mpd
