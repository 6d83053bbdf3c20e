/*
 * Runs the consumer over queues filled beforehand, once on its own thread and once by a direct
 * call, and compares its whole printed output.
 */
#include <mpd/demo/ChildThreadProc.h>

#include <CoutCapture.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <string>

using namespace mpd;

using testing_support::CoutCapture;
using testing_support::WaitGate;

namespace {

TEST(ChildThreadProcTest, NumbersEveryMessageAndStopsOnlyAfterAnExactQuit) {
    BQueue<std::string> queue;
    // Four near misses come before the exact word, so quit is message 5; "after" shows whether
    // reading goes on.
    for (const char* message : {"quit ", "Quit", "quitting", " quit", "quit", "after"}) queue.enqueue(message);

    CoutCapture capture;
    ChildThreadProc consumer(&queue);
    Thread thread(consumer);
    thread.start();
    // The text is complete only once the thread has ended.
    thread.wait();

    EXPECT_EQ(capture.text(),
              "\n    dequeued msg #1 quit "
              "\n    dequeued msg #2 Quit"
              "\n    dequeued msg #3 quitting"
              "\n    dequeued msg #4  quit"
              "\n    dequeued msg #5 quit"
              "\n  Child thread quitting");
    WaitGate gate;
    // One value is left, so dequeue returns it without reaching waitForEvent.
    EXPECT_EQ(queue.dequeue(), "after") << "nothing is taken after quit";
    EXPECT_EQ(gate.arrivals(), 0);
}

TEST(ChildThreadProcTest, ACopyReadsTheSameQueue) {
    BQueue<std::string> queue;
    queue.enqueue("quit");
    ChildThreadProc original(&queue);
    ChildThreadProc copy(original);

    CoutCapture capture;
    // Blocks forever if the copy reads any queue but the one holding "quit".
    copy.run();
    EXPECT_EQ(capture.text(), "\n    dequeued msg #1 quit\n  Child thread quitting");
}

}  // namespace
