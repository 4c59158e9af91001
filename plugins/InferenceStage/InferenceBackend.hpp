// The seam between the onnxRuntime node and the inference runtime: load a model, read its inputs'
// and outputs' names, element types and declared dimensions, and run it over caller buffers.
// No runtime type appears here; InferenceBackend.cpp reaches the runtime through its Python
// interface (the only form of it this platform ships), under the embedding interpreter's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quillon::Corvane {

// A failure of the runtime itself (model missing or invalid, a failing run): its message, and its
// status code when the message carries one (0 otherwise).
class InferenceRuntimeError : public std::runtime_error {
 public:
  InferenceRuntimeError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

struct TensorDescription {
  std::string name;
  bool isFloat = false;
  std::vector<int64_t> dims;  // as declared; a dynamic dimension is -1
};

// One bound buffer of a run: the graph input or output at `index`, `dims` its shape.
struct BoundBuffer {
  size_t index = 0;
  std::span<const int64_t> dims;
  float* data = nullptr;
};

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;
  virtual const std::vector<TensorDescription>& Inputs() const = 0;
  virtual const std::vector<TensorDescription>& Outputs() const = 0;
  // Runs the model with every graph input bound (the buffers are only read) and writes the listed
  // outputs into their buffers, which must hold their shape's element count of floats. Outputs
  // not listed are not computed. Throws InferenceRuntimeError.
  virtual void Run(std::span<const BoundBuffer> inputs, std::span<const BoundBuffer> outputs) = 0;
};

// Loads the model file on the CPU with the two thread-pool sizes, logging warnings and above.
// FlowConfigurationError when the runtime is not available; InferenceRuntimeError when it refuses
// the model.
std::unique_ptr<InferenceBackend> LoadInferenceModel(const std::string& path, int interOpThreads, int intraOpThreads);

}  // namespace Quillon::Corvane
