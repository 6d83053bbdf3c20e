// A program with global names of its own that the library also uses, inside
// namespace mpd: every public header must compile beside them, and the
// library must work.

// The includer's own names, declared before any of the library's headers.
struct Lock {
    int held = 0;
};
class Thread {
public:
    int id = 0;
};
void lock() {}
void unlock() {}
int syncOut = 0;
template <class>
class BQueue {};
template <class>
class Sender {};
template <class>
class Receiver {};
namespace platform {
inline int answer() { return 42; }
}  // namespace platform

#include <mpd/platform/Platform.h>
#include <mpd/queue/BQueue.h>
#include <mpd/queue/Channel.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>

// A Windows program that includes the public headers must not get
// <windows.h>, nor its min and max macros.
#if defined(_WIN32)
#if defined(_WINDOWS_)
#error "a public header brought in <windows.h>"
#endif
#if defined(min) || defined(max)
#error "a public header defined min or max"
#endif
#endif

#include <gtest/gtest.h>

#include <string>

namespace {

struct Echo : mpd::Thread_Processing<Echo> {
    explicit Echo(mpd::BQueue<std::string>& queue) : queue(&queue) {}
    void run() override { mpd::syncOut << mpd::lock << "got " << queue->dequeue() << "\n" << mpd::unlock; }
    mpd::BQueue<std::string>* queue;
};

TEST(NameClashTest, LibraryWorksBesideTheIncludersOwnGlobalNames) {
    Lock ownLock;
    Thread ownThread;
    BQueue<int> ownQueue;
    Sender<int> ownSender;
    Receiver<int> ownReceiver;
    lock();
    unlock();
    (void)ownQueue;
    (void)ownSender;
    (void)ownReceiver;
    EXPECT_EQ(ownLock.held + ownThread.id + syncOut, 0);
    EXPECT_EQ(platform::answer(), 42);

    mpd::BQueue<std::string> queue;
    Echo echo(queue);
    mpd::Thread thread(echo);
    thread.start();
    queue.enqueue("text");
    thread.wait();
    EXPECT_EQ(queue.size(), 0u);

    auto [sender, receiver] = mpd::makeChannel<int>();
    sender.enqueue(1);
    EXPECT_EQ(receiver.dequeue(), 1);

    mpd::Lock lock;
    std::lock_guard<mpd::Lock> held(lock);
    mpd::platform::AtomicCount count{};
    EXPECT_EQ(mpd::platform::interlockedIncrement(count), 1);
}

}  // namespace
