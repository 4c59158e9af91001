#pragma once
// The floating-point control modes around each call into a node a plug-in made. A plug-in's code
// may change them for the whole thread: a -ffast-math library it opens sets flush-to-zero and
// denormals-are-zero, a node may set another rounding and forget it. The flow's thread is the
// script's, so every later computation of the host (and of Python) would follow. After each call
// into such a node (its making by the plug-in's factory, build-up, a parameter set, process,
// interrupt, tear-down, its destruction) the modes are compared with those before it and set back
// when they differ; the first time a node changes them, a Warning names it.
//
// A node is known as a plug-in's by a flag its factory sets (Core/PluginLoader.cpp), so a built-in
// node pays one test of its flags per call. Its destruction is watched by the pointer the factory
// hands out (AsPluginNode): nodes go at the end of every run, so the script would otherwise go on
// with what a destructor left.
#include <cstdint>
#include <memory>
#include <string>

#include "Core/Corvane.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_X86_FLOATING_POINT_MODES 1
#include <xmmintrin.h>
#else
#include <fenv.h>
#endif

namespace Quillon::Corvane {

namespace NodeFlags {
// Bits of FlowNode::flags the host keeps to itself, outside what a flow file carries: the node was
// made by a plug-in's factory; its change of the floating-point modes has been told.
constexpr uint32_t PluginNode = 0x40000000;
constexpr uint32_t PluginModesTold = 0x80000000;
static_assert(((PluginNode | PluginModesTold) & FileMask) == 0);
}  // namespace NodeFlags

// The calling thread's floating-point control modes (not its status flags): on x86 the SSE control
// and status register without its status flags, and the x87 control word (which holds the rounding
// and the trapped exceptions fegetround and fegetexcept read); elsewhere fenv's modes.
class FloatingPointModes {
 public:
  static FloatingPointModes Now() {
    FloatingPointModes modes;
#if CORVANE_X86_FLOATING_POINT_MODES
    modes.sse_ = _mm_getcsr() & ~kSseStatus;
    __asm__ volatile("fnstcw %0" : "=m"(modes.x87_));
#else
    fegetmode(&modes.mode_);
    modes.rounding_ = fegetround();
    modes.traps_ = fegetexcept();
#endif
    return modes;
  }

  bool operator==(const FloatingPointModes& other) const;

  // Makes these the thread's modes (its status flags stay).
  void Restore() const;

  // What differs in `now` from these, for a message: "flush-to-zero on", "rounding upward", "the
  // trapped exceptions", ..., joined by ", ".
  std::string ChangesIn(const FloatingPointModes& now) const;

 private:
#if CORVANE_X86_FLOATING_POINT_MODES
  static constexpr unsigned kSseStatus = 0x3F;
  unsigned sse_ = 0;
  unsigned short x87_ = 0;
#else
  femode_t mode_{};
  int rounding_ = 0;
  int traps_ = 0;
#endif
};

#if CORVANE_X86_FLOATING_POINT_MODES
inline bool FloatingPointModes::operator==(const FloatingPointModes& other) const {
  return sse_ == other.sse_ && x87_ == other.x87_;
}
#endif

// The Warning of a node a plug-in made (`node` names it, `ofPlugin` the plug-in: " of the plug-in
// "P"", or empty) that changed the modes in `call`.
void TellPluginNodeChangedModes(const std::string& node, const std::string& ofPlugin, const char* call,
                                const FloatingPointModes& before, const FloatingPointModes& now);

// Around one call into a node a plug-in made: the modes before the call are kept and set back after
// it (also when it throws), with the Warning the first time they differ. `call` names the call
// ("BuildUp", "Process", ...): a literal.
class PluginNodeCall {
 public:
  PluginNodeCall(FlowNode& node, const char* call) : node_(node), call_(call), before_(FloatingPointModes::Now()) {}
  ~PluginNodeCall() {
    if (!(FloatingPointModes::Now() == before_)) SetBack();
  }
  PluginNodeCall(const PluginNodeCall&) = delete;
  PluginNodeCall& operator=(const PluginNodeCall&) = delete;

 private:
  void SetBack() noexcept;

  FlowNode& node_;
  const char* call_;
  FloatingPointModes before_;
};

// `node`, just made by a plug-in's factory, flagged as a plug-in's (with `told` when its making
// changed the modes and was told) and owned so that its destructor runs within the same check as
// every other call into it. The pointer given back shares the node's ownership.
std::shared_ptr<FlowNode> AsPluginNode(std::shared_ptr<FlowNode> node, bool told);

// `call()`, a call into `node`: directly for a node of the module (one test of its flags), within a
// PluginNodeCall for a node a plug-in made.
template <class Call>
inline decltype(auto) CallNode(FlowNode& node, const char* name, Call&& call) {
  if ((node.flags & NodeFlags::PluginNode) == 0) [[likely]]
    return call();
  const PluginNodeCall modes(node, name);
  return call();
}

}  // namespace Quillon::Corvane
