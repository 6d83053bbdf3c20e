// Counting lines, words, characters, bytes and the widest line as wc does in
// the current locale (see Locale.h), one chunk at a time, and joining the
// counts of a file's chunks in order.
//
// A line is a '\n'. A word is a run of characters of kind kWord, ended by one
// of kind kSpace; characters of kind kOther neither end a word they stand in
// nor make one on their own. Characters are counted once decoded: a byte that
// is no valid character counts as a byte only. The widest line is measured in
// display columns, a tab going to the next multiple of 8, at each '\n', '\r',
// '\f' and at the end of the input.
//
// Counter::count is a pure function: any thread may call it on bytes it may
// read. In UTF-8 it leaves out the bytes at either end of a chunk that may
// belong to a character the chunk boundary cuts, and hands them on in the
// ChunkCount. A FileCounter belongs to one thread; it takes a file's chunk
// counts in the order of the chunks and decodes those bytes, so that a
// character that straddles chunks is counted once.
#pragma once

#include "Locale.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace pwc {

// Which counts are asked for; wc prints them in this order.
struct Wanted {
    bool lines = false;
    bool words = false;
    bool chars = false;
    bool bytes = false;
    bool maxLine = false;

    bool any() const noexcept { return lines || words || chars || bytes || maxLine; }
    int howMany() const noexcept { return lines + words + chars + bytes + maxLine; }
};

struct Counts {
    std::uint64_t lines = 0;
    std::uint64_t words = 0;
    std::uint64_t chars = 0;
    std::uint64_t bytes = 0;
    std::uint64_t maxLine = 0;

    // For a total: the widest line of all, the sum of the rest.
    Counts& operator+=(const Counts& other) noexcept {
        lines += other.lines;
        words += other.words;
        chars += other.chars;
        bytes += other.bytes;
        maxLine = std::max(maxLine, other.maxLine);
        return *this;
    }
};

// What a stretch of a line without a line end does to the column it starts
// at: adds before; with a tab in it, goes on from there to the next tab stop
// and adds after, since every later tab stop is as far from that one
// whatever the start.
struct Span {
    std::uint64_t before = 0;
    bool tab = false;
    std::uint64_t after = 0;

    std::uint64_t from(std::uint64_t column) const noexcept {
        return tab ? ((column + before) / 8 + 1) * 8 + after : column + before;
    }
    void addWidth(std::uint64_t width) noexcept { (tab ? after : before) += width; }
    void addTab() noexcept {
        if (tab)
            after = (after / 8 + 1) * 8;
        else
            tab = true;
    }
    void append(const Span& next) noexcept {
        if (!next.tab) {
            addWidth(next.before);
        } else if (!tab) {
            before += next.before;
            tab = true;
            after = next.after;
        } else {
            after = next.from(after);
        }
    }
};

// The counts of a run of bytes, with what its neighbours change or need:
// its words are counted as if it began outside a word, and first and last
// are the kinds of its first and last character that is not kOther (kOther
// when it has none). For the widest line: the stretch before its first line
// end (the whole run when it has none), the widest line wholly inside it, and
// the stretch after its last line end.
struct Segment {
    Counts counts;  // all but maxLine
    CharKind first = kOther;
    CharKind last = kOther;
    bool lineEnd = false;
    Span head;
    std::uint64_t widest = 0;
    Span tail;

    // Makes this the segment of this run followed by next.
    void append(const Segment& next) noexcept {
        counts.lines += next.counts.lines;
        counts.words += next.counts.words;
        counts.chars += next.counts.chars;
        counts.bytes += next.counts.bytes;
        if (last == kWord && next.first == kWord) --counts.words;
        if (first == kOther) first = next.first;
        if (next.last != kOther) last = next.last;
        if (!lineEnd) {
            head.append(next.head);
            if (next.lineEnd) {
                lineEnd = true;
                widest = next.widest;
                tail = next.tail;
            }
        } else if (!next.lineEnd) {
            tail.append(next.head);
        } else {
            Span joined = tail;
            joined.append(next.head);
            widest = std::max({widest, next.widest, joined.from(0)});
            tail = next.tail;
        }
    }

    // The widest line, when this is a whole input.
    std::uint64_t maxLine() const noexcept {
        return lineEnd ? std::max({head.from(0), widest, tail.from(0)}) : head.from(0);
    }
};

// A chunk's counts. In UTF-8, head holds the continuation bytes it begins
// with (as many as may finish a character of the chunk before) and tail the
// bytes at its end that may begin a character that the next chunk finishes;
// segment counts the bytes between. onlyHead: the chunk is all head.
struct ChunkCount {
    Segment segment;
    std::array<unsigned char, kLongestUtf8 - 1> head{};
    std::array<unsigned char, kLongestUtf8 - 1> tail{};
    std::uint8_t headSize = 0;
    std::uint8_t tailSize = 0;
    bool onlyHead = false;
};

namespace detail {

// Lines and words of single-byte text, without the widths: the fast case.
inline Segment countLinesAndWords(const unsigned char* bytes, std::size_t size, const TextRules& rules) noexcept {
    Segment result;
    result.counts.bytes = size;
    result.counts.chars = size;
    std::size_t i = 0;
    while (i < size && cls::kind(rules.byteClass(bytes[i])) == kOther) ++i;
    if (i == size) return result;
    result.first = cls::kind(rules.byteClass(bytes[i]));
    // Without branches on the data: the state is the kind of the last byte
    // that changes it.
    std::uint64_t lines = 0;
    std::uint64_t words = 0;
    unsigned state = kOther;
    for (; i < size; ++i) {
        const unsigned char c = bytes[i];
        const unsigned kind = cls::kind(rules.byteClass(c));
        lines += c == '\n';
        words += (kind == kWord) & (state != kWord);
        state = kind != kOther ? kind : state;
    }
    result.counts.lines = lines;
    result.counts.words = words;
    result.last = static_cast<CharKind>(state);
    return result;
}

// Builds a Segment one character at a time.
class SegmentBuilder {
public:
    void add(std::uint8_t c) noexcept {
        const CharKind kind = cls::kind(c);
        if (kind != kOther) {
            if (segment_.first == kOther) segment_.first = kind;
            segment_.counts.words += kind == kWord && segment_.last != kWord;
            segment_.last = kind;
        }
        segment_.counts.lines += (c & cls::kNewline) != 0;
        if (c & cls::kLineEnd) {
            if (segment_.lineEnd) {
                segment_.widest = std::max(segment_.widest, column_);
            } else {
                segment_.lineEnd = true;
                segment_.head = head_;
            }
            column_ = 0;
        } else if (c & cls::kTab) {
            if (segment_.lineEnd)
                column_ = (column_ / 8 + 1) * 8;
            else
                head_.addTab();
        } else if (const unsigned width = cls::width(c)) {
            if (segment_.lineEnd)
                column_ += width;
            else
                head_.addWidth(width);
        }
    }
    void addChars(std::uint64_t chars, std::uint64_t bytes) noexcept {
        segment_.counts.chars += chars;
        segment_.counts.bytes += bytes;
    }

    Segment finish() noexcept {
        if (segment_.lineEnd)
            segment_.tail = Span{column_, false, 0};
        else
            segment_.head = head_;
        return segment_;
    }

private:
    Segment segment_;
    Span head_;
    std::uint64_t column_ = 0;  // after the first line end
};

inline Segment countSingleByte(const unsigned char* bytes, std::size_t size, const TextRules& rules) noexcept {
    SegmentBuilder builder;
    for (std::size_t i = 0; i < size; ++i) builder.add(rules.byteClass(bytes[i]));
    builder.addChars(size, size);
    return builder.finish();
}

// UTF-8 from bytes[0] on. Stops before a character that the bytes end inside
// unless atEnd, when its bytes are invalid ones; returns how many bytes it
// counted in consumed.
inline Segment countUtf8(const unsigned char* bytes, std::size_t size, bool atEnd, const TextRules& rules,
                         std::size_t& consumed) noexcept {
    SegmentBuilder builder;
    std::uint64_t chars = 0;
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            builder.add(rules.byteClass(c));
            ++chars;
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const int length = decodeUtf8(bytes + i, size - i, codePoint);
        if (length > 0) {
            builder.add(rules.charClass(codePoint));
            ++chars;
            i += static_cast<std::size_t>(length);
        } else if (length < 0 || atEnd) {
            ++i;  // a byte of no character
        } else {
            break;
        }
    }
    builder.addChars(chars, i);
    consumed = i;
    return builder.finish();
}

}  // namespace detail

// Counts chunks by the rules of a locale. Immutable; shared by the threads.
class Counter {
public:
    // widths: whether the widest line is wanted; without it, in a
    // single-byte locale, lines and words are counted the fast way and the
    // widths are left 0.
    Counter(const TextRules& rules, bool widths) : rules_(&rules), widths_(widths) {}

    const TextRules& rules() const noexcept { return *rules_; }
    bool utf8() const noexcept { return rules_->encoding() == TextRules::Encoding::utf8; }

    ChunkCount count(const unsigned char* bytes, std::size_t size) const noexcept {
        ChunkCount result;
        if (!utf8()) {
            result.segment = widths_ ? detail::countSingleByte(bytes, size, *rules_)
                                     : detail::countLinesAndWords(bytes, size, *rules_);
            return result;
        }
        std::size_t head = 0;
        while (head < size && head < result.head.size() && isContinuationByte(bytes[head])) {
            result.head[head] = bytes[head];
            ++head;
        }
        result.headSize = static_cast<std::uint8_t>(head);
        if (head == size) {
            result.onlyHead = true;
            return result;
        }
        std::size_t consumed = 0;
        result.segment = detail::countUtf8(bytes + head, size - head, false, *rules_, consumed);
        const std::size_t tail = size - head - consumed;
        std::copy(bytes + head + consumed, bytes + size, result.tail.begin());
        result.tailSize = static_cast<std::uint8_t>(tail);
        return result;
    }

    // Counts a whole input in one piece.
    Counts countAll(const unsigned char* bytes, std::size_t size) const noexcept;

private:
    const TextRules* rules_;
    bool widths_;
};

// Joins chunk counts in order: a word that a chunk boundary splits is counted
// once, and so is a character.
class FileCounter {
public:
    explicit FileCounter(const Counter& counter) : counter_(&counter) {}

    void add(const ChunkCount& chunk) noexcept {
        if (!counter_->utf8()) {
            total_.append(chunk.segment);
            return;
        }
        for (std::size_t i = 0; i < chunk.headSize; ++i) pending_[pendingSize_++] = chunk.head[i];
        if (chunk.onlyHead) {
            countPending(false);
            return;
        }
        countPending(true);
        total_.append(chunk.segment);
        std::copy(chunk.tail.begin(), chunk.tail.begin() + chunk.tailSize, pending_.begin());
        pendingSize_ = chunk.tailSize;
    }

    // The counts of the file, once every chunk has been added.
    Counts total() noexcept {
        countPending(true);
        Counts counts = total_.counts;
        counts.maxLine = total_.maxLine();
        return counts;
    }

private:
    // Counts the bytes held back at chunk boundaries; all of them at the end
    // of an input, or when what follows cannot finish a character.
    void countPending(bool atEnd) noexcept {
        if (pendingSize_ == 0) return;
        std::size_t consumed = 0;
        total_.append(detail::countUtf8(pending_.data(), pendingSize_, atEnd, counter_->rules(), consumed));
        std::copy(pending_.begin() + consumed, pending_.begin() + pendingSize_, pending_.begin());
        pendingSize_ -= consumed;
    }

    const Counter* counter_;
    Segment total_;
    // At most a tail and a head, or what is left of an earlier tail and heads
    // too short to finish it.
    std::array<unsigned char, 2 * kLongestUtf8> pending_{};
    std::size_t pendingSize_ = 0;
};

inline Counts Counter::countAll(const unsigned char* bytes, std::size_t size) const noexcept {
    FileCounter file(*this);
    file.add(count(bytes, size));
    return file.total();
}

}  // namespace pwc
