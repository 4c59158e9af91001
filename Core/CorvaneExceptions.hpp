#pragma once
// The framework's exception types. All derive from std::runtime_error; the Throw* helpers attach
// the source location beside the text (never inside what()).
#include <cstdint>
#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Common/ThrowWithLocation.hpp"

namespace Quillon::Corvane {

class FlowConfigurationError : public std::runtime_error {
 public:
  explicit FlowConfigurationError(const char* text) : std::runtime_error(text) {}
  explicit FlowConfigurationError(const std::string& text) : std::runtime_error(text) {}
};

class FlowProcessError : public std::runtime_error {
 public:
  explicit FlowProcessError(const std::string& text) : std::runtime_error(text) {}
};

class FlowLoadError : public std::runtime_error {
 public:
  explicit FlowLoadError(const std::string& text) : std::runtime_error(text) {}
};

// Text: message + ": " + file name; the file name stays readable on its own.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, const std::string& fileName)
      : std::runtime_error(message + ": " + fileName), fileName_(fileName) {}
  const std::string& GetFileName() const noexcept { return fileName_; }

 private:
  std::string fileName_;
};

// A std::bad_alloc whose text says whose allocation failed (the run loop names the node), for
// handlers that tell memory running out apart by its type.
class NamedBadAlloc : public std::bad_alloc {
 public:
  explicit NamedBadAlloc(const std::string& text) : text_(text) {}
  const char* what() const noexcept override { return text_.what(); }

 private:
  std::runtime_error text_;  // its copies share the text and never throw
};

class FlowSharedMemoryServiceError : public std::runtime_error {
 public:
  explicit FlowSharedMemoryServiceError(const std::string& text) : std::runtime_error(text) {}
};

class BufferQueueFullError : public std::runtime_error {
 public:
  BufferQueueFullError() : std::runtime_error("") {}
};

class OperationCancelledError : public std::runtime_error {
 public:
  OperationCancelledError() : std::runtime_error("") {}
};

// "<typeName> node <id>", how texts name a node (the id is the Fnv1a32 of the node element's name).
inline std::string NodeName(std::string_view typeName, uint32_t nodeId) {
  std::string text(typeName);
  text += " node ";
  text += std::to_string(nodeId);
  return text;
}

// "<typeName> node <id>: ", the start of every refusal text a node raises.
inline std::string NodeErrorPrefix(std::string_view typeName, uint32_t nodeId) {
  return NodeName(typeName, nodeId) + ": ";
}

// A node's prefix bound to its type name, for a source that refuses on behalf of one type:
//   constexpr NodeErrorPrefixOf Prefix{"HeatMap"};  ...  Prefix(id) + "..."
struct NodeErrorPrefixOf {
  std::string_view typeName;
  std::string operator()(uint32_t nodeId) const { return NodeErrorPrefix(typeName, nodeId); }
};

[[noreturn]] inline void ThrowFlowConfigurationError(
    const std::string& text, const std::source_location& loc = std::source_location::current()) {
  ThrowWithLocation(FlowConfigurationError(text), loc);
}
[[noreturn]] inline void ThrowFlowProcessError(const std::string& text,
                                               const std::source_location& loc = std::source_location::current()) {
  ThrowWithLocation(FlowProcessError(text), loc);
}
[[noreturn]] inline void ThrowFlowLoadError(const std::string& text,
                                            const std::source_location& loc = std::source_location::current()) {
  ThrowWithLocation(FlowLoadError(text), loc);
}
[[noreturn]] inline void ThrowFileError(const std::string& message, const std::string& fileName,
                                        const std::source_location& loc = std::source_location::current()) {
  ThrowWithLocation(FileError(message, fileName), loc);
}
[[noreturn]] inline void ThrowFlowSharedMemoryServiceError(
    const std::string& text, const std::source_location& loc = std::source_location::current()) {
  ThrowWithLocation(FlowSharedMemoryServiceError(text), loc);
}
[[noreturn]] inline void ThrowRuntimeError(const std::string& text,
                                           const std::source_location& loc = std::source_location::current()) {
  ThrowWithLocation(std::runtime_error(text), loc);
}

}  // namespace Quillon::Corvane
