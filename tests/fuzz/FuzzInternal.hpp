#pragma once
// What the entry code of the fuzz targets shares between its source files: the scratch folder the
// inputs are written to and the judging of what a reader did.
#include <stdlib.h>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <filesystem>
#include <fstream>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane {
class LinearFlowSerializer;
class NodeFactoryNative;
}  // namespace Quillon::Corvane

namespace Quillon::Corvane::Fuzz::Internal {

namespace fs = std::filesystem;

// --- scratch folder ------------------------------------------------------------------------------

// One folder per process below the system's temporary folder, emptied before every input and
// removed at exit.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& Path() const { return path_; }

  void Empty() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path_, ignored)) fs::remove_all(entry.path(), ignored);
  }

  fs::path Write(const fs::path& relative, std::span<const uint8_t> bytes) const {
    const fs::path target = path_ / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write the scratch file " + target.string());
    return target;
  }

 private:
  fs::path path_;
};

// The process's scratch folder, emptied.
const ScratchFolder& Scratch();

// Makes the registered node types of the parameter-blob list for real, and a probe node that reads
// every value it is given for every other record.
NodeFactoryNative* FuzzFactory();

// The runner's set-up from the serializer's flow (made with FuzzFactory), without running it. A
// flow declaring more shared memory than a fuzzer may allocate (but no more than the machine has)
// is not set up.
void SetUpWithoutRunning(LinearFlowSerializer& serializer);

// --- judging --------------------------------------------------------------------------------------

// Runs `read`; a returned or thrown verdict becomes the outcome.
template <class F>
inline Outcome Judge(F&& read) {
  try {
    read();
    return {Verdict::Accepted, {}};
  } catch (const FaultError& e) {
    return {Verdict::Fault, e.what()};
  } catch (const boost::numeric::bad_numeric_cast& e) {
    // The fixed refusal of a negative frame count by "SignalFrameBuffer" (the conversion's own error).
    return {Verdict::Refused, e.what()};
  } catch (const std::bad_alloc& e) {
    return {Verdict::Fault, std::string("memory exhausted (") + e.what() + ")"};
  } catch (const std::runtime_error& e) {
    if (*e.what() == '\0') return {Verdict::Fault, std::string("error without text: ") + typeid(e).name()};
    return {Verdict::Refused, e.what()};
  } catch (const boost::bad_lexical_cast& e) {
    // The flow reader turns a conversion failure into one that names file, element and attribute;
    // the library's own text names nothing.
    const std::string text = e.what();
    if (text.rfind("Flow file ", 0) == 0) return {Verdict::Refused, text};
    return {Verdict::Fault, "conversion error without context: " + text};
  } catch (const std::exception& e) {
    return {Verdict::Fault, std::string("escaped ") + typeid(e).name() + ": " + e.what()};
  } catch (...) {
    return {Verdict::Fault, "escaped a non-standard exception"};
  }
}

}  // namespace Quillon::Corvane::Fuzz::Internal
