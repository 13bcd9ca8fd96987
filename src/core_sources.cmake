# SPDX-License-Identifier: BSD-3-Clause
# The native core: memory accounting, engine, dsp building blocks (the file layer's sample
# conversions among them), effects, and the augmentation plans' runner. Plain C++ over float*, no
# interpreter. The one list of its sources, included by the top-level project (which builds
# libkemra_core.so of them, for every Python module) and by fuzz/ (which builds them under the
# sanitizers).
file(GLOB_RECURSE KEMRA_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/memory/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effects/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/augment/*.cpp)
# The building blocks, listed (the library functions are one file per function, plus the part
# chosen once per process).
list(APPEND KEMRA_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dsp/biquad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/delay_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/fft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/level_meter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/library_math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/library_math_pow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/library_math_sin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/library_math_tan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/library_math_tanh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/pcm_conversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsp/dither.cpp)
set(KEMRA_CORE_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Results are part of the contract: every product is rounded before the sum that uses it, so no
# fused multiply-adds and no reassociation (never fast-math).
set(KEMRA_NUMERIC_FLAGS -ffp-contract=off -fno-fast-math)
# Implicit conversions are where a swapped float and integer argument, or a double literal that
# silently promotes float arithmetic, would hide: the core compiles without any.
set(KEMRA_CORE_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wdouble-promotion)
