/*
 * Stores each node's parameter files in a LinearFlow so that every file's bytes are held once, and
 * reads them back per node. Count runs first for every node and enters each file into the key
 * table by the address of its bytes, so that the builder can be sized at once. Pack then writes
 * each file's vector the first time any node uses it and gives every file after a node's first a
 * position in the flow's parameter_files. PackFlowFiles, called after the last node, writes those
 * tables in position order. NodeParameterFiles walks the same fields back for delivery.
 */
#include "Serializer/ParameterFilePacking.hpp"

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

size_t ParameterFilePacking::Count(std::span<const File> files) {
  size_t bytes = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    if (files[k]->empty()) continue;
    // Enter's second is true only the first time an address is seen, so a file that many nodes
    // share is counted once; the 16 covers its length prefix and alignment padding.
    if (files_.Enter(files[k].get()).second) bytes += files[k]->size() + 16;  // with its length and alignment
    if (k > 0) bytes += 4 + 16;                                               // its position, its table
  }
  return bytes + (files.size() > 1 ? 8 : 0);
}

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> ParameterFilePacking::VectorOf(
    flatbuffers::FlatBufferBuilder& builder, const std::vector<uint8_t>& bytes, Entry& entry) {
  if (entry.vector.IsNull()) {
    builder.ForceVectorAlignment(bytes.size(), sizeof(uint8_t), alignof(uint64_t));
    entry.vector = builder.CreateVector(bytes);
  }
  return entry.vector;
}

ParameterFilePacking::NodeFiles ParameterFilePacking::Pack(flatbuffers::FlatBufferBuilder& builder,
                                                           std::span<const File> files) {
  NodeFiles packed;
  if (files.empty()) return packed;
  positions_.clear();
  for (const File& file : files) {
    const std::vector<uint8_t>* bytes = file.get();
    if (bytes->empty()) continue;
    Entry& entry = *files_.Enter(bytes).first;
    const auto vector = VectorOf(builder, *bytes, entry);
    // A node's first file with bytes becomes `parameters` and gets no position. For files A, B, A:
    // A goes to `parameters`, B gets position 0 and the repeated A gets position 1, giving
    // positions [0, 1].
    if (packed.first.IsNull()) {
      packed.first = vector;
      continue;
    }
    if (entry.position == kNone) {
      entry.position = static_cast<uint32_t>(further_.size());
      further_.push_back(&entry);  // KeyTable keeps its values where they are
    }
    positions_.push_back(entry.position);
  }
  if (!positions_.empty()) packed.further = builder.CreateVector(positions_);
  return packed;
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ser::ParameterFile>>> ParameterFilePacking::PackFlowFiles(
    flatbuffers::FlatBufferBuilder& builder) {
  // Returning 0 leaves the field out of the flow.
  if (further_.empty()) return 0;
  std::vector<flatbuffers::Offset<ser::ParameterFile>> tables;
  tables.reserve(further_.size());
  for (const Entry* entry : further_) tables.push_back(ser::CreateParameterFile(builder, entry->vector));
  return builder.CreateVector(tables);
}

void NodeParameterFiles(const ser::LinearFlow& flow, const ser::NodeModel& node,
                        std::vector<std::span<const uint8_t>>& files) {
  files.clear();
  const auto add = [&files](const flatbuffers::Vector<uint8_t>* bytes) {
    if (bytes != nullptr && bytes->size() > 0) files.emplace_back(bytes->data(), bytes->size());
  };
  add(node.parameters());
  if (const auto* positions = node.parameter_files()) {
    const auto* held = flow.parameter_files();
    for (const uint32_t position : *positions) {
      // Positions outside the held files are skipped instead of read.
      if (held != nullptr && position < held->size()) add(held->Get(position)->parameters());
    }
  }
}

}  // namespace Quillon::Corvane
