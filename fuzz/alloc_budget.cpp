// SPDX-License-Identifier: BSD-3-Clause
#include "alloc_budget.hpp"

#include "memory/allocation.hpp"

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kemra::harness {
namespace {

// Ceiling, in bytes, on what `live` may reach; it starts at 64 MiB (64 << 20) and
// `set_allocation_budget` replaces it.
std::atomic<std::size_t> budget{std::size_t{64} << 20};
// Sum of `malloc_usable_size` over the blocks currently held. This can exceed the bytes requested,
// because the allocator may round a block up.
std::atomic<std::size_t> live{0};
// Counts every call to `allocate`, whether it is granted or refused.
std::atomic<std::uint64_t> requests{0};
// Kept per thread, so `budget_refusals` reports only the refusals seen by the calling thread.
thread_local std::uint64_t refusals = 0;

void* allocate(std::size_t size, std::size_t alignment) {
    // A zero-byte request is treated as one byte, so it is counted and checked like any other
    // request and still gets its own pointer.
    const std::size_t request = size == 0 ? 1 : size;
    requests.fetch_add(1, std::memory_order_relaxed);
    // The first test guarantees that `budget - request` cannot wrap below zero. For example, with
    // a 64 MiB budget, 60 MiB live and a 5 MiB request, the limit is 59 MiB, and 60 > 59 means the
    // request is refused.
    if (request > budget.load(std::memory_order_relaxed) ||
        live.load(std::memory_order_relaxed) > budget.load(std::memory_order_relaxed) - request) {
        ++refusals;
        return nullptr;
    }
    void* p = nullptr;
    // Plain `new` passes an alignment of 0, and that always takes the `malloc` path. Only
    // over-aligned requests go to `posix_memalign`.
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(request);
    } else if (posix_memalign(&p, alignment, request) != 0) {
        p = nullptr;
    }
    if (p != nullptr) {
        // The usable size is added here so that it matches exactly what `release` subtracts for
        // the same pointer.
        live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
    }
    return p;
}

// A null pointer is ignored, so deleting null leaves `live` unchanged.
void release(void* p) noexcept {
    if (p != nullptr) {
        live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
        std::free(p);
    }
}

// Used by the throwing forms of `new`: a refusal by the budget or a failure of the allocator both
// become `std::bad_alloc`.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    void* p = allocate(size, alignment);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void set_allocation_budget(std::size_t bytes) {
    budget.store(bytes);
}

std::size_t live_bytes() {
    return live.load();
}

std::uint64_t allocation_count() {
    return requests.load();
}

std::uint64_t budget_refusals() {
    return refusals;
}

void reset_budget_refusals() {
    refusals = 0;
}

}  // namespace kemra::harness

// State that the core takes zero-filled (from calloc, outside operator new) comes out of the
// same budget.
namespace kemra {

void* allocate_zeroed(std::size_t count, std::size_t size) {
    // Rejects any product that would wrap. On a 64-bit system, for example, count 2^62 with size 4
    // exceeds `SIZE_MAX`, so null is returned before anything is counted.
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    // Alignment 0 selects the `malloc` path. A product of zero still reserves one byte, while the
    // `memset` below then writes nothing.
    void* p = harness::allocate(count * size, 0);
    if (p != nullptr) {
        std::memset(p, 0, count * size);
    }
    return p;
}

void release_zeroed(void* pointer) noexcept {
    harness::release(pointer);
}

}  // namespace kemra

using kemra::harness::allocate;
using kemra::harness::allocate_or_throw;
using kemra::harness::release;

// Every form of `new` and `delete` goes through the budget. The size and alignment arguments of
// `delete` are ignored, because `release` learns the size from the block itself.
void* operator new(std::size_t size) {
    return allocate_or_throw(size, 0);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
    return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
