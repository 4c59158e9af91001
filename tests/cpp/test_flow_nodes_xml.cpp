// Node, connection, shared-memory and public-parameter elements of flow documents.
#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "FlowTestSupport.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowGraph.hpp"

namespace {

using namespace Quillon::Corvane;
using FlowTest::LogCapture;
using Quillon::Serialization::Fnv1a32;

// Checks how FlowBuildContext reads the processing, connections, sharedMemory and publicParameters
// elements of a flow document, and the exact text of every refusal. Each test builds a fresh
// context. Most tests first call FlowTest::PretendFlowFile so that messages name /flows/test.xml.
// Each then hands one XML snippet to one parse call and compares the resulting records, graph
// edges, log text or exception text. Node, block and semantic ids are Fnv1a32 hashes of their
// names, so expectations are computed with the same function, and EmptyTextId is the id the tables
// expect wherever a piece of text is empty. Connections refer to node names, so the connection
// tests parse a processing element first.
constexpr uint32_t EmptyTextId = 0x811c9dc5;

// Looks a node up by name: NodeNames maps the name to its vertex index, and GetNodeModel returns
// the record stored for that index; an unknown name makes at() throw std::out_of_range, which
// fails the test.
const NodeModelRecord& Record(const FlowBuildContext& context, const std::string& name) {
  return context.GetNodeModel(context.Model().NodeNames().at(name));
}

// Flattens record.sections into (semantic, section) pairs, so one EXPECT_EQ can compare the whole
// list with a table row; the semantic id comes first, matching NodeCase::sections.
std::vector<std::pair<uint32_t, uint32_t>> Sections(const NodeModelRecord& record) {
  std::vector<std::pair<uint32_t, uint32_t>> sections;
  for (const auto& s : record.sections) sections.emplace_back(s.semantic, s.section);
  return sections;
}

// One row of NodeTable: a processing snippet, the node to inspect, and every field its
// NodeModelRecord is expected to hold.
struct NodeCase {
  std::string title;
  std::string processing;  // the whole <processing> element
  std::string node;        // the node to look at
  // From the rows: CPP gives 0, PYTHON gives 2 and JULIA gives 3; a node with neither a known impl
  // nor a defaultImpl gives -1, and names are matched exactly, so "Cpp" also gives -1.
  int32_t implementation;
  // For a name with one dot, type is the part before the dot ("fir.x" gives "fir"); a PYTHON node
  // keeps its whole dotted name instead.
  std::string type;
  // NodeFlags bits: Subscribe, InPlace, TapOutput, SubgraphFirst and SubgraphLast, combined with
  // |.
  uint32_t flags;
  // 0 when no policy is given; processPolicy="AnyParent" gives 1.
  int32_t processPolicy;
  // Fnv1a32 of each ';'-separated piece of subscribeIncludeSemantics: "a; b" gives {a, b} with the
  // blank before b dropped, while "a;" keeps an empty last piece as EmptyTextId.
  std::vector<uint32_t> subscriptions;
  // (semantic id, section id) pairs; a node with neither a section attribute nor section elements
  // gets one pair (0, id of its own name).
  std::vector<std::pair<uint32_t, uint32_t>> sections;
};

// Table-driven check of every field a single node element produces.
TEST(FlowNodeElements, NodeTable) {
  // Computed once because several subscription rows refer to these two ids.
  const uint32_t a = Fnv1a32("a");
  const uint32_t b = Fnv1a32("b");
  const std::vector<NodeCase> cases = {
      {"no impl and no defaultImpl",
       "<processing><rangeDoppler.left/></processing>",
       "rangeDoppler.left",
       -1,
       "rangeDoppler",
       0,
       0,
       {},
       {{0, Fnv1a32("rangeDoppler.left")}}},
      {"the default implementation",
       R"(<processing defaultImpl="CPP"><fir.x/></processing>)",
       "fir.x",
       0,
       "fir",
       0,
       0,
       {},
       {{0, Fnv1a32("fir.x")}}},
      {"impl wins over the default",
       R"(<processing defaultImpl="CPP"><n impl="JULIA"/></processing>)",
       "n",
       3,
       "n",
       0,
       0,
       {},
       {{0, Fnv1a32("n")}}},
      {"an unknown impl is -1, not an error",
       R"(<processing defaultImpl="CPP"><n impl="Cpp"/></processing>)",
       "n",
       -1,
       "n",
       0,
       0,
       {},
       {{0, Fnv1a32("n")}}},
      {"a PYTHON node keeps its whole name",
       R"(<processing><pkg.mod.Cls impl="PYTHON"/></processing>)",
       "pkg.mod.Cls",
       2,
       "pkg.mod.Cls",
       0,
       0,
       {},
       {{0, Fnv1a32("pkg.mod.Cls")}}},
      {"subscription list",
       R"(<processing><n subscribeIncludeSemantics="a; b"/></processing>)",
       "n",
       -1,
       "n",
       NodeFlags::Subscribe,
       0,
       {a, b},
       {{0, Fnv1a32("n")}}},
      {"subscribe false keeps the list",
       R"(<processing><n subscribeIncludeSemantics="a; b" subscribe="false"/></processing>)",
       "n",
       -1,
       "n",
       0,
       0,
       {a, b},
       {{0, Fnv1a32("n")}}},
      {"an empty piece at the end",
       R"(<processing><n subscribeIncludeSemantics="a;" /></processing>)",
       "n",
       -1,
       "n",
       NodeFlags::Subscribe,
       0,
       {a, EmptyTextId},
       {{0, Fnv1a32("n")}}},
      {"subscribe alone",
       R"(<processing><n subscribe="1"/></processing>)",
       "n",
       -1,
       "n",
       NodeFlags::Subscribe,
       0,
       {},
       {{0, Fnv1a32("n")}}},
      {"policy, in place, tap output",
       R"(<processing><n processPolicy="AnyParent" processInplace="true" tapOutput="true"/></processing>)",
       "n",
       -1,
       "n",
       NodeFlags::InPlace | NodeFlags::TapOutput,
       1,
       {},
       {{0, Fnv1a32("n")}}},
      {"passThrough means in place",
       R"(<processing><n passThrough="true"/></processing>)",
       "n",
       -1,
       "n",
       NodeFlags::InPlace,
       0,
       {},
       {{0, Fnv1a32("n")}}},
      {"processInplace decides over passThrough",
       R"(<processing><n processInplace="false" passThrough="true"/></processing>)",
       "n",
       -1,
       "n",
       0,
       0,
       {},
       {{0, Fnv1a32("n")}}},
      {"section attribute split at single blanks",
       R"(<processing><n section="x  y"/></processing>)",
       "n",
       -1,
       "n",
       0,
       0,
       {},
       {{0, Fnv1a32("x")}, {0, EmptyTextId}, {0, Fnv1a32("y")}}},
      {"an empty sections element",
       R"(<processing><n><sections/></n></processing>)",
       "n",
       -1,
       "n",
       0,
       0,
       {},
       {{0, Fnv1a32("n")}}},
      {"sections holding another element only",
       R"(<processing><n><sections><other/></sections></n></processing>)",
       "n",
       -1,
       "n",
       0,
       0,
       {},
       {}},
      {"section elements",
       R"(<processing><n><sections><section name="s1" semantic="sem"/><section name="s2" semantic=""/><section name="s3"/></sections></n></processing>)",
       "n",
       -1,
       "n",
       0,
       0,
       {},
       {{Fnv1a32("sem"), Fnv1a32("s1")}, {EmptyTextId, Fnv1a32("s2")}, {0, Fnv1a32("s3")}}},
      {"attribute and elements together",
       R"(<processing><n section="x"><sections><section name="s1"/></sections></n></processing>)",
       "n",
       -1,
       "n",
       0,
       0,
       {},
       {{0, Fnv1a32("x")}, {0, Fnv1a32("s1")}}},
      {"one node begins and ends a subgraph",
       R"(<processing><n subgraphBegin="g" subgraphEnd="g"/></processing>)",
       "n",
       -1,
       "n",
       NodeFlags::SubgraphFirst | NodeFlags::SubgraphLast,
       0,
       {},
       {{0, Fnv1a32("n")}}},
  };
  // Each row gets its own context, so the same node name in different rows never counts as a
  // duplicate.
  for (const auto& c : cases) {
    // Labels any failure with the row title, since all rows share the same EXPECT lines.
    SCOPED_TRACE(c.title);
    FlowBuildContext context;
    FlowTest::PretendFlowFile(context);
    FlowTest::ParseProcessingText(context, c.processing);
    const NodeModelRecord& record = Record(context, c.node);
    // The id is always Fnv1a32 of the full node name, whatever the type or implementation.
    EXPECT_EQ(record.id, Fnv1a32(c.node));
    EXPECT_EQ(record.name, c.node);
    EXPECT_EQ(record.implementation, c.implementation);
    EXPECT_EQ(record.type, c.type);
    EXPECT_EQ(record.flags, c.flags);
    EXPECT_EQ(record.processPolicy, c.processPolicy);
    EXPECT_EQ(record.subscriptions, c.subscriptions);
    EXPECT_EQ(Sections(record), c.sections);
    // Parsing the processing element alone leaves the data slot at 0 and the inputs empty in every
    // row.
    EXPECT_EQ(record.dataSlot, 0u);
    EXPECT_TRUE(record.inputs.empty());
  }
}

// Vertex indices are handed out from 0 in document order, one per element child.
TEST(FlowNodeElements, NodesBecomeVerticesInDocumentOrder) {
  FlowBuildContext context;
  FlowTest::PretendFlowFile(context);
  // Text and comments are no node elements.
  FlowTest::ParseProcessingText(context, "<processing>text<!-- c --><first/><second/><third/></processing>");
  // The text node and the comment are skipped, so only the three elements become vertices.
  EXPECT_EQ(context.VertexCount(), 3u);
  EXPECT_EQ(context.Model().NodeNames().at("first"), 0u);
  EXPECT_EQ(context.Model().NodeNames().at("second"), 1u);
  EXPECT_EQ(context.Model().NodeNames().at("third"), 2u);
}

// Subgraphs are listed in byte order of their names, not in document order.
TEST(FlowNodeElements, SubgraphsArePairedInNameOrder) {
  FlowBuildContext context;
  FlowTest::PretendFlowFile(context);
  FlowTest::ParseProcessingText(context, R"(<processing>
      <z1 subgraphBegin="zeta"/><z2 subgraphEnd="zeta"/><a1 subgraphBegin="Alpha"/><a2 subgraphEnd="Alpha"/>
    </processing>)");
  // "Alpha" sorts before "zeta" because upper-case letters come before lower-case ones in byte
  // order, although zeta is written first.
  EXPECT_EQ(context.Model().SubgraphNames(), (std::vector<std::string>{"Alpha", "zeta"}));
  ASSERT_EQ(context.Model().SubgraphPairs().size(), 2u);
  // Each pair links the node carrying subgraphBegin to the node carrying subgraphEnd of the same
  // name.
  EXPECT_EQ(context.Model().SubgraphPairs()[0].begin, context.Model().NodeNames().at("a1"));
  EXPECT_EQ(context.Model().SubgraphPairs()[0].end, context.Model().NodeNames().at("a2"));
  EXPECT_EQ(context.Model().SubgraphPairs()[1].begin, context.Model().NodeNames().at("z1"));
  EXPECT_EQ(context.Model().SubgraphPairs()[1].end, context.Model().NodeNames().at("z2"));
}

// Each row is a processing snippet and the exact FlowConfigurationError text it must produce;
// "closest" suggestions list known names near the bad one.
TEST(FlowNodeElements, RefusedNodeElements) {
  // Pairs a rejected processing snippet with the exact error text it must raise.
  struct Case {
    std::string processing;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"(<processing><n processPolicy="Any"/></processing>)",
       "Unknown process policy 'Any' (node 'n' in flow file /flows/test.xml: expected AllParents or AnyParent)"},
      {R"(<processing><a/><n processPolicy="AllParent"/></processing>)",
       "Unknown process policy 'AllParent' (node 'n' in flow file /flows/test.xml: expected AllParents or "
       "AnyParent; closest: 'AllParents', 'AnyParent')"},
      {R"(<processing><n processPolicy=""/></processing>)",
       "Unknown process policy '' (node 'n' in flow file /flows/test.xml: expected AllParents or AnyParent)"},
      {R"(<processing><a subgraphBegin="g"/><b subgraphBegin="g"/><c subgraphEnd="g"/><d subgraphEnd="h"/></processing>)",
       "Subgraph begin duplicate name: subgraphBegin='g' of element 'b' in flow file /flows/test.xml, and of element "
       "'a' in flow file /flows/test.xml: each subgraph has one of each"},
      {R"(<processing><a subgraphBegin="g"/><b subgraphEnd="g"/><c subgraphBegin="h"/><d subgraphEnd="g"/></processing>)",
       "Subgraph end duplicate name: subgraphEnd='g' of element 'd' in flow file /flows/test.xml, and of element 'b' "
       "in flow file /flows/test.xml: each subgraph has one of each"},
      {R"(<processing><a subgraphBegin="g"/><b subgraphEnd="h"/></processing>)",
       "Subgraph begin/end name must match: subgraphBegin='g' of element 'a' in flow file /flows/test.xml has no "
       "subgraphEnd of its name; closest: 'h'"},
      // The first name in byte order that lacks its other end, with the names that lack the other kind.
      {R"(<processing><a subgraphEnd="g"/><b subgraphBegin="f"/><c subgraphBegin="x"/><d subgraphEnd="y"/></processing>)",
       "Subgraph begin/end name must match: subgraphBegin='f' of element 'b' in flow file /flows/test.xml has no "
       "subgraphEnd of its name; closest: 'g', 'y'"},
      {R"(<processing><a subgraphBegin="g"/><b/></processing>)",
       "Subgraph begin/end unbalanced: 'g' is named by more subgraphBegin than subgraphEnd attributes, first by "
       "element 'a' in flow file /flows/test.xml (1 subgraphBegin, 0 subgraphEnd in 'processing')"},
      {R"(<processing><a subgraphBegin="h"/><b subgraphEnd="h"/><c subgraphEnd="g"/><d subgraphEnd="h"/></processing>)",
       "Subgraph begin/end unbalanced: 'h' is named by more subgraphEnd than subgraphBegin attributes, first by "
       "element 'b' in flow file /flows/test.xml (1 subgraphBegin, 3 subgraphEnd in 'processing')"},
      {R"(<processing><n><sections><section semantic="x"/></sections></n></processing>)",
       "ERROR: node parameter section name must be provided (a 'section' of node 'n' in flow file /flows/test.xml: it "
       "has no name)"},
      {R"(<processing><n><sections><section name=""/></sections></n></processing>)",
       "ERROR: node parameter section name must be provided (a 'section' of node 'n' in flow file /flows/test.xml: its "
       "name is empty)"},
      {R"(<processing><fir/><other/><fir impl="CPP"/></processing>)",
       "Duplicate node name 'fir' in flow file /flows/test.xml: every node element needs its own name"},
      // Two names with the same 32-bit id.
      {R"(<processing><costarring/><liquid/></processing>)",
       "Node 'liquid' in flow file /flows/test.xml has the id 0x5e4daa9d of node 'costarring' (a hash collision): "
       "rename one"},
  };
  // Guards the hash-collision row: if these two names stopped sharing an id, that row would raise
  // a different error or none.
  ASSERT_EQ(Fnv1a32("costarring"), Fnv1a32("liquid"));
  for (const auto& c : cases) {
    FlowBuildContext context;
    FlowTest::PretendFlowFile(context);
    // Holds whatever the failing parse logs; the log text itself is not checked here.
    const LogCapture quiet;
    // Only FlowConfigurationError is caught, so any other exception escapes the loop and fails the
    // test.
    try {
      FlowTest::ParseProcessingText(context, c.processing);
      ADD_FAILURE() << c.processing << " was accepted";
    } catch (const FlowConfigurationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.processing;
    }
  }
}

// The subgraph ends are counted as the XPath query "./*/@subgraphBegin" (and End) counts them,
// pugixml's XPath being the reference: attributes of element children only, one per element (a
// repeated one too), prefixed names and deeper elements not.
TEST(FlowNodeElements, SubgraphEndsAreCountedAsTheXPathQueryCountsThem) {
  // Each shape is judged against pugixml's own XPath count rather than against a written
  // expectation.
  const std::vector<std::string> shapes = {
      R"(<processing><a subgraphBegin="g"/><b subgraphEnd="g"/></processing>)",
      R"(<processing><a subgraphBegin="g"/><!-- <c subgraphEnd="g"/> --><b/></processing>)",
      R"(<processing><a><x subgraphBegin="g"/></a><b subgraphEnd="g"/></processing>)",
      R"(<processing><a><x subgraphBegin="g"/></a><b/></processing>)",
      R"(<processing><a o:subgraphBegin="g" xmlns:o="urn:o"/><b subgraphEnd="g"/></processing>)",
      R"(<processing><a o:subgraphBegin="g" xmlns:o="urn:o"/><b/></processing>)",
      R"(<processing><a subgraphBegin="g" subgraphBegin="h"/><b subgraphEnd="g"/></processing>)",
      R"(<processing><a subgraphBegin="g" subgraphEnd="g"/></processing>)",
      R"(<processing><?pi subgraphBegin="g"?><a subgraphEnd="g"/></processing>)",
      R"(<processing>text<a subgraphBegin="g"/><b subgraphEnd="g"/><c subgraphend="h"/></processing>)",
  };
  for (const std::string& shape : shapes) {
    pugi::xml_document document;
    // parse_pi keeps the processing instruction in the tree, so the <?pi?> shape checks that its
    // text is not counted as an element attribute.
    ASSERT_TRUE(document.load_string(shape.c_str(), pugi::parse_default | pugi::parse_pi)) << shape;
    const pugi::xml_node processing = document.child("processing");
    // For example, the shape with x nested in a: the query finds no subgraphBegin on a direct
    // child and one subgraphEnd on b, so that shape must be refused as unbalanced.
    const bool unbalanced =
        processing.select_nodes("./*/@subgraphBegin").size() != processing.select_nodes("./*/@subgraphEnd").size();
    FlowBuildContext context;
    FlowTest::PretendFlowFile(context);
    const LogCapture quiet;
    std::string refusal;
    try {
      FlowTest::ParseProcessingText(context, shape);
    } catch (const std::exception& error) {
      refusal = error.what();
    }
    // Only the prefix is compared, so a balanced shape may still be refused for some other reason
    // without failing here.
    EXPECT_EQ(refusal.starts_with("Subgraph begin/end unbalanced"), unbalanced) << shape << ": " << refusal;
  }
}

// An unreadable boolean raises boost::bad_lexical_cast, not FlowConfigurationError, and its text
// names the file, the element and the attribute.
TEST(FlowNodeElements, UnreadableBooleanNamesFileElementAndAttribute) {
  FlowBuildContext context;
  FlowTest::PretendFlowFile(context);
  try {
    // "yes" is not accepted as a boolean, although other tests accept "true", "false" and "1".
    FlowTest::ParseProcessingText(context, R"(<processing><fir tapOutput="yes"/></processing>)");
    ADD_FAILURE() << "accepted";
  } catch (const boost::bad_lexical_cast& error) {
    EXPECT_STREQ(error.what(),
                 "Flow file /flows/test.xml: attribute 'tapOutput' of element 'fir' is 'yes', not a boolean");
  }
}

// Edges as "from->to" in the order they were added.
std::vector<std::string> Edges(const FlowBuildContext& context) {
  // Renders each edge of the root graph as "source->target" using the node names, in the order
  // boost::edges yields them.
  std::vector<std::string> edges;
  // Vertex descriptors of this graph are passed straight to GetNodeModel, so they are the same
  // indices as the node records.
  const auto& root = context.Graph().root;
  for (auto [e, end] = boost::edges(root); e != end; ++e) {
    edges.push_back(context.GetNodeModel(boost::source(*e, root)).name + "->" +
                    context.GetNodeModel(boost::target(*e, root)).name);
  }
  return edges;
}

// Table-driven check of the edges ParseConnections adds and the lines it logs for elements it
// skips.
TEST(FlowNodeElements, ConnectionTable) {
  struct Case {
    std::string title;
    std::string connections;
    std::vector<std::string> edges;  // sorted by edge index
    // The full log text, one line per skipped element or name, or "" when nothing is skipped.
    std::string log;
  };
  const std::vector<Case> cases = {
      {"attributes", R"(<connections><a to="b"/><c from="b"/></connections>)", {"a->b", "b->c"}, ""},
      {"nested to any depth",
       R"(<connections><a><b><c/><d to="e"/></b></a></connections>)",
       {"a->b", "b->c", "b->d", "d->e"},
       ""},
      {"from direction", R"(<connections><e connections="from"><c/><d/></e></connections>)", {"c->e", "d->e"}, ""},
      {"nested elements before attributes", R"(<connections><a to="e"><b/></a></connections>)", {"a->b", "a->e"}, ""},
      {"a nested direction of its own",
       R"(<connections><a><e connections="from"><d/></e></a></connections>)",
       {"a->e", "d->e"},
       ""},
      {"an invalid direction skips the element",
       R"(<connections><a connections="both" to="b"><c/></a><b to="c"/></connections>)",
       {"b->c"},
       "ignoring connection a which has invalid direction 'both' specified for connections (flow file "
       "/flows/test.xml: expected 'to' or 'from', the element is skipped with its nested elements)\n"},
      {"a nested invalid direction keeps the edge to its parent",
       R"(<connections><a><b connections="sideways" to="c"><c/></b></a></connections>)",
       {"a->b"},
       "ignoring connection b which has invalid direction 'sideways' specified for connections (flow file "
       "/flows/test.xml: expected 'to' or 'from', the element is skipped with its nested elements)\n"},
      {"a direction in other letters",
       R"(<connections><e connections="From"><d/></e><a to="b"/></connections>)",
       {"a->b"},
       "ignoring connection e which has invalid direction 'From' specified for connections (flow file "
       "/flows/test.xml: expected 'to' or 'from', the element is skipped with its nested elements; closest: "
       "'from')\n"},
      {"unknown names are logged",
       R"(<connections><a to="ghost"/><a to="b"/></connections>)",
       {"a->b"},
       "Connection destination not found: ghost, source: a (flow file /flows/test.xml: no node is named 'ghost', the "
       "connection is skipped)\n"},
  };
  // From the rows: a nested element links to its parent in the parent's direction; "from" reverses
  // that, so e with c and d gives c->e and d->e; nested elements are linked before the to and from
  // attributes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FlowBuildContext context;
    FlowTest::PretendFlowFile(context);
    // Nodes a to e must exist first, because connections only link known names; a name like
    // "ghost" is logged and its connection skipped.
    FlowTest::ParseProcessingText(context, "<processing><a/><b/><c/><d/><e/></processing>");
    pugi::xml_document document;
    FlowTest::ParseDocument(document, c.connections);
    // Created after the processing parse, so only lines logged by ParseConnections end up in
    // log.Text().
    const LogCapture log;
    // Returns normally even for invalid directions and unknown names; those rows are checked only
    // through the edges and the log.
    context.ParseConnections(document.child("connections"));
    EXPECT_EQ(Edges(context), c.edges);
    EXPECT_EQ(log.Text(), c.log);
  }
}

// Builds a chain n0->n1->...->n9999 from connection elements nested 10000 deep and checks that it
// is parsed and ordered completely.
TEST(FlowNodeElements, DeeplyNestedConnectionsDoNotExhaustTheStack) {
  constexpr int depth = 10000;
  std::string processing = "<processing>";
  std::string open;
  std::string close;
  // open nests each tag inside the one before, and close is prepended on each pass, so the tags
  // close innermost first.
  for (int i = 0; i < depth; ++i) {
    processing += "<n" + std::to_string(i) + "/>";
    open += "<n" + std::to_string(i) + ">";
    close = "</n" + std::to_string(i) + ">" + close;
  }
  processing += "</processing>";
  FlowBuildContext context;
  FlowTest::PretendFlowFile(context);
  FlowTest::ParseProcessingText(context, processing);
  pugi::xml_document document;
  // Each nested element links from its parent, giving one edge per level below the outermost.
  FlowTest::ParseDocument(document, "<connections>" + open + close + "</connections>");
  context.ParseConnections(document.child("connections"));
  // 10000 nodes in a chain give 9999 edges.
  EXPECT_EQ(boost::num_edges(context.Graph().root), static_cast<size_t>(depth - 1));
  // Ordering the chain must put its last node, n9999, at the end of the processing order.
  context.OrderGraph();
  EXPECT_EQ(context.GetNodeModel(context.Ordering().ProcessingOrder().back()).name, "n" + std::to_string(depth - 1));
}

// No PretendFlowFile call is needed here, because none of these blocks is refused.
TEST(FlowNodeElements, SharedMemoryBlocks) {
  FlowBuildContext context;
  pugi::xml_document document;
  FlowTest::ParseDocument(document, R"(<sharedMemory>
      <block id="hex" size="0x100" alignment="16" memoryModel="fast"/>
      <block id="padded" size=" 12abc" alignment="0X8"/>
      <block id="huge" size="99999999999" alignment="32768"/>
      <other id="ignored"/>
    </sharedMemory>)");
  context.ParseSharedMemory(document.child("sharedMemory"));
  // Only block elements are read; the other element is ignored, leaving three blocks keyed by
  // Fnv1a32 of their ids.
  ASSERT_EQ(context.Resources().MemoryBlocks().size(), 3u);
  const MemoryBlock& hex = context.Resources().MemoryBlocks().at(Fnv1a32("hex"));
  // "0x100" is read as hexadecimal, giving 256.
  EXPECT_EQ(hex.size, 256u);
  EXPECT_EQ(hex.alignment, 16u);
  // memoryModel keeps only the low 8 bits of Fnv1a32 of its text.
  EXPECT_EQ(hex.memoryModel, Fnv1a32("fast") & 0xFF);
  const MemoryBlock& padded = context.Resources().MemoryBlocks().at(Fnv1a32("padded"));
  // " 12abc" gives 12: the leading blank is skipped and reading stops at the first non-digit,
  // while "0X8" with an upper-case prefix gives 8.
  EXPECT_EQ(padded.size, 12u);
  EXPECT_EQ(padded.alignment, 8u);
  // A block without a memoryModel attribute gets 0.
  EXPECT_EQ(padded.memoryModel, 0u);
  // A size above the 32-bit range is clamped to the largest uint32, 4294967295, and the alignment
  // 32768 is the largest the rules allow.
  EXPECT_EQ(context.Resources().MemoryBlocks().at(Fnv1a32("huge")).size, 4294967295u);
}

// Each row is a sharedMemory body and the exact error text it must raise.
TEST(FlowNodeElements, RefusedSharedMemoryBlocks) {
  // Each text the flow format gives, then the block, where it is written and what it gives.
  const std::string unique =
      "Flow sharedMemory block must have a unique ID and alignment of power of 2. (block 'a' in "
      "flow file /flows/test.xml: ";
  const std::string noId = "ERROR: Flow sharedMemory block id must be provided (a block in flow file /flows/test.xml: ";
  const std::string noSize =
      "ERROR: Flow sharedMemory block size of integer type must be provided (block 'a' in flow file /flows/test.xml: ";
  const std::string noAlignment =
      "ERROR: Flow sharedMemory block alignment of non zero integer type must be provided. (block 'a' in flow file "
      "/flows/test.xml: ";
  // Alignment must be a power of two no greater than 32768.
  const std::string noPower = " is no power of two of at most 32768)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<block id="a" size="8" alignment="3"/>)", unique + "alignment='3'" + noPower},
      {R"(<block id="a" size="8" alignment="65536"/>)", unique + "alignment='65536'" + noPower},  // truncates to 0
      {R"(<block id="a" size="8" alignment="65538"/>)", unique + "alignment='65538'" + noPower},  // not taken for 2
      {R"(<block id="a" size="8" alignment="4294967298"/>)", unique + "alignment='4294967298'" + noPower},
      {R"(<block id="a" size="8" alignment="4"/><block id="a" size="16" alignment="4"/>)",
       unique + "the block in flow file /flows/test.xml has the id 'a')"},
      {R"(<block size="8" alignment="4"/>)", noId + "it has no id)"},
      {R"(<block id="" size="8" alignment="4"/>)", noId + "its id is empty)"},
      {R"(<block id="a" alignment="4"/>)", noSize + "it has no size)"},
      {R"(<block id="a" size="0" alignment="4"/>)", noSize + "size='0', expected a whole number above 0)"},
      {R"(<block id="a" size="-5" alignment="4"/>)", noSize + "size='-5', expected a whole number above 0)"},
      {R"(<block id="a" size="many" alignment="4"/>)", noSize + "size='many', expected a whole number above 0)"},
      {R"(<block id="a" size="8"/>)", noAlignment + "it has no alignment)"},
      {R"(<block id="a" size="8" alignment="0"/>)", noAlignment + "alignment='0', expected a power of two)"},
  };
  // Each row gets a fresh context, so the duplicate-id row is the only one where two blocks meet.
  for (const auto& [blocks, message] : cases) {
    FlowBuildContext context;
    FlowTest::PretendFlowFile(context);
    pugi::xml_document document;
    FlowTest::ParseDocument(document, "<sharedMemory>" + blocks + "</sharedMemory>");
    const LogCapture log;
    try {
      // Only FlowConfigurationError is caught; any other exception escapes and fails the test.
      context.ParseSharedMemory(document.child("sharedMemory"));
      ADD_FAILURE() << blocks << " accepted";
    } catch (const FlowConfigurationError& error) {
      EXPECT_EQ(std::string(error.what()), message) << blocks;
    }
    // The three texts about missing values are also logged; the uniqueness text is not.
    EXPECT_EQ(log.Text(), message.starts_with(unique) ? "" : message + "\n") << blocks;
  }
}

// No PretendFlowFile call is needed, because nothing here is refused; parameters are kept in
// document order.
TEST(FlowNodeElements, PublicParameters) {
  FlowBuildContext context;
  pugi::xml_document document;
  FlowTest::ParseDocument(document, R"(<publicParameters>
      <gain section="fe" type="int32" description="dB"><numerical min="-3" max="12"/></gain>
      <rate section="fe" type="float"><numerical min="0.5" max="" stride="0.25"/></rate>
      <mode section="app" type="double"><enumeration><item ordinal="1" description="one"/><item ordinal="-2"/></enumeration></mode>
      <scale section="app" type="double"><numerical min="1" max="2"/></scale>
      <plain section="app" type="uint16"/>
    </publicParameters>)");
  context.ParsePublicParameters(document.child("publicParameters"));
  ASSERT_EQ(context.Resources().PublicParameters().size(), 5u);
  const auto& gain = context.Resources().PublicParameters()[0];
  EXPECT_EQ(gain.name, "gain");
  EXPECT_EQ(gain.section, "fe");
  // The type text "int32" is stored as 2.
  EXPECT_EQ(gain.type, 2);
  EXPECT_EQ(gain.description, "dB");
  // An int32 parameter with a numerical element gets an integer range, and the stride defaults to
  // 1 when none is given.
  const auto& intRange = std::get<PublicParameterIntRange>(gain.info);
  EXPECT_EQ(intRange.min, -3);
  EXPECT_EQ(intRange.max, 12);
  EXPECT_EQ(intRange.stride, 1);
  // A float parameter gets a float range, and the empty max reads as 0.
  const auto& floatRange = std::get<PublicParameterFloatRange>(context.Resources().PublicParameters()[1].info);
  EXPECT_EQ(floatRange.min, 0.5f);
  EXPECT_EQ(floatRange.max, 0.0f);
  EXPECT_EQ(floatRange.stride, 0.25f);
  // An enumeration becomes a list of items in document order; a missing description is left as
  // empty text.
  const auto& items = std::get<PublicParameterEnumeration>(context.Resources().PublicParameters()[2].info);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ordinal, 1);
  EXPECT_EQ(items[0].description, "one");
  EXPECT_EQ(items[1].ordinal, -2);
  EXPECT_EQ(items[1].description, "");
  // A double parameter with a numerical element and a parameter with no numerical element both get
  // an integer range of all zeros, stride included.
  for (size_t i : {3u, 4u}) {
    const auto& unset = std::get<PublicParameterIntRange>(context.Resources().PublicParameters()[i].info);
    EXPECT_EQ(unset.min, 0);
    EXPECT_EQ(unset.max, 0);
    EXPECT_EQ(unset.stride, 0);
  }
}

// Each row is a publicParameters body and the exact error text it must raise; a missing section is
// reported before a missing type.
TEST(FlowNodeElements, RefusedPublicParameters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<p type="int32"/>)",
       "Public parameter section must be provided (public parameter 'p' in flow file /flows/test.xml: it has no "
       "section)"},
      {R"(<p/>)",
       "Public parameter section must be provided (public parameter 'p' in flow file /flows/test.xml: it has no "
       "section)"},
      {R"(<p section="" type="int32"/>)",
       "Public parameter section must be provided (public parameter 'p' in flow file /flows/test.xml: its section is "
       "empty)"},
      {R"(<p section="s"/>)",
       "Public parameter type must be provided (public parameter 'p' in flow file /flows/test.xml: it has no type)"},
      // Any other text would be written as a type of its own choosing.
      {R"(<p section="s" type="int77"/>)",
       "Unknown public parameter type 'int77' (public parameter 'p' in flow file /flows/test.xml: expected int32, "
       "uint32, int16, uint16, float, double or bool; closest: 'int32', 'int16')"},
      {R"(<p section="s" type="Int32"/>)",
       "Unknown public parameter type 'Int32' (public parameter 'p' in flow file /flows/test.xml: expected int32, "
       "uint32, int16, uint16, float, double or bool; closest: 'int32', 'uint32', 'int16')"},
      {R"(<p section="s" type="int32"><enumeration><item description="x"/></enumeration></p>)",
       "Public parameter enum ordinal must be provided (an item of public parameter 'p' in flow file "
       "/flows/test.xml: it has no ordinal)"},
      {R"(<p section="s" type="int32"/><p section="s" type="float"/>)",
       "Duplicate public parameter name and section combination. (public parameter 'p' in flow file "
       "/flows/test.xml: the one in flow file /flows/test.xml has its name and section)"},
  };
  for (const auto& [elements, message] : cases) {
    FlowBuildContext context;
    // Sets the file name that every expected message refers to.
    FlowTest::PretendFlowFile(context);
    pugi::xml_document document;
    FlowTest::ParseDocument(document, "<publicParameters>" + elements + "</publicParameters>");
    try {
      context.ParsePublicParameters(document.child("publicParameters"));
      ADD_FAILURE() << elements << " accepted";
    } catch (const FlowConfigurationError& error) {
      EXPECT_EQ(std::string(error.what()), message) << elements;
    }
  }
}

// The duplicate check joins name and section with '/', so ("a/b", "c") and ("a", "b/c") both
// become "a/b/c" and clash, while ("a", "b/d") becomes "a/b/d" and does not.
TEST(FlowNodeElements, PublicParameterKeysJoinNameAndSectionWithASlash) {
  FlowBuildContext clash;
  clash.Resources().AddPublicParameter({"a/b", "c", "int32", ""});
  clash.Resources().AddPublicParameter({"a", "b/c", "int32", ""});
  EXPECT_THROW(clash.CheckPublicParameterDuplicates(), FlowConfigurationError);
  FlowBuildContext apart;
  apart.Resources().AddPublicParameter({"a/b", "c", "int32", ""});
  apart.Resources().AddPublicParameter({"a", "b/d", "int32", ""});
  EXPECT_NO_THROW(apart.CheckPublicParameterDuplicates());
}

// An unreadable number raises boost::bad_lexical_cast, whose text names the file, the attribute,
// the element, the value and the expected type.
TEST(FlowNodeElements, UnreadablePublicParameterNumberNamesItsAttribute) {
  FlowBuildContext context;
  FlowTest::PretendFlowFile(context);
  pugi::xml_document document;
  FlowTest::ParseDocument(
      document, R"(<publicParameters><p section="s" type="int32"><numerical max="ten"/></p></publicParameters>)");
  try {
    context.ParsePublicParameters(document.child("publicParameters"));
    ADD_FAILURE() << "accepted";
  } catch (const boost::bad_lexical_cast& error) {
    EXPECT_STREQ(error.what(),
                 "Flow file /flows/test.xml: attribute 'max' of element 'numerical' is 'ten', not an int32");
  }
}

}  // namespace
