// Counting lines, words and bytes as wc does in the C locale, one chunk at a
// time, and joining the counts of a file's chunks in order.
//
// A line is a '\n'. A word is a run of printable non-space bytes; bytes that
// are neither printable nor space (control bytes, DEL, bytes above 127) do
// not end a word they stand in, and on their own they make none. The space
// bytes are ' ', '\t', '\n', '\v', '\f' and '\r'.
//
// countChunk is a pure function: any thread may call it on bytes it may read.
// A FileCounter belongs to one thread; it takes a file's chunk counts in the
// order of the chunks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pwc {

struct Counts {
    std::uint64_t lines = 0;
    std::uint64_t words = 0;
    std::uint64_t bytes = 0;

    Counts& operator+=(const Counts& other) noexcept {
        lines += other.lines;
        words += other.words;
        bytes += other.bytes;
        return *this;
    }
};

// What a byte does to the word state.
enum ByteKind : std::uint8_t { kOther = 0, kSpace = 1, kWord = 2 };

// A chunk's counts, with its words counted as if it began outside a word,
// and the kinds of its first and last byte that is not kOther (kOther when it
// has none), which is all that its neighbours change or need.
struct ChunkCount {
    Counts counts;
    ByteKind first = kOther;
    ByteKind last = kOther;
};

namespace detail {

inline constexpr std::array<ByteKind, 256> kKinds = [] {
    std::array<ByteKind, 256> kinds{};
    for (int c = 0x21; c < 0x7F; ++c) kinds[static_cast<std::size_t>(c)] = kWord;
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) kinds[c] = kSpace;
    return kinds;
}();

}  // namespace detail

inline ChunkCount countChunk(const unsigned char* bytes, std::size_t size) noexcept {
    ChunkCount result;
    result.counts.bytes = size;
    std::size_t i = 0;
    while (i < size && detail::kKinds[bytes[i]] == kOther) ++i;
    if (i == size) return result;
    result.first = detail::kKinds[bytes[i]];
    // Without branches on the data: the state is the kind of the last byte
    // that changes it.
    std::uint64_t lines = 0;
    std::uint64_t words = 0;
    unsigned state = kOther;
    for (; i < size; ++i) {
        const unsigned char c = bytes[i];
        const unsigned kind = detail::kKinds[c];
        lines += c == '\n';
        words += (kind == kWord) & (state != kWord);
        state = kind != kOther ? kind : state;
    }
    result.counts.lines = lines;
    result.counts.words = words;
    result.last = static_cast<ByteKind>(state);
    return result;
}

// Joins chunk counts in order: a word that a chunk boundary splits is counted
// once.
class FileCounter {
public:
    void add(const ChunkCount& chunk) noexcept {
        Counts counts = chunk.counts;
        if (inWord_ && chunk.first == kWord) --counts.words;
        if (chunk.last != kOther) inWord_ = chunk.last == kWord;
        total_ += counts;
    }

    const Counts& total() const noexcept { return total_; }

private:
    Counts total_;
    bool inWord_ = false;
};

}  // namespace pwc
