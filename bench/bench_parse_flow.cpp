// What reading a flow file costs on its own: pugixml parses it into its tree, and a walk copies the
// name of each node element and the target of each connection, the least a loader does with a
// flow. The yardstick of bench_flow_load.py's shapes: as a flow grows, its text and tree outgrow the
// caches and its memory is new to the process, so the time per node of this parse alone grows
// with the number of nodes, and a load, which parses the flow and then walks its nodes several
// times, pays that growth.
//   bench_parse_flow FLOW [repetitions]
// parses FLOW `repetitions` times in this process (3 by default, as bench_flow_load loads it);
// prints the number of nodes and the best time per node in µs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FLOW [repetitions]\n", argv[0]);
    return 2;
  }
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  double best = 0;
  size_t nodes = 0;
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    const auto start = std::chrono::steady_clock::now();
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_file(argv[1]);
    if (!parsed) {
      std::fprintf(stderr, "%s: %s\n", argv[1], parsed.description());
      return 1;
    }
    const pugi::xml_node graph = document.child("graph");
    std::vector<std::string> names;
    for (const pugi::xml_node node : graph.child("processing").children()) names.emplace_back(node.name());
    std::vector<std::string> targets;
    for (const pugi::xml_node connection : graph.child("connections").children())
      targets.emplace_back(connection.attribute("to").value());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = repetition == 0 ? seconds : std::min(best, seconds);
    nodes = names.size();
  }
  if (nodes == 0) {
    std::fprintf(stderr, "%s holds no node element in graph/processing\n", argv[1]);
    return 1;
  }
  std::printf("%zu %.4f\n", nodes, best / static_cast<double>(nodes) * 1e6);
  return 0;
}
