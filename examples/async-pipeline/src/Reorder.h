// ReorderBuffer<T>: values that arrive numbered in any order, given back in
// the order of their numbers, each as soon as all before it have arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

namespace async_pipeline {

template <class T>
class ReorderBuffer {
public:
    // The first number given back is `first`.
    explicit ReorderBuffer(std::uint64_t first = 1) : next_(first) {}

    // Holds `value` as number `number` until next() gives it back. Throws
    // std::invalid_argument, holding nothing, for a number already given back
    // or already held.
    void add(std::uint64_t number, T value) {
        if (number < next_) throw std::invalid_argument("ReorderBuffer: number already given back");
        if (!held_.try_emplace(number, std::move(value)).second)
            throw std::invalid_argument("ReorderBuffer: number already held");
    }

    // The value numbered expected(), if it has arrived; the expected number
    // then moves on by one.
    std::optional<T> next() {
        const auto it = held_.find(next_);
        if (it == held_.end()) return std::nullopt;
        std::optional<T> value(std::move(it->second));
        held_.erase(it);
        ++next_;
        return value;
    }

    // The number that next() waits for.
    std::uint64_t expected() const noexcept { return next_; }

    // Values that arrived ahead of one still missing.
    std::size_t waiting() const noexcept { return held_.size(); }

private:
    std::uint64_t next_;
    std::map<std::uint64_t, T> held_;
};

}  // namespace async_pipeline
