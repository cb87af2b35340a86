// The fuzz targets' property check: a broken property is reported like a crash, so that the
// engine saves the input. Used by the targets in this folder only; any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KESTRANE_FUZZ_CHECK(condition)                                                      \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
