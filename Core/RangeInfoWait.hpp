#pragma once
// A node that sizes itself by the range information passes nothing until a frame brings it. The
// source writes it into its first frame only (and again when the geometry changes, or every
// StateChangeInterval of a tarnSource), so a receiver that joined a stream late, or a replay of a
// recording cut ahead of its first frame, would wait without a word: the node says so, once.
#include <cstdint>
#include <string_view>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

class RangeInfoWait {
 public:
  // For an input frame without the range information, while the node has none.
  void Note(std::string_view typeName, uint32_t nodeId) {
    if (told_) return;
    told_ = true;
    CVLOG(LogLevel::Warning)
        << NodeErrorPrefix(typeName, nodeId)
        << "waits for the range information (the state-change section 0x5287C15A \"DetectionZone\": NumberOfBins, "
           "RangeOffset, BinLength) and passes nothing until a frame brings it. Its source writes it into its first "
           "frame: a receiver that joined a stream late, or a recording replayed without its first record, lacks it "
           "until the source repeats it (a tarnSource every StateChangeInterval; fileSource and multicastSource raw "
           "records at each change of the geometry)";
  }

 private:
  bool told_ = false;
};

}  // namespace Quillon::Corvane
