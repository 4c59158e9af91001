// Load time of generated XML flows (read, include, order, slots) against their size: a chain of
// 2,000 nodes, 200 parallel branches (and ten times each), a chain with one subgraph over half of
// it, and the variable substitution of a 1 MB parameter text.
//   bench_flow_load [repetitions]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowVariables.hpp"

namespace fs = std::filesystem;
using Quillon::Corvane::FlowBuildContext;

namespace {

// Builds one self-closing element line, indented four spaces, with a space before the attributes
// only when some are given; Node("n3") gives "    <n3/>\n".
std::string Node(const std::string& name, const std::string& attributes = "") {
  return "    <" + name + (attributes.empty() ? "" : " " + attributes) + "/>\n";
}

// Wraps the node lines and connection lines in a graph whose processing section has defaultImpl
// CPP.
std::string Flow(const std::string& processing, const std::string& connections) {
  return "<graph>\n  <processing defaultImpl=\"CPP\">\n" + processing + "  </processing>\n  <connections>\n" +
         connections + "  </connections>\n</graph>\n";
}

// src -> n1 -> ... -> n(count-1); the nodes from `subgraphFrom` to `subgraphTo` form a subgraph.
std::string Chain(int count, int subgraphFrom = -1, int subgraphTo = -1) {
  // The nodes are named n0 to n(count-1), and each node after the first gets one connection from
  // its predecessor, so count nodes give count-1 connections; the default -1 bounds match no
  // index.
  std::string processing;
  std::string connections;
  for (int i = 0; i < count; ++i) {
    std::string attributes;
    if (i == subgraphFrom) attributes = "subgraphBegin=\"half\"";
    // If both bounds name the same node, subgraphEnd overwrites subgraphBegin; for Chain(2000,
    // 500, 1499), n500 to n1499 inclusive make the 1,000-node subgraph.
    if (i == subgraphTo) attributes = "subgraphEnd=\"half\"";
    processing += Node("n" + std::to_string(i), attributes);
    if (i > 0) connections += "    <n" + std::to_string(i - 1) + " to=\"n" + std::to_string(i) + "\"/>\n";
  }
  return Flow(processing, connections);
}

// src feeds `branches` chains of `length` nodes, all of which end in one sink.
std::string Branches(int branches, int length) {
  std::string processing = Node("src");
  std::string connections;
  for (int b = 0; b < branches; ++b) {
    for (int k = 0; k < length; ++k) {
      const std::string name = "b" + std::to_string(b) + "_" + std::to_string(k);
      // k = 1, 4, 7 are marked in place, so a branch of 10 has three such nodes.
      processing += Node(name, k % 3 == 1 ? "processInplace=\"true\"" : "");
      const std::string parent = k == 0 ? "src" : "b" + std::to_string(b) + "_" + std::to_string(k - 1);
      connections += "    <" + parent + " to=\"" + name + "\"/>\n";
    }
    connections += "    <b" + std::to_string(b) + "_" + std::to_string(length - 1) + " to=\"sink\"/>\n";
  }
  // With src and sink added, Branches(200, 10) yields 2,002 nodes.
  processing += Node("sink");
  return Flow(processing, connections);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument gives atoi 0, which max raises to one repetition.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the string in place, which is why the pattern is passed as
  // writable data.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;

  struct Case {
    const char* name;
    std::string xml;
  };
  const std::vector<Case> cases = {
      {"chain of 2,000 nodes", Chain(2000)},
      {"chain of 20,000 nodes", Chain(20000)},
      {"200 branches of 10 nodes", Branches(200, 10)},
      {"2,000 branches of 10 nodes", Branches(2000, 10)},
      {"chain of 2,000, subgraph over 1,000", Chain(2000, 500, 1499)},
      {"chain of 20,000, subgraph over 10,000", Chain(20000, 5000, 14999)},
  };
  std::printf("%-40s %8s %12s %12s\n", "flow", "nodes", "best ms", "median ms");
  for (const auto& c : cases) {
    const fs::path file = folder / "flow.xml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Load reads it; each case overwrites the same file.
    std::ofstream(file) << c.xml;
    std::vector<double> times;
    size_t nodes = 0;
    for (int r = 0; r < repetitions; ++r) {
      const auto start = std::chrono::steady_clock::now();
      // A fresh context per repetition keeps state from leaking between runs, and its construction
      // counts in the time.
      FlowBuildContext context;
      context.Load(file.string(), std::nullopt, {});
      const auto stop = std::chrono::steady_clock::now();
      times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      // Read outside the timed span, from the last repetition.
      nodes = context.Ordering().ProcessingOrder().size();
    }
    std::sort(times.begin(), times.end());
    // After sorting, the front is the best time and the middle element is the median (the upper
    // one for an even count).
    std::printf("%-40s %8zu %12.2f %12.2f\n", c.name, nodes, times.front(), times[times.size() / 2]);
  }
  fs::remove_all(folder);

  // Substitution in a parameter-file text of about 1 MB holding 10,000 references.
  Quillon::Corvane::VariableEnvironments variables;
  variables.Insert("", "gain", "1.5");
  variables.Insert("cam", "rate", "20");
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    // Odd entries reference gain, even ones cam.rate.
    text += "[s" + std::to_string(i) + "]\nGain = ${" + (i % 2 ? "gain" : "cam.rate") + "};\n# ";
    text.append(80, 'x');
    text += "\n";
  }
  // The loop builds 1,088,890 bytes, so this resize cuts about 40,000 bytes from the end rather
  // than padding with '#'.
  text.resize(1 << 20, '#');
  const Quillon::Corvane::VariablePattern references;
  std::vector<double> times;
  for (int r = 0; r < repetitions; ++r) {
    // Copied outside the timed span, so every repetition works on the unsubstituted text.
    std::string copy = text;
    const auto start = std::chrono::steady_clock::now();
    references.Substitute(variables, copy, true);
    const auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%-40s %8s %12.2f %12.2f\n", "1 MB .par text, 10,000 references", "-", times.front(),
              times[times.size() / 2]);
  return 0;
}
