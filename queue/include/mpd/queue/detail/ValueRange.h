// The range of a BQueue's values() loop: each step a blocking take, moved
// out. BQueue.h declares it, with its contract, and includes this header
// after the class, whose member it defines.
#pragma once

#include <mpd/queue/detail/Limits.h>
#include <mpd/queue/detail/WaitResult.h>

#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

namespace mpd {

template <typename T>
class BQueue<T>::ValueRange {
public:
    struct Sentinel {};

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T&&;

        iterator() = default;

        T&& operator*() const { return std::move(*range_->current_); }
        iterator& operator++() {
            range_->advance();
            return *this;
        }
        void operator++(int) { ++*this; }

        friend bool operator==(const iterator& it, Sentinel) noexcept { return it.atEnd(); }
        friend bool operator!=(const iterator& it, Sentinel) noexcept { return !it.atEnd(); }
        friend bool operator==(Sentinel, const iterator& it) noexcept { return it.atEnd(); }
        friend bool operator!=(Sentinel, const iterator& it) noexcept { return !it.atEnd(); }

    private:
        friend class ValueRange;
        explicit iterator(ValueRange* range) noexcept : range_(range) {}
        bool atEnd() const noexcept { return !range_->current_; }

        ValueRange* range_ = nullptr;
    };

    ValueRange(const ValueRange&) = delete;
    ValueRange& operator=(const ValueRange&) = delete;

    // Takes the first value: blocks as dequeue() does.
    iterator begin() {
        advance();
        return iterator(this);
    }
    Sentinel end() const noexcept { return {}; }

private:
    friend class BQueue;
    explicit ValueRange(BQueue& queue) noexcept : queue_(&queue) {}
#if defined(__cpp_lib_jthread)
    ValueRange(BQueue& queue, std::stop_token stop) noexcept : queue_(&queue) { stop_.emplace(std::move(stop)); }
#endif

    void advance() {
        current_.reset();
#if defined(__cpp_lib_jthread)
        // One stoppable wait for the whole loop: its event and its stop
        // callback are made once.
        const detail::WaitResult result =
            stop_ ? queue_->core_.takeInto(current_, *stop_) : queue_->core_.takeInto(current_, detail::NoLimit{});
#else
        const detail::WaitResult result = queue_->core_.takeInto(current_, detail::NoLimit{});
#endif
        if (result == detail::WaitResult::closed) {
            if (std::exception_ptr reason = queue_->closeReason()) std::rethrow_exception(reason);
        }
    }

    BQueue* queue_;
    std::optional<T> current_;
#if defined(__cpp_lib_jthread)
    std::optional<detail::UntilStopped> stop_;
#endif
};

}  // namespace mpd
