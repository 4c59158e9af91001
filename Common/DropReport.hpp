#pragma once
// What a receiver says of the messages it drops. The first drop is told in full; while drops go
// on, one line per interval says how many more there were and why, each reason with its count.
// A flood of bad messages then costs a count each instead of a flushed line each (millions of
// lines a minute, which fill a disk and slow the receiver down). Flush tells what is still untold.
//
//   "<subject> dropped a <noun>: <reason>"      (or another verb than "dropped")
//   "<subject> dropped <n> more <noun>s in the last <seconds> s: <k> because <reason>, <m> because
//    <reason>, ..., <j> for other reasons"
//
// At most MaxReasons distinct reasons are named in a line; the drops for any others are counted
// together. One thread at a time (a node's own calls).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quillon {

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds DefaultInterval{1000};
  static constexpr size_t MaxReasons = 4;

  // `subject` says who drops ("Quillon::Corvane::ZMQSource::Process"), `noun` what ("stream
  // message"); the lines go out at `level` (a LogLevel). `verb` says what became of them.
  DropReport(uint32_t level, std::string subject, std::string noun, Clock::duration interval = DefaultInterval,
             std::string verb = "dropped");

  // A drop at `now`. A reason met before is counted without a copy.
  void Drop(std::string_view reason, Clock::time_point now = Clock::now());
  // `count` drops at `now` for one reason, at the cost of one (a gap in a numbered stream).
  void Drop(std::string_view reason, uint64_t count, Clock::time_point now = Clock::now());
  // Tells the drops not told yet, if any.
  void Flush(Clock::time_point now = Clock::now());
  // Flush once an interval has passed since the last line; nearly free while nothing is untold.
  void FlushIfDue() {
    if (untold_ != 0) FlushIfDue(Clock::now());
  }
  void FlushIfDue(Clock::time_point now);

  uint64_t Dropped() const { return dropped_; }  // since made, told or not
  uint64_t Untold() const { return untold_; }

 private:
  struct Reason {
    std::string text;
    uint64_t count = 0;
  };
  void Tell(Clock::time_point now);
  void Count(std::string_view reason, uint64_t count);  // untold drops of `reason`

  uint32_t level_ = 1;  // Warning
  std::string subject_;
  std::string noun_;
  std::string verb_ = "dropped";
  Clock::duration interval_ = DefaultInterval;
  bool told_ = false;           // a line was written, at lastLine_
  Clock::time_point lastLine_;  // when the last line was written
  uint64_t dropped_ = 0;
  uint64_t untold_ = 0;
  std::vector<Reason> reasons_;  // of the untold drops, in the order first met
  uint64_t otherReasons_ = 0;    // untold drops whose reason found no room in reasons_
};

}  // namespace Quillon
