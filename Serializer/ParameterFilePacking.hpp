#pragma once
// How a compiled flow holds its nodes' own parameter files: each file's sets once, however many
// nodes list it and whatever else each lists. A node's first file is its `parameters` vector; its
// further files are positions in the flow's `parameter_files`, whose tables hold those same
// vectors: a file one node lists first and another after something else is still held once.
// Both packers of a linear flow (from the flow reader's records and from the object form) pack
// through this, so that they write the same bytes.
#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Common/KeyTable.hpp"

namespace Quillon::Serialization {
struct LinearFlow;
struct NodeModel;
struct ParameterFile;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

class ParameterFilePacking {
 public:
  // One file's sets; a file is known by the address of its bytes.
  using File = std::shared_ptr<const std::vector<uint8_t>>;

  // A node's fields for its files; 0 where it has none.
  struct NodeFiles {
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> first = 0;     // NodeModel.parameters
    flatbuffers::Offset<flatbuffers::Vector<uint32_t>> further = 0;  // NodeModel.parameter_files
  };

  // Counts a node's files in, before the builder is made: the bytes packing them adds, at most
  // (nothing for a file counted before), so that the builder is made large enough at once.
  size_t Count(std::span<const File> files);
  // Packs what a node's files need that is not in the builder yet (each file's vector, from an
  // 8-aligned start, so that no delivery needs an aligned copy of its first set); called before the
  // node's table is started. Files without bytes are left out.
  NodeFiles Pack(flatbuffers::FlatBufferBuilder& builder, std::span<const File> files);
  // The flow's `parameter_files`, once every node is packed; 0 when no node lists a further file.
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<Serialization::ParameterFile>>> PackFlowFiles(
      flatbuffers::FlatBufferBuilder& builder);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> vector = 0;  // null until packed
    uint32_t position = kNone;                                     // in parameter_files; kNone: none yet
  };
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> VectorOf(flatbuffers::FlatBufferBuilder& builder,
                                                             const std::vector<uint8_t>& bytes, Entry& entry);

  // By the bytes' address: the records of many nodes share one file's bytes.
  KeyTable<const std::vector<uint8_t>*, Entry> files_;
  std::vector<const Entry*> further_;  // the entries of parameter_files, in its order
  std::vector<uint32_t> positions_;    // one node's, reused
};

// The node's own parameter files as the flow holds them, in the order they are handed to it: its
// `parameters`, then each of its `parameter_files`, into `files` (cleared first). A position past
// the flow's files (which CheckLinearFlowConsistency refuses) and a file without bytes are left out.
void NodeParameterFiles(const Serialization::LinearFlow& flow, const Serialization::NodeModel& node,
                        std::vector<std::span<const uint8_t>>& files);
inline std::vector<std::span<const uint8_t>> NodeParameterFiles(const Serialization::LinearFlow& flow,
                                                                const Serialization::NodeModel& node) {
  std::vector<std::span<const uint8_t>> files;
  NodeParameterFiles(flow, node, files);
  return files;
}

}  // namespace Quillon::Corvane
