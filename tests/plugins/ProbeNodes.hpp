#pragma once
// Node classes that more than one test plug-in registers (each compiles its own copy).
//
// ParentReader: reads its first parent's record as a plug-in reads it (the record's reading step
// as the kit compiles it in) and writes a frame with the parent's sequence number + 1000.
//
// LevelProbe: on build-up sends one message of each level 0..7 ("levelProbe level <n>") through the
// plug-in's log gate, then prints "levelProbe built <k>" straight to standard output: k counts the
// messages whose text was formatted, i.e. that the gate let through.
#include <cstdint>
#include <iostream>
#include <span>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"

namespace TestPlugins {

using namespace Quillon::Corvane;

class ParentReader : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override {
    const Quillon::Serialization::SignalFrame* frame = records[inputs[0]].GetSignalFrame();
    if (frame == nullptr) ThrowFlowProcessError("parentReader: the parent's record holds no frame");
    FrameRecord& own = records[dataSlot];
    own.Clear();
    own.builder.FinishSizePrefixed(
        Quillon::Serialization::CreateSignalFrame(own.builder, frame->sequence_number() + 1000, frame->timestamp()));
    own.MarkWritten();
    return ProcessResult::Continue;
  }
};

class LevelProbe : public FlowNode {
 public:
  using FlowNode::FlowNode;
  void BuildUp() override {
    int built = 0;
    const auto count = [&built] { return ++built > 0 ? "" : "?"; };
    for (uint32_t level = 0; level <= 7; ++level) CVLOG(level) << "levelProbe level " << level << count();
    std::cout << "levelProbe built " << built << std::endl;
  }
};

}  // namespace TestPlugins
