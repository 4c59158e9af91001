// The tables behind a flow's graph model and the reader's marks: node records by vertex, id and name,
// held to plain maps through many entries and removals, and what a load keeps once it is read.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/KeyTable.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "FlowTestSupport.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowDocumentSupport.hpp"
#include "flowfile/FlowReadMarks.hpp"

namespace {

using namespace Quillon::Corvane;
using Quillon::Serialization::Fnv1a32;

struct Expected {
  uint32_t id = 0;
  std::string name;
};

// Every lookup of `index` against the maps of what it should hold.
void ExpectSame(const NodeModelIndex& index, const std::map<FlowVertex, Expected>& byVertex,
                const std::vector<uint32_t>& ids, const std::vector<std::string>& names, size_t vertices) {
  ASSERT_EQ(index.Size(), byVertex.size());
  for (FlowVertex v = 0; v < vertices; ++v) {
    const auto expected = byVertex.find(v);
    const NodeModelRecord* record = index.FindByVertex(v);
    ASSERT_EQ(record != nullptr, expected != byVertex.end()) << "vertex " << v;
    if (record != nullptr) {
      EXPECT_EQ(record->name, expected->second.name);
    }
  }
  for (const uint32_t id : ids) {
    std::optional<FlowVertex> vertex;
    for (const auto& [v, entry] : byVertex) {
      if (entry.id == id) vertex = v;
    }
    ASSERT_EQ(index.VertexOf(id), vertex) << "id " << id;
    ASSERT_EQ(index.FindById(id) != nullptr, vertex.has_value());
    if (vertex) {
      EXPECT_EQ(index.FindById(id), index.FindByVertex(*vertex));
    }
  }
  for (const std::string& name : names) {
    std::optional<FlowVertex> vertex;
    for (const auto& [v, entry] : byVertex) {
      if (entry.name == name) vertex = v;
    }
    ASSERT_EQ(index.VertexOfName(name), vertex) << "name " << name;
  }
}

TEST(NodeModelIndex, HoldsToMapsThroughEntriesAndRemovals) {
  // Ids from a small range and names hashed as ids are made or not: runs of taken slots form
  // in both halves of the table, and removals from the middle of a run must keep every later key.
  std::mt19937 random(7);
  for (const bool idsOfNames : {true, false}) {
    NodeModelIndex index;
    std::map<FlowVertex, Expected> byVertex;
    std::vector<uint32_t> ids;
    std::vector<std::string> names;
    const size_t vertices = 600;
    for (size_t step = 0; step < 3000; ++step) {
      const FlowVertex vertex = random() % vertices;
      if (random() % 3 == 0) {
        const bool held = byVertex.count(vertex) != 0;
        EXPECT_EQ(index.EraseVertex(vertex), held);
        byVertex.erase(vertex);
      } else {
        const std::string name = "n" + std::to_string(step);
        const uint32_t id = idsOfNames ? Fnv1a32(name) : static_cast<uint32_t>(random() % 2048);
        bool idTaken = false;
        for (const auto& [v, entry] : byVertex) idTaken = idTaken || entry.id == id;
        NodeModelRecord record;
        record.name = name;
        record.id = id;
        const NodeModelRecord& stored = index.Insert(id, vertex, record);
        if (!idTaken && byVertex.count(vertex) == 0) {
          EXPECT_EQ(stored.name, name);
          byVertex[vertex] = {id, name};
        } else {
          EXPECT_NE(stored.name, name);  // the record already there
        }
        ids.push_back(id);
        names.push_back(name);
      }
      if (step % 250 == 0) ExpectSame(index, byVertex, ids, names, vertices);
    }
    ExpectSame(index, byVertex, ids, names, vertices);
  }
}

TEST(NodeModelIndex, RecordsKeepTheirAddressesAsTheIndexGrows) {
  NodeModelIndex index;
  std::vector<const NodeModelRecord*> addresses;
  for (FlowVertex v = 0; v < 5000; ++v) {
    NodeModelRecord record;
    record.name = "n" + std::to_string(v);
    record.id = Fnv1a32(record.name);
    addresses.push_back(&index.Insert(record.id, v, record));
  }
  for (FlowVertex v = 0; v < addresses.size(); ++v) {
    ASSERT_EQ(index.FindByVertex(v), addresses[v]) << v;
    ASSERT_EQ(index.FindByVertex(v)->name, "n" + std::to_string(v));
  }
  EXPECT_EQ(index.VertexOfName("n4321"), FlowVertex{4321});
}

TEST(FlowGraphModel, NamesFollowTheRecords) {
  FlowGraphModel model;
  NodeModelRecord record;
  for (const char* name : {"a", "b", "c"}) {
    record.name = name;
    record.id = Fnv1a32(name);
    model.AddNode(record, "f.xml");
  }
  EXPECT_EQ(model.NodeNames().size(), 3u);
  EXPECT_EQ(model.NodeNames().at("b"), 1u);
  EXPECT_THROW(static_cast<void>(model.NodeNames().at("d")), std::out_of_range);
  // In place of b: its vertex stays and takes another name, and b's name is free again.
  ASSERT_TRUE(model.RemoveNodeModel(1));
  EXPECT_EQ(model.NodeNames().count("b"), 0u);
  record.name = "d";
  record.id = Fnv1a32("d");
  model.InsertNodeModel(record.id, 1, record, "f.xml");
  EXPECT_EQ(model.NodeNames().at("d"), 1u);
  record.name = "b";
  record.id = Fnv1a32("b");
  EXPECT_EQ(model.AddNode(record, "f.xml"), 3u);
  record.name = "c";
  record.id = 12345;
  EXPECT_THROW(model.AddNode(record, "f.xml"), FlowConfigurationError);
  EXPECT_TRUE(model.AddConnection("a", "d"));
  FlowTest::LogCapture log;
  EXPECT_FALSE(model.AddConnection("a", "x"));
  // The closest names in the order of their bytes, whatever the order they were entered in.
  EXPECT_TRUE(log.Contains("closest: 'a', 'b', 'c'")) << log.Text();
}

TEST(ReadMarks, TakenHoldsForEveryNodeOfALargeDocument) {
  std::string xml = "<graph><processing>";
  for (int i = 0; i < 20000; ++i) xml += "<n" + std::to_string(i) + " a=\"1\" b=\"2\">t</n" + std::to_string(i) + ">";
  xml += "</processing></graph>";
  pugi::xml_document document;
  FlowTest::ParseDocument(document, xml);
  ReadMarks marks("f.xml", "Flow file");
  int i = 0;
  for (pugi::xml_node node : document.child("graph").child("processing").children()) {
    if (i % 2 == 0) marks.Take(node, XmlRole::Node);
    if (i % 3 == 0) marks.Take(node.attribute("b"));
    if (i % 5 == 0) marks.TakeOther(node.first_child());
    ++i;
  }
  i = 0;
  for (pugi::xml_node node : document.child("graph").child("processing").children()) {
    ASSERT_EQ(marks.Taken(node), i % 2 == 0) << i;
    ASSERT_FALSE(marks.Taken(node.attribute("a"))) << i;
    ASSERT_EQ(marks.Taken(node.attribute("b")), i % 3 == 0) << i;
    ASSERT_EQ(marks.Taken(node.first_child()), i % 5 == 0) << i;
    ++i;
  }
}

TEST(ReadMarks, LinesOfABigDocumentAreCountedAsItIsReadOn) {
  // Elements across many blocks of the file, some of long attributes, the unread attribute at varying
  // places in its tag (also a tag cut by a block's end), lines ended by "\n", "\r\n" and "\r".
  std::string xml = "<graph>\n<processing>\n";
  std::vector<size_t> unreadAt;  // where each unread attribute's name starts
  const char* const ends[] = {"\n", "\r\n", "\r", "\n\n", "\r\n\r"};
  for (int i = 0; i < 3000; ++i) {
    xml += "<n" + std::to_string(i);
    if (i % 3 == 0) xml += std::string(" long=\"") + std::string(static_cast<size_t>(i % 7) * 97, 'v') + "\"";
    if (i % 4 == 1) xml += ends[i % 5];
    unreadAt.push_back(xml.size() + 1);
    xml += " unread=\"" + std::to_string(i) + "\"";
    if (i % 2 == 0) xml += " kept=\"1\"";
    xml += "/>";
    xml += ends[i % 5];
  }
  xml += "</processing>\n</graph>\n";
  ASSERT_GT(xml.size(), size_t{1} << 18);
  std::vector<size_t> lineAt(xml.size() + 1, 1);  // the line of each offset
  for (size_t i = 0; i < xml.size(); ++i) {
    lineAt[i + 1] = lineAt[i] + (xml[i] == '\n' || (xml[i] == '\r' && (i + 1 == xml.size() || xml[i + 1] != '\n')));
  }
  FlowTest::ScratchFolder folder;
  const auto file = folder.Write("big.xml", xml);
  pugi::xml_document document;
  const pugi::xml_encoding encoding = LoadXmlFile(document, file, pugi::parse_default, "flow file");
  ReadMarks marks(file, "Flow file", encoding);
  const pugi::xml_node graph = document.child("graph");
  marks.Take(graph, XmlRole::Graph);
  marks.Take(graph.child("processing"), XmlRole::Processing);
  for (pugi::xml_node node : graph.child("processing").children()) {
    marks.Take(node, XmlRole::Node);
    marks.Take(node.attribute("long"));
    marks.Take(node.attribute("kept"));
  }
  const std::deque<FlowOmission> omissions = marks.Unread(document, {});
  ASSERT_EQ(omissions.size(), unreadAt.size());
  for (size_t i = 0; i < omissions.size(); ++i) {
    ASSERT_EQ(omissions[i].line, lineAt[unreadAt[i]]) << i << ": " << omissions[i].element;
    ASSERT_EQ(omissions[i].FlowFile(), file.string());
  }
}

TEST(FlowDocument, ALoadLetsGoOfTheLinesItLogged) {
  FlowTest::ScratchFolder folder;
  const auto flow = folder.Write("unread.xml", R"(<graph><processing defaultImpl="CPP"><a tapOuput="true"/><b/>
    </processing><connections><a to="b"/><a to="c"/></connections></graph>)");
  FlowTest::LogCapture log;
  FlowBuildContext context;
  context.Load(flow.string(), std::nullopt, {});
  EXPECT_NE(log.Text().find("tapOuput"), std::string::npos);
  EXPECT_NE(log.Text().find("Connection destination not found: c"), std::string::npos);
  EXPECT_TRUE(context.Model().Omissions().empty());
}

}  // namespace

namespace {

// The parameter files of a load by path, held to a plain map through entries with repeats and the
// takebacks of files that could not be read, from an empty table growing as it goes: every path
// entered (copied or moved in) finds its own value, at the address it was given, a path taken back
// is entered anew, and one never entered is not found. Taken, the table hands every path in the
// order entered and starts anew. A path is prefetched before each entry, as loops of many lookups
// do, also while the table is empty.
TEST(KeyTable, FindsEveryPathAsAMapDoesThroughGrowthAndTakebacks) {
  using Quillon::PathTable;
  for (const unsigned seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    PathTable<int> table;
    std::map<std::string, std::pair<int, const int*>> expected;
    std::mt19937 rng(seed);
    std::vector<std::string> order;  // the paths kept, as entered
    int made = 0;
    for (int step = 0; step < 12000; ++step) {
      const std::string path = "/flows/params/node" + std::to_string(rng() % 5000) + ".par";
      table.Prefetch(path);
      std::string moved = path;
      const auto [value, added] = step % 2 == 0 ? table.Enter(path) : table.Enter(std::move(moved));
      const auto known = expected.find(path);
      ASSERT_EQ(added, known == expected.end()) << path;
      if (!added) {
        ASSERT_EQ(*value, known->second.first) << path;
        ASSERT_EQ(value, known->second.second) << path;
        continue;
      }
      int* kept = value;
      if (rng() % 8 == 0) {  // its file could not be read
        table.EraseLast();
        if (rng() % 2 == 0) continue;
        const auto [again, addedAgain] = table.Enter(path);  // listed again: read anew
        ASSERT_TRUE(addedAgain) << path;
        kept = again;
      }
      *kept = ++made;
      expected[path] = {made, kept};
      order.push_back(path);
    }
    ASSERT_EQ(table.size(), expected.size());
    for (int i = 0; i < 5000; ++i) {
      const std::string path = "/flows/params/node" + std::to_string(i) + ".par";
      const auto known = expected.find(path);
      ASSERT_EQ(std::as_const(table).Find(path), known == expected.end() ? nullptr : known->second.second) << path;
    }
    EXPECT_EQ(table.Find("/flows/params/other.par"), nullptr);
    for (const auto& [path, value] : expected) {
      const auto [found, added] = table.Enter(path);
      ASSERT_FALSE(added) << path;
      ASSERT_EQ(found, value.second) << path;
    }
    EXPECT_EQ(table.size(), expected.size());

    const auto taken = table.Take();
    ASSERT_EQ(taken.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(taken[i].first, order[i]) << i;
      ASSERT_EQ(taken[i].second, expected[order[i]].first) << order[i];
    }
    EXPECT_EQ(table.size(), 0u);
    table.Prefetch(order.front());
    EXPECT_EQ(table.Find(order.front()), nullptr);
    EXPECT_TRUE(table.Enter(order.front()).second);
    EXPECT_EQ(table.Find(order.back()), nullptr);
  }
}

}  // namespace
