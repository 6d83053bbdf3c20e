// Calls whose result says whether they did their work, or carries the value,
// each with its result dropped: every line marked "dropped" must draw a
// warning. Compiled, not run, by CheckDroppedResults.cmake.
#include <mpd/queue/BQueue.h>
#include <mpd/queue/Channel.h>
#include <mpd/threads/Thread.h>

#include <chrono>
#include <iterator>
#include <system_error>
#include <vector>
#if __has_include(<version>)
#include <version>
#endif

// Lists the result-bearing calls of a queue, of the free functions over several queues, of a queue
// set and of a thread, one bare expression statement per line, so that a warning points at exactly
// one call. The compiler warns about such a statement only if the function, or the type it
// returns, asks for that, so a declaration that loses its marking shows up here as a line without
// a warning. The second function does the same for the two ends of a channel. Objects come in by
// reference because only their types matter; a call put inside a larger expression, or cast to
// void, would no longer test anything.
void dropEverything(mpd::BQueue<int>& queue, mpd::BQueue<long>& other, mpd::Thread& thread) {
    using namespace std::chrono_literals;
    // One error_code serves all the calls that take one. Passing it does not count as using the
    // result: the return value still has to be looked at, and dropping it must still warn.
    std::error_code ec;
    std::vector<int> out;
    const int value = 1;
    // The named value and the literal on the next line are an lvalue and an rvalue, so if copying
    // and moving are separate overloads, each has to carry the warning itself.
    queue.enqueue(value, ec);                                                  // dropped
    queue.enqueue(1, ec);                                                      // dropped
    queue.tryEnqueue(value);                                                   // dropped
    queue.tryEnqueue(1, ec);                                                   // dropped
    // The literal 1ms comes from chrono_literals. The forms with and without ec are listed
    // separately, as a marking on one overload says nothing about the other.
    queue.enqueueFor(1, 1ms);                                                  // dropped
    queue.enqueueFor(1, 1ms, ec);                                              // dropped
    queue.enqueueUntil(1, std::chrono::steady_clock::now());                   // dropped
    queue.enqueueUntil(1, std::chrono::steady_clock::now(), ec);               // dropped
    queue.dequeue();                                                           // dropped
    queue.dequeue(ec);                                                         // dropped
    queue.tryDequeue();                                                        // dropped
    queue.tryDequeue(ec);                                                      // dropped
    queue.dequeueFor(1ms);                                                     // dropped
    queue.dequeueFor(1ms, ec);                                                 // dropped
    queue.dequeueUntil(std::chrono::steady_clock::now());                      // dropped
    queue.dequeueUntil(std::chrono::steady_clock::now(), ec);                  // dropped
    // The elements go to out through the inserter, so the dropped result is not the values
    // themselves but what the call reports about the take.
    queue.dequeueSome(std::back_inserter(out), 2);                             // dropped
    queue.tryDequeueSome(std::back_inserter(out), 2);                          // dropped
    queue.dequeueSomeFor(std::back_inserter(out), 2, 1ms);                     // dropped
    queue.waitDoneFor(1ms);                                                    // dropped
    // The queues hold int and long, two different types, so the call is compiled for a mixed set
    // of queues rather than for a repeated one.
    mpd::dequeueAny(queue, other);                                             // dropped
    mpd::tryDequeueAny(queue, other);                                          // dropped
    mpd::dequeueAnyFor(1ms, queue, other);                                     // dropped
    // In the forms over several queues the error_code stands before the queues, and a time limit
    // or deadline before the error_code. These are overloads apart from the ones above.
    mpd::dequeueAny(ec, queue, other);                                         // dropped
    mpd::tryDequeueAny(ec, queue, other);                                      // dropped
    mpd::dequeueAnyFor(1ms, ec, queue, other);                                 // dropped
    mpd::dequeueAnyUntil(std::chrono::steady_clock::now(), queue, other);      // dropped
    mpd::dequeueAnyUntil(std::chrono::steady_clock::now(), ec, queue, other);  // dropped
    // The set is a named variable whose template arguments are deduced from the two queues. The
    // declaration drops nothing, hence no mark; the member calls below are what is tested.
    mpd::QueueSet set(queue, other);
    set.dequeue();                                           // dropped
    set.dequeue(ec);                                         // dropped
    set.tryDequeue();                                        // dropped
    set.tryDequeue(ec);                                      // dropped
    set.dequeueFor(1ms);                                     // dropped
    set.dequeueFor(1ms, ec);                                 // dropped
    set.dequeueUntil(std::chrono::steady_clock::now());      // dropped
    set.dequeueUntil(std::chrono::steady_clock::now(), ec);  // dropped
    // A timed wait can come back because the time ran out, so ignoring its result leaves the
    // caller not knowing whether the thread has ended.
    thread.waitFor(1ms);                                     // dropped
#if defined(__cpp_lib_jthread)
    // A default-constructed token has no stop state, which is enough for overload resolution.
    // Where the library lacks stop tokens this block is not compiled, and its marked lines then
    // draw no warning.
    std::stop_token stop;
    queue.enqueue(1, stop, ec);               // dropped
    queue.dequeue(stop, ec);                  // dropped
    queue.waitDone(stop);                     // dropped
    // The result is something to iterate over; dropped, it leaves the loop it was meant for
    // unwritten.
    queue.values(stop);                       // dropped
    mpd::dequeueAny(stop, ec, queue, other);  // dropped
    set.dequeue(stop, ec);                    // dropped
#endif
}

// Sender and Receiver are types of their own, so markings on the queue's members do not cover
// theirs. The queue of long is there to be mixed with a receiver in the calls over several
// sources.
void dropEverythingOfAChannel(mpd::Sender<int>& sender, mpd::Receiver<int>& receiver, mpd::BQueue<long>& other) {
    using namespace std::chrono_literals;
    std::error_code ec;
    std::vector<int> out;
    const int value = 1;
    // The result holds both ends of the new channel, so dropping it destroys them at the end of
    // the statement and the call achieves nothing.
    mpd::makeChannel<int>();                                                      // dropped
    mpd::makeChannel<int>(2);                                                     // dropped
    sender.enqueue(value, ec);                                                    // dropped
    sender.enqueue(1, ec);                                                        // dropped
    sender.tryEnqueue(value);                                                     // dropped
    sender.tryEnqueue(1, ec);                                                     // dropped
    sender.enqueueFor(1, 1ms);                                                    // dropped
    sender.enqueueFor(1, 1ms, ec);                                                // dropped
    sender.enqueueUntil(1, std::chrono::steady_clock::now());                     // dropped
    sender.enqueueUntil(1, std::chrono::steady_clock::now(), ec);                 // dropped
    // A pure question: without its answer the call has no use.
    sender.isClosed();                                                            // dropped
    receiver.dequeue();                                                           // dropped
    receiver.dequeue(ec);                                                         // dropped
    receiver.tryDequeue();                                                        // dropped
    receiver.tryDequeue(ec);                                                      // dropped
    receiver.dequeueFor(1ms);                                                     // dropped
    receiver.dequeueFor(1ms, ec);                                                 // dropped
    receiver.dequeueUntil(std::chrono::steady_clock::now());                      // dropped
    receiver.dequeueUntil(std::chrono::steady_clock::now(), ec);                  // dropped
    receiver.dequeueSome(std::back_inserter(out), 2);                             // dropped
    receiver.tryDequeueSome(std::back_inserter(out), 2);                          // dropped
    receiver.dequeueSomeFor(std::back_inserter(out), 2, 1ms);                     // dropped
    receiver.values();                                                            // dropped
    // The receiver comes first here and second on the next line, so a receiver is accepted and
    // checked in either position beside a plain queue.
    mpd::dequeueAny(receiver, other);                                             // dropped
    mpd::tryDequeueAny(other, receiver);                                          // dropped
    mpd::dequeueAnyFor(1ms, receiver, other);                                     // dropped
    mpd::dequeueAnyUntil(std::chrono::steady_clock::now(), receiver, other);      // dropped
    mpd::dequeueAny(ec, receiver, other);                                         // dropped
    mpd::tryDequeueAny(ec, receiver, other);                                      // dropped
    mpd::dequeueAnyFor(1ms, ec, receiver, other);                                 // dropped
    mpd::dequeueAnyUntil(std::chrono::steady_clock::now(), ec, receiver, other);  // dropped
#if defined(__cpp_lib_jthread)
    // Same condition as in the function above: the overloads taking a token can be named only
    // where the standard library has std::stop_token.
    std::stop_token stop;
    sender.enqueue(1, stop, ec);                 // dropped
    receiver.dequeue(stop, ec);                  // dropped
    receiver.values(stop);                       // dropped
    mpd::dequeueAny(stop, ec, receiver, other);  // dropped
#endif
}
