// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What the core's shared library (libkemra_core.so) offers the modules linked against it. The
// core is compiled with hidden visibility, so that its own calls stay direct and nothing of it
// can be interposed; the classes and functions the bindings use are marked with KEMRA_API. One
// copy of the library is loaded into a process however many modules use it, so process-wide
// state (the convolution's transform cache, the shared FFT plans, the memory accounting, each
// thread's stop flag) exists once. In the static harness build the mark changes nothing.
#define KEMRA_API __attribute__((visibility("default")))
