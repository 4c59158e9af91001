#include "python/OutputTap.hpp"

#include <memory>

#include "Core/Serialization/Schema.hpp"
#include "python/FrameConversions.hpp"
#include "python/FrameViews.hpp"
#include "python/InterpreterState.hpp"

namespace Quillon::Corvane::Python {

namespace {

struct TapState {
  py::object callable;
  ViewSource views;

  explicit TapState(py::object c) : callable(std::move(c)) {}
  ~TapState() {
    if (!InterpreterAlive()) {
      callable.release();  // no interpreter to take the reference back
      return;
    }
    py::gil_scoped_acquire gil;
    callable = py::object();
  }
};

}  // namespace

OutputTap MakePythonOutputTap(py::object callable) {
  auto state = std::make_shared<TapState>(std::move(callable));
  return [state](uint32_t nodeId, std::span<const uint8_t> frame) -> bool {
    py::gil_scoped_acquire gil;
    ViewCall call(state->views);
    const auto* root =
        frame.size() >= 8 ? Serialization::GetSizePrefixedRoot<Serialization::SignalFrame>(frame.data()) : nullptr;
    py::object frameObject = SignalFrameToDict(root, call.Token());
    return state->callable(py::int_(nodeId), frameObject).cast<bool>();
  };
}

}  // namespace Quillon::Corvane::Python
