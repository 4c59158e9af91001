// The Trevi nodes' keys kept in fewer bits than their Int32 values: each value just inside its kept
// range is taken, from the node's own sections and from a published set; one just outside at either
// end is refused, from the node's sections with FlowConfigurationError and from a published set
// with one Warning, both naming the node, the key, the value and the range, and the node keeps
// what it held. (The loads as a user runs them: tests/python/test_narrowed_keys.py.)
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/Trevi/TreviDetector.hpp"
#include "Nodes/Trevi/TreviStateMachineNode.hpp"
#include "cpp/trevi/TreviDetectorTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;

namespace {

using Quillon::Corvane::TestKit::radar::Bytes;
using Quillon::Corvane::TestKit::radar::MakeSet;
using Quillon::Corvane::TestKit::radar::Parameters;
using Quillon::Corvane::TestKit::radar::Sections;

using TreviDetectorTest::Refs;
using TreviDetectorTest::Repeat;
using TreviDetectorTest::Valid;

struct Case {
  std::string key;  // as the refusal names it
  // Held as int64_t so low - 1 and high + 1 are plain numbers when building the test values.
  int64_t low, high;
  // Builds the sections that give the key this value, with every other key valid.
  std::function<Sections(int32_t)> set;  // the key given `value`
  std::function<int64_t()> held;         // what the node holds of it
};

// Runs every value just inside and just outside a case's range through `configure(set, published)`.
template <class Node>
void RunTable(const std::vector<Case>& cases, const std::string& who, const std::function<void(Node&)>& setUp,
              const std::function<void(Node&, const Bytes&, bool)>& configure,
              const std::function<int64_t(Node&, const Case&)>& held) {
  for (const Case& c : cases) {
    // Each value goes through the node's own sections and through a published set, which differ
    // only in how a refusal is reported.
    for (const bool published : {false, true}) {
      for (const auto& [value, inside] : std::vector<std::pair<int64_t, bool>>{
               {c.low, true}, {c.low - 1, false}, {c.high, true}, {c.high + 1, false}}) {
        const std::string what = c.key + " " + std::to_string(value) + (published ? " published" : " own");
        // A fresh node for each value, so an earlier refusal or load cannot affect this one; 5 is
        // the number the refusal text names.
        Node node(5);
        setUp(node);
        // What the node held after a valid load, which a refused value must leave untouched.
        const int64_t before = held(node, c);
        const Bytes set = MakeSet(c.set(static_cast<int32_t>(value)));
        TestKit::LogCapture log;
        // ErrorText yields "<no exception>" when nothing is thrown, which the branches below
        // compare against.
        const std::string refusal = ErrorText([&] { configure(node, set, published); });
        // The value masked to the kept bits: 65536 & 0xFFFF is 0, -1 & 0xFF is 255, 256 & 0xFF is
        // 0.
        const int64_t kept = value & (c.high == 65535 ? 0xFFFF : 0xFF);
        const std::string text = c.key + " " + std::to_string(value) + " is outside 0 .. " + std::to_string(c.high) +
                                 ", the range the node keeps (in " + (c.high == 65535 ? "16" : "8") +
                                 " bits it would act as " + std::to_string(kept) + ")";
        if (inside) {
          EXPECT_EQ(refusal, "<no exception>") << what;
          EXPECT_FALSE(log.Contains("outside") || log.Contains("ignored")) << what << ": " << log.Text();
          EXPECT_EQ(held(node, c), value) << what;
        } else if (!published) {
          EXPECT_EQ(refusal, who + text) << what;
          EXPECT_EQ(held(node, c), before) << what;
        } else {
          EXPECT_EQ(refusal, "<no exception>") << what;
          EXPECT_TRUE(log.Contains(who + "published set ignored: " + who + text)) << what << ": " << log.Text();
          EXPECT_EQ(held(node, c), before) << what;
        }
      }
    }
  }
}

// A Thresholding section with all six rows; the named row is {7, value} and the others are
// Repeat(100, 2).
Sections Thresholds(const std::string& key, int32_t value) {
  Sections s = {{"Thresholding", {}}};
  for (const char* row : {"Tvec_np_min", "Tvec_np_maj", "Tvec_min_min", "Tvec_min_maj", "Tvec_maj_min", "Tvec_maj_maj"})
    s[0].second.push_back({row, row == key ? std::vector<int32_t>{7, value} : Repeat(100, 2)});
  return s;
}

TEST(TreviNarrowedKeys, TheDetectorTakesThresholdsAndZoneBinsInsideTheirBitsAndRefusesThoseOutside) {
  std::vector<Case> cases;
  const char* rows[] = {"Tvec_np_min", "Tvec_np_maj", "Tvec_min_min", "Tvec_min_maj", "Tvec_maj_min", "Tvec_maj_maj"};
  // Each of the six threshold rows is checked at element 1 against 16 bits.
  for (size_t r = 0; r < 6; ++r)
    cases.push_back({"Thresholding." + std::string(rows[r]) + "[1]", 0, 65535,
                     [key = std::string(rows[r])](int32_t v) { return Thresholds(key, v); },
                     [] { return int64_t{0}; }});
  // The two zone-bin keys are checked against 8 bits, 0 .. 255.
  for (const char* key : {"NSkipbinsToDetZone", "NBinsInDetZoneDefault"})
    cases.push_back({"Thresholding." + std::string(key), 0, 255,
                     [key](int32_t v) {
                       return Sections{{"Thresholding", {{key, v}}}};
                     },
                     [] { return int64_t{0}; }});
  RunTable<TreviDetector>(
      cases, "TreviDetectionNode node 5: ",
      [](TreviDetector& node) { node.SetParameters(FlowContext{}, MakeSet(Valid()), Refs()); },
      [](TreviDetector& node, const Bytes& set, bool published) {
        // A published set comes with no section refs, a node's own set with Refs().
        node.SetParameters(FlowContext{}, set, published ? std::vector<SectionRef>{} : Refs());
      },
      [](TreviDetector& node, const Case& c) -> int64_t {
        const TreviDetectorParameters& p = node.Parameters();
        if (c.key == "Thresholding.NSkipbinsToDetZone") return p.NSkipbinsToDetZone;
        if (c.key == "Thresholding.NBinsInDetZoneDefault") return p.NBinsInDetZoneDefault;
        const char* rows[] = {"Tvec_np_min",  "Tvec_np_maj",  "Tvec_min_min",
                              "Tvec_min_maj", "Tvec_maj_min", "Tvec_maj_maj"};
        for (size_t r = 0; r < 6; ++r)
          if (c.key == "Thresholding." + std::string(rows[r]) + "[1]") return p.thresholds[r][1];
        // An unmatched key returns -1, which no expected value equals.
        return -1;
      });
}

TEST(TreviNarrowedKeys, ATopThresholdReachesTheCoreWhole) {
  TreviDetector node(5);
  node.SetParameters(FlowContext{}, MakeSet(Valid()), Refs());
  Sections top = Thresholds("Tvec_maj_maj", 65535);
  // The zone is given 2 bins so that bin 1 of the threshold row is inside it.
  top[0].second.push_back({"NBinsInDetZoneDefault", int32_t{2}});
  node.SetParameters(FlowContext{}, MakeSet(top), Refs());
  node.BuildUp();
  EXPECT_EQ(node.Config().thresholds[2][1][1], 65535);  // maj state, maj class, bin 1
  // Element 0 keeps the 7 that Thresholds writes in front of the value.
  EXPECT_EQ(node.Config().thresholds[2][1][0], 7);
}

Sections MofN(const std::string& key, int32_t value) {
  // The named key's row is all 1 except entry 3, and the other key's row is all 2.
  std::vector<int32_t> row(25, 1), other(25, 2);
  row[3] = value;
  return {{"StateMachine", {{key, row}, {key == "M" ? "N" : "M", other}}}};
}

TEST(TreviNarrowedKeys, TheStateMachineTakesItsMofNTableInsideSixteenBitsAndRefusesValuesOutside) {
  const std::vector<Case> cases = {
      {"StateMachine.M[3]", 0, 65535, [](int32_t v) { return MofN("M", v); }, [] { return int64_t{0}; }},
      {"StateMachine.N[3]", 0, 65535, [](int32_t v) { return MofN("N", v); }, [] { return int64_t{0}; }}};
  const std::vector<SectionRef> own{{0, Quillon::Serialization::Fnv1a32("StateMachine")}};
  RunTable<TreviStateMachineNode>(
      cases, "TreviStateMachineNode node 5: ",
      [](TreviStateMachineNode& node) {
        node.SetParameters(FlowContext{}, MakeSet(MofN("M", 9)),
                           std::vector<SectionRef>{{0, Quillon::Serialization::Fnv1a32("StateMachine")}});
      },
      [&own](TreviStateMachineNode& node, const Bytes& set, bool published) {
        node.SetParameters(FlowContext{}, set, published ? std::vector<SectionRef>{} : own);
      },
      [](TreviStateMachineNode& node, const Case& c) -> int64_t {
        // Entry 3 is the one MofN sets, so only it can change between loads.
        const TreviMofN& entry = node.Config().mOfN[3];
        return c.key == "StateMachine.M[3]" ? entry.M : entry.N;
      });
}

}  // namespace
