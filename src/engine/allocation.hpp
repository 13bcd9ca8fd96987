#pragma once

#include <cstdint>

namespace kemra {

// Throws std::bad_alloc when `count` elements of `element_size` bytes exceed the memory the
// machine has available (MemAvailable; physical memory where that cannot be read). Linux
// overcommits, so a huge vector would otherwise be granted and the process killed while it is
// zero-filled; checking first turns that into a MemoryError while the chain is built, before
// any sample is processed.
void require_allocatable(std::uint64_t count, std::uint64_t element_size);

// The byte limit used by require_allocatable, read afresh at every call.
std::uint64_t allocation_limit_bytes();

}  // namespace kemra
