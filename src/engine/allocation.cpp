#include "engine/allocation.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <unistd.h>

namespace kemra {
namespace {

// The kernel's estimate of the memory that can be handed out without swapping or killing
// anything (MemAvailable, in kB), or 0 when it cannot be read.
std::uint64_t available_memory_bytes() {
    std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
    if (meminfo == nullptr) {
        return 0;
    }
    char line[256];
    std::uint64_t kib = 0;
    while (std::fgets(line, sizeof line, meminfo) != nullptr) {
        unsigned long long value = 0;
        if (std::strncmp(line, "MemAvailable:", 13) == 0 && std::sscanf(line + 13, "%llu", &value) == 1) {
            kib = value;
            break;
        }
    }
    std::fclose(meminfo);
    return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? 0 : kib * 1024;
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<std::uint64_t>::max() / 2;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

std::uint64_t allocation_limit_bytes() {
    // What is available now, not what is installed: memory that other processes hold cannot be
    // given to this one without the kernel killing someone.
    const std::uint64_t available = available_memory_bytes();
    return available != 0 ? available : physical_memory_bytes();
}

void require_allocatable(std::uint64_t count, std::uint64_t element_size) {
    if (element_size != 0 && count > allocation_limit_bytes() / element_size) {
        throw std::bad_alloc();
    }
}

}  // namespace kemra
