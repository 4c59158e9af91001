/*
 * Turns attribute texts of XML flow files into implementation codes, flow roles, sample-type
 * numbers and booleans, derives node types from element names, and finds the XPath of augment
 * elements from the namespace declarations of a graph element. AugmentElementsPath relies on
 * FindAttributeByValue, and the PublicParameterRecord constructor relies on ParseSampleType.
 */
#include "flowfile/FlowReaderConversions.hpp"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <locale>
#include <pugixml.hpp>
#include <sstream>
#include <typeinfo>

#include "Common/ThrowWithLocation.hpp"

namespace Quillon::Corvane {

int32_t ParseImplementationType(std::string_view text) {
  // A name's index in ImplementationTypeNames equals its ImplementationCode, so the position found
  // is returned as the code.
  for (size_t i = 0; i < ImplementationTypeNames.size(); ++i) {
    if (text == ImplementationTypeNames[i]) return static_cast<int32_t>(i);
  }
  return ImplementationUnknown;
}

int32_t ParseFlowType(std::string_view text) {
  if (text == "Main") return FlowTypeMain;
  if (text == "Pre") return FlowTypePre;
  if (text == "Post") return FlowTypePost;
  return FlowTypeUnknown;
}

uint16_t ParseSampleType(std::string_view text) {
  // VariantType numbers: Bool 0, UInt32 1, Int32 2, Float 3, Double 4, UInt16 8, Int16 9.
  if (text == "int32") return 2;
  if (text == "uint32") return 1;
  if (text == "float") return 3;
  if (text == "double") return 4;
  if (text == "int16") return 9;
  if (text == "uint16") return 8;
  return 0;
}

bool ParseBoolAttribute(const std::string& text) {
  bool value = false;
  {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    if (in >> std::boolalpha >> value) return value;
  }
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  if (in >> std::noboolalpha >> value) return value;
  ThrowWithLocation(boost::bad_lexical_cast(typeid(std::string), typeid(bool)));
}

std::string NodeTypeFromName(std::string_view elementName, int32_t implementation) {
  if (implementation == ImplementationPYTHON) return std::string(elementName);
  const auto dot = elementName.rfind('.');
  return std::string(dot == std::string_view::npos ? elementName : elementName.substr(0, dot));
}

pugi::xml_attribute FindAttributeByValue(const pugi::xml_node& element, std::string_view value) {
  for (pugi::xml_attribute attribute : element.attributes()) {
    if (value == attribute.value()) return attribute;
  }
  // An empty attribute converts to false, which AugmentElementsPath tests.
  return {};
}

std::string AugmentElementsPath(const pugi::xml_node& graphElement, std::string_view urn) {
  const pugi::xml_attribute declaration = FindAttributeByValue(graphElement, urn);
  if (!declaration) return {};
  const std::string_view name = declaration.name();
  const auto colon = name.find(':');
  // A declaration name without a colon, such as a plain xmlns, binds the default namespace.
  if (colon == std::string_view::npos) return "/graph/*";
  return "graph/" + std::string(name.substr(colon + 1)) + ":*";
}

PublicParameterRecord::PublicParameterRecord(std::string name_, std::string section_, const std::string& typeText,
                                             std::string description_)
    : name(std::move(name_)),
      section(std::move(section_)),
      type(ParseSampleType(typeText)),
      description(std::move(description_)),
      info(PublicParameterIntRange{}) {}

}  // namespace Quillon::Corvane
