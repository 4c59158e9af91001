/*
 * Collects a flow's global parameter bytes, shared-memory blocks and public parameters, and merges
 * an augment flow's collection into them. Public parameters are checked for duplicate name and
 * section pairs after each merge.
 */
#include "flowfile/FlowResources.hpp"

#include <set>
#include <string>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

void FlowResources::AppendGlobalParameters(const std::vector<uint8_t>& bytes) {
  globalParameters_.insert(globalParameters_.end(), bytes.begin(), bytes.end());
}

bool FlowResources::AddMemoryBlock(uint32_t id, const MemoryBlock& block) {
  return memoryBlocks_.emplace(id, block).second;
}

void FlowResources::AddPublicParameter(PublicParameterRecord record) { publicParameters_.push_back(std::move(record)); }

void FlowResources::CheckPublicParameterDuplicates() const {
  std::set<std::string> keys;
  for (const PublicParameterRecord& record : publicParameters_) {
    // Name and section are joined with '/' into one key, and the first repeated key throws.
    if (!keys.insert(record.name + "/" + record.section).second) {
      ThrowFlowConfigurationError("Duplicate public parameter name and section combination. (public parameter '" +
                                  record.name + "' of section '" + record.section + "' is declared twice)");
    }
  }
}

void FlowResources::Append(const FlowResources& other, uint32_t sourceBase) {
  AppendGlobalParameters(other.globalParameters_);
  // A block whose id is already held keeps the held block.
  for (const auto& [id, block] : other.memoryBlocks_) memoryBlocks_.emplace(id, block);
  // Only the appended records are renumbered: a source of 0 with sourceBase 3 becomes 3, and
  // records without a source stay at kNoSource.
  const size_t first = publicParameters_.size();
  publicParameters_.insert(publicParameters_.end(), other.publicParameters_.begin(), other.publicParameters_.end());
  for (size_t i = first; i < publicParameters_.size(); ++i) {
    if (publicParameters_[i].origin.source != kNoSource) publicParameters_[i].origin.source += sourceBase;
  }
  CheckPublicParameterDuplicates();
}

}  // namespace Quillon::Corvane
