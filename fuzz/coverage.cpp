// Edge coverage for AFL++ from GCC's basic-block hook: code built with
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every block, and this
// records the edge (previous block, this block) in AFL++'s shared map, as AFL's own
// instrumentation does. AFL++'s runtime (afl-compiler-rt.o) owns the map; outside a fuzzing
// build the map is absent and the hook does nothing. Each thread keeps its previous block.
#include <cstddef>
#include <cstdint>

extern "C" {

// AFL++'s map: a 64 KiB area before the fork server attaches the shared memory, then that.
extern std::uint8_t* __afl_area_ptr __attribute__((weak));
// Start of the executable's image: block addresses are taken relative to it, so that the
// same block lands on the same map entry in every run whatever the load address.
extern const char __executable_start;

namespace {
constexpr std::uintptr_t kMapMask = (std::uintptr_t{1} << 16) - 1;
thread_local std::uintptr_t previousBlock = 0;
}  // namespace

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  if (&__afl_area_ptr == nullptr || __afl_area_ptr == nullptr) return;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(&__executable_start);
  const std::uintptr_t block = (pc ^ (pc >> 11) ^ (pc >> 23)) & kMapMask;
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}

}  // extern "C"
