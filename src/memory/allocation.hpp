// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "api.hpp"

// The memory accounting of effect state: below both the engine (which budgets a whole chain) and
// the dsp building blocks (which size their state by it), so neither has to reach into the other.
namespace kemra {

// What a parameter-sized piece of state is for, so that a refusal can say which setting asked
// for how much: "delay: 'delay_ms' 1e+12 needs 384.0 GiB of delay lines; 21.3 GiB available".
struct StateRequest {
    const char* key;   // the spec key whose value sized the state
    double value;      // that value as read
    const char* what;  // "delay lines", "filter stages", ...
};

// Thrown when state would exceed the memory this process may still use. Python sees MemoryError
// with this text.
class KEMRA_API StateTooLarge : public std::bad_alloc {
public:
    explicit StateTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    void prefix(std::string_view effect_type);

private:
    std::string message_;
};

// The bytes this process may still allocate without the kernel killing it: the smallest of the
// machine's available memory (MemAvailable; physical memory where that cannot be read), what the
// process's memory cgroups still allow (memory.max minus memory.current at every level; in a
// container MemAvailable is the host's figure), and what its address-space limit (RLIMIT_AS)
// leaves beside what is already mapped. Read afresh at every call.
KEMRA_API std::uint64_t allocation_limit_bytes();

// Charges every state request made by the calling thread while it lives against one limit read
// when it is created, so that the state of a whole chain must fit, not each effect's on its own.
// Builds run on one thread; without a budget each request is checked alone.
//
// The limits are read (a few files under /proc and /sys, tens of microseconds) only once the
// budget's charges pass kUncheckedBytes: a small call never touches them, and no machine that
// runs Python is refused a few megabytes of state by them.
class KEMRA_API MemoryBudget {
public:
    static constexpr std::uint64_t kUncheckedBytes = std::uint64_t{16} << 20;

    MemoryBudget();
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::uint64_t limit_bytes();
    std::uint64_t charged_bytes() const { return charged_; }
    // Throws StateTooLarge unless `bytes` more fit; charges them otherwise.
    void charge(std::uint64_t bytes, const StateRequest* request);
    // Charges memory that is not effect state (the output of a call), refused as `what`.
    void reserve(std::uint64_t bytes, const std::string& what);

private:
    // What is left for `bytes` more: the limit less the charges, or `bytes` itself while all of
    // them stay small.
    std::uint64_t left_for(std::uint64_t bytes);

    std::uint64_t limit_ = 0;
    bool limit_known_ = false;
    std::uint64_t charged_ = 0;
    MemoryBudget* outer_;
};

// Throws std::bad_alloc (StateTooLarge when `request` describes it) when `count` elements of
// `element_size` bytes do not fit in the active budget, or in the memory available now when no
// budget is active. Linux overcommits, so a huge allocation would otherwise be granted and the
// process killed later; checking first turns that into a MemoryError while the chain is built.
KEMRA_API void require_allocatable(std::uint64_t count, std::uint64_t element_size);
KEMRA_API void require_allocatable(std::uint64_t count, std::uint64_t element_size,
                                   const StateRequest& request);

// Refuses a request whose size no integer holds (an infinite delay, say), naming it.
[[noreturn]] KEMRA_API void refuse_unbounded(const StateRequest& request);

// Zero-filled storage for `count` elements of `size` bytes, or nullptr; and its release. The
// defaults use calloc and free; they are weak, so that a harness which budgets memory can put its
// own in their place (calloc bypasses a replaced operator new).
KEMRA_API void* allocate_zeroed(std::size_t count, std::size_t size);
KEMRA_API void release_zeroed(void* pointer) noexcept;

// Sets `bytes` bytes at `pointer` to zero in place. The whole pages inside a large span are
// handed back to the kernel instead of written, so that they read as zero again and are backed
// only once touched: zeroing a huge, mostly unused state costs neither time nor memory.
KEMRA_API void zero_in_place(void* pointer, std::size_t bytes) noexcept;

// Bytes of state held by ZeroedArrays in this process now. Their pages are backed only once
// touched, so the kernel's figures of available memory do not show them yet: the limit above
// deducts them, lest two chains built side by side both count on the same memory.
KEMRA_API std::uint64_t live_state_bytes();
KEMRA_API void add_live_state_bytes(std::uint64_t bytes) noexcept;
KEMRA_API void remove_live_state_bytes(std::uint64_t bytes) noexcept;

// `count` zero-valued elements in one block from calloc. Large blocks come straight from the
// kernel as pages it has already zeroed and that are only backed by memory when first touched,
// so building huge state neither spends time filling it nor holds more memory than its use
// needs; a request that fails throws std::bad_alloc.
template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "all-zero bytes must be a valid, zero-valued T");

public:
    ZeroedArray() = default;
    explicit ZeroedArray(std::uint64_t count) : size_(count) {
        if (count != 0) {
            if (count > SIZE_MAX / sizeof(T)) {
                throw std::bad_alloc();
            }
            data_.reset(static_cast<T*>(allocate_zeroed(static_cast<std::size_t>(count), sizeof(T))));
            if (data_ == nullptr) {
                throw std::bad_alloc();
            }
            add_live_state_bytes(count * sizeof(T));
        }
    }
    ZeroedArray(ZeroedArray&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
        other.size_ = 0;
    }
    ZeroedArray& operator=(ZeroedArray&& other) noexcept {
        if (this != &other) {
            forget();
            data_ = std::move(other.data_);
            size_ = other.size_;
            other.size_ = 0;
        }
        return *this;
    }
    ~ZeroedArray() { forget(); }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::uint64_t size() const { return size_; }
    T& operator[](std::uint64_t index) { return data_[index]; }
    // Every element back to zero, as construction left it, in the same storage.
    void zero() noexcept {
        if (data_ != nullptr) {
            zero_in_place(data_.get(), static_cast<std::size_t>(size_ * sizeof(T)));
        }
    }

private:
    void forget() noexcept {
        if (data_ != nullptr) {
            remove_live_state_bytes(size_ * sizeof(T));
            data_.reset();
        }
        size_ = 0;
    }
    struct Free {
        void operator()(T* pointer) const { release_zeroed(pointer); }
    };
    std::unique_ptr<T[], Free> data_;
    std::uint64_t size_ = 0;
};

// "384.0 GiB", "512 B": sizes as messages print them.
KEMRA_API std::string format_bytes(std::uint64_t bytes);

}  // namespace kemra
