#include "Common/DropReport.hpp"

#include <cstdio>
#include <utility>

#include "Common/Log.hpp"

namespace Quillon {

DropReport::DropReport(uint32_t level, std::string subject, std::string noun, Clock::duration interval,
                       std::string verb)
    : level_(level),
      subject_(std::move(subject)),
      noun_(std::move(noun)),
      verb_(std::move(verb)),
      interval_(interval) {}

void DropReport::Drop(std::string_view reason, Clock::time_point now) {
  ++dropped_;
  if (!LogGate(level_)) return;  // nobody reads it: a count is all
  // The first drop, and the first after a quiet interval, in full.
  if (untold_ == 0 && (!told_ || now - lastLine_ >= interval_)) {
    CVLOG(level_) << subject_ << " " << verb_ << " a " << noun_ << ": " << reason;
    told_ = true;
    lastLine_ = now;
    return;
  }
  Count(reason, 1);
  if (now - lastLine_ >= interval_) Tell(now);
}

void DropReport::Drop(std::string_view reason, uint64_t count, Clock::time_point now) {
  if (count == 0) return;
  Drop(reason, now);  // the first of them told in full when due
  const uint64_t more = count - 1;
  if (more == 0) return;
  dropped_ += more;
  if (!LogGate(level_)) return;
  Count(reason, more);
  if (now - lastLine_ >= interval_) Tell(now);
}

void DropReport::Count(std::string_view reason, uint64_t count) {
  untold_ += count;
  for (Reason& kept : reasons_) {
    if (kept.text == reason) {
      kept.count += count;
      return;
    }
  }
  if (reasons_.size() < MaxReasons)
    reasons_.push_back({std::string(reason), count});
  else
    otherReasons_ += count;
}

void DropReport::Flush(Clock::time_point now) {
  if (untold_ != 0) Tell(now);
}

void DropReport::FlushIfDue(Clock::time_point now) {
  if (untold_ != 0 && now - lastLine_ >= interval_) Tell(now);
}

void DropReport::Tell(Clock::time_point now) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(now - lastLine_).count());
  std::string why;
  for (const Reason& reason : reasons_)
    why += (why.empty() ? "" : ", ") + std::to_string(reason.count) + " because " + reason.text;
  if (otherReasons_ != 0) why += ", " + std::to_string(otherReasons_) + " for other reasons";
  CVLOG(level_) << subject_ << " " << verb_ << " " << untold_ << " more " << noun_ << (untold_ == 1 ? "" : "s")
                << " in the last " << seconds << " s: " << why;
  untold_ = 0;
  reasons_.clear();
  otherReasons_ = 0;
  lastLine_ = now;
}

}  // namespace Quillon
