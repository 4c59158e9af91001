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

namespace FlowTest {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-flow-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& Path() const { return path_; }

  // Writes `text` to the relative path (folders created); returns the absolute path.
  fs::path Write(const fs::path& relative, const std::string& text) const {
    const fs::path target = path_ / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out << text;
    return target;
  }

 private:
  fs::path path_;
};

// Collects what the log writes (standard output) while alive, at the most verbose level.
class LogCapture {
 public:
  LogCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())), level_(Quillon::ReportingLevel()) {
    Quillon::ReportingLevel() = 7;
  }
  ~LogCapture() {
    std::cout.rdbuf(previous_);
    Quillon::ReportingLevel() = level_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return buffer_.str(); }
  bool Contains(const std::string& text) const { return buffer_.str().find(text) != std::string::npos; }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
  int level_;
};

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
  context.flowFile = flowFile;
  context.flowDirectory = flowFile.parent_path();
  context.flowContext.rootdir = context.flowDirectory.string();
  context.flowContext.flowName = flowFile.stem().string();
}

// The node element section of a flow: `processing` holds node elements.
inline void ParseProcessingText(Quillon::Corvane::FlowBuildContext& context, const std::string& processingXml) {
  pugi::xml_document document;
  ParseDocument(document, processingXml);
  context.ParseProcessing(document.child("processing"));
}

}  // namespace FlowTest
