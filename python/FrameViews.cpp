#include "python/FrameViews.hpp"

#include <limits>
#include <stdexcept>

namespace Quillon::Corvane::Python {

namespace {
// A destroyed source parks its counter here; no token is ever issued with this value.
constexpr uint64_t kRetired = std::numeric_limits<uint64_t>::max();
}  // namespace

const char* const kExpiredViewText =
    "frame view used after the call that handed it out returned; copy the data during the call "
    "(numpy.array) to keep it";

bool ViewToken::IsValid() const noexcept {
  return generation_ != nullptr && generation_->load(std::memory_order_acquire) == issued_;
}

void ViewToken::Check() const {
  if (!IsValid()) throw std::runtime_error(kExpiredViewText);
}

ViewSource::ViewSource() : generation_(std::make_shared<std::atomic<uint64_t>>(0)) {}

ViewSource::~ViewSource() { generation_->store(kRetired, std::memory_order_release); }

ViewToken ViewSource::Issue() const { return ViewToken(generation_, generation_->load(std::memory_order_relaxed)); }

void ViewSource::Expire() noexcept { generation_->fetch_add(1, std::memory_order_acq_rel); }

}  // namespace Quillon::Corvane::Python
