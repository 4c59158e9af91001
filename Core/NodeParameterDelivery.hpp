#pragma once
// Delivery of a flow's parameter bytes to its nodes. Parameter bytes are a concatenation of
// elements, each a little-endian uint32 size N followed by N bytes of a ParameterSet flatbuffer;
// every element is verified before a node sees it and is handed on with its size prefix.
//
// Elements follow each other without padding, so one may start at any 4-byte boundary of the
// bytes (after a set whose size is not a multiple of 8) while its doubles need 8-byte alignment.
// Such an element is handed on from an aligned copy: made once per delivery to all the nodes of a
// flow (VerifiedParameterSets), since a large set every node is handed would otherwise be copied
// once per node.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Common/KeyTable.hpp"
#include "Core/Corvane.hpp"
#include "Core/FileIdentity.hpp"

namespace Quillon::Corvane {

// A node whose settings are judged as a whole once a delivery is complete: a later set (the node's
// own file after the flow's) may still correct what an earlier one gave, so a value the node can
// never take is refused only then, at load rather than at the first frame. Called after the
// set-up delivery (SetNodeParameters) and after Flow.set_parameters, never for a published set. A
// mix-in beside FlowNode, so that the virtual slots plug-ins are built against stay as they are.
class DeliveredParametersCheck {
 public:
  virtual ~DeliveredParametersCheck() = default;
  // Throws FlowConfigurationError naming the node, the key, the value and what it takes.
  virtual void CheckDeliveredParameters() const = 0;
};

// The check of `node` when it has one (a call into the node's code, as CallNode makes it).
void CheckDeliveredParameters(FlowNode& node);

// A node that records into a file its settings name: two nodes of one flow writing one file would
// each truncate it and overwrite the other's records. A mix-in beside FlowNode, as above.
class OutputFileWriter {
 public:
  // What the node writes of OutputFile(). File: the file itself, from its start. Fifo: a named pipe
  // the node makes there (a stream: nothing is kept in it to overwrite). MadeUpNames: only files
  // whose names it makes up from it while it runs (a split recording), each claimed as it is made
  // (FileClaims::TryClaim), so that none truncates a file another node of a running flow uses.
  enum class Writes { File, Fifo, MadeUpNames };

  virtual ~OutputFileWriter() = default;
  // The file as the settings give it (before any splitting names); empty when the node writes none.
  virtual std::filesystem::path OutputFile() const = 0;
  virtual Writes WhatItWrites() const { return Writes::File; }
};

// A node that reads files its settings name while the flow runs (a recording it plays): a sink of
// the flow writing one of them would destroy it. A mix-in beside FlowNode, as above.
class InputFileReader {
 public:
  virtual ~InputFileReader() = default;
  // The files as the settings give them; empty when the node reads none.
  virtual std::vector<std::filesystem::path> InputFiles() const = 0;
};

// After a delivery to every node of a flow, and before any node is built up: FlowConfigurationError
// naming both nodes and the file when a file one node writes is one another writes or reads, or
// one the flow was loaded from (`loaded`). Files are one by identity (FileIdentity.hpp): a hard
// link, a symbolic link (dangling or not) and any spelling of the path lead to the same file. A
// node is judged by what it writes: a file that is a character device, FIFO or socket (or a FIFO
// the node makes) keeps nothing to overwrite, and names made up while the flow runs are claimed
// then (ClaimReadFiles), so neither is refused.
void RefuseSharedOutputFiles(std::span<const std::shared_ptr<FlowNode>> nodes, std::span<const LoadedFile> loaded = {});

// At build-up of a flow that writes files: claims the files its nodes read and the files it was
// loaded from for `owner` (FileClaims), so that no name a sink makes up while it runs leads to one
// of them.
void ClaimReadFiles(const void* owner, std::span<const std::shared_ptr<FlowNode>> nodes,
                    std::span<const LoadedFile> loaded = {});

// The elements a delivery has verified, by address and size: bytes that every node is handed (the
// flow's parameters, a file every node lists) are verified once, not once per node. Only for bytes
// that stay in place, unchanged, while the object is used.
// A set of many sections is also given its section ids (Serialization::SectionIds), which the
// lookups of the nodes it is delivered to search in place of its tables, and an element that does
// not start 8-aligned its aligned copy, which every node is then handed.
class VerifiedParameterSets {
 public:
  struct Set {
    std::vector<uint32_t> ids;      // empty for a set of few sections
    std::vector<uint64_t> aligned;  // the element from an 8-aligned start; empty when it starts so
  };
  // The entry of a verified element; null when not verified.
  const Set* Find(std::span<const uint8_t> element) const { return elements_.Find({element.data(), element.size()}); }
  // `element`: a verified size-prefixed set not added yet; `ids`: its SectionIds; `aligned`: its
  // copy when it lies off the boundary (its bytes keep their place when the table grows).
  const Set& Add(std::span<const uint8_t> element, std::vector<uint32_t> ids, std::vector<uint64_t> aligned = {}) {
    const auto [kept, added] = elements_.Enter({element.data(), element.size()});
    if (added) *kept = Set{std::move(ids), std::move(aligned)};
    return *kept;
  }

 private:
  using Element = std::pair<const uint8_t*, size_t>;
  struct ElementHash {
    size_t operator()(const Element& element) const {
      return std::hash<const uint8_t*>()(element.first) ^ (element.second * 0x9E3779B97F4A7C15ull);
    }
  };
  // A flow of many nodes, each with its own set, looks up a set per node: a hash table, not a tree.
  KeyTable<Element, Set, ElementHash> elements_;
};

class FBEnumerator {
 public:
  using Callback = std::function<void(std::span<const uint8_t> sizePrefixedSet)>;

  // `origin` names the bytes in the refusal of a set out of order (a file, a flow's parameters).
  // Given `verified`, an element found there is not verified again, and each verified one is added.
  explicit FBEnumerator(std::span<const uint8_t> bytes, std::string origin = {},
                        VerifiedParameterSets* verified = nullptr)
      : remaining_(bytes), origin_(std::move(origin)), verified_(verified) {}

  // Walks the remaining bytes and calls `callback` with each verified element, in order, at an
  // 8-byte aligned address (the element itself, the copy `verified` keeps, or without `verified` a
  // copy valid until the next element). Up to 4
  // trailing bytes are ignored. Throws std::runtime_error "FB buffer is incomplete" when a size
  // prefix runs past the end and "FB buffer verify failed" when an element is not a valid
  // ParameterSet; a valid set whose sections or keys are out of id order adds ": parameter set
  // <n>[ of <origin>]: " and the first one out of order (n counts from 1). Elements before the
  // faulty one have been handed out by then.
  void MoveNext(const Callback& callback);
  // Walks `bytes` next, as the bytes after those walked so far: the sets' numbers in a refusal go on
  // counting (a node's files are one run of its own sets). What was left of the earlier bytes (up to
  // 4 trailing bytes) is dropped.
  void Continue(std::span<const uint8_t> bytes) { remaining_ = bytes; }

  std::span<const uint8_t> Current() const { return current_; }

 private:
  std::span<const uint8_t> remaining_;
  std::span<const uint8_t> current_;
  std::vector<uint64_t> aligned_;  // the current element when it does not start 8-aligned
  uint32_t index_ = 0;             // elements walked so far
  std::string origin_;
  VerifiedParameterSets* verified_ = nullptr;
};

// Set-up delivery to one node: every set of `globalParameters`, then every set of
// `nodeParameters`, each with the node's own sections. Throws FlowConfigurationError:
// "Global parameters size too small" for 1 to 3 global bytes, otherwise "Error setting
// parameters: " followed by the text of any runtime error raised on the way (the node's own
// included, and its DeliveredParametersCheck once all its sets are in). A node without sections is
// refused even when there are no parameter bytes. Given
// `verified`, elements verified for an earlier node (same address and size) are not verified again.
void SetNodeParameters(FlowNode& node, const FlowContext& context, std::span<const uint8_t> globalParameters,
                       std::span<const uint8_t> nodeParameters, VerifiedParameterSets* verified = nullptr);
// The same with the node's own sets as the files it lists, in order, each where it is held: a file
// that many nodes list lies at one place for all of them, and is verified once given `verified`.
// Reads as SetNodeParameters with the files joined into one run of bytes (the set numbers of a
// refusal count through all of them), a file's few trailing bytes aside, which are not read into
// the next file's first set.
void SetNodeParameterFiles(FlowNode& node, const FlowContext& context, std::span<const uint8_t> globalParameters,
                           std::span<const std::span<const uint8_t>> nodeFiles,
                           VerifiedParameterSets* verified = nullptr);

}  // namespace Quillon::Corvane
