#pragma once

namespace Quillon::Corvane {

// Starts to bring the line at `address` into the cache; never faults, whatever the address.
// GCC counts a function whose only effect is a prefetch as free of effects and drops every call to
// it once inlined into its callers' analysis (a member that prefetches, called through another):
// the empty volatile statement is an effect it must keep, and with it the prefetch.
inline void PrefetchForRead(const void* address) {
  __builtin_prefetch(address);
  asm volatile("");
}

}  // namespace Quillon::Corvane
