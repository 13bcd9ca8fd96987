#pragma once

#include <cstdint>

namespace kemra {

// Throws std::bad_alloc when `count` elements of `element_size` bytes could not be held in the
// machine's physical memory. Linux overcommits, so a huge vector would otherwise be granted and
// the process killed while it is zero-filled; checking first turns that into a MemoryError
// while the chain is built, before any sample is processed.
void require_allocatable(std::uint64_t count, std::uint64_t element_size);

// The byte limit used by require_allocatable: the machine's physical memory.
std::uint64_t allocation_limit_bytes();

}  // namespace kemra
