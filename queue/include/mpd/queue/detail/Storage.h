// Where a BQueue keeps its values: blocks of slots linked from the oldest to
// the newest, with the producers' end (Back) at the newest slot and the
// consumers' end (Front) at the oldest. This header knows nothing of locks or
// waiting: each end is used by one thread at a time (its side's lock sees to
// that), and the two meet only through atomics, whose orderings are stated
// here.
//
// Publication: each 64-byte line of a block (a group) holds a mark and as
// many values as fit after it. The mark counts how many of the group's values
// are published, within the block's lap (epoch): each block linked at the
// tail gets the next lap, so a group of a recycled or new block reads as
// holding nothing until it is marked again, and marks are never cleared. A
// consumer waiting for the next value watches that one line, which the
// producer of the value writes anyway. The values appended since the last
// publish are marked with their first group last, by one sequentially
// consistent store, so a consumer (who never looks past the last value
// marked) sees all of them at once.
//
// Recycling: a block whose slots have all been taken becomes a spare, which
// the next producer to need a block takes; with the ring of spares full, it is
// freed. A steady stream allocates nothing, nor does a backlog of up to the
// ring's size once one such backlog has drained; the blocks of a larger burst
// are freed as they drain. A consumer may watch a slot without its side's lock (Watch) while
// other consumers take past its block: while any Watch lives, a block that
// leaves the queue is kept, and freed once the last Watch has ended.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/queue/detail/UnwatchedAtomic.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace mpd::detail {

// What a test may hook into: nothing, in the queue.
struct NoHooks {
    // In the middle of a Watch's look, between finding the block it watches
    // and reading that block's mark.
    static void duringLook() noexcept {}
    // Just after a block is allocated for the tail, and just before a
    // block's memory is freed.
    static void allocated(const void*) noexcept {}
    static void freeing(const void*) noexcept {}
    // Holding the producers' lock, once a put has counted its values and
    // before it marks them.
    static void beforeMarking() noexcept {}
};

template <class T, class Hooks = NoHooks>
class Storage {
public:
    using Mark = std::uint32_t;
    static constexpr std::size_t kLine = 64;
    // Where a group's first value starts, after its mark.
    static constexpr std::size_t kValuesAt = (sizeof(Mark) + alignof(T) - 1) / alignof(T) * alignof(T);
    static constexpr std::size_t kGroupValues =
        kValuesAt + sizeof(T) <= kLine ? (kLine - kValuesAt) / sizeof(T) : 1;
    // A mark is lap * kLapStep + count, with the count at most kGroupValues.
    static constexpr Mark kLapStep = 64;
    static_assert(kGroupValues < kLapStep);

    struct alignas(kLine > alignof(T) ? kLine : alignof(T)) Group {
        UnwatchedAtomic<Mark> mark{0};
        alignas(T) unsigned char bytes[kGroupValues][sizeof(T)];
    };

    static constexpr std::size_t kGroups = sizeof(Group) >= 512 ? 8 : 4096 / sizeof(Group);
    static constexpr std::size_t kBlockSlots = kGroups * kGroupValues;

    struct Block {
        Block() noexcept = default;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;

        UnwatchedAtomic<Block*> next{nullptr};
        Mark lap = 1;  // written by the producer before the block's first mark
        Group groups[kGroups];

        void* address(std::size_t slot) noexcept { return groups[slot / kGroupValues].bytes[slot % kGroupValues]; }
        T* value(std::size_t slot) noexcept { return std::launder(reinterpret_cast<T*>(address(slot))); }
        std::atomic<Mark>& markOf(std::size_t slot) noexcept { return groups[slot / kGroupValues].mark; }
        const std::atomic<Mark>& markOf(std::size_t slot) const noexcept {
            return groups[slot / kGroupValues].mark;
        }
    };

    // Whether a group's mark says that the value in `slot` of a block in lap
    // `lap` is published. A mark made in another lap gives a count beyond
    // kGroupValues, unless the laps are a multiple of 2^26 apart: for a
    // recycled block, that would take a queue of 2^26 blocks, as a drained
    // block is recycled as the next block linked or freed. A new block's
    // marks, 0, never say so: their count is beyond kGroupValues, or 0.
    static bool marks(Mark mark, Mark lap, std::size_t slot) noexcept {
        const Mark count = mark - lap * kLapStep;
        return count > slot % kGroupValues && count <= kGroupValues;
    }

    static void free(Block* block) noexcept {
        Hooks::freeing(block);
        delete block;
    }

    // The spare blocks, which the consumers' end leaves and the producers' end
    // takes: the one place where a block passes from one end to the other
    // other than through the chain. A ring of up to kSpares blocks, so that a
    // backlog of that many blocks drains into blocks that the next backlog
    // fills again, rather than into the allocator: a producer that allocates
    // while a consumer frees contends with it in the allocator, and touches
    // memory that neither has in its cache. One thread at a time leaves, and
    // one at a time takes.
    class Spare {
    public:
        // About 64 KiB of blocks, and at least two.
        static constexpr std::size_t kSpares =
            64 * 1024 / sizeof(Block) < 2 ? 2 : (64 * 1024 / sizeof(Block) > 16 ? 16 : 64 * 1024 / sizeof(Block));

        Spare() noexcept = default;
        ~Spare() {
            const std::size_t left = left_.load(std::memory_order_relaxed);
            for (std::size_t i = taken_.load(std::memory_order_relaxed); i != left; ++i) free(slots_[i % kSpares]);
        }
        Spare(const Spare&) = delete;
        Spare& operator=(const Spare&) = delete;

        // The producers' end: the oldest spare block, unlinked, or null.
        // Acquires what the consumer that left it did to it.
        Block* take() noexcept {
            const std::size_t taken = taken_.load(std::memory_order_relaxed);
            if (taken == left_.load(std::memory_order_acquire)) return nullptr;
            platform::acceptHandOver(&left_);
            Block* block = slots_[taken % kSpares];
            platform::announceHandOver(&taken_);
            taken_.store(taken + 1, std::memory_order_release);
            block->next.store(nullptr, std::memory_order_relaxed);
            return block;
        }
        // The consumers' end: keeps a drained block, or, with kSpares kept
        // already, returns it: it has left the queue.
        Block* leave(Block* drained) noexcept {
            const std::size_t left = left_.load(std::memory_order_relaxed);
            if (left - taken_.load(std::memory_order_acquire) == kSpares) return drained;
            platform::acceptHandOver(&taken_);
            slots_[left % kSpares] = drained;
            platform::announceHandOver(&left_);
            left_.store(left + 1, std::memory_order_release);
            return nullptr;
        }

    private:
        // A slot is written by the consumers' end before left_ counts it, and
        // read by the producers' end, which then counts it in taken_ before
        // the slot can be written again.
        Block* slots_[kSpares] = {};
        alignas(64) UnwatchedAtomic<std::size_t> left_{0};   // blocks ever left; the consumers' end writes it
        alignas(64) UnwatchedAtomic<std::size_t> taken_{0};  // blocks ever taken; the producers' end writes it
    };

    // The producers' end: appends values after the last one and publishes
    // them. One thread at a time.
    class Back {
    public:
        Back(Block* first, Spare& spare) noexcept : spare_(spare), tail_(first), markBlock_(first) {}
        Back(const Back&) = delete;
        Back& operator=(const Back&) = delete;

        // Constructs a value after the last one, not yet published. If
        // constructing it throws, nothing has changed but, perhaps, an empty
        // block linked at the tail. Throws std::bad_alloc when a new block is
        // needed and cannot be had, changing nothing.
        template <class... Args>
        void append(Args&&... args) {
            if (tailSlot_ == kBlockSlots) linkBlock();
            ::new (tail_->address(tailSlot_)) T(std::forward<Args>(args)...);
            ++tailSlot_;
            ++appended_;
        }

        // Values appended since the last publish().
        std::size_t appended() const noexcept { return appended_; }

        // Publishes every value appended since the last call: marks them, the
        // first group last, with a sequentially consistent store, which a
        // consumer's sequentially consistent look at that mark (Front) or a
        // Watch's acquire finds. Nothing to do when none was appended.
        void publish() noexcept {
            std::size_t count = appended_;
            if (count == 0) return;
            appended_ = 0;
            std::atomic<Mark>* first = nullptr;
            Mark firstMark = 0;
            while (count > 0) {
                if (markSlot_ == kBlockSlots) {
                    markBlock_ = markBlock_->next.load(std::memory_order_relaxed);
                    markSlot_ = 0;
                }
                const std::size_t at = markSlot_ % kGroupValues;
                const std::size_t here = count < kGroupValues - at ? count : kGroupValues - at;
                std::atomic<Mark>& mark = markBlock_->markOf(markSlot_);
                const Mark marked = markBlock_->lap * kLapStep + static_cast<Mark>(at + here);
                markSlot_ += here;
                count -= here;
                platform::announceHandOver(&mark);
                if (!first) {
                    first = &mark;
                    firstMark = marked;
                } else {
                    mark.store(marked, std::memory_order_relaxed);
                }
            }
            first->store(firstMark, std::memory_order_seq_cst);
        }

    private:
        // A block for the tail: a spare one, or a new one. Its link is
        // stored sequentially consistently, as a mark is: a waiter's last look
        // before it sleeps may be at this link.
        void linkBlock() {
            Block* block = spare_.take();
            if (!block) {
                block = new Block;
                Hooks::allocated(block);
            }
            block->lap = tail_->lap + 1;  // wrapping around is harmless: see marks()
            platform::announceHandOver(&tail_->next);
            tail_->next.store(block, std::memory_order_seq_cst);
            tail_ = block;
            tailSlot_ = 0;
        }

        Spare& spare_;
        Block* tail_;
        std::size_t tailSlot_ = 0;
        std::size_t appended_ = 0;  // appended and not yet published
        Block* markBlock_;          // where the first value appended and not yet published is
        std::size_t markSlot_ = 0;
    };

    class Watch;

    // The consumers' end: looks at, reads and removes the oldest value. One
    // thread at a time, but for the Watches it hands out.
    class Front {
    public:
        // Starts at a new block. Throws std::bad_alloc.
        explicit Front(Spare& spare) : spare_(spare), head_(new Block) {}
        // Frees the chain and the blocks kept for Watches; the values left
        // must have been destroyed first (destroy()), and no Watch be alive.
        ~Front() {
            while (head_) {
                Block* next = head_->next.load(std::memory_order_relaxed);
                free(head_);
                head_ = next;
            }
            freeRetired();
        }
        Front(const Front&) = delete;
        Front& operator=(const Front&) = delete;

        // The first block, which the producers' end starts at too.
        Block* firstBlock() const noexcept { return head_; }

        // Whether the oldest slot holds a published value: its group's mark,
        // or, once the head block has been taken whole, the link to the next
        // block and then its first group's mark. Sequentially consistent, as
        // a registered waiter's second look must be, and acquires what the
        // producer did before publishing.
        bool hasValue() const noexcept {
            const Block* block = head_;
            std::size_t slot = headSlot_;
            if (slot == kBlockSlots) {
                block = block->next.load(std::memory_order_seq_cst);
                if (!block) return false;
                platform::acceptHandOver(&head_->next);
                slot = 0;
            }
            const std::atomic<Mark>& mark = block->markOf(slot);
            if (!marks(mark.load(std::memory_order_seq_cst), block->lap, slot)) return false;
            platform::acceptHandOver(&mark);
            return true;
        }

        // The oldest value; only once hasValue() has said so (or the caller
        // knows it from its counts). Moves the head to the next block when the
        // head block has been taken whole, and leaves that block as a spare.
        T& front() noexcept {
            if (headSlot_ == kBlockSlots) {
                Block* drained = head_;
                head_ = drained->next.load(std::memory_order_relaxed);
                headSlot_ = 0;
                retire(spare_.leave(drained));
            }
            return *head_->value(headSlot_);
        }

        // Destroys the oldest value, which front() gave.
        void dropFront() noexcept {
            head_->value(headSlot_)->~T();
            ++headSlot_;
        }

        // Destroys the `count` oldest values: the queue's destructor, for the
        // values still queued.
        void destroy(std::size_t count) noexcept {
            for (; count > 0; --count) {
                front().~T();
                ++headSlot_;
            }
        }

        // A look at the oldest slot that reads only atomics, for a consumer
        // that spins without the lock; made and ended by the thread using this
        // end, and see Watch.
        Watch watch() noexcept { return Watch(*this); }

    private:
        friend class Watch;

        // Frees a block that has left the queue or, while a Watch lives, keeps
        // it until the last one ends.
        void retire(Block* block) noexcept {
            if (!block) return;
            if (watchers_ == 0) {
                free(block);
                return;
            }
            block->next.store(retired_, std::memory_order_relaxed);
            retired_ = block;
        }
        void freeRetired() noexcept {
            while (Block* block = retired_) {
                retired_ = block->next.load(std::memory_order_relaxed);
                free(block);
            }
        }

        Spare& spare_;
        Block* head_;
        std::size_t headSlot_ = 0;
        int watchers_ = 0;          // Watches alive
        Block* retired_ = nullptr;  // blocks that left while a Watch lived, linked by next
    };

    // What a spinning consumer looks at, holding no lock: whether the slot
    // that was oldest when the Watch was made holds a published value. Made
    // and destroyed by the thread that uses the Front; its look, operator(),
    // may run on that thread meanwhile while other threads use the Front.
    // Other consumers may take that value meanwhile and its block leave the
    // queue: the Front keeps every such block while the Watch lives, and the
    // laps, known when the Watch was made, tell a block recycled meanwhile.
    class Watch {
    public:
        ~Watch() {
            if (--front_.watchers_ == 0) front_.freeRetired();
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Acquires what the producer of the value did before publishing it.
        bool operator()() const noexcept {
            const Block* block = block_ ? block_ : link_->load(std::memory_order_acquire);
            if (!block) return false;
            Hooks::duringLook();
            return marks(block->markOf(slot_).load(std::memory_order_acquire), lap_, slot_);
        }

    private:
        friend class Front;
        explicit Watch(Front& front) noexcept : front_(front), link_(&front.head_->next) {
            ++front.watchers_;
            if (front.headSlot_ < kBlockSlots) {
                block_ = front.head_;
                lap_ = front.head_->lap;
                slot_ = front.headSlot_;
            } else {
                lap_ = front.head_->lap + 1;  // the next block's
            }
        }

        Front& front_;
        const std::atomic<Block*>* link_;
        const Block* block_ = nullptr;
        Mark lap_ = 0;
        std::size_t slot_ = 0;
    };
};

}  // namespace mpd::detail
