#pragma once
// The flow's shared memory: blocks declared by the flow description or reserved by nodes, laid out
// in one byte buffer and handed out by id. Blocks are never moved while any block is acquired.
#include <cstdint>
#include <map>
#include <source_location>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

struct MemoryBlock {
  uint64_t size = 0;        // bytes
  uint16_t alignment = 0;   // a non-zero power of two
  uint8_t memoryModel = 0;  // carried from the flow description, not interpreted here; 0 when reserved
  uint64_t offset = 0;      // from the start of the buffer
  uint32_t acquisitionCount = 0;
};

class FlowSharedMemoryImpl : public IFlowSharedMemory {
 public:
  // Adds a block and lays the memory out again. A known id is kept when it is at least as large
  // in size and alignment (a warning), refused otherwise. A refused reserve leaves the table as it
  // was, so a block is never handed out without a layout.
  void Reserve(uint32_t id, uint64_t size, uint16_t alignment) override;
  // `size` bytes at the block's offset; the block must be at least as large and as aligned.
  std::span<uint8_t> Acquire(uint32_t id, uint64_t size, uint16_t alignment) override;
  // Undoes one Acquire; throws for an unknown or unacquired block.
  bool Release(uint32_t id) override;

  // Resizes the buffer to the sum of (size + alignment - 1) and places every block, ascending by
  // id, at its next aligned address. Refused while a block is acquired or when the sum overflows;
  // then buffer and offsets stay as they were.
  void LayoutMemory();

  // Set-up from the flow description: replaces every block by `blocks` (ids ascending as the map
  // keeps them) and lays them out. On failure the service is left empty.
  void AssignBlocks(const std::map<uint32_t, MemoryBlock>& blocks);
  // Empties the table and the buffer.
  void Clear();

  const std::map<uint32_t, MemoryBlock>& Blocks() const { return blocks_; }
  std::span<const uint8_t> Buffer() const { return buffer_; }

 private:
  // Error log and throw when any block is acquired; `where` is the caller's location.
  void RefuseWhileAcquired(const std::source_location& where = std::source_location::current()) const;

  std::map<uint32_t, MemoryBlock> blocks_;
  std::vector<uint8_t> buffer_;
};

}  // namespace Quillon::Corvane
