// Every public header, for a compile under a user's strictest warnings.
#include <mpd/platform/Platform.h>
#include <mpd/queue/BQueue.h>
#include <mpd/queue/BQueueErrc.h>
#include <mpd/queue/DequeueAny.h>
#include <mpd/queue/Lock.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>

#include <string>

// Instantiates what the headers leave as templates.
int main() {
    mpd::BQueue<std::string> queue(4);
    mpd::BQueue<int> other;
    queue.enqueue("a");
    std::error_code ec;
    const int range[] = {1, 2};
    other.enqueueRange(range, range + 2);
    (void)mpd::tryDequeueAny(queue, other);
    mpd::QueueSet set(queue, other);
    (void)set.tryDequeue(ec);
    (void)queue.tryDequeue(ec);
    queue.close();
    for (std::string value : queue.values()) (void)value;
    mpd::Thread thread([] {});
    thread.start();
    thread.wait();
    mpd::syncOut << mpd::lock << "done\n" << mpd::unlock;
    return 0;
}
