#include "Core/PluginNodeCalls.hpp"

#include <dlfcn.h>
#include <fenv.h>

#include <cstring>
#include <exception>
#include <iomanip>
#include <sstream>
#include <typeinfo>

#include "Common/Log.hpp"
#include "Core/NodeNames.hpp"

namespace Quillon::Corvane {

namespace {

// " of the plug-in "P"" for a node whose class (`type`) a loaded library holds (quoted as the loader
// quotes paths); empty when it cannot be told.
std::string OfPluginText(const std::type_info& type) {
  Dl_info info{};
  if (dladdr(&type, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
  std::ostringstream text;
  text << " of the plug-in " << std::quoted(std::string(info.dli_fname), '"', '&');
  return text.str();
}

}  // namespace

void TellPluginNodeChangedModes(const std::string& node, const std::string& ofPlugin, const char* call,
                                const FloatingPointModes& before, const FloatingPointModes& now) {
  CVLOG(LogLevel::Warning) << node << ofPlugin << " changed the floating-point modes of the flow's thread in " << call
                           << " (" << before.ChangesIn(now) << "): they are set back after each call into it";
}

#if CORVANE_X86_FLOATING_POINT_MODES
namespace {
// The SSE control and status register's control bits, and the x87 control word's.
constexpr unsigned kSseTraps = 0x1F80;
constexpr unsigned kSseRounding = 0x6000;
constexpr unsigned kSseRoundingShift = 13;
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;
constexpr unsigned kX87Traps = 0x003F;
constexpr unsigned kX87Precision = 0x0300;
constexpr unsigned kX87Rounding = 0x0C00;
constexpr unsigned kX87RoundingShift = 10;
// Both encode the rounding alike.
constexpr const char* kRoundings[4] = {"rounding to nearest", "rounding downward", "rounding upward",
                                       "rounding toward zero"};
}  // namespace

void FloatingPointModes::Restore() const {
  _mm_setcsr((_mm_getcsr() & kSseStatus) | sse_);
  __asm__ volatile("fldcw %0" : : "m"(x87_));
}

std::string FloatingPointModes::ChangesIn(const FloatingPointModes& now) const {
  std::string changed;
  const auto add = [&changed](const char* what) { changed += (changed.empty() ? "" : ", ") + std::string(what); };
  const unsigned sse = sse_ ^ now.sse_;
  const unsigned x87 = x87_ ^ now.x87_;
  if (sse & kSseRounding) {
    add(kRoundings[(now.sse_ & kSseRounding) >> kSseRoundingShift]);
  } else if (x87 & kX87Rounding) {
    add(kRoundings[(now.x87_ & kX87Rounding) >> kX87RoundingShift]);
  }
  if ((sse & kSseTraps) || (x87 & kX87Traps)) add("the trapped exceptions");
  if (sse & kFlushToZero) add((now.sse_ & kFlushToZero) ? "flush-to-zero on" : "flush-to-zero off");
  if (sse & kDenormalsAreZero) add((now.sse_ & kDenormalsAreZero) ? "denormals-are-zero on" : "denormals-are-zero off");
  if (x87 & kX87Precision) add("the x87 precision");
  if (changed.empty()) add("the control modes");
  return changed;
}
#else
bool FloatingPointModes::operator==(const FloatingPointModes& other) const {
  return rounding_ == other.rounding_ && traps_ == other.traps_ && std::memcmp(&mode_, &other.mode_, sizeof mode_) == 0;
}

void FloatingPointModes::Restore() const { fesetmode(&mode_); }

std::string FloatingPointModes::ChangesIn(const FloatingPointModes& now) const {
  std::string changed;
  const auto add = [&changed](const char* what) { changed += (changed.empty() ? "" : ", ") + std::string(what); };
  if (now.rounding_ != rounding_) {
    add(now.rounding_ == FE_TONEAREST  ? "rounding to nearest"
        : now.rounding_ == FE_UPWARD   ? "rounding upward"
        : now.rounding_ == FE_DOWNWARD ? "rounding downward"
                                       : "rounding toward zero");
  }
  if (now.traps_ != traps_) add("the trapped exceptions");
  if (changed.empty()) add("the control modes");
  return changed;
}
#endif

namespace {

// Sets `before` back after `call` into the node of `id` and class `type` changed the modes, and tells
// it unless it was `told` before.
void SetBackModes(const FloatingPointModes& before, bool told, uint32_t id, const std::type_info& type,
                  const char* call) noexcept {
  const FloatingPointModes now = FloatingPointModes::Now();
  before.Restore();
  if (told) return;
  try {
    TellPluginNodeChangedModes(NamedNode(id), OfPluginText(type), call, before, now);
  } catch (const std::exception&) {
    // The modes are set back; only the message is lost.
  }
}

}  // namespace

void PluginNodeCall::SetBack() noexcept {
  const bool told = (node_.flags & NodeFlags::PluginModesTold) != 0;
  node_.flags |= NodeFlags::PluginModesTold;
  SetBackModes(before_, told, node_.id, typeid(node_), call_);
}

std::shared_ptr<FlowNode> AsPluginNode(std::shared_ptr<FlowNode> node, bool told) {
  if (!node) return node;
  node->flags |= NodeFlags::PluginNode | (told ? NodeFlags::PluginModesTold : 0);
  // Holds the plug-in's own pointer and lets it go within the check: whoever drops the last owner
  // (a run's end, a failed load, a new load) runs the node's destructor here. What the message needs
  // is taken before, while the node is there; its class stays in the loaded plug-in.
  struct Owner {
    std::shared_ptr<FlowNode> node;
    ~Owner() {
      const uint32_t id = node->id;
      const bool toldBefore = (node->flags & NodeFlags::PluginModesTold) != 0;
      const std::type_info& type = typeid(*node);
      const FloatingPointModes before = FloatingPointModes::Now();
      node.reset();
      if (!(FloatingPointModes::Now() == before)) SetBackModes(before, toldBefore, id, type, "its destructor");
    }
  };
  auto owner = std::make_shared<Owner>();
  FlowNode* const raw = node.get();
  owner->node = std::move(node);
  return std::shared_ptr<FlowNode>(std::move(owner), raw);
}

}  // namespace Quillon::Corvane
