#pragma once
// How the radar DSP library obtains memory: by byte count and by a memory type 1, 2 or 3 naming
// one of three regions. On a host all three are the ordinary heap; an embedded target maps them to
// its own regions by deriving from AbstractMemoryModel.
#include <cstddef>
#include <cstdint>

class AbstractMemoryModel {
 public:
  virtual ~AbstractMemoryModel();
  virtual bool Probe() = 0;
  virtual void* AllocateType2(size_t bytes) = 0;
  virtual void FreeType2(void* memory) = 0;
  virtual void* AllocateType1(size_t bytes) = 0;
  virtual void FreeType1(void* memory) = 0;
  virtual void* AllocateType3(size_t bytes) = 0;
  virtual void FreeType3(void* memory) = 0;
  // count 4-byte elements; memory type 0 is the ordinary array allocation (throws std::bad_alloc
  // when refused), other types go through AllocateTyped.
  virtual void* AllocateWords(size_t count, int32_t memoryType) = 0;
  virtual void FreeWords(void* memory, int32_t memoryType) = 0;
  // count 8-byte elements, otherwise as AllocateWords.
  virtual void* AllocateDoubleWords(size_t count, int32_t memoryType) = 0;
  virtual void FreeDoubleWords(void* memory, int32_t memoryType) = 0;
  virtual uintptr_t AuxQueryA() = 0;
  virtual uintptr_t AuxQueryB() = 0;
  virtual uintptr_t AuxQueryC() = 0;
  // Types 1 to 3 reach the per-type operations through this object's own table; any other type
  // allocates (or releases) nothing.
  virtual void* AllocateTyped(size_t bytes, int32_t memoryType) = 0;
  virtual void FreeTyped(void* memory, int32_t memoryType) = 0;
};

// The host model: every region is the heap. Per-type allocations return null when refused, as the
// library's C-like callers expect.
class MemoryModelHost : public AbstractMemoryModel {
 public:
  ~MemoryModelHost() override;
  bool Probe() override;
  void* AllocateType2(size_t bytes) override;
  void FreeType2(void* memory) override;
  void* AllocateType1(size_t bytes) override;
  void FreeType1(void* memory) override;
  void* AllocateType3(size_t bytes) override;
  void FreeType3(void* memory) override;
  void* AllocateWords(size_t count, int32_t memoryType) override;
  void FreeWords(void* memory, int32_t memoryType) override;
  void* AllocateDoubleWords(size_t count, int32_t memoryType) override;
  void FreeDoubleWords(void* memory, int32_t memoryType) override;
  uintptr_t AuxQueryA() override;
  uintptr_t AuxQueryB() override;
  uintptr_t AuxQueryC() override;
  void* AllocateTyped(size_t bytes, int32_t memoryType) override;
  void FreeTyped(void* memory, int32_t memoryType) override;
};

// The process-wide model, made on the first call and kept until the process exits.
AbstractMemoryModel* GetMemoryModel();
