#pragma once
// What a flow declares beside its nodes: the global parameter bytes, the shared-memory blocks and
// the public parameters. An augment flow's resources are appended to the flow it is merged into.
#include <cstdint>
#include <map>
#include <vector>

#include "Core/FlowSharedMemoryImpl.hpp"
#include "flowfile/FlowReaderConversions.hpp"

namespace Quillon::Corvane {

class FlowResources {
 public:
  // Size-prefixed parameter sets every node is handed before its own, in the order they were read.
  const std::vector<uint8_t>& GlobalParameters() const { return globalParameters_; }
  void AppendGlobalParameters(const std::vector<uint8_t>& bytes);

  // By Fnv1a32 of the block id; offsets unset. Adding an id already held keeps the held block and
  // returns false.
  const std::map<uint32_t, MemoryBlock>& MemoryBlocks() const { return memoryBlocks_; }
  bool AddMemoryBlock(uint32_t id, const MemoryBlock& block);

  const std::vector<PublicParameterRecord>& PublicParameters() const { return publicParameters_; }
  // Appends without a check: CheckPublicParameterDuplicates runs once a whole list is in.
  void AddPublicParameter(PublicParameterRecord record);
  // Two public parameters of one name and section throw FlowConfigurationError.
  void CheckPublicParameterDuplicates() const;

  // Appends the resources of `other` (an augment flow) behind these and checks the public
  // parameters again. The places of its public parameters are in sources numbered from
  // `sourceBase` here.
  void Append(const FlowResources& other, uint32_t sourceBase = 0);

 private:
  std::vector<uint8_t> globalParameters_;
  std::map<uint32_t, MemoryBlock> memoryBlocks_;
  std::vector<PublicParameterRecord> publicParameters_;
};

}  // namespace Quillon::Corvane
