// Whether a history of concurrent calls is linearizable: whether there is an
// order of its calls, one that keeps every call that returned before another
// began ahead of it, in which a sequential model gives exactly the results
// that the calls returned.
//
// The search is Wing and Gong's: it tries, depth first, each call that may
// come next (one called before the earliest return among the calls not yet
// placed), asks the model whether that call's result fits the state reached,
// and backs up when nothing fits. Lowe's memoisation prunes it: a
// configuration (which calls are placed, and the model's state) already
// explored and found a dead end is never explored again.
//
// A call may take effect in more than one step (a range put on a bounded
// queue, a take from whichever of two queues has a value): each step then
// comes at a moment of its own between the call's start and its return, in
// order, and other calls' steps may come between them. The model says how a
// call's next step may go from its progress so far, and when it is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace testing_support::linearizability {

// A call's progress: 0 before its first step, kDone once it has taken effect
// wholly; the model gives the values between any meaning it likes.
inline constexpr std::uint8_t kDone = 255;

// A call as a history records it: what it was and what it returned (Call,
// whatever the model reads), and two stamps of one counter that every thread
// of the history increments, just before the call begins and just after it
// returns. The counter's order is the order of real time: a call whose
// return stamp is below another's call stamp returned before the other began.
template <class Call>
struct Entry {
    Call call;
    std::uint64_t called = 0;
    std::uint64_t returned = 0;
};

// What the search found. When the history is not linearizable, `placed` is
// the longest sequence of steps it managed (each an index into the history),
// which shows where every explanation broke down.
struct Verdict {
    bool linearizable = false;
    bool exhausted = false;  // gave up over its budget: no verdict
    std::size_t configurations = 0;
    std::vector<std::size_t> placed;
};

// Model: a type with
//   using State = ...;                 copyable
//   using Call = ...;
//   void key(const State&, std::string& out) const;
//       appends bytes that tell the state apart from every other
//   template <class Next>
//   void steps(const Call&, std::uint8_t progress, const State&, Next next) const;
//       calls next(progress', state') for each way that the call's next step,
//       from that progress, can go with the result the call returned;
//       progress' is kDone when that step finishes the call. No way: the
//       call's result does not fit the state.
//
// budget bounds the configurations explored; a history of a few dozen calls
// needs far fewer.
template <class Model>
Verdict check(const Model& model, const std::vector<Entry<typename Model::Call>>& history,
              const typename Model::State& initial, std::size_t budget = 2'000'000) {
    using State = typename Model::State;

    struct Search {
        const Model& model;
        const std::vector<Entry<typename Model::Call>>& history;
        std::size_t budget;
        std::vector<std::uint8_t> progress;
        std::unordered_set<std::string> seen;
        std::vector<std::size_t> path;
        Verdict verdict;

        // Remembers the configuration; false when it has been explored before.
        bool firstVisit(const State& state) {
            std::string key(progress.begin(), progress.end());
            model.key(state, key);
            return seen.insert(std::move(key)).second;
        }

        bool from(const State& state, std::size_t unfinished) {
            if (unfinished == 0) return true;
            if (seen.size() > budget) {
                verdict.exhausted = true;
                return false;
            }
            std::uint64_t earliestReturn = std::numeric_limits<std::uint64_t>::max();
            for (std::size_t i = 0; i < history.size(); ++i)
                if (progress[i] != kDone && history[i].returned < earliestReturn)
                    earliestReturn = history[i].returned;
            for (std::size_t i = 0; i < history.size(); ++i) {
                if (progress[i] == kDone || history[i].called > earliestReturn) continue;
                const std::uint8_t before = progress[i];
                bool found = false;
                model.steps(history[i].call, before, state, [&](std::uint8_t after, const State& next) {
                    if (found || verdict.exhausted) return;
                    progress[i] = after;
                    if (firstVisit(next)) {
                        path.push_back(i);
                        if (path.size() > verdict.placed.size()) verdict.placed = path;
                        found = from(next, unfinished - (after == kDone ? 1 : 0));
                        path.pop_back();
                    }
                    progress[i] = before;
                });
                if (found) return true;
                if (verdict.exhausted) return false;
            }
            return false;
        }
    };

    Search search{model, history, budget, std::vector<std::uint8_t>(history.size(), 0), {}, {}, {}};
    search.firstVisit(initial);
    const bool linearizable = search.from(initial, history.size());
    Verdict verdict = std::move(search.verdict);
    verdict.linearizable = linearizable;
    verdict.configurations = search.seen.size();
    return verdict;
}

}  // namespace testing_support::linearizability
