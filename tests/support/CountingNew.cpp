#include "CountingNew.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing_support::allocation {
namespace {

std::atomic<std::int64_t> bytes{0};
std::atomic<std::int64_t> blocks{0};

// The calling thread's countdown to its failing allocation (0: none), and
// whether that allocation has failed.
thread_local long countdown = 0;
thread_local bool failedHere = false;

// Each block carries its size in front of it, so that a delete without one
// can count it off; as large as the strictest alignment that new without an
// alignment promises.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) noexcept {
    if (countdown > 0 && --countdown == 0) {
        failedHere = true;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + (size ? size : 1)));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    blocks.fetch_add(1, std::memory_order_relaxed);
    return block + kHeader;
}

void release(void* pointer) noexcept {
    if (!pointer) return;
    unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
    bytes.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)), std::memory_order_relaxed);
    blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void* allocateOrThrow(std::size_t size) {
    if (void* pointer = allocate(size)) return pointer;
    throw std::bad_alloc();
}

// The aligned forms: a block from allocate() with room to move the pointer
// up to the alignment, the distance moved kept just in front of it.
void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
    const auto align = static_cast<std::size_t>(alignment);
    auto* block = static_cast<unsigned char*>(allocate(size + align));
    if (!block) return nullptr;
    const std::size_t shift = align - reinterpret_cast<std::uintptr_t>(block) % align;  // 1 ... align
    unsigned char* pointer = block + shift;
    pointer[-1] = static_cast<unsigned char>(shift == 256 ? 0 : shift);
    return pointer;
}

void releaseAligned(void* pointer) noexcept {
    if (!pointer) return;
    auto* bytes = static_cast<unsigned char*>(pointer);
    const std::size_t shift = bytes[-1] == 0 ? 256 : bytes[-1];
    release(bytes - shift);
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    if (void* pointer = allocateAligned(size, alignment)) return pointer;
    throw std::bad_alloc();
}

}  // namespace

bool inEffect() noexcept {
    // Called through a pointer, as from any other file, so that the compiler
    // cannot call this file's definition directly where a tool has
    // redirected the symbol.
    void* (*volatile allocateOne)(std::size_t, const std::nothrow_t&) noexcept = &::operator new;
    void (*volatile releaseOne)(void*) noexcept = &::operator delete;
    const std::int64_t before = blocks.load();
    void* probe = allocateOne(1, std::nothrow);
    const bool counted = blocks.load() != before;
    releaseOne(probe);
    return counted;
}

std::int64_t liveBytes() noexcept { return bytes.load(); }
std::int64_t liveBlocks() noexcept { return blocks.load(); }

FailingAt::FailingAt(long n) noexcept {
    countdown = n;
    failedHere = false;
}
FailingAt::~FailingAt() { countdown = 0; }
bool FailingAt::failed() const noexcept { return failedHere; }

}  // namespace testing_support::allocation

using testing_support::allocation::allocate;
using testing_support::allocation::allocateOrThrow;
using testing_support::allocation::release;

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }

// Alignments up to 256, as the shift is kept in one byte; the tests ask for
// no more.
using testing_support::allocation::allocateAligned;
using testing_support::allocation::allocateAlignedOrThrow;
using testing_support::allocation::releaseAligned;

void* operator new(std::size_t size, std::align_val_t align) { return allocateAlignedOrThrow(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAlignedOrThrow(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocateAligned(size, align);
}
void operator delete(void* pointer, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    releaseAligned(pointer);
}
