// Writes the seed corpora of the fuzz harnesses from the project's own fixtures (tests/data) and a
// few hand-written flows and parameter texts, then checks that every seed is read whole (accepted)
// by its harness's entry code: a seed refused early would only teach the fuzzer the refusal.
//
//   build-fuzz/fuzz/fuzz_make_seeds [corpus folder]      (default: tests/fuzz/corpus)
//
// Existing files of the same name are replaced; nothing else in the folder is touched.
#include <flatbuffers/flatbuffers.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/ParameterText.hpp"
#include "fuzz/CraftedFrames.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "fuzz/RelayoutFrames.hpp"
#include "fuzz/SetReference.hpp"
#include "fuzz/TarnBenchTarget.hpp"
#include "kit/LoopbackConnection.hpp"
#include "kit/SharedValueFrames.hpp"

namespace {

namespace fs = std::filesystem;
namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;

using Bytes = std::vector<uint8_t>;

const fs::path kSource = CORVANE_SOURCE_DIR;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes ParameterSet(const std::string& text) {
  Bytes out;
  ser::ParseParameterText(out, text);
  return out;
}

// --- flow descriptions ---------------------------------------------------------------------------

// A flow description as files: "flow.xml" and further relative paths.
using FileTree = std::vector<std::pair<std::string, Bytes>>;

// The archive form the flow XML harness reads (Fuzz::FlowXml).
Bytes Archive(const FileTree& files) {
  Bytes out;
  for (const auto& [name, bytes] : files) {
    if (name != "flow.xml") {
      const Bytes header = Text("\n@@ " + name + "\n");
      out.insert(out.end(), header.begin(), header.end());
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

FileTree AcceptanceFlow() {
  const fs::path base = kSource / "tests/data/flows/acceptance";
  FileTree files{{"flow.xml", ReadFile(base / "flow.xml")}, {"scope.xml", ReadFile(base / "scope.xml")}};
  for (const char* name : {"fragments/stages.xml", "fragments/scale-parameters.xml", "params/global.par",
                           "params/notes.json", "params/scale.par", "params/sink.par"}) {
    files.emplace_back(std::string("acceptance/") + name, ReadFile(base / name));
  }
  return files;
}

// Subgraph, nested connections, shared memory, public parameters, sections and binary parameters.
FileTree SubgraphFlow() {
  return {
      {"flow.xml", Text(R"(<?xml version="1.0"?>
<graph type="Main">
  <configuration>
    <parameters>
      <file>global.par</file>
      <file>extra.parb</file>
    </parameters>
  </configuration>
  <options><outputDotFile>graph.dot</outputDotFile></options>
  <sharedMemory>
    <block id="frames" size="64" alignment="8" memoryModel="host"/>
    <block id="pages" size="0x1000" alignment="4096"/>
  </sharedMemory>
  <processing defaultImpl="CPP">
    <src subscribe="false"/>
    <split subgraphBegin="loop" subscribeIncludeSemantics="alpha; beta"/>
    <work processPolicy="AnyParent">
      <sections><section name="work" semantic="tuning"/><section name="extra"/></sections>
    </work>
    <join subgraphEnd="loop" processPolicy="AllParents"/>
    <mark processInplace="true"/>
    <sink.last passThrough="0" tapOutput="1" section="a b">
      <parameters><file>sink.par</file></parameters>
    </sink.last>
  </processing>
  <connections>
    <src to="split"/>
    <split>
      <work>
        <join/>
      </work>
    </split>
    <join connections="from">
      <src/>
    </join>
    <join to="mark"/>
    <sink.last from="mark"/>
  </connections>
  <publicParameters>
    <mode section="work" type="int32" description="operating mode">
      <enumeration><item ordinal="0" description="off"/><item ordinal="1" description="on"/></enumeration>
    </mode>
    <count section="work" type="int32"><numerical min="-5" max="5" stride="1"/></count>
    <level section="a" type="float"><numerical min="0.5" max="2.5" stride="0.25"/></level>
  </publicParameters>
</graph>
)")},
      {"global.par", Text("[global]\nName = \"subgraph\";\nRate = 2.5d;\n")},
      {"extra.parb", ParameterSet("[extra]\nFlags = 0x1, 0x2;\n")},
      {"sink.par", Text("[a]\nGain = 1.5;\n[b]\nOn = true;\n")},
  };
}

// Variables from a scope file and the command line, includes nested two deep, a rootDir.
FileTree VariablesFlow() {
  return {
      {"flow.xml", Text(R"(<graph>
  <configuration><parameters rootDir="${dirs.fixtures}/${scope.tree}"><file>${names.params}.par</file></parameters></configuration>
  <processing defaultImpl="${impl}">
    <first/>
    <?include parts/middle.xml?>
    <last impl="PYTHON"/>
  </processing>
  <connections><first to="middle"/><middle to="inner"/><inner to="last"/></connections>
</graph>
)")},
      {"scope.xml", Text(R"(<variables>
  <scope><variable name="tree" value="tree"/><variable name="impl" value="CPP"/></scope>
  <scope name="names"><variable name="params" value="values"/></scope>
</variables>
)")},
      {"tree/parts/middle.xml", Text("<middle/>\n<?include inner.xml?>\n")},
      {"tree/inner.xml", Text("<inner subscribe=\"true\"/>\n")},
      {"tree/values.par", Text("[first]\nList = {1, 2, 3}, {4, 5, 6};\nWords = \"a\", \"b\";\n")},
  };
}

// An augment fixture flow with every file of its folder that it names, and those they name, as
// parts; `augment` (when given) joins as the command line's augment flow.
FileTree AugmentFlow(const std::string& flow, const std::string& augment = {}) {
  const fs::path folder = kSource / "tests/data/flows/augment";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());

  FileTree files{{"flow.xml", ReadFile(folder / flow)}};
  if (!augment.empty()) files.emplace_back("augment.xml", ReadFile(folder / augment));
  for (size_t next = 0; next < files.size(); ++next) {
    const std::string text(files[next].second.begin(), files[next].second.end());
    for (const std::string& name : names) {
      if (text.find(">" + name + "<") == std::string::npos) continue;
      const bool known = std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
      if (!known) files.emplace_back(name, ReadFile(folder / name));
    }
  }
  return files;
}

// A file in UTF-16, little endian, with its byte order mark: what a Windows shell's redirection writes.
Bytes Utf16Le(std::u16string_view text) {
  Bytes out{0xFF, 0xFE};
  for (const char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return out;
}

// A flow in the encodings and line ends of other editors, each with parts the reader names at their
// lines: UTF-16 with CRLF (a misspelled attribute, a connection naming no node, an invalid
// direction), a Latin-1 fragment (a rootDir, which a fragment cannot set) and a fragment of CR line
// ends; and what XML leaves to other readers (a style sheet, an editor's instruction, a schema).
FileTree EncodingsFlow() {
  return {
      {"flow.xml", Utf16Le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
                           u"<?xml-stylesheet href=\"flow.xsl\" type=\"text/xsl\"?>\r\n"
                           u"<!-- Fl\u00fcsse \u2603 \U0001D11E -->\r\n"
                           u"<graph xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                           u"xsi:noNamespaceSchemaLocation=\"flow.xsd\">\r\n"
                           u"  <?include latin1.xml?>\r\n"
                           u"  <processing defaultImpl=\"CPP\">\r\n"
                           u"    <generator.g tapOuput=\"true\"/>\r\n"
                           u"    <passthrough.p/>\r\n"
                           u"    <?include cr.xml?>\r\n"
                           u"  </processing>\r\n"
                           u"  <connections>\r\n"
                           u"    <generator.g to=\"passthrough.p\"/>\r\n"
                           u"    <passthrough.p to=\"passthru.q\"/>\r\n"
                           u"    <passthrough.p connections=\"form\"><fileSink.s/></passthrough.p>\r\n"
                           u"  </connections>\r\n"
                           u"</graph>\r\n"
                           u"<?editor cursor=\"3\"?>\r\n")},
      {"latin1.xml", Text("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- caf\xE9 \xFC\xDF -->\n"
                          "<configuration><parameters rootDir=\"elsewhere\"/></configuration>\n")},
      {"cr.xml", Text("<fileSink.s\r    tapOuput=\"1\"/>\r<passthrough.q/>\r")},
  };
}

FileTree SmallestFlow() { return {{"flow.xml", Text("<graph><processing><only/></processing></graph>")}}; }

// Parts the reader does not read, each named with its file and line: prefixed and repeated
// attributes on tags of several lines, misplaced connections, a node element nested in another,
// instructions that are no include, an augment namespace of another version, and a fragment of a
// fragment holding more of them.
FileTree UnreadPartsFlow() {
  return {
      {"flow.xml", Text(R"(<?xml version="1.0"?>
<graph xmlns:x="urn:example:x" xmlns:aug="urn:quillon:corvane:graph:augment:1.1" to="a">
  <configuration to="passthrough.b"><parameters><file>p.par</file>
    <connections><generator.a to="passthrough.b"/></connections></parameters>
    <Parameters/></configuration>
  <options><connections/><outputDotFile>graph.dot</outputDotFile>text</options>
  <processing defaultImpl="CPP">
    <generator.a tapOuput="true"
       x:to="passthrough.b" processInplace="false" passThrough="true"><passthrough.b/><Parameters/><parameters/>
       <parameters/></generator.a>
    <passthrough.b/>
    <connections><generator.a to="passthrough.b"/></connections>
    <?include outer.xml?>
    <?inclde outer.xml?>
  </processing>
  <connections>
    <generator.a to="passthrough.b" to="wait.c" xml:to="passthrough.b">b<xi:include href="x.xml"
      xmlns:xi="http://www.w3.org/2001/XInclude"/></generator.a>
    <o:generator.a to="passthrough.b"/>
    <?Include outer.xml?>
  </connections>
  <aug:append nodeId="passthrough.b">post.xml</aug:append>
  <processing/>
</graph>
)")},
      {"outer.xml", Text("<wait.c nodeid=\"generator.a\">\n  <files/>\n</wait.c>\n<?include inner.xml?>\n")},
      {"inner.xml", Text("<wait.d>\n  <sections><section name=\"s\" semantc=\"t\"/></sections>\n</wait.d>\n")},
      {"p.par", Text("[generator.a]\nx = 1;\nx = 2;\nx = 3;\n")},
  };
}

// Flows of registered node types with their own parameters, compiled into .cvl seeds.
FileTree SourceChainFlow() {
  return {
      {"flow.xml", Text(R"(<graph>
  <processing defaultImpl="CPP">
    <fileSource/>
    <passthrough/>
    <frameDecimator/>
    <checkSequenceNumber/>
    <frameConfigurator.manual/>
  </processing>
  <connections>
    <fileSource to="passthrough"/>
    <passthrough to="frameDecimator"/>
    <frameDecimator to="checkSequenceNumber"/>
    <checkSequenceNumber to="frameConfigurator.manual"/>
  </connections>
  <configuration><parameters><file>nodes.par</file></parameters></configuration>
</graph>
)")},
      {"nodes.par", Text(R"([fileSource]
Path = "recording.bin";
Format = "signalframe";
FrameRanges = 0, 10;
[frameDecimator]
DecimationFactor = 2;
DecimationIndex = 1;
[checkSequenceNumber]
ThrowExceptionOnMissing = false;
[frameConfigurator.manual]
UseManualConfig = true;
RangeBins = 8;
RangeOffset = 0.5;
BinLength = 0.25;
)")},
  };
}

FileTree GeneratorSyncFlow() {
  return {
      {"flow.xml", Text(R"(<graph>
  <sharedMemory><block id="scratch" size="256" alignment="16"/></sharedMemory>
  <processing defaultImpl="CPP">
    <generator><parameters><file>generator.par</file></parameters></generator>
    <syncBuffer subgraphBegin="s"/>
    <syncGate subgraphEnd="s"/>
    <wait/>
    <identity/>
    <ProfileFrameStats/>
  </processing>
  <connections>
    <generator to="syncBuffer"/>
    <syncBuffer to="syncGate"/>
    <syncGate to="wait"/>
    <wait to="identity"/>
    <identity to="ProfileFrameStats"/>
  </connections>
  <configuration><parameters><file>sync.par</file></parameters></configuration>
</graph>
)")},
      {"generator.par", Text(R"([generator]
DataType = "rf_float32";
SignalSemantic = "generated";
StateChanges = true;
StateChangeValue = 7;
MaxFrameCount = 3;
DataLength = 4;
NumChannels = 2;
FPS = 100.0;
)")},
      {"sync.par", Text(R"([syncBuffer]
SyncOffset = 5;
SyncDriftNominator = 1;
SyncDriftDenominator = 1;
[syncGate]
SyncBufferNode = "syncBuffer";
[wait]
Mode = "Continue";
WaitMS = 1;
)")},
  };
}

// Compiles a flow description into the bytes of its .cvl file.
Bytes CompileToCvl(const FileTree& files) {
  char pattern[] = "/tmp/corvane-seeds-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path folder = pattern;
  for (const auto& [name, bytes] : files) WriteFile(folder / name, bytes);
  FlowBuildContext context;
  std::optional<std::string> scope;
  if (fs::exists(folder / "scope.xml")) scope = (folder / "scope.xml").string();
  context.Load((folder / "flow.xml").string(), scope, {"dirs.fixtures=" + folder.string()});
  LinearFlowSerializer serializer(nullptr);
  BuildLinearFlow(serializer, context);
  const Bytes bytes(serializer.GetBuffer().begin(), serializer.GetBuffer().end());
  fs::remove_all(folder);
  return bytes;
}

// --- recordings ----------------------------------------------------------------------------------

// A "signalframe" record of the Wren signal with RF samples and both masks, for the raw mode.
Bytes WrenRecord(uint32_t sequence) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
  const auto masks = [&](uint32_t semantic, uint32_t value) {
    const uint16_t one = 1;
    auto shape = b.CreateVector(&one, 1);
    auto data = b.CreateVector(&value, 1);
    arrays.push_back(
        ser::CreateSignalArray(b, semantic, ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, data)));
  };
  masks(0x17F316EFu, 3);  // Rx mask; arrays ascend by semantic
  const std::array<uint16_t, 2> dims{1, 4};
  const std::array<float, 4> rf{0.5f, 1.5f, 2.5f, 3.5f};
  auto shape = b.CreateVector(dims.data(), dims.size());
  auto data = b.CreateVector(rf.data(), rf.size());
  arrays.push_back(ser::CreateSignalArray(b, 0x3E8DB7E1u,
                                          ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data)));
  masks(0x430CD721u, 1);  // Tx mask
  std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x5DF51931u, b.CreateVector(arrays))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, 1000 + sequence, 0, 0, b.CreateVector(signals)));
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

struct Seed {
  std::string harness;
  std::string name;
  Bytes bytes;
};

// --- node inputs -------------------------------------------------------------------------------------

// Frames of fuzz_node_inputs (FuzzTargets.hpp, NodeInputs), ids given in full.
struct ArraySeed {
  uint32_t id;
  uint8_t type;                  // VariantType
  std::vector<uint8_t> extents;  // at most 3
  uint8_t seed = 1;              // values from the seed up (a mask word holds the seed)
  uint8_t values = 0;            // 0 ramp, 1 noise
};

void PutWord(Bytes& out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

Bytes NodeFrame(uint32_t signal, const std::vector<ArraySeed>& arrays, uint8_t bins = 0) {
  Bytes out;
  const uint8_t flags = static_cast<uint8_t>((bins != 0 ? 0x01 : 0) | 0x04 | (arrays.size() << 5));
  out.push_back(flags);
  if (bins != 0) out.push_back(static_cast<uint8_t>(bins - 1));
  out.push_back(0xFF);
  PutWord(out, signal);
  for (const ArraySeed& a : arrays) {
    out.push_back(0xFF);
    PutWord(out, a.id);
    out.push_back(a.type);
    out.push_back(static_cast<uint8_t>(a.extents.size() | (a.values << 4)));
    out.insert(out.end(), a.extents.begin(), a.extents.end());
    out.push_back(a.seed);
    if (a.extents.empty()) out.push_back(1);
  }
  return out;
}

constexpr uint8_t kU32 = 1, kI32 = 2, kF32 = 3, kF64 = 4, kBin = 6, kBool = 0, kI16 = 9;

// One frame of each kind the node families read; each is repeated to make an input.
std::vector<std::pair<std::string, Bytes>> NodeFrameKinds() {
  const uint32_t tarn = 0x5AF51478, wren = 0x5DF51931, rd = 0xC48F65B2, cluster = 0xBFC1474D;
  const ArraySeed tx{0x430CD721, kU32, {1}, 1}, rx{0x17F316EF, kU32, {1}, 3};
  return {
      {"tarn", NodeFrame(tarn, {{0x781AC48B, kF32, {2, 16}, 1, 1}}, 16)},
      {"tarn-int", NodeFrame(tarn, {{0x1AA79BAC, kI32, {2, 16}, 1, 1}, {0x96A24EB2, kI16, {2, 16}, 1, 1}}, 16)},
      {"wren-bb", NodeFrame(wren, {{0x781AC48B, kF32, {2, 2, 16}, 1, 1}, tx, rx}, 16)},
      {"wren-rf", NodeFrame(wren, {{0x3E8DB7E1, kF32, {2, 64}, 1, 1}, tx, rx}, 64)},
      {"wren-old",
       NodeFrame(wren,
                 {{0x3E8DB7E1, kF32, {2, 64}, 1, 1}, {0x430CD721, kBool, {1, 2}, 1}, {0x17F316EF, kBool, {1, 2}, 1}})},
      {"range-doppler",
       NodeFrame(rd, {{0x28C9CB78, kF32, {1, 64}, 1, 1}, {0x760084CC, kI32, {1}, 0}, {0x1AD20433, kF32, {4, 64}, 1, 1}},
                 16)},
      {"clusters", NodeFrame(cluster, {{0x60E471C9, kF32, {3, 10}, 1, 1}, {0x5FE47036, kF32, {3, 10}, 1, 1}}, 16)},
      {"detections", NodeFrame(cluster, {{0x8F62835F, kF32, {3, 6}, 1, 1}, {0xD0B6792E, kF32, {1, 16}, 1, 1}}, 16)},
      {"noise-map", NodeFrame(0x29D5606D,
                              {{0x6595D967, kBool, {1}, 1},
                               {0x760084CC, kI32, {1}, 0},
                               {0x91008961, kU32, {1, 4}, 2},
                               {0x217E9DED, kF32, {1, 64}, 1, 1}},
                              16)},
      {"tracker",
       NodeFrame(0x2E86554B,
                 {{0x0854A974, kU32, {1, 1}, 0}, {0x53971349, kF64, {1}, 1}, {0xB8CC6806, kF32, {2, 46}, 1, 1}}, 16)},
      {"zorb", NodeFrame(tarn, {{0x38C49C98, kF32, {2, 36, 2}, 1, 1}, {0xB8919167, kU32, {2}, 1}})},
      {"counters", NodeFrame(tarn, {{0x0D2CB39B, kBin, {2, 36, 4}, 1, 1}})},
      {"state", NodeFrame(0x6D7517FA, {{0x1D612FB2, kU32, {2}, 3}, {0xEF39AA23, kI32, {1}, 1}})},
      {"generated", NodeFrame(0x7CDD4142, {{0x3E8DB7E1, kF32, {2, 64}, 1, 1}})},
  };
}

Bytes NodeInput(size_t type, uint8_t layout, uint8_t file, uint8_t section, const Bytes& frame, uint8_t frames) {
  Bytes out{static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), layout, file, section, frames};
  for (uint8_t k = 0; k < frames; ++k) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// For every node type and layout, the parameter file, section and frame kind under which the node
// answers Continue most often: the fuzzer starts from frames the node reads through.
void AddNodeInputSeeds(std::vector<Seed>& seeds) {
  const auto types = Fuzz::NodeInputTypes();
  const auto files = Fuzz::NodeInputParameterFiles();
  const auto kinds = NodeFrameKinds();
  std::vector<std::string> texts;
  for (const std::string& file : files) {
    const Bytes bytes = ReadFile(kSource / file);
    texts.emplace_back(bytes.begin(), bytes.end());
  }
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  Fuzz::QuietLog quiet;
  for (size_t t = 0; t < types.size(); ++t) {
    // Files that name the type (or its folder's flows do): their sections one by one and all.
    std::vector<std::pair<uint8_t, uint8_t>> choices{{255, 255}};
    const std::string name = lower(types[t]);
    for (size_t f = 0; f < files.size() && f < 255; ++f) {
      std::string neighbours = lower(texts[f]);
      for (const auto& entry : fs::directory_iterator((kSource / files[f]).parent_path().parent_path())) {
        if (entry.path().extension() == ".xml") {
          const Bytes flow = ReadFile(entry.path());
          neighbours += lower(std::string(flow.begin(), flow.end()));
        }
      }
      choices.push_back({static_cast<uint8_t>(f), 255});
      if (neighbours.find(name) == std::string::npos) continue;
      const size_t sections = Fuzz::NodeInputParameterSections(f).size();
      for (size_t s = 0; s < sections && s < 8; ++s)
        choices.push_back({static_cast<uint8_t>(f), static_cast<uint8_t>(s)});
    }
    for (uint8_t layout : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
      size_t best = 0;
      Bytes bestInput = NodeInput(t, layout, 255, 255, kinds[0].second, 4);
      std::string bestName = kinds[0].first;
      for (const auto& [file, section] : choices) {
        for (const auto& [kind, frame] : kinds) {
          const Bytes input = NodeInput(t, layout, file, section, frame, 4);
          const size_t continues = Fuzz::NodeInputContinues(input);
          if (continues > best) {
            best = continues;
            bestInput = input;
            bestName = kind;
          }
        }
      }
      static const char* const kLayouts[] = {"own", "in-place", "two-parents"};
      if (best == 0) bestName = "refused";
      seeds.push_back({"fuzz_node_inputs", types[t] + "-" + kLayouts[layout] + "-" + bestName, bestInput});
    }
  }
}

// --- writing and checking ------------------------------------------------------------------------

Fuzz::Target TargetOf(const std::string& harness) {
  if (harness == "fuzz_tarnbench_config") return &Fuzz::TarnBenchConfiguration;
  for (const auto& named : Fuzz::Targets()) {
    if (harness == named.name) return named.target;
  }
  throw std::runtime_error("no harness " + harness);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path corpus = argc > 1 ? fs::path(argv[1]) : kSource / "tests/fuzz/corpus";
  std::vector<Seed> seeds;
  try {
    // Flow XML.
    seeds.push_back({"fuzz_flow_xml", "acceptance", Archive(AcceptanceFlow())});
    seeds.push_back({"fuzz_flow_xml", "subgraph", Archive(SubgraphFlow())});
    seeds.push_back({"fuzz_flow_xml", "variables", Archive(VariablesFlow())});
    seeds.push_back({"fuzz_flow_xml", "smallest", Archive(SmallestFlow())});
    seeds.push_back({"fuzz_flow_xml", "unread-parts", Archive(UnreadPartsFlow())});
    seeds.push_back({"fuzz_flow_xml", "encodings", Archive(EncodingsFlow())});
    seeds.push_back({"fuzz_flow_xml", "source-chain", Archive(SourceChainFlow())});
    seeds.push_back({"fuzz_flow_xml", "generator-sync", Archive(GeneratorSyncFlow())});
    seeds.push_back({"fuzz_flow_xml", "augment-append", Archive(AugmentFlow("append.xml"))});
    seeds.push_back({"fuzz_flow_xml", "augment-nested", Archive(AugmentFlow("nested.xml"))});
    seeds.push_back({"fuzz_flow_xml", "augment-command-line", Archive(AugmentFlow("replace.xml", "augment-post.xml"))});

    // Parameter text: every .par fixture and one text of every value form.
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "tests/data/flows")) {
      if (entry.path().extension() != ".par") continue;
      seeds.push_back({"fuzz_parameter_text", "fixture-" + entry.path().stem().string(), ReadFile(entry.path())});
    }
    const std::string everyForm = R"(# every value form
[Values]
Flag = true;
Flags = {True, false}, {false, False};
Ratio = 0.5d;
Gains = 1.5, -2e3, nan, inf;
Mask = 0xFF00FF00;
Counts = {1, -2, 3}, {4, 5, 6};
Name = "quoted text";
Words = bare_word, ${var}, "x";
[Empty]
[Other.section_2]
key_1 = 1;
)";
    seeds.push_back({"fuzz_parameter_text", "every-form", Text(everyForm)});

    // Parameter blobs: each node type with its own keys in section "fuzz", and two concatenated
    // sets of different alignment for the probe.
    const std::map<std::string, std::string> nodeKeys{
        {"probe", "Flag = true; Ratio = 0.5d; Gains = 1.5, 2.5; Mask = 0x10; Counts = {1, 2}, {3, 4}; Name = \"n\";"},
        {"fileSource",
         "AppendPath = true; Path = \"recording.bin\"; Pattern = \".*\\.bin\"; Format = \"baseband_iq\"; "
         "OutputRawBuffer = false; FrameRanges = 0, 4, 6, 8;"},
        {"generator",
         "DataType = \"int\"; ArraySemantic = \"int\"; SignalSemantic = \"gen\"; StateChanges = true; "
         "StateChangeValue = 3; SingleStateChange = true; FPS = 10.0; ProcessDelayMS = 0; MaxFrameCount = 2; "
         "DataLength = 8; NumChannels = 1;"},
        {"frameConfigurator", "UseManualConfig = true; RangeBins = 16; RangeOffset = 0.5; BinLength = 0.125;"},
        {"identity", "UseManualConfig = false; RangeBins = 4; RangeOffset = 0.0; BinLength = 1.0;"},
        {"frameDecimator", "DecimationFactor = 3; DecimationIndex = 2;"},
        {"passthrough", "Unused = 1;"},
        {"checkSequenceNumber", "ThrowExceptionOnMissing = true;"},
        {"ProfileFrameStats", "Unused = 1;"},
        {"wait", "Mode = \"Continue\"; WaitMS = 5;"},
        {"syncGate", "SyncBufferNode = \"syncBuffer\";"},
        {"syncBuffer", "SyncOffset = -3; SyncDriftNominator = 2; SyncDriftDenominator = 3;"},
        {"frameBuffer",
         "FrameBufferLength = 4; InputSignalSemantic = \"in\"; InputArraySemantic = \"values\"; "
         "OutputSignalSemantic = \"out\"; OutputArraySemantic = \"window\";"},
        {"SignalFrameBuffer", "BufferSizeFrames = 8; EnableForFrames = 2;"},
        {"zmqSink",
         "StreamEP = \"tcp://127.0.0.1:*\"; PubParamPushEP = \"ipc://@fuzz-sets\"; "
         "PubParamPullEP = \"tcp://localhost:24602\"; OutboundHighWaterMark = 4; EnableEndOfData = false;"},
        {"zmqSource",
         "StreamEP = \"tcp://127.0.0.1:0;[::1]:24601\"; PubParamPushEP = \"tcp://*:24603\"; "
         "PubParamPullEP = \"ipc:///tmp/fuzz-sets\"; InboundHighWaterMark = 4; InjectLocalTime = true;"},
        {"zmqFlowControl",
         "FlowControl = \"Block\"; ControlEP = \"tcp://lo:24604\"; RemoteControlEP = \"tcp://radar.example:24605\"; "
         "RemoteBuildUpFlowControl = \"Run\"; RemoteTearDownFlowControl = \"Stop\";"},
        {"multicastSource",
         "SenderMulticastAddress = \"239.255.0.1\"; SenderMulticastPort = 24610; ReceiverListenAddress = \"0.0.0.0\"; "
         "ReceiverMulticastAddress = \"239.255.0.1\"; ReceiverMulticastPort = 24610; FlatbufferInput = false;"},
        {"multicastSink",
         "SenderMulticastAddress = \"ff02::1:1\"; SenderMulticastPort = 24611; ReceiverListenAddress = \"::\"; "
         "ReceiverMulticastAddress = \"ff02::1:2\"; ReceiverMulticastPort = 24612; EnableEndOfData = false;"},
    };
    const auto types = Fuzz::ParameterBlobNodeTypes();
    for (size_t i = 0; i < types.size(); ++i) {
      const auto keys = nodeKeys.find(types[i]);
      if (keys == nodeKeys.end()) throw std::runtime_error(std::string("no seed keys for ") + types[i]);
      const Bytes set = ParameterSet("[fuzz]\n" + keys->second + "\n");
      seeds.push_back({"fuzz_parameter_blob", std::string("node-") + types[i], Cat({{uint8_t(i)}, set})});
    }
    seeds.push_back({"fuzz_parameter_blob", "global-probe",
                     Cat({{0x80}, ParameterSet("[fuzz]\nCount = 1;\n"), ParameterSet("[fuzz]\nRate = 2.5d;\n")})});

    // .cvl files.
    seeds.push_back({"fuzz_cvl", "source-chain", CompileToCvl(SourceChainFlow())});
    seeds.push_back({"fuzz_cvl", "generator-sync", CompileToCvl(GeneratorSyncFlow())});
    seeds.push_back({"fuzz_cvl", "subgraph", CompileToCvl(SubgraphFlow())});
    seeds.push_back({"fuzz_cvl", "empty", Bytes{8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0}});

    // Recordings: each fixture in its format, "signalframe" also with each slice and in sync mode,
    // and a Wren recording in raw mode.
    const fs::path recordings = kSource / "tests/data/recordings";
    const std::array<const char*, 4> formats{"signalframe", "baseband_iq", "baseband_float", "radarframe"};
    for (uint8_t f = 0; f < formats.size(); ++f) {
      seeds.push_back(
          {"fuzz_recording", formats[f], Cat({{f}, ReadFile(recordings / (std::string(formats[f]) + ".bin"))})});
    }
    const Bytes frames = ReadFile(recordings / "signalframe.bin");
    seeds.push_back({"fuzz_recording", "signalframe-sync", Cat({{0x08}, frames})});
    seeds.push_back({"fuzz_recording", "signalframe-frame-ranges", Cat({{0x10}, frames})});
    seeds.push_back({"fuzz_recording", "signalframe-sequence-ranges", Cat({{0x20}, frames})});
    seeds.push_back({"fuzz_recording", "signalframe-time-ranges", Cat({{0x30}, frames})});
    seeds.push_back({"fuzz_recording", "wren-raw", Cat({{0x04}, WrenRecord(1), WrenRecord(2)})});
    // The record reader alone: blocks of 1 and 33 bytes, cut after 2 records to half the file;
    // a baseband recording in blocks of 65 bytes taken into a destination, not cut.
    seeds.push_back({"fuzz_recording", "blocks-signalframe-cut", Cat({{0x40, 0, 0x82}, frames})});
    seeds.push_back(
        {"fuzz_recording", "blocks-radarframe-cut", Cat({{0x43, 1, 0x82}, ReadFile(recordings / "radarframe.bin")})});
    seeds.push_back(
        {"fuzz_recording", "blocks-baseband-into", Cat({{0x45, 2, 0xFF}, ReadFile(recordings / "baseband_iq.bin")})});

    // Node inputs: every node type that reads frames, in each layout.
    AddNodeInputSeeds(seeds);

    // QLRPC messages for the calls 1 and 3: the client tests' cases (tests/cpp/connection).
    {
      using namespace TestKit;
      const Bytes emptyTable{8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};
      const Bytes oneField{12, 0, 0, 0, 6, 0, 8, 0, 4, 0, 0, 0, 8, 0, 0, 0, 0x2A, 0, 0, 0};
      const Bytes fieldOutside{12, 0, 0, 0, 6, 0, 8, 0, 8, 0, 0, 0, 8, 0, 0, 0, 0x2A, 0, 0, 0};
      const Bytes oddVtable{8, 0, 0, 0, 4, 0, 4, 0, 3, 0, 0, 0};
      seeds.push_back({"fuzz_qlrpc", "data-then-end-ok",
                       Cat({QlrpcData(1, emptyTable), QlrpcData(1, oneField), QlrpcEndOk(1), QlrpcStatus(3, 0)})});
      seeds.push_back({"fuzz_qlrpc", "statuses",
                       Cat({QlrpcStatus(1, 17), QlrpcMessage(2, 3, {13, 1, 2, 3}), QlrpcData(3, emptyTable)})});
      seeds.push_back({"fuzz_qlrpc", "status-without-its-byte", Cat({QlrpcMessage(2, 1), QlrpcCancel(3)})});
      seeds.push_back({"fuzz_qlrpc", "unknown-type-and-ids",
                       Cat({QlrpcMessage(9, 1), QlrpcData(1, oneField), QlrpcData(7, emptyTable), QlrpcEndOk(3)})});
      seeds.push_back({"fuzz_qlrpc", "refused-bodies",
                       Cat({QlrpcData(3, fieldOutside), QlrpcData(3, oddVtable), QlrpcData(3, {0, 0, 0, 0}),
                            QlrpcData(1, {}), QlrpcStatus(1, 5)})});
      seeds.push_back({"fuzz_qlrpc", "cut-short", Cat({QlrpcData(1, oneField), Bytes{20, 0, 0, 1, 3}})});
      // Frames of the run stream (call 3): finished as a target's builder does, then laid out for
      // the size the host puts in front.
      const auto frame = [](bool forPrefix) {
        namespace ser = Quillon::Serialization;
        flatbuffers::FlatBufferBuilder b;
        const double values[] = {0.5, -2.0};
        auto array = ser::CreateSignalArray(
            b, 2, ser::CreateVariantArray(b, ser::VariantType::Double, 0, 0, 0, 0, 0, b.CreateVector(values, 2)));
        auto signal = ser::CreateSignal(b, 1, b.CreateVector(&array, 1));
        auto root = ser::CreateSignalFrame(b, 7, 123456789, 0, 0, b.CreateVector(&signal, 1));
        if (!forPrefix) {
          b.Finish(root);
          return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        }
        b.FinishSizePrefixed(root);
        return Bytes(b.GetBufferPointer() + 4, b.GetBufferPointer() + b.GetSize());
      };
      seeds.push_back({"fuzz_qlrpc", "run-frames", Cat({QlrpcData(3, frame(false)), QlrpcData(3, frame(true))})});
      // Bodies of the run stream: finished without and with room for the prefix, one whose string
      // vector's strings all lie in one region, one without a timestamp field.
      seeds.push_back({"fuzz_frame_relayout", "finished", frame(false)});
      seeds.push_back({"fuzz_frame_relayout", "for-the-prefix", frame(true)});
      {
        namespace ser = Quillon::Serialization;
        flatbuffers::FlatBufferBuilder b;
        const uint32_t count = 16;
        std::vector<uint32_t> words(count);
        for (uint32_t i = 0; i < count; ++i) words[i] = 4 * (count - 1 - i);
        const auto region =
            b.CreateString(reinterpret_cast<const char*>(words.data() + 1), sizeof(uint32_t) * (count - 1));
        b.StartVector(count, sizeof(flatbuffers::uoffset_t));
        for (uint32_t i = count; i-- > 0;) b.PushElement(flatbuffers::Offset<flatbuffers::String>(region.o - 4 * i));
        const auto strings =
            flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>(b.EndVector(count));
        auto array = ser::CreateSignalArray(
            b, 9, ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, strings));
        auto signal = ser::CreateSignal(b, 8, b.CreateVector(&array, 1));
        b.Finish(ser::CreateSignalFrame(b, 5, 0x1122334455667788ull, 0, 0, b.CreateVector(&signal, 1)));
        seeds.push_back({"fuzz_frame_relayout", "overlapping-strings",
                         Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize())});
      }
      {
        namespace ser = Quillon::Serialization;
        flatbuffers::FlatBufferBuilder set;
        const double values[] = {0.25, -1.5};
        auto parameter = ser::CreateParameter(
            set, 3, ser::CreateVariantArray(set, ser::VariantType::Double, 0, 0, 0, 0, 0, set.CreateVector(values, 2)));
        auto section = ser::CreateParameterSection(set, 2, set.CreateVector(&parameter, 1));
        set.FinishSizePrefixed(ser::CreateParameterSet(set, set.CreateVector(&section, 1), 4));
        flatbuffers::FlatBufferBuilder b;
        auto changes = ser::CreateStateChanges(b, {set.GetBufferPointer(), set.GetSize()});
        b.Finish(ser::CreateSignalFrame(b, 6, 0, 2, changes));
        seeds.push_back(
            {"fuzz_frame_relayout", "no-timestamp", Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize())});
      }
      {
        // Arrays whose values share bytes: the first array's vtable read from its own values (which
        // hold its bytes), and the second array's data field on the first's vector.
        namespace ser = Quillon::Serialization;
        // `more` Int32 arrays behind the two: more than the look before a write keeps in place.
        const auto make = [](const std::vector<float>& values, uint32_t more) {
          flatbuffers::FlatBufferBuilder b;
          std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
          for (uint32_t i = 0; i < more; ++i) {
            const int32_t value[] = {static_cast<int32_t>(i)};
            arrays.push_back(ser::CreateSignalArray(
                b, 3 + i, ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, b.CreateVector(value, 1))));
          }
          const auto first = ser::CreateSignalArray(
              b, 1, ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(values)));
          const auto second = ser::CreateSignalArray(
              b, 2, ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(values)));
          arrays.insert(arrays.begin(), {first, second});
          const auto signal = ser::CreateSignal(b, 8, b.CreateVector(arrays));
          b.Finish(ser::CreateSignalFrame(b, 5, 0x1122334455667788ull, 0, 0, b.CreateVector(&signal, 1)));
          return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        };
        for (const uint32_t more : {0u, 10u}) {
          const std::string name = more == 0 ? "" : "many-arrays-";
          std::vector<float> values(8, 1.5f);
          Bytes frame = make(values, more);
          const auto arrayOf = [&](uint32_t i) {
            return reinterpret_cast<const uint8_t*>(
                flatbuffers::GetRoot<ser::SignalFrame>(frame.data())->signals()->Get(0)->arrays()->Get(i)->array());
          };
          const uint8_t* vtable = arrayOf(0) - flatbuffers::ReadScalar<int32_t>(arrayOf(0));
          std::memcpy(values.data(), vtable, flatbuffers::ReadScalar<uint16_t>(vtable));
          frame = make(values, more);
          const auto at = [&](const void* part) {
            return static_cast<size_t>(static_cast<const uint8_t*>(part) - frame.data());
          };
          const auto* data = flatbuffers::GetRoot<ser::SignalFrame>(frame.data())
                                 ->signals()
                                 ->Get(0)
                                 ->arrays()
                                 ->Get(0)
                                 ->array()
                                 ->data_float();
          const uint8_t* secondVtable = arrayOf(1) - flatbuffers::ReadScalar<int32_t>(arrayOf(1));
          const size_t table = at(arrayOf(0)), vector = at(data),
                       field = at(arrayOf(1)) +
                               flatbuffers::ReadScalar<uint16_t>(secondVtable + ser::VariantArray::VT_DATA_FLOAT);
          Bytes inValues = frame;
          flatbuffers::WriteScalar<int32_t>(inValues.data() + table,
                                            static_cast<int32_t>(table) - static_cast<int32_t>(vector + 4));
          seeds.push_back({"fuzz_frame_relayout", name + "vtable-in-values", inValues});
          Bytes sharedVector = frame;
          if (vector > field) {
            flatbuffers::WriteScalar<uint32_t>(sharedVector.data() + field, static_cast<uint32_t>(vector - field));
            seeds.push_back({"fuzz_frame_relayout", name + "shared-data-vector", sharedVector});
          }
        }
      }
      // Values two paths reach: two SignalArray tables leading to one VariantArray table, and a
      // nested set whose parameters share one data vector or read their vtables from one's values.
      for (const auto& [name, layout] :
           {std::pair{"two-paths-to-one-table", Quillon::Corvane::TestKit::SharedLayout::TwoPathsToOneTable},
            std::pair{"nested-shared-data-vector", Quillon::Corvane::TestKit::SharedLayout::TwoParametersOnOneVector},
            std::pair{"nested-vtables-in-values", Quillon::Corvane::TestKit::SharedLayout::ParameterVtablesInValues}}) {
        const std::vector<uint8_t> frame = Quillon::Corvane::TestKit::SharedValueFrame(layout);
        seeds.push_back({"fuzz_frame_relayout", name, Bytes(frame.begin() + 4, frame.end())});
      }
      // Arrays that two vectors of arrays reach (one starts inside the other), parts that so many
      // offsets reach that the look at the values walks past size / 4 steps, nested sets whose
      // Double values lie off their boundary in the set itself (tests/fuzz/RelayoutFrames.hpp).
      for (const auto& [name, frame] : Quillon::Corvane::Fuzz::RelayoutFrames())
        seeds.push_back({"fuzz_frame_relayout", name, Bytes(frame.begin() + 4, frame.end())});
    }
    // Frames for the one-pass frame check: every array type with a value or two, several signals and
    // arrays, a shared vector of arrays, state changes; size-prefixed (mode 0) and without prefix
    // (mode 1). Mutations of the mode byte place them off the 8-byte boundary.
    {
      auto frame = [](bool prefixed, int variant) {
        flatbuffers::FlatBufferBuilder b;
        const uint16_t shape[] = {1, 2};
        const uint8_t bools[] = {1, 0};
        const uint32_t words[] = {7, 8};
        const int32_t ints[] = {-1, 2};
        const float floats[] = {0.5f, -2.0f};
        const double doubles[] = {0.25, -1.5};
        const ser::Complex complexes[] = {ser::Complex(1.0f, -1.0f), ser::Complex(0.0f, 2.0f)};
        const uint16_t halves[] = {3, 4};
        const int16_t shorts[] = {-3, 4};
        auto s = b.CreateVectorOfStrings({"a", "", "range"});
        std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
        auto add = [&](uint32_t id, flatbuffers::Offset<ser::VariantArray> array) {
          arrays.push_back(ser::CreateSignalArray(b, id, array));
        };
        const auto shapeVector = b.CreateVector(shape, 2);
        add(1, ser::CreateVariantArray(b, ser::VariantType::Bool, shapeVector, b.CreateVector(bools, 2)));
        add(2, ser::CreateVariantArray(b, ser::VariantType::UInt32, 0, 0, b.CreateVector(words, 2)));
        add(3, ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, b.CreateVector(ints, 2)));
        add(4, ser::CreateVariantArray(b, ser::VariantType::Float, shapeVector, 0, 0, 0, b.CreateVector(floats, 2)));
        add(5, ser::CreateVariantArray(b, ser::VariantType::Double, 0, 0, 0, 0, 0, b.CreateVector(doubles, 2)));
        if (variant == 0) {
          add(6, ser::CreateVariantArray(b, ser::VariantType::ComplexFloat, 0, 0, 0, 0, 0, 0,
                                         b.CreateVectorOfStructs(complexes, 2)));
          add(7, ser::CreateVariantArray(b, ser::VariantType::Binary, 0, 0, 0, 0, 0, 0, 0, b.CreateVector(bools, 2)));
          add(8, ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, s));
          add(9, ser::CreateVariantArray(b, ser::VariantType::UInt16, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         b.CreateVector(halves, 2)));
          add(10, ser::CreateVariantArray(b, ser::VariantType::Int16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          b.CreateVector(shorts, 2)));
          add(11, 0);
        }
        std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, 20, b.CreateVector(arrays))};
        if (variant == 0) {
          const uint8_t reserved[] = {9};
          signals.push_back(ser::CreateSignal(b, 21, 0, b.CreateVector(reserved, 1)));
          signals.push_back(ser::CreateSignal(b, 22, b.CreateVector(arrays.data(), 1)));
        }
        flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes;
        if (variant == 0) {
          flatbuffers::FlatBufferBuilder set;
          auto parameter = ser::CreateParameter(
              set, 3,
              ser::CreateVariantArray(set, ser::VariantType::Double, 0, 0, 0, 0, 0, set.CreateVector(doubles, 2)));
          auto section = ser::CreateParameterSection(set, 2, set.CreateVector(&parameter, 1));
          set.FinishSizePrefixed(ser::CreateParameterSet(set, set.CreateVector(&section, 1), 4));
          changes = ser::CreateStateChanges(b, {set.GetBufferPointer(), set.GetSize()});
        }
        const auto root = ser::CreateSignalFrame(b, 5, 0x1122334455667788ull, 9, changes, b.CreateVector(signals));
        if (prefixed)
          b.FinishSizePrefixed(root);
        else
          b.Finish(root);
        return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
      };
      const struct {
        const char* name;
        uint8_t mode;
        int variant;
      } frames[] = {
          {"every-type", 0, 0}, {"every-type-no-prefix", 1, 0}, {"one-signal", 0, 1}, {"one-signal-no-prefix", 1, 1}};
      for (const auto& f : frames)
        seeds.push_back({"fuzz_frame_verifier", f.name, Cat({Bytes{f.mode}, frame((f.mode & 1) == 0, f.variant)})});
      // Arrays that all lead to one vector of strings: 10 within size / 4 steps walked once per
      // offset, 40 past it (each part visited once).
      for (const uint32_t tables : {10u, 40u}) {
        flatbuffers::FlatBufferBuilder b;
        const auto shared = b.CreateVectorOfStrings(std::vector<std::string>(60, "s"));
        std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
        for (uint32_t i = 0; i < tables; ++i)
          arrays.push_back(ser::CreateSignalArray(
              b, i, ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, shared)));
        const auto signal = ser::CreateSignal(b, 1, b.CreateVector(arrays));
        b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(&signal, 1)));
        seeds.push_back({"fuzz_frame_verifier", tables == 10 ? "shared-strings" : "shared-strings-past-size",
                         Cat({Bytes{0}, Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize())})});
      }
      // Offsets reused three vectors deep, and vectors of offsets that overlap: each part visited once.
      seeds.push_back({"fuzz_frame_verifier", "nested-sharing", Cat({Bytes{0}, Fuzz::NestedSharingFrame(12)})});
      seeds.push_back(
          {"fuzz_frame_verifier", "overlapping-vectors", Cat({Bytes{0}, Fuzz::OverlappingVectorsFrame(6, 256)})});
    }
    {
      // Sets of two sections holding every value form but Binary, 0 and 4 bytes above an 8-byte
      // boundary, and sets whose tables lead to one vector of strings or of parameters, their check
      // within one step per byte and past it.
      const auto set = [](int shape, uint32_t tables) {
        if (shape != 0) return Fuzz::SharingSet(shape == 1, tables, 60, 4);
        flatbuffers::FlatBufferBuilder b;
        std::vector<flatbuffers::Offset<ser::ParameterSection>> sections;
        const double doubles[] = {1.5, -2.0};
        const uint16_t dims[] = {2, 1};
        const float floats[] = {0.25f};
        const uint8_t flag = 1;
        std::vector<flatbuffers::Offset<ser::Parameter>> first{
            ser::CreateParameter(b, 3, ser::CreateVariantArray(b, ser::VariantType::Bool, 0, b.CreateVector(&flag, 1))),
            ser::CreateParameter(b, 7,
                                 ser::CreateVariantArray(b, ser::VariantType::Double, b.CreateVector(dims, 2), 0, 0, 0,
                                                         0, b.CreateVector(doubles, 2)))};
        std::vector<flatbuffers::Offset<ser::Parameter>> second{
            ser::CreateParameter(
                b, 1, ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(floats, 1))),
            ser::CreateParameter(b, 2,
                                 ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         b.CreateVectorOfStrings({"a", "bc"}))),
            ser::CreateParameter(b, 9, 0)};
        sections.push_back(ser::CreateParameterSection(b, 10, b.CreateVector(first)));
        sections.push_back(ser::CreateParameterSection(b, 20, b.CreateVector(second)));
        b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections), 4));
        return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
      };
      seeds.push_back({"fuzz_set_verifier", "every-form", Cat({Bytes{0}, set(0, 0)})});
      seeds.push_back({"fuzz_set_verifier", "every-form-off-8", Cat({Bytes{1}, set(0, 0)})});
      seeds.push_back({"fuzz_set_verifier", "shared-strings", Cat({Bytes{0}, set(1, 10)})});
      seeds.push_back({"fuzz_set_verifier", "shared-strings-past-size", Cat({Bytes{0}, set(1, 40)})});
      seeds.push_back({"fuzz_set_verifier", "shared-parameters", Cat({Bytes{0}, set(2, 3)})});
      seeds.push_back({"fuzz_set_verifier", "shared-parameters-past-size", Cat({Bytes{0}, set(2, 40)})});
    }
    // ZeroMQ endpoints: the shapes the nodes take and refuse, bind (0) and connect (1), a connect's
    // peer on port 1 of the loopback (where nothing listens) or at a path that does not exist.
    // Seeds named "refused-" must be refused, the others accepted.
    for (const auto& [use, name, endpoint] : std::vector<std::tuple<uint8_t, std::string, std::string>>{
             {0, "bind-ipv4", "tcp://127.0.0.1:*"},
             {0, "bind-any", "tcp://*:*"},
             {0, "bind-interface", "tcp://lo:5555"},
             {0, "bind-ipv4-zone", "tcp://127.0.0.1%lo:*"},
             {0, "bind-ipv6-zone", "tcp://[::1%lo]:0"},
             {0, "bind-ipv6-any", "tcp://[*]:*"},
             {0, "bind-ipv4-mapped", "tcp://[::ffff:127.0.0.1]:*"},
             {0, "bind-ipc-abstract", "ipc://@corvane-fuzz-endpoint"},
             {0, "bind-ipc-any", "ipc://*"},
             {0, "refused-bind-zone-unknown", "tcp://[::1%nosuchif0]:*"},
             {0, "refused-bind-zone-0", "tcp://[::1%0]:*"},
             {0, "refused-bind-ipv6-unbracketed", "tcp://::1:*"},
             {0, "refused-bind-inproc", "inproc://fuzz"},
             {1, "connect-ipv4", "tcp://127.0.0.1:1"},
             {1, "connect-ipv6-zone", "tcp://[::1%lo]:1"},
             {1, "connect-ipv4-in-brackets", "tcp://[127.0.0.1]:1"},
             {1, "connect-source", "tcp://127.0.0.1:0;127.0.0.1:1"},
             {1, "connect-source-interface", "tcp://lo:0;127.0.0.1:1"},
             {1, "connect-source-ipv6", "tcp://[::1%lo]:0;[::1]:1"},
             {1, "connect-name-zone", "tcp://localhost%lo:1"},
             {1, "connect-name-ipv6", "tcp://[localhost]:1"},
             {1, "connect-ipc", "ipc:///nonexistent/corvane-fuzz-endpoint"},
             {1, "refused-connect-any", "tcp://*:1"},
             {1, "refused-connect-underscore-first", "tcp://_a:1"},
             {1, "refused-connect-empty-label", "tcp://a..b:1"},
             {1, "refused-connect-ipv6-not-hex", "tcp://[::g]:1"},
             {1, "refused-connect-empty-zone", "tcp://[::1%]:1"},
             {1, "refused-connect-source-any", "tcp://*:0;127.0.0.1:1"},
             {1, "refused-connect-port-out-of-range", "tcp://127.0.0.1:65536"},
             {1, "refused-connect-ipc-any", "ipc://*"},
         })
      seeds.push_back({"fuzz_zmq_endpoint", name, Cat({Bytes{use}, Text(endpoint)})});
    // REPRO register programs: the service source's fixture (the corpus holds hand-written ones too).
    seeds.push_back({"fuzz_repro", "fixture-program",
                     ReadFile(kSource / "tests/data/flows/integration/service_source/program.json")});
    // Plug-in files: a plug-in of the kit (its stamp and a node note), the same with its notes in an
    // 8-aligned section after a GNU property note, one needing a sanitizer runtime, and one of a kit
    // before the notes.
    {
      const std::vector<uint32_t> kit{1, 0x103, 0x89ABCDEF, 0x01234567, 0x2E342E36, 0x00393331, 0, 0, 0, 0, 0, 0};
      const std::vector<uint32_t> node{2, 0x103, 0x89ABCDEF, 0x01234567, 88, 8, 8, 16, 20, 24, 40, 48, 64, 80};
      seeds.push_back({"fuzz_plugin_file", "kit-plugin",
                       Fuzz::PluginImage({kit, node}, {"FactoryFunctions", "InjectLogOutputter"}, {"malloc"},
                                         {"libstdc++.so.6", "libc.so.6"})});
      seeds.push_back({"fuzz_plugin_file", "kit-plugin-8-aligned-notes",
                       Fuzz::PluginImage({kit, node}, {"FactoryFunctions", "InjectLogOutputter"}, {"malloc"},
                                         {"libstdc++.so.6", "libc.so.6"}, 8)});
      seeds.push_back({"fuzz_plugin_file", "sanitized-plugin",
                       Fuzz::PluginImage({kit}, {"FactoryFunctions"}, {"__asan_init", "__asan_report_load8"},
                                         {"libasan.so.8", "libc.so.6"})});
      seeds.push_back({"fuzz_plugin_file", "old-stamp",
                       Fuzz::PluginImage({}, {"FactoryFunctions", "PluginInterfaceMark"}, {}, {"libc.so.6"})});
    }
    // TarnBench configuration blobs: well-formed ones of tests/data/tarnbench (written by its script).
    for (const char* name : {"config_v004", "config_register_mode0", "config_ten_thresholds", "config_quiet"})
      seeds.push_back(
          {"fuzz_tarnbench_config", name, ReadFile(kSource / "tests/data/tarnbench" / (std::string(name) + ".bin"))});
  } catch (const std::exception& e) {
    std::cerr << "fuzz_make_seeds: " << e.what() << "\n";
    return 2;
  }

  int failures = 0;
  for (const Seed& seed : seeds) {
    WriteFile(corpus / seed.harness / seed.name, seed.bytes);
    const Fuzz::Outcome outcome = [&] {
      Fuzz::QuietLog quiet;
      return TargetOf(seed.harness)(seed.bytes);
    }();
    std::printf("%-22s %-30s %6zu bytes  %s%s%s\n", seed.harness.c_str(), seed.name.c_str(), seed.bytes.size(),
                Fuzz::VerdictName(outcome.verdict), outcome.text.empty() ? "" : ": ", outcome.text.c_str());
    // A node may refuse its seed's frames after reading some: only a fault is a failure there. An
    // endpoint seed says by its name whether it must be refused.
    const bool nodeInput = seed.harness == "fuzz_node_inputs";
    const Fuzz::Verdict expected = seed.harness == "fuzz_zmq_endpoint" && seed.name.rfind("refused-", 0) == 0
                                       ? Fuzz::Verdict::Refused
                                       : Fuzz::Verdict::Accepted;
    if (outcome.verdict == Fuzz::Verdict::Fault || (!nodeInput && outcome.verdict != expected)) ++failures;
  }
  if (failures != 0) std::fprintf(stderr, "fuzz_make_seeds: %d seeds are not read whole\n", failures);
  return failures == 0 ? 0 : 1;
}
