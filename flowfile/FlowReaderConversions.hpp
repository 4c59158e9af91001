#pragma once
// Fixed conversions from the attribute texts of XML flow files to numbers, types and queries.
// Every reader of flow files goes through these, so that all of them follow the same rules.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flowfile/FlowPlace.hpp"

namespace pugi {
class xml_node;
class xml_attribute;
}  // namespace pugi

namespace Quillon::Corvane {

// Implementation types of a node as a flow file names them (the values of the node registry's
// ImplementationType); -1 stands for a text that names none of them.
enum ImplementationCode : int32_t {
  ImplementationUnknown = -1,
  ImplementationCPP = 0,
  ImplementationMATLAB = 1,
  ImplementationPYTHON = 2,
  ImplementationJULIA = 3,
};
inline constexpr std::array<std::string_view, 4> ImplementationTypeNames{"CPP", "MATLAB", "PYTHON", "JULIA"};

// Role of a flow file among augment flows.
enum FlowType : int32_t {
  FlowTypeUnknown = -1,
  FlowTypeMain = 0,
  FlowTypePre = 1,
  FlowTypePost = 2,
};

// Exact, case-sensitive: "CPP" 0, "MATLAB" 1, "PYTHON" 2, "JULIA" 3, anything else -1.
int32_t ParseImplementationType(std::string_view text);

// "Main" 0, "Pre" 1, "Post" 2, anything else -1.
int32_t ParseFlowType(std::string_view text);

// Sample type of a public parameter as a VariantType number; unknown texts give Bool (0).
uint16_t ParseSampleType(std::string_view text);
// The sample types a flow may give a public parameter; the reader refuses any other text.
inline constexpr std::array<std::string_view, 7> SampleTypeNames{"int32", "uint32", "int16", "uint16",
                                                                 "float", "double", "bool"};
// The flow types a `type` attribute may give.
inline constexpr std::array<std::string_view, 3> FlowTypeNames{"Main", "Pre", "Post"};

// "true"/"false" first, then 1/0 as a number, read as a classic-locale stream would (leading
// white space skipped, trailing text ignored); anything else throws boost::bad_lexical_cast.
bool ParseBoolAttribute(const std::string& text);

// The node type an element name stands for: a PYTHON node keeps the whole name, every other node
// the name up to its last '.' (rangeDoppler_256.fast -> rangeDoppler_256).
std::string NodeTypeFromName(std::string_view elementName, int32_t implementation);

// First attribute of `element` whose value equals `value`; an empty attribute when none does.
pugi::xml_attribute FindAttributeByValue(const pugi::xml_node& element, std::string_view value);

// XPath under which the augment elements of a `graph` element are found: "graph/<prefix>:*" for a
// prefixed namespace declaration, "/graph/*" for a default one, "" when the namespace is not bound.
std::string AugmentElementsPath(const pugi::xml_node& graphElement, std::string_view urn);

inline constexpr std::string_view AugmentNamespace = "urn:quillon:corvane:graph:augment:1.0";

struct PublicParameterIntRange {
  int32_t min = 0;
  int32_t max = 0;
  int32_t stride = 0;
};
struct PublicParameterFloatRange {
  float min = 0.0f;
  float max = 0.0f;
  float stride = 0.0f;
};
struct PublicParameterEnumItem {
  int32_t ordinal = 0;
  std::string description;
};
using PublicParameterEnumeration = std::vector<PublicParameterEnumItem>;

// A parameter the flow exposes, with its presentation. Kinds of `info`: 0 integer range,
// 1 float range, 2 enumeration; a new record holds the integer range {0, 0, 0}.
struct PublicParameterRecord {
  PublicParameterRecord() = default;
  PublicParameterRecord(std::string name, std::string section, const std::string& typeText, std::string description);

  std::string name;
  std::string section;
  uint16_t type = 0;
  std::string description;
  std::variant<PublicParameterIntRange, PublicParameterFloatRange, PublicParameterEnumeration> info;
  // Where its element is written, among the place sources of the context that holds it.
  XmlOrigin origin{kNoSource, -1};
};

}  // namespace Quillon::Corvane
