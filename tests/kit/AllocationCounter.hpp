#pragma once
// Counts every global operator new of the program that includes this header; include it in one
// source file of a test or benchmark program only (it replaces the global allocation functions).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace Quillon::Corvane::TestKit {
inline std::atomic<uint64_t> allocationCount{0};
// Those of the calling thread alone: a library's own background threads (libzmq's) keep out.
inline thread_local uint64_t threadAllocationCount = 0;
// Set on a thread, the next throwing allocation of that thread fails with std::bad_alloc (once).
inline thread_local bool failNextAllocation = false;
// Set on a thread, every throwing allocation of that thread of at least this many bytes fails with
// std::bad_alloc (a large copy), the others go through.
inline thread_local std::size_t failAllocationsFrom = SIZE_MAX;

// The allocations of each of `calls` calls run(k), k = 0, 1, ...; what prepare(k) allocates just
// before each call is left out.
template <class Prepare, class Run>
std::vector<uint64_t> AllocationsPerCall(uint32_t calls, Prepare&& prepare, Run&& run) {
  std::vector<uint64_t> counts;
  counts.reserve(calls);
  for (uint32_t k = 0; k < calls; ++k) {
    prepare(k);
    const uint64_t before = allocationCount;
    run(k);
    counts.push_back(allocationCount - before);
  }
  return counts;
}

inline void* CountedAllocation(std::size_t bytes, bool throwing) {
  ++allocationCount;
  ++threadAllocationCount;
  if (failNextAllocation && throwing) {
    failNextAllocation = false;
    throw std::bad_alloc();
  }
  if (bytes >= failAllocationsFrom && throwing) throw std::bad_alloc();
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr && throwing) throw std::bad_alloc();
  return p;
}
}  // namespace Quillon::Corvane::TestKit

// Visible to the shared libraries (libstdc++, libzmq): under -fvisibility=hidden clang would keep the
// replacements to this program, and memory it allocated would be freed by the library's default
// operator delete.
#define CORVANE_ALLOCATION_REPLACEMENT __attribute__((visibility("default")))

CORVANE_ALLOCATION_REPLACEMENT void* operator new(std::size_t bytes) {
  return Quillon::Corvane::TestKit::CountedAllocation(bytes, true);
}
CORVANE_ALLOCATION_REPLACEMENT void* operator new[](std::size_t bytes) {
  return Quillon::Corvane::TestKit::CountedAllocation(bytes, true);
}
CORVANE_ALLOCATION_REPLACEMENT void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return Quillon::Corvane::TestKit::CountedAllocation(bytes, false);
}
CORVANE_ALLOCATION_REPLACEMENT void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return Quillon::Corvane::TestKit::CountedAllocation(bytes, false);
}
CORVANE_ALLOCATION_REPLACEMENT void operator delete(void* p) noexcept { std::free(p); }
CORVANE_ALLOCATION_REPLACEMENT void operator delete[](void* p) noexcept { std::free(p); }
CORVANE_ALLOCATION_REPLACEMENT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
CORVANE_ALLOCATION_REPLACEMENT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
CORVANE_ALLOCATION_REPLACEMENT void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
CORVANE_ALLOCATION_REPLACEMENT void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
