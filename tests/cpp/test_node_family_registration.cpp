// Node families are static libraries whose registrations sit in static initialisers that nothing
// references; linking corvane_nodes must keep every one of them (whole archives).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Core/BuiltInNodeTypes.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace fs = std::filesystem;
using namespace Quillon::Corvane;

namespace {

// Every type name a node source under Nodes/ registers.
std::set<std::string> RegisteredInSources() {
  const std::regex registration(R"re(CORVANE_REGISTER_NODE\(\s*"([^"]+)")re");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(CORVANE_SOURCE_DIR) / "Nodes")) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), registration), end; it != end; ++it)
      names.insert((*it)[1].str());
  }
  return names;
}

}  // namespace

TEST(NodeFamilyRegistration, EveryTypeTheFamiliesRegisterIsQueuedAndCreatable) {
  const auto expected = RegisteredInSources();
  ASSERT_GE(expected.size(), 14u);  // the families of this build: buffers, sync, file I/O, generator, frame utils

  std::set<std::string> queued;
  for (const auto& entry : QueuedBuiltInNodeTypes()) queued.insert(entry.typeName);
  for (const auto& name : expected) EXPECT_TRUE(queued.count(name)) << name << " was dropped by the link";

  RegisterBuiltInNodeTypesInOrder();
  for (const auto& name : expected) {
    const auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name.c_str()));
    ASSERT_TRUE(factory) << name;
    EXPECT_EQ(factory(77)->id, 77u) << name;
  }
}
