/*
 * Implements the host memory model, in which all three typed regions come from the heap through
 * nothrow operator new. Word and double-word allocations use array new for memory type 0; other
 * types go through the virtual AllocateTyped to the per-type calls. Each free must name the same
 * memory type as its allocation, because type 0 pairs array new with array delete and types 1 to 3
 * pair with their own release. GetMemoryModel hands out one function-local static instance.
 */
#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"

#include <limits>
#include <new>

namespace {

// Through operator new, so that an allocation-counting hook sees the library's memory as well.
void* HeapAllocate(size_t bytes) { return ::operator new(bytes, std::nothrow); }
void HeapFree(void* memory) { ::operator delete(memory); }

}  // namespace

AbstractMemoryModel::~AbstractMemoryModel() = default;

MemoryModelHost::~MemoryModelHost() = default;

bool MemoryModelHost::Probe() { return false; }

void* MemoryModelHost::AllocateType2(size_t bytes) { return HeapAllocate(bytes); }
void MemoryModelHost::FreeType2(void* memory) { HeapFree(memory); }
void* MemoryModelHost::AllocateType1(size_t bytes) { return HeapAllocate(bytes); }
void MemoryModelHost::FreeType1(void* memory) { HeapFree(memory); }
void* MemoryModelHost::AllocateType3(size_t bytes) { return HeapAllocate(bytes); }
void MemoryModelHost::FreeType3(void* memory) { HeapFree(memory); }

void* MemoryModelHost::AllocateWords(size_t count, int32_t memoryType) {
  // A byte size past the address space is refused as each kind of memory refuses what it cannot
  // give (the plain heap throws, the typed ones give null), without asking the allocator for it.
  if (count > std::numeric_limits<size_t>::max() / 4) {
    if (memoryType == 0) throw std::bad_alloc();
    return nullptr;
  }
  // count is at most max / 4 here, so the product cannot wrap.
  const size_t bytes = count * 4;
  if (memoryType == 0) return ::operator new[](bytes);
  // This is a virtual call, so a derived model's AllocateTyped and per-type overrides are the ones
  // reached.
  return AllocateTyped(bytes, memoryType);
}

void MemoryModelHost::FreeWords(void* memory, int32_t memoryType) {
  if (memoryType == 0) {
    ::operator delete[](memory);
    return;
  }
  FreeTyped(memory, memoryType);
}

void* MemoryModelHost::AllocateDoubleWords(size_t count, int32_t memoryType) {
  constexpr size_t largest = std::numeric_limits<size_t>::max();
  // A count above max / 2 becomes max words, which AllocateWords then refuses as oversized instead
  // of receiving a wrapped byte size.
  return AllocateWords(count > largest / 2 ? largest : count * 2, memoryType);
}

void MemoryModelHost::FreeDoubleWords(void* memory, int32_t memoryType) { FreeWords(memory, memoryType); }

// The host has nothing to report, so each query gives 0.
uintptr_t MemoryModelHost::AuxQueryA() { return 0; }
uintptr_t MemoryModelHost::AuxQueryB() { return 0; }
uintptr_t MemoryModelHost::AuxQueryC() { return 0; }

// Types outside 1 to 3 yield null, so AllocateWords reports a refusal even when the size is valid.
void* MemoryModelHost::AllocateTyped(size_t bytes, int32_t memoryType) {
  switch (memoryType) {
    case 1:
      return AllocateType1(bytes);
    case 2:
      return AllocateType2(bytes);
    case 3:
      return AllocateType3(bytes);
    default:
      return nullptr;
  }
}

void MemoryModelHost::FreeTyped(void* memory, int32_t memoryType) {
  switch (memoryType) {
    case 1:
      FreeType1(memory);
      break;
    case 2:
      FreeType2(memory);
      break;
    case 3:
      FreeType3(memory);
      break;
    default:
      break;
  }
}

// The function-local static is built once on the first call, even if several threads make that
// call together, and is destroyed at exit.
AbstractMemoryModel* GetMemoryModel() {
  static MemoryModelHost model;
  return &model;
}
