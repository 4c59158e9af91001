/*
 * Verifies a flow's size-prefixed ParameterSet elements and hands them to nodes, and refuses flows
 * whose file writes would clash with files that are read or loaded. FBEnumerator walks the bytes
 * one element at a time. Through VerifiedParameterSets, bytes shared by many nodes are verified
 * and aligned only once. Around each callback it sets Serialization::detail's reading state.
 * SetNodeParameterFiles delivers the global sets first, then each of the node's files through one
 * enumerator, then runs the node's delivered-parameters check. RefuseSharedOutputFiles indexes
 * writers, readers and loaded files by identity and throws on the first clash; ClaimReadFiles
 * claims read and loaded files once any node writes.
 */
#include "Core/NodeParameterDelivery.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FileIdentity.hpp"
#include "Core/NodeNames.hpp"
#include "Core/PluginNodeCalls.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

void FBEnumerator::MoveNext(const Callback& callback) {
  // Each pass takes one element: a 4-byte size N followed by N bytes. Fewer than 5 bytes cannot
  // hold a prefix and content, so up to 4 trailing bytes end the walk silently. Example: 12 bytes
  // with prefix 6 give framed 10; 2 bytes are left, and they end the loop.
  while (remaining_.size() >= 5) {
    const uint32_t size = flatbuffers::ReadScalar<uint32_t>(remaining_.data());
    // 64-bit: a prefix near 2^32 must not wrap round and pass.
    const uint64_t framed = uint64_t{size} + 4;
    // The throw comes before any of the element is read as a set; earlier elements have already
    // gone to the callback.
    if (framed > remaining_.size()) ThrowRuntimeError("FB buffer is incomplete");
    const std::span<const uint8_t> inPlace = remaining_.first(static_cast<std::size_t>(framed));
    std::span<const uint8_t> element = inPlace;
    // index_ numbers the first element 1 and keeps counting across Continue, so refusals number
    // sets through all of a node's files.
    ++index_;
    // The lookup is by address and size of the in-place bytes, so only the same bytes at the same
    // place hit, and a hit skips verification. A hit with a copy hands the copy on; an empty copy
    // means the bytes already start 8-aligned.
    const VerifiedParameterSets::Set* known = verified_ != nullptr ? verified_->Find(inPlace) : nullptr;
    if (known != nullptr) {
      if (!known->aligned.empty()) element = {reinterpret_cast<const uint8_t*>(known->aligned.data()), inPlace.size()};
    } else {
      // element becomes either the in-place bytes or a copy held in aligned_; the pointer
      // comparison below tells which.
      element = Serialization::AlignedBytes(inPlace, aligned_);
      if (const std::string fault = Serialization::ParameterSetFault(element); !fault.empty()) {
        // Read by binary search, a set out of order would hide settings without a word; a set over
        // the check's budget or with Double values off their boundary is named as well.
        const std::string reason = Serialization::ParameterSetFaultReason(fault);
        // With a reason, the message names the set, e.g. "parameter set 3 of the flow's
        // parameters: " followed by the reason.
        if (reason.empty()) ThrowRuntimeError("FB buffer verify failed");
        ThrowRuntimeError("FB buffer verify failed: parameter set " + std::to_string(index_) +
                          (origin_.empty() ? "" : " of " + origin_) + ": " + reason);
      }
      // Without a table, a copy stays in aligned_, so the span handed to the callback is only
      // valid until the next unaligned element overwrites it.
      if (verified_ != nullptr) {
        // The copy moves into the table with its bytes where they are: every later node is handed it.
        const bool copied = element.data() != inPlace.data();
        const auto* set = Serialization::GetSizePrefixedRoot<Serialization::ParameterSet>(element.data());
        // Moving a vector keeps its heap buffer, so element still points at valid bytes, now owned
        // by the table entry.
        known = &verified_->Add(inPlace, Serialization::SectionIds(*set),
                                copied ? std::move(aligned_) : std::vector<uint64_t>());
        // A moved-from vector is only valid but unspecified; resetting it makes the next unaligned
        // element get fresh storage rather than touch the table's.
        if (copied) aligned_ = {};
      }
    }
    const auto* root = Serialization::GetSizePrefixedRoot<Serialization::ParameterSet>(element.data());
    // Ids exist only for table entries; without them, the indexed lookup is left cleared.
    const std::vector<uint32_t>* ids = known != nullptr ? &known->ids : nullptr;
    current_ = element;
    // Advances past the framed element; a hit's copy is given inPlace's size so the step matches
    // the prefix.
    remaining_ = remaining_.subspan(element.size());
    // The set's source names the sections of messages about its values (ReadingSectionText); the
    // section ids of a set of many sections speed up the node's lookups in it.
    struct Reading {
      std::span<const uint8_t> outer = Serialization::detail::readingSet;
      Serialization::detail::IndexedSet outerIndexed = Serialization::detail::indexedSet;
      Reading(std::span<const uint8_t> set, const Serialization::ParameterSet* root, const std::vector<uint32_t>* ids) {
        Serialization::detail::readingSet = set;
        Serialization::detail::indexedSet = {};
        // A set of few sections has empty ids and leaves indexedSet cleared.
        if (ids != nullptr && !ids->empty()) Serialization::detail::indexedSet = {root, *ids};
      }
      ~Reading() {
        Serialization::detail::readingSet = outer;
        Serialization::detail::indexedSet = outerIndexed;
      }
      Reading(const Reading&) = delete;
      Reading& operator=(const Reading&) = delete;
    } reading(current_, root, ids);
    callback(current_);
  }
}

void CheckDeliveredParameters(FlowNode& node) {
  // Nodes without the mix-in are skipped; the check runs through CallNode like every other call
  // into the node's code.
  if (const auto* check = dynamic_cast<const DeliveredParametersCheck*>(&node)) {
    CallNode(node, "CheckDeliveredParameters", [check] { check->CheckDeliveredParameters(); });
  }
}

namespace {

// The files of one side (written, read, or read by the load) by both identities, each with the node
// that uses it (none for the load) and what it is to the load.
class FileIndex {
 public:
  // node is null for a file of the load; what is empty except for loaded files.
  struct Use {
    const FlowNode* node = nullptr;
    FileLocation location;
    std::string_view what;
  };
  // A location is keyed by device and inode when it has them, and also by its entry or, lacking
  // one, by its normalised spelling. emplace keeps the first use of a key, so a later use of the
  // same key is not recorded.
  void Add(const FileLocation& location, const FlowNode* node, std::string_view what = {}) {
    const Use use{node, location, what};
    if (location.file) files_.emplace(*location.file, use);
    if (location.entry) {
      entries_.emplace(*location.entry, use);
    } else {
      spelt_.emplace(location.path.lexically_normal().string(), use);
    }
  }
  // The use of a file that is one file with `location`, if any.
  const Use* Find(const FileLocation& location) const {
    // Uses the same key choice as Add, so two locations match when they share any key both can
    // carry.
    if (location.file) {
      if (auto it = files_.find(*location.file); it != files_.end()) return &it->second;
    }
    if (location.entry) {
      if (auto it = entries_.find(*location.entry); it != entries_.end()) return &it->second;
    } else if (auto it = spelt_.find(location.path.lexically_normal().string()); it != spelt_.end()) {
      return &it->second;
    }
    return nullptr;
  }

 private:
  // One use may sit in files_ and also in either entries_ or spelt_.
  std::map<std::pair<dev_t, ino_t>, Use> files_;
  std::map<std::tuple<dev_t, ino_t, std::string>, Use> entries_;
  std::map<std::string, Use> spelt_;
};

// What the mix-ins answer, each a call into the node's code (CallNode).
std::filesystem::path OutputFileOf(FlowNode& node, const OutputFileWriter& writer) {
  return CallNode(node, "OutputFile", [&writer] { return writer.OutputFile(); });
}
std::vector<std::filesystem::path> InputFilesOf(FlowNode& node, const InputFileReader& reader) {
  return CallNode(node, "InputFiles", [&reader] { return reader.InputFiles(); });
}

}  // namespace

// Writers are checked in node order, each against earlier writers, then readers, then loaded
// files, before it is added. The first clash throws.
void RefuseSharedOutputFiles(std::span<const std::shared_ptr<FlowNode>> nodes, std::span<const LoadedFile> loaded) {
  // Only a node that writes the file itself, and a file that keeps what is written, can destroy
  // records: made-up names are claimed as they are made, and a device or FIFO keeps nothing.
  std::vector<std::pair<const FlowNode*, FileLocation>> written;
  for (const auto& node : nodes) {
    const auto* writer = dynamic_cast<const OutputFileWriter*>(node.get());
    if (writer == nullptr ||
        CallNode(*node, "WhatItWrites", [writer] { return writer->WhatItWrites(); }) != OutputFileWriter::Writes::File)
      continue;
    const std::filesystem::path file = OutputFileOf(*node, *writer);
    // An empty path means the node writes no file.
    if (file.empty()) continue;
    FileLocation location = LocateFile(file);
    // A stream location (device, FIFO or socket) keeps nothing, so it is left out.
    if (!location.stream) written.emplace_back(node.get(), std::move(location));
  }
  if (written.empty()) return;  // nothing to destroy: the files read need not be asked
  FileIndex read;
  for (const auto& node : nodes) {
    const auto* reader = dynamic_cast<const InputFileReader*>(node.get());
    if (reader == nullptr) continue;
    for (const std::filesystem::path& file : InputFilesOf(*node, *reader)) read.Add(LocateFile(file), node.get());
  }
  FileIndex fromLoad;
  for (const LoadedFile& file : loaded) fromLoad.Add(LocateFile(file.path), nullptr, file.what);
  FileIndex writers;
  for (const auto& [node, location] : written) {
    // Only earlier writers are indexed, so a shared file is reported at the second of its writers.
    if (const FileIndex::Use* held = writers.Find(location)) {
      const std::filesystem::path shown = ShownPath(held->location);
      ThrowFlowConfigurationError(NamedNode(held->node->id) + " and " + NamedNode(node->id) + " both write the file " +
                                  shown.string() + GivenAs(shown, location) +
                                  ": the records of one would overwrite the other's (give each its own Path)");
    }
    // A node reading the file it writes itself is not refused here.
    if (const FileIndex::Use* reading = read.Find(location); reading != nullptr && reading->node != node) {
      const std::filesystem::path shown = ShownPath(reading->location);
      ThrowFlowConfigurationError(NamedNode(node->id) + " would write the file " + shown.string() +
                                  GivenAs(shown, location) + ", which " + NamedNode(reading->node->id) +
                                  " reads: writing it would destroy what that node reads (give the sink another Path)");
    }
    if (const FileIndex::Use* source = fromLoad.Find(location)) {
      ThrowFlowConfigurationError(LoadedFileWrittenText(NamedNode(node->id), location, source->location, source->what,
                                                        "the sink another Path"));
    }
    writers.Add(location, node);
  }
}

void ClaimReadFiles(const void* owner, std::span<const std::shared_ptr<FlowNode>> nodes,
                    std::span<const LoadedFile> loaded) {
  // Unlike RefuseSharedOutputFiles, WhatItWrites is not asked, so a node that makes up names
  // counts as a writer. any_of stops at the first writer, and a flow without one claims nothing.
  const bool writes = std::any_of(nodes.begin(), nodes.end(), [](const auto& node) {
    const auto* writer = dynamic_cast<const OutputFileWriter*>(node.get());
    return writer != nullptr && !OutputFileOf(*node, *writer).empty();
  });
  if (!writes) return;
  for (const auto& node : nodes) {
    if (const auto* reader = dynamic_cast<const InputFileReader*>(node.get())) {
      for (const std::filesystem::path& file : InputFilesOf(*node, *reader)) FileClaims::Claim(owner, file);
    }
  }
  for (const LoadedFile& file : loaded) FileClaims::Claim(owner, file.path);
}

void SetNodeParameters(FlowNode& node, const FlowContext& context, std::span<const uint8_t> globalParameters,
                       std::span<const uint8_t> nodeParameters, VerifiedParameterSets* verified) {
  // The one span becomes a one-element list, or an empty list when there are no node bytes, so no
  // node enumerator is made.
  const std::span<const uint8_t> files[] = {nodeParameters};
  SetNodeParameterFiles(node, context, globalParameters, std::span(files).first(nodeParameters.empty() ? 0 : 1),
                        verified);
}

void SetNodeParameterFiles(FlowNode& node, const FlowContext& context, std::span<const uint8_t> globalParameters,
                           std::span<const std::span<const uint8_t>> nodeFiles, VerifiedParameterSets* verified) {
  // 1 to 3 bytes cannot hold a size prefix and are refused; 0 means no global sets and is only
  // logged.
  if (!globalParameters.empty() && globalParameters.size() < 4) {
    CVLOG(LogLevel::Error) << "Global parameters size too small: " << globalParameters.size();
    ThrowFlowConfigurationError("Global parameters size too small");
  }
  if (globalParameters.empty()) {
    CVLOG(LogLevel::Debug) << "No global parameters configured";
  }

  try {
    // Checked before any bytes, so a node without sections is refused even when nothing would be
    // delivered.
    if (node.sections.empty()) ThrowFlowConfigurationError("Node has no sections");
    // Every set reaches SetParameters through CallNode with the node's own sections.
    const auto deliver = [&node, &context](std::span<const uint8_t> set) {
      CallNode(node, "SetParameters", [&] { node.SetParameters(context, set, node.sections); });
    };
    // Global sets go first, so the node's own sets, delivered later, can correct them.
    FBEnumerator(globalParameters, "the flow's parameters", verified).MoveNext(deliver);
    if (!nodeFiles.empty()) {
      // One enumerator across all files: Continue swaps in each file while index_ keeps counting,
      // and a file's trailing bytes are dropped rather than joined to the next file.
      FBEnumerator own({}, "the node's own parameters", verified);
      for (const std::span<const uint8_t> file : nodeFiles) {
        own.Continue(file);
        own.MoveNext(deliver);
      }
    }
    // Runs only once every set is in, so a later set may still correct an earlier value.
    CheckDeliveredParameters(node);
  } catch (const std::runtime_error& e) {
    ThrowFlowConfigurationError(std::string("Error setting parameters: ") + e.what());
  }
}

}  // namespace Quillon::Corvane
