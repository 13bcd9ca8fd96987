// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>

namespace kemra {

// True once the walk running on this thread has been asked to stop. A step that can run for a
// long time on a short buffer (thousands of filter sections per sample) polls it every so often
// and returns early; the walk then abandons the call, so the state it leaves does not matter.
// Outside a walk, or for a walk without a stop flag, it is always false.
bool stop_requested() noexcept;

// Makes `flag` (may be null) the flag stop_requested() reads on this thread, for its lifetime.
class StopScope {
public:
    explicit StopScope(const std::atomic<bool>* flag) noexcept;
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
    ~StopScope();

private:
    const std::atomic<bool>* previous_;
};

}  // namespace kemra
