#include "engine/allocation.hpp"

#include <limits>
#include <new>
#include <unistd.h>

namespace kemra {

std::uint64_t allocation_limit_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<std::uint64_t>::max() / 2;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

void require_allocatable(std::uint64_t count, std::uint64_t element_size) {
    if (element_size != 0 && count > allocation_limit_bytes() / element_size) {
        throw std::bad_alloc();
    }
}

}  // namespace kemra
