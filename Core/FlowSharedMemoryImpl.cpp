#include "Core/FlowSharedMemoryImpl.hpp"

#include <cstddef>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

namespace {

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

constexpr const char* kBadAlignment = "Alignment must be a non zero integer of power of 2.";

}  // namespace

void FlowSharedMemoryImpl::RefuseWhileAcquired(const std::source_location& where) const {
  for (const auto& [id, block] : blocks_) {
    if (block.acquisitionCount != 0) {
      CVLOG(LogLevel::Error) << "Memory block with ID: " << id << " not released.";
      ThrowFlowSharedMemoryServiceError("Memory block not released.", where);
    }
  }
}

void FlowSharedMemoryImpl::LayoutMemory() {
  RefuseWhileAcquired();

  uint64_t total = 0;
  for (const auto& [id, block] : blocks_) {
    uint64_t padded = 0;
    if (__builtin_add_overflow(block.size, uint64_t{block.alignment} - 1, &padded) ||
        __builtin_add_overflow(total, padded, &total) || total > buffer_.max_size()) {
      ThrowFlowSharedMemoryServiceError(
          "Memory blocks too large to lay out in one buffer (block ID: " + std::to_string(id) + ").");
    }
  }
  buffer_.resize(static_cast<std::size_t>(total));  // new bytes are zero

  // Offsets follow the buffer's real address, so every block starts on its alignment.
  const auto base = reinterpret_cast<uintptr_t>(buffer_.data());
  uintptr_t cursor = base;
  for (auto& [id, block] : blocks_) {
    const uintptr_t mask = uintptr_t{block.alignment} - 1;
    cursor = (cursor + mask) & ~mask;
    block.offset = cursor - base;
    cursor += block.size;
  }
}

void FlowSharedMemoryImpl::Reserve(uint32_t id, uint64_t size, uint16_t alignment) {
  auto it = blocks_.find(id);
  if (it == blocks_.end()) {
    if (!IsPowerOfTwo(alignment)) ThrowFlowSharedMemoryServiceError(kBadAlignment);
    // Refuse before inserting: a block that was never laid out must not stay in the table.
    RefuseWhileAcquired();
    it = blocks_.emplace(id, MemoryBlock{size, alignment, 0, 0, 0}).first;
    try {
      LayoutMemory();
    } catch (...) {
      blocks_.erase(it);
      throw;
    }
    return;
  }
  const MemoryBlock& block = it->second;
  if (block.size < size || block.alignment < alignment)
    ThrowFlowSharedMemoryServiceError("Smaller memory size and Alignment reserved.");
  CVLOG(LogLevel::Warning) << "WARNING: Memory with ID:  already reserved.";
}

std::span<uint8_t> FlowSharedMemoryImpl::Acquire(uint32_t id, uint64_t size, uint16_t alignment) {
  auto it = blocks_.find(id);
  if (it == blocks_.end()) ThrowFlowSharedMemoryServiceError("Memory block not found.");
  MemoryBlock& block = it->second;
  if (block.size < size || block.alignment < alignment)
    ThrowFlowSharedMemoryServiceError("Nodes are not allowed to access a block with a smaller size and alignment.");
  if (!IsPowerOfTwo(alignment)) ThrowFlowSharedMemoryServiceError(kBadAlignment);
  ++block.acquisitionCount;
  if (size == 0) return {};
  return {buffer_.data() + block.offset, static_cast<std::size_t>(size)};
}

bool FlowSharedMemoryImpl::Release(uint32_t id) {
  auto it = blocks_.find(id);
  if (it == blocks_.end() || it->second.acquisitionCount == 0)
    ThrowFlowSharedMemoryServiceError("Memory block not found or multiple release requested.");
  --it->second.acquisitionCount;
  return true;
}

void FlowSharedMemoryImpl::AssignBlocks(const std::map<uint32_t, MemoryBlock>& blocks) {
  Clear();
  for (const auto& [id, block] : blocks) {
    if (!IsPowerOfTwo(block.alignment)) ThrowFlowSharedMemoryServiceError(kBadAlignment);
  }
  blocks_ = blocks;
  for (auto& [id, block] : blocks_) {
    block.offset = 0;
    block.acquisitionCount = 0;
  }
  try {
    LayoutMemory();
  } catch (...) {
    Clear();
    throw;
  }
}

void FlowSharedMemoryImpl::Clear() {
  blocks_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

}  // namespace Quillon::Corvane
