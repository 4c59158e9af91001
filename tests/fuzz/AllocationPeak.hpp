#pragma once
// For the harnesses (fuzz_*.cpp, sanitizer builds only) of readers whose memory must stay within a
// constant times their input: the most bytes a reading held at once, counted through the
// sanitizer's allocation hooks, on the reading's thread alone (what other threads of the process do
// meanwhile is not the reading's). Memory held before the reading and freed during it counts against
// what the reading allocates, so the peak is never overstated. Also the bytes it allocated in all, a
// measure of its work where it copies what it reads.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace Quillon::Corvane::Fuzz {

class AllocationPeak {
 public:
  // Runs `read` and returns the most bytes it held above what was held before.
  template <class F>
  static uint64_t Of(F&& read) {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(&Allocated, &Freed);
    (void)installed;
    live_ = 0;
    peak_ = 0;
    total_ = 0;
    counting_ = true;
    read();
    counting_ = false;
    return static_cast<uint64_t>(peak_);
  }
  // The bytes the last reading Of measured allocated in all.
  static uint64_t Total() { return total_; }

  // Aborts (so that libFuzzer keeps the input) when reading `size` bytes held more than
  // `perByte` * size + `fixed` bytes at once.
  template <class F>
  static void Bounded(size_t size, uint64_t perByte, uint64_t fixed, F&& read) {
    const uint64_t peak = Of(read);
    if (peak > perByte * size + fixed) {
      std::fprintf(stderr, "==FAULT== %zu input bytes held %llu bytes at once (bound %llu per byte + %llu)\n", size,
                   static_cast<unsigned long long>(peak), static_cast<unsigned long long>(perByte),
                   static_cast<unsigned long long>(fixed));
      std::abort();
    }
  }

 private:
  static void Allocated(const volatile void* /*pointer*/, size_t bytes) {
    if (!counting_) return;
    total_ += bytes;
    live_ += static_cast<int64_t>(bytes);
    if (live_ > peak_) peak_ = live_;
  }
  static void Freed(const volatile void* pointer) {
    if (counting_) live_ -= static_cast<int64_t>(__sanitizer_get_allocated_size(pointer));
  }

  // Set on the reading's thread only; the counts are that thread's.
  static inline thread_local bool counting_ = false;
  static inline int64_t live_ = 0;
  static inline int64_t peak_ = 0;
  static inline uint64_t total_ = 0;
};

}  // namespace Quillon::Corvane::Fuzz
