#pragma once
// Registration of a built-in node type, written as the last lines of the node's .cpp:
//
//   CORVANE_REGISTER_NODE("wait", InPlace::Refused, Wait)
//
// The second argument declares whether the type runs in place (NodeRegistry.hpp, `InPlace`): a flow
// description giving processInplace="true" to a type that declares Refused loads with a Warning and
// the node runs with a record of its own.
// It queues the type name with a factory that makes the class from the node id (see
// RegisterBuiltInNodeTypes for when it reaches the registry) and leaves the marker
// "{SizeInfo:NNNNNNN:name}" (class size in bytes, seven digits) in read-only data. The marker is
// referenced by the queued entry, so neither the compiler nor the linker drops it. The class may
// be a template instance; it needs a constructor taking the node id (uint32_t).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Core/Corvane.hpp"
#include "Core/NodeRegistry.hpp"

namespace Quillon::Corvane {

// A string literal usable as a template argument.
template <size_t N>
struct NodeTypeName {
  char text[N]{};
  constexpr NodeTypeName(const char (&literal)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  static constexpr size_t length = N - 1;
};

template <size_t Size, NodeTypeName Name>
constexpr auto MakeSizeInfoMarker() {
  static_assert(Size < 10000000, "the size marker has seven digits");
  constexpr char prefix[] = "{SizeInfo:";
  std::array<char, (sizeof(prefix) - 1) + 7 + 1 + Name.length + 1 + 1> marker{};
  size_t at = 0;
  for (size_t i = 0; i + 1 < sizeof(prefix); ++i) marker[at++] = prefix[i];
  size_t value = Size;
  for (size_t digit = 7; digit-- > 0;) {
    marker[at + digit] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  at += 7;
  marker[at++] = ':';
  for (size_t i = 0; i < Name.length; ++i) marker[at++] = Name.text[i];
  marker[at++] = '}';
  marker[at] = '\0';
  return marker;
}

template <NodeTypeName Name, InPlace Mode, class Node>
class BuiltInNodeRegistrar {
 public:
  static std::shared_ptr<FlowNode> Create(uint32_t nodeId) { return std::make_shared<Node>(nodeId); }

  static constexpr auto marker = MakeSizeInfoMarker<sizeof(Node), Name>();

  BuiltInNodeRegistrar() { QueueBuiltInNodeType(BuiltInNodeType{Name.text, &Create, marker.data(), Mode}); }
};

}  // namespace Quillon::Corvane

#define CORVANE_REGISTRATION_CONCAT_(a, b) a##b
#define CORVANE_REGISTRATION_NAME_(line) CORVANE_REGISTRATION_CONCAT_(corvaneBuiltInNodeType_, line)

// The class comes last so that template instances with commas need no extra parentheses.
#define CORVANE_REGISTER_NODE(typeName, inPlace, ...)                                                                 \
  namespace {                                                                                                         \
  [[maybe_unused]] const ::Quillon::Corvane::BuiltInNodeRegistrar<typeName, ::Quillon::Corvane::inPlace, __VA_ARGS__> \
      CORVANE_REGISTRATION_NAME_(__COUNTER__){};                                                                      \
  }
