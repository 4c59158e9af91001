// A plug-in whose nodes change the floating-point modes of the thread that calls them, each once
// or every time, and forget it (tests/python/test_plugin_flags.py):
//   "roundsUpward"    every Process sets the rounding upward
//   "opensFastMath"   its BuildUp opens a library built with -ffast-math (FAST_MATH_LIBRARY, a path
//                     relative to this plug-in's folder), whose initialiser sets flush-to-zero and
//                     denormals-are-zero
//   "roundsWhenMade"  its constructor sets the rounding downward
//   "roundsWhenGone"  its destructor sets the rounding upward
//   "flushesWhenGone" its destructor sets flush-to-zero and denormals-are-zero (x86)
// Each passes its parent's frame on untouched (it writes no record of its own).
#include <dlfcn.h>
#include <fenv.h>
#if defined(__x86_64__) || defined(__i386__)
#include <pmmintrin.h>
#endif

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

#ifndef FAST_MATH_LIBRARY
#error "FAST_MATH_LIBRARY: the -ffast-math library opensFastMath opens, relative to the plug-in's folder"
#endif

namespace ModesPlugin {

using namespace Quillon::Corvane;

class RoundsUpward : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    fesetround(FE_UPWARD);
    return ProcessResult::Continue;
  }
};

class OpensFastMath : public FlowNode {
 public:
  using FlowNode::FlowNode;
  void BuildUp() override {
    Dl_info self{};
    if (dladdr(reinterpret_cast<const void*>(&Here), &self) == 0 || self.dli_fname == nullptr)
      ThrowFlowConfigurationError("opensFastMath: cannot tell its own file");
    const std::filesystem::path library = std::filesystem::path(self.dli_fname).parent_path() / FAST_MATH_LIBRARY;
    // Lazily, as a node opens a library of its own (a codec, a model runtime) when a flow needs it.
    handle_ = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) ThrowFlowConfigurationError(std::string("opensFastMath: ") + dlerror());
  }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    return ProcessResult::Continue;
  }

 private:
  static void Here() {}
  void* handle_ = nullptr;  // kept open: its code may run as long as the node
};

class RoundsWhenMade : public FlowNode {
 public:
  explicit RoundsWhenMade(uint32_t nodeId) : FlowNode(nodeId) { fesetround(FE_DOWNWARD); }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    return ProcessResult::Continue;
  }
};

class RoundsWhenGone : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ~RoundsWhenGone() override { fesetround(FE_UPWARD); }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    return ProcessResult::Continue;
  }
};

class FlushesWhenGone : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ~FlushesWhenGone() override {
#if defined(__x86_64__) || defined(__i386__)
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
  }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    return ProcessResult::Continue;
  }
};

}  // namespace ModesPlugin

CORVANE_PLUGIN_NODE("roundsUpward", ModesPlugin::RoundsUpward)
CORVANE_PLUGIN_NODE("opensFastMath", ModesPlugin::OpensFastMath)
CORVANE_PLUGIN_NODE("roundsWhenMade", ModesPlugin::RoundsWhenMade)
CORVANE_PLUGIN_NODE("roundsWhenGone", ModesPlugin::RoundsWhenGone)
CORVANE_PLUGIN_NODE("flushesWhenGone", ModesPlugin::FlushesWhenGone)
