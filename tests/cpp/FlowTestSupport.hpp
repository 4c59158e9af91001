#pragma once
// Shared by the flow-file tests: a scratch folder for flow files, a capture of log lines and a
// context whose flow document comes from a text.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ScratchFolder.hpp"

namespace FlowTest {

namespace fs = std::filesystem;

using Quillon::Corvane::TestKit::LogCapture;
using Quillon::Corvane::TestKit::ScratchFolder;

// Sets an environment variable for the lifetime of the object (unset again afterwards).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// Parses `xml` (processing instructions kept) or throws.
inline void ParseDocument(pugi::xml_document& document, const std::string& xml) {
  const auto result = document.load_string(xml.c_str(), pugi::parse_default | pugi::parse_pi);
  if (!result) throw std::runtime_error(std::string("test document does not parse: ") + result.description());
}

// A context as if the flow file /flows/test.xml were being read.
inline void PretendFlowFile(Quillon::Corvane::FlowBuildContext& context, const fs::path& flowFile = "/flows/test.xml") {
  context.SetFlowFile(flowFile);
}

// The node element section of a flow: `processing` holds node elements.
inline void ParseProcessingText(Quillon::Corvane::FlowBuildContext& context, const std::string& processingXml) {
  pugi::xml_document document;
  ParseDocument(document, processingXml);
  context.ParseProcessing(document.child("processing"));
}

}  // namespace FlowTest
