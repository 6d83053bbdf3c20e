// Two producers and two consumers of strings on a bounded queue, a control
// queue beside it, and the calls a user reaches for: range-for over values(),
// the error_code forms, timed takes, dequeueAny, close with a reason, Thread
// and syncOut. Built by CI with -fsanitize=thread against a normally built,
// installed package: the sanitizer must report nothing. Exits 0 when every
// value arrived once.
#include <mpd/queue/BQueue.h>
#include <mpd/threads/SyncOutput.h>
#include <mpd/threads/Thread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace {

constexpr int kPerProducer = 2000;

std::string message(int producer, int i) {
    return "message " + std::to_string(producer) + "/" + std::to_string(i);
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    mpd::BQueue<std::string> messages(16);
    mpd::BQueue<int> control;
    std::vector<std::string> seen[2];

    mpd::Thread first([&] {
        for (int i = 0; i < kPerProducer; ++i) messages.enqueue(message(0, i));
    });
    mpd::Thread second([&] {
        std::error_code ec;
        for (int i = 0; i < kPerProducer; ++i)
            if (!messages.enqueue(message(1, i), ec)) return;
    });
    mpd::Thread ranging([&] {
        try {
            for (std::string value : messages.values()) seen[0].push_back(std::move(value));
        } catch (const std::runtime_error&) {
            // the reason the queue was closed with: the stream has ended
        }
    });
    mpd::Thread choosing([&] {
        for (;;) {
            std::error_code ec;
            std::optional<std::variant<int, std::string>> next = mpd::dequeueAnyFor(50ms, ec, control, messages);
            if (ec == mpd::BQueueErrc::closed) return;
            if (next && next->index() == 1) seen[1].push_back(std::get<1>(std::move(*next)));
            if (std::optional<std::string> more = messages.dequeueFor(1ms)) seen[1].push_back(std::move(*more));
        }
    });
    for (mpd::Thread* thread : {&first, &second, &ranging, &choosing}) thread->start();
    first.wait();
    second.wait();
    messages.close(std::make_exception_ptr(std::runtime_error("producers done")));
    control.close();
    ranging.wait();
    choosing.wait();

    std::set<std::string> all(seen[0].begin(), seen[0].end());
    all.insert(seen[1].begin(), seen[1].end());
    const bool whole = all.size() == 2 * kPerProducer && seen[0].size() + seen[1].size() == all.size();
    mpd::syncOut << "taken " << seen[0].size() << " + " << seen[1].size()
                 << (whole ? ", each once\n" : ", NOT each once\n");
    return whole ? 0 : 1;
}
