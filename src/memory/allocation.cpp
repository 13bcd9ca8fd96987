// SPDX-License-Identifier: BSD-3-Clause
#include "memory/allocation.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace kemra {
namespace {

// Sentinel for "no limit": remaining() and less_live_state() pass it through unchanged, and
// std::min against it leaves any real figure as it is.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// A "Key:   value kB" line of a /proc file, in bytes, or 0 when absent.
std::uint64_t proc_kib_field(const char* path, const char* key) {
    std::FILE* file = std::fopen(path, "r");
    // A file that cannot be opened counts as absent, so the caller gets 0, the same as for a
    // missing key.
    if (file == nullptr) {
        return 0;
    }
    const std::size_t key_length = std::strlen(key);
    char line[256];
    std::uint64_t kib = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long value = 0;
        // The key is matched as a prefix of the line and includes its colon, so "VmSize:" cannot
        // match a longer key that starts the same way; %llu skips the spaces after it, and the
        // first matching line wins.
        if (std::strncmp(line, key, key_length) == 0 && std::sscanf(line + key_length, "%llu", &value) == 1) {
            kib = value;
            break;
        }
    }
    std::fclose(file);
    // A value too large to turn into bytes is reported as 0, like an absent one; otherwise, for
    // example, 2048 kB becomes 2097152 bytes.
    return kib > kUnlimited / 1024 ? 0 : kib * 1024;
}

std::uint64_t physical_memory_bytes() {
    // The fallback figure when MemAvailable cannot be read: installed pages times page size.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        // When sysconf cannot tell, half of kUnlimited is returned: a finite number, so
        // less_live_state still subtracts live state from it.
        return kUnlimited / 2;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// A file holding one number (or "max"); kUnlimited when it is absent, unreadable or "max".
std::uint64_t read_limit_file(const std::string& path) {
    // A missing or empty file fails the read and so imposes no limit; a level without memory.max
    // restricts nothing.
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text == "max") {
        return kUnlimited;
    }
    try {
        // Text that is not a number makes stoull throw, which also counts as unlimited.
        return std::stoull(text);
    } catch (...) {
        return kUnlimited;
    }
}

// Usage above the limit gives 0 rather than wrapping: a limit of 100 with 120 used leaves 0.
std::uint64_t remaining(std::uint64_t limit, std::uint64_t used) {
    if (limit == kUnlimited) {
        return kUnlimited;
    }
    return limit > used ? limit - used : 0;
}

// What the memory cgroups of this process still allow: cgroup v2 at every level from the
// process's own group up to the root, or the v1 memory controller's group.
std::uint64_t cgroup_remaining_bytes() {
    // Each line reads "id:controllers:path"; an empty controllers field marks the v2 unified
    // hierarchy.
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    std::uint64_t least = kUnlimited;
    while (std::getline(groups, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        // Lines without two colons are skipped.
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (controllers.empty()) {  // v2
            // The walk climbs one level at a time: path "/a/b" reads /sys/fs/cgroup/a/b, then
            // /sys/fs/cgroup/a, then /sys/fs/cgroup (rfind gives 0, leaving ""), and stops there.
            while (true) {
                const std::string dir = "/sys/fs/cgroup" + path;
                least = std::min(least, remaining(read_limit_file(dir + "/memory.max"),
                                                  read_limit_file(dir + "/memory.current")));
                if (path.empty() || path == "/") {
                    break;
                }
                path = path.substr(0, path.rfind('/'));
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {  // v1
            const std::string dir = "/sys/fs/cgroup/memory" + path;
            const std::uint64_t limit = read_limit_file(dir + "/memory.limit_in_bytes");
            // v1 reports "no limit" as a huge page-rounded number rather than "max".
            if (limit < (std::uint64_t{1} << 62)) {
                least = std::min(least, remaining(limit, read_limit_file(dir + "/memory.usage_in_bytes")));
            }
        }
    }
    // The least of every level and hierarchy read, or kUnlimited when none set a limit.
    return least;
}

// What RLIMIT_AS leaves beside the address space already mapped.
std::uint64_t address_space_remaining_bytes() {
    rlimit limit{};
    // Only the soft limit counts; an unlimited or unreadable one imposes nothing.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kUnlimited;
    }
    // If VmSize cannot be read, proc_kib_field gives 0 and the whole limit remains.
    return remaining(static_cast<std::uint64_t>(limit.rlim_cur),
                     proc_kib_field("/proc/self/status", "VmSize:"));
}

// The innermost MemoryBudget on this thread: each constructor pushes itself here and each
// destructor restores the one it saved in outer_, so budgets nest as a stack and a budget on one
// thread never sees another thread's requests.
thread_local MemoryBudget* active_budget = nullptr;
// Process-wide total of ZeroedArray bytes; relaxed ordering, since only the running figure is
// read, never other memory through it.
std::atomic<std::uint64_t> live_state{0};

std::uint64_t less_live_state(std::uint64_t bytes) {
    if (bytes == kUnlimited) {
        return bytes;
    }
    const std::uint64_t live = live_state.load(std::memory_order_relaxed);
    // Floors at zero: 8 GiB available with 3 GiB live leaves 5 GiB, and 3 GiB available with 5 GiB
    // live leaves 0.
    return bytes > live ? bytes - live : 0;
}

[[noreturn]] void refuse(std::uint64_t bytes, std::uint64_t available, const StateRequest* request) {
    // Without a request there is nothing to name, so a plain std::bad_alloc is thrown.
    if (request == nullptr) {
        throw std::bad_alloc();
    }
    char value[64];
    std::snprintf(value, sizeof value, "%g", request->value);
    throw StateTooLarge("'" + std::string(request->key) + "' " + value + " needs " + format_bytes(bytes) +
                        " of " + request->what + "; " + format_bytes(available) + " available");
}

std::uint64_t byte_count(std::uint64_t count, std::uint64_t element_size) {
    // An overflowing product saturates to kUnlimited. The limit it is compared with is always
    // finite, because it starts from MemAvailable or physical memory, so such a request is always
    // refused. A zero element size gives 0 bytes.
    if (element_size != 0 && count > kUnlimited / element_size) {
        return kUnlimited;
    }
    return count * element_size;
}

}  // namespace

void refuse_unbounded(const StateRequest& request) {
    char value[64];
    std::snprintf(value, sizeof value, "%g", request.value);
    // Unlike refuse(), no byte counts are printed: the size cannot be held in any integer.
    throw StateTooLarge("'" + std::string(request.key) + "' " + value + " needs more " + request.what +
                        " than any machine can hold");
}

__attribute__((weak)) void* allocate_zeroed(std::size_t count, std::size_t size) {
    return std::calloc(count, size);
}

__attribute__((weak)) void release_zeroed(void* pointer) noexcept {
    std::free(pointer);
}

// Worked case with 4096-byte pages, address 0x1010 and 2 MiB: first rounds up to 0x2000 and last
// rounds down to 0x201000; madvise releases that span, and memset clears the 0xFF0-byte head and
// the 16-byte tail.
void zero_in_place(void* pointer, std::size_t bytes) noexcept {
    // Below this a plain fill is as quick as the system call.
    constexpr std::size_t kReleaseFrom = std::size_t{1} << 20;
    auto* begin = static_cast<unsigned char*>(pointer);
    const long page_size = sysconf(_SC_PAGESIZE);
    // Spans below 1 MiB, or with an unknown page size, fall through to one memset.
    if (bytes >= kReleaseFrom && page_size > 0) {
        const auto page = static_cast<std::uintptr_t>(page_size);
        const auto address = reinterpret_cast<std::uintptr_t>(begin);
        const std::uintptr_t first = (address + page - 1) / page * page;
        const std::uintptr_t last = (address + bytes) / page * page;
        // The storage is private anonymous memory (calloc's, or a harness's malloc): pages
        // released with MADV_DONTNEED read as zero when next touched.
        if (first < last && madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
            // Reached only when madvise succeeded; if it fails, the whole span is filled with
            // memset instead.
            std::memset(begin, 0, first - address);
            std::memset(reinterpret_cast<unsigned char*>(last), 0, address + bytes - last);
            return;
        }
    }
    std::memset(begin, 0, bytes);
}

std::uint64_t live_state_bytes() {
    return live_state.load(std::memory_order_relaxed);
}

// Paired by ZeroedArray: added at construction and removed by forget(), so the total tracks the
// live arrays.
void add_live_state_bytes(std::uint64_t bytes) noexcept {
    live_state.fetch_add(bytes, std::memory_order_relaxed);
}

void remove_live_state_bytes(std::uint64_t bytes) noexcept {
    live_state.fetch_sub(bytes, std::memory_order_relaxed);
}

void StateTooLarge::prefix(std::string_view effect_type) {
    // Each call adds one more prefix, e.g. "delay: " before the stored text.
    message_ = std::string(effect_type) + ": " + message_;
}

// Below 1024 bytes the exact count is printed ("512 B"); above that, one decimal in the largest
// unit that keeps the value under 1024: 1536 gives "1.5 KiB". The units stop at EiB, which is
// enough for 2^64 - 1 ("16.0 EiB").
std::string format_bytes(std::uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::uint64_t allocation_limit_bytes() {
    // What is available now, not what is installed: memory that other processes hold cannot be
    // given to this one without the kernel killing someone.
    std::uint64_t limit = proc_kib_field("/proc/meminfo", "MemAvailable:");
    // 0 means MemAvailable was absent or unreadable.
    if (limit == 0) {
        limit = physical_memory_bytes();
    }
    // Live state is subtracted only from the memory and cgroup figures. Example: 8 GiB available,
    // 4 GiB left in the cgroup and 1 GiB live gives 3 GiB.
    limit = less_live_state(std::min(limit, cgroup_remaining_bytes()));
    // Mapped state already counts in the address space, touched or not.
    return std::min(limit, address_space_remaining_bytes());
}

// Budgets must be destroyed in the reverse order of creation, on the same thread, or active_budget
// would be left pointing at a destroyed one.
MemoryBudget::MemoryBudget() : outer_(active_budget) {
    active_budget = this;
}

MemoryBudget::~MemoryBudget() {
    active_budget = outer_;
}

std::uint64_t MemoryBudget::limit_bytes() {
    // Read at most once per budget and then reused for every later charge, so later changes in the
    // system are not seen.
    if (!limit_known_) {
        limit_ = allocation_limit_bytes();
        limit_known_ = true;
    }
    return limit_;
}

std::uint64_t MemoryBudget::left_for(std::uint64_t bytes) {
    // While the limit is unread and charged_ + bytes stays within 16 MiB, any request fits; the
    // test is written as a subtraction so the sum cannot overflow. With 10 MiB charged, 4 MiB
    // passes unread, while 8 MiB triggers the read. Once the limit is known, it is always
    // consulted.
    if (!limit_known_ && bytes <= kUncheckedBytes && charged_ <= kUncheckedBytes - bytes) {
        return bytes;  // small enough to take without looking
    }
    const std::uint64_t limit = limit_bytes();
    return limit > charged_ ? limit - charged_ : 0;
}

void MemoryBudget::charge(std::uint64_t bytes, const StateRequest* request) {
    const std::uint64_t left = left_for(bytes);
    // A refused request is not charged, so the budget is left as it was.
    if (bytes > left) {
        refuse(bytes, left, request);
    }
    charged_ += bytes;
}

void MemoryBudget::reserve(std::uint64_t bytes, const std::string& what) {
    const std::uint64_t left = left_for(bytes);
    if (bytes > left) {
        // The same check as charge(), but the message names `what` rather than a spec key.
        throw StateTooLarge(what + " needs " + format_bytes(bytes) + "; " + format_bytes(left) +
                            " available");
    }
    charged_ += bytes;
}

void require_allocatable(std::uint64_t count, std::uint64_t element_size) {
    const std::uint64_t bytes = byte_count(count, element_size);
    // A budget accumulates this request with the earlier ones. Without a budget, the request is
    // compared alone against a fresh reading and nothing is recorded.
    if (active_budget != nullptr) {
        active_budget->charge(bytes, nullptr);
    } else if (bytes > allocation_limit_bytes()) {
        throw std::bad_alloc();
    }
}

void require_allocatable(std::uint64_t count, std::uint64_t element_size, const StateRequest& request) {
    const std::uint64_t bytes = byte_count(count, element_size);
    if (active_budget != nullptr) {
        active_budget->charge(bytes, &request);
        return;
    }
    // Read afresh for each request when no budget is active.
    const std::uint64_t available = allocation_limit_bytes();
    if (bytes > available) {
        refuse(bytes, available, &request);
    }
}

}  // namespace kemra
