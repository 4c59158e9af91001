#include "Core/NodeParameterDelivery.hpp"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeNames.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

void FBEnumerator::MoveNext(const Callback& callback) {
  while (remaining_.size() >= 5) {
    const uint32_t size = flatbuffers::ReadScalar<uint32_t>(remaining_.data());
    // 64-bit: a prefix near 2^32 must not wrap round and pass.
    const uint64_t framed = uint64_t{size} + 4;
    if (framed > remaining_.size()) ThrowRuntimeError("FB buffer is incomplete");
    std::span<const uint8_t> element = remaining_.first(static_cast<std::size_t>(framed));
    const std::span<const uint8_t> inPlace = element;
    if (reinterpret_cast<std::uintptr_t>(element.data()) % alignof(uint64_t) != 0) {
      aligned_.resize((element.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
      std::memcpy(aligned_.data(), element.data(), element.size());
      element = {reinterpret_cast<const uint8_t*>(aligned_.data()), element.size()};
    }
    ++index_;
    const bool known = verified_ != nullptr && verified_->Contains(inPlace);
    if (const std::string fault = known ? std::string() : Serialization::ParameterSetFault(element); !fault.empty()) {
      // Read by binary search, a set out of order would hide settings without a word; a set over
      // the check's budget or with Double values off their boundary is named as well.
      const std::string reason = Serialization::ParameterSetFaultReason(fault);
      if (reason.empty()) ThrowRuntimeError("FB buffer verify failed");
      ThrowRuntimeError("FB buffer verify failed: parameter set " + std::to_string(index_) +
                        (origin_.empty() ? "" : " of " + origin_) + ": " + reason);
    }
    if (verified_ != nullptr && !known) verified_->Add(inPlace);
    current_ = element;
    remaining_ = remaining_.subspan(element.size());
    // The set's source names the sections of messages about its values (ReadingSectionText).
    struct Reading {
      std::span<const uint8_t> outer = Serialization::detail::readingSet;
      explicit Reading(std::span<const uint8_t> set) { Serialization::detail::readingSet = set; }
      ~Reading() { Serialization::detail::readingSet = outer; }
    } reading(current_);
    callback(current_);
  }
}

void CheckDeliveredParameters(const FlowNode& node) {
  if (const auto* check = dynamic_cast<const DeliveredParametersCheck*>(&node)) check->CheckDeliveredParameters();
}

void RefuseSharedOutputFiles(std::span<const std::shared_ptr<FlowNode>> nodes) {
  std::map<std::filesystem::path, const FlowNode*> writers;
  for (const auto& node : nodes) {
    const auto* writer = dynamic_cast<const OutputFileWriter*>(node.get());
    if (writer == nullptr) continue;
    const std::filesystem::path file = writer->OutputFile();
    if (file.empty()) continue;
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(file, error);
    if (error) resolved = file.lexically_normal();
    const auto [held, added] = writers.emplace(resolved, node.get());
    if (added) continue;
    ThrowFlowConfigurationError(NamedNode(held->second->id) + " and " + NamedNode(node->id) + " both write the file " +
                                resolved.string() + ": the records of one would overwrite the other's (give each " +
                                "its own Path)");
  }
}

void SetNodeParameters(FlowNode& node, const FlowContext& context, std::span<const uint8_t> globalParameters,
                       std::span<const uint8_t> nodeParameters, VerifiedParameterSets* verified) {
  if (!globalParameters.empty() && globalParameters.size() < 4) {
    CVLOG(LogLevel::Error) << "Global parameters size too small: " << globalParameters.size();
    ThrowFlowConfigurationError("Global parameters size too small");
  }
  if (globalParameters.empty()) {
    CVLOG(LogLevel::Debug) << "No global parameters configured";
  }

  try {
    if (node.sections.empty()) ThrowFlowConfigurationError("Node has no sections");
    const auto deliver = [&node, &context](std::span<const uint8_t> set) {
      node.SetParameters(context, set, node.sections);
    };
    FBEnumerator(globalParameters, "the flow's parameters", verified).MoveNext(deliver);
    if (!nodeParameters.empty()) FBEnumerator(nodeParameters, "the node's own parameters", verified).MoveNext(deliver);
    CheckDeliveredParameters(node);
  } catch (const std::runtime_error& e) {
    ThrowFlowConfigurationError(std::string("Error setting parameters: ") + e.what());
  }
}

}  // namespace Quillon::Corvane
