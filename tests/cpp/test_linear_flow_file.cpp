// The .cvl file form: what the writer puts in the buffer (read back with a raw reader of the
// flatbuffers layout, independent of the generated accessors), what the reader refuses, and the
// byte-identical round trip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "kit/FileContent.hpp"
#include "kit/ScratchFolder.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
namespace fs = std::filesystem;

namespace {

using TestKit::ReadBytes;
using TestKit::ScratchFolder;
using TestKit::WriteBytes;

// Reads the flatbuffers layout by hand: a table starts with a signed offset back to its vtable;
// the vtable holds its own size, the table size and one 16-bit field offset per field (0: absent).
class RawTable {
 public:
  // Keeps a pointer to the buffer rather than a copy, so the vector must outlive every RawTable
  // made from it, including those that Table and Element return; position_ is the table's absolute
  // byte offset in the buffer.
  RawTable(const std::vector<uint8_t>& buffer, uint32_t position) : buffer_(&buffer), position_(position) {}

  template <class T>
  T At(uint32_t position) const {
    // Value-initialised, and filled by memcpy so that positions need no alignment; the bytes land
    // in host order, which matches the little-endian layout on a little-endian host.
    T value{};
    EXPECT_LE(position + sizeof(T), buffer_->size());
    std::memcpy(&value, buffer_->data() + position, sizeof(T));
    return value;
  }
  uint16_t FieldOffset(uint16_t vtableSlot) const {
    // The table's first word is a signed offset subtracted from the table's position: in the bare
    // buffer of the no-node test the table sits at 8 with offset 4, so its vtable is at 4.
    const uint32_t vtable = position_ - static_cast<uint32_t>(At<int32_t>(position_));
    const uint16_t vtableSize = At<uint16_t>(vtable);
    // A slot at or past the vtable's own size counts as absent: the bare vtable's size 4 covers
    // only its two size words, so every field slot from 4 up reads 0.
    return vtableSlot < vtableSize ? At<uint16_t>(vtable + vtableSlot) : 0;
  }
  bool Has(uint16_t slot) const { return FieldOffset(slot) != 0; }
  template <class T>
  T Scalar(uint16_t slot) const {
    // Only meaningful for a present field; for an absent one the offset 0 makes it read the
    // table's own first word, not the schema default, so callers check Has first or know the field
    // is written.
    return At<T>(position_ + FieldOffset(slot));
  }
  // Position of what an offset field points to (table, vector length word or string length word).
  uint32_t Target(uint16_t slot) const {
    // An offset field holds an unsigned distance counted from the field's own position, not from
    // the table start.
    const uint32_t field = position_ + FieldOffset(slot);
    return field + At<uint32_t>(field);
  }
  // The child table's position comes from the same forward offset as any other reference field.
  RawTable Table(uint16_t slot) const { return {*buffer_, Target(slot)}; }
  uint32_t VectorLength(uint16_t slot) const { return At<uint32_t>(Target(slot)); }
  // Element `i` of a vector of tables.
  RawTable Element(uint16_t slot, uint32_t i) const {
    // Elements start after the vector's 4-byte length word; each is a 4-byte offset counted from
    // its own position, so the target is `at` plus the value read there.
    const uint32_t at = Target(slot) + 4 + 4 * i;
    return {*buffer_, at + At<uint32_t>(at)};
  }
  // Bytes of element `i` of a vector of structs of `size` bytes.
  std::vector<uint8_t> StructBytes(uint16_t slot, uint32_t i, uint32_t size) const {
    // Structs are stored inline, so `size` must be the struct's full size with padding: 12 for
    // ranges and memory blocks, 8 for section references.
    const uint32_t at = Target(slot) + 4 + size * i;
    return {buffer_->begin() + at, buffer_->begin() + at + size};
  }
  std::string String(uint16_t slot) const {
    const uint32_t at = Target(slot);
    // The length word excludes the terminating zero, so the string takes exactly that many bytes
    // after it.
    return std::string(reinterpret_cast<const char*>(buffer_->data() + at + 4), At<uint32_t>(at));
  }

 private:
  const std::vector<uint8_t>* buffer_;
  uint32_t position_;
};

// The buffer opens with a 4-byte offset to the root table, counted from byte 0; no size prefix is
// expected before it.
RawTable RawRoot(const std::vector<uint8_t>& buffer) {
  uint32_t root = 0;
  std::memcpy(&root, buffer.data(), 4);
  return {buffer, root};
}

// vtable slots (4 + 2 * field id)
namespace Slot {
// Fields of the root flow table, field ids 0 to 6 in this order.
constexpr uint16_t Nodes = 4, Ranges = 6, RecordCount = 8, Context = 10, MemoryBlocks = 12, GlobalParameters = 14,
                   PublicParameters = 16;
// The only field read from the context table.
constexpr uint16_t RootDir = 4;
// Fields of a node table; DataSlot is field 10, so its slot is 24.
constexpr uint16_t Id = 4, Name = 6, Type = 8, Implementation = 10, Flags = 12, Subscriptions = 14, Sections = 16,
                   Parameters = 18, ProcessPolicy = 20, Inputs = 22, DataSlot = 24;
// Fields of a public parameter table; PpInfoType is the union's type byte and PpInfo its table
// offset.
constexpr uint16_t PpName = 4, PpSection = 6, PpDescription = 8, PpType = 10, PpInfoType = 12, PpInfo = 14;
}  // namespace Slot

std::unique_ptr<ser::NodeModelT> Node(uint32_t id, std::string name, std::string type, std::vector<uint32_t> inputs,
                                      uint32_t dataSlot, uint8_t flags = 0) {
  // Only the listed fields are set; implementation, sections, subscriptions, parameters and
  // process policy keep the object API defaults.
  auto node = std::make_unique<ser::NodeModelT>();
  node->id = id;
  node->name = std::move(name);
  node->type = std::move(type);
  node->inputs = std::move(inputs);
  node->data_slot = dataSlot;
  node->flags = flags;
  return node;
}

// Three nodes (the last two a subgraph), two memory blocks given in descending id order, global
// parameters and one public parameter of each kind.
ser::LinearFlowT RichFlow() {
  ser::LinearFlowT flow;
  // Flag 0x01 is the root bit that the last node leaves out, so this node is the root and reads
  // slot 0 alone.
  auto source = Node(ser::Fnv1a32("source"), "source", "countingSource", {0}, 1, 0x01);
  // The first value of a section reference is written first: the raw check expects 77, then the
  // hash of "shared".
  source->sections = {ser::SectionRef(0, ser::Fnv1a32("source")), ser::SectionRef(77, ser::Fnv1a32("shared"))};
  source->parameters = {1, 2, 3, 4, 5, 6, 7, 8};
  auto first = Node(ser::Fnv1a32("first"), "first", "frameBuffer", {1}, 2, 0x12);
  first->subscriptions = {5, 6};
  first->process_policy = 1;
  // Every flag bit but the root's: a root reads the tick frame alone.
  auto last = Node(ser::Fnv1a32("last"), "last.py.Cls", "last.py.Cls", {2, 1}, 2, 0xFE);
  last->implementation = 2;
  flow.nodes.push_back(std::move(source));
  flow.nodes.push_back(std::move(first));
  flow.nodes.push_back(std::move(last));
  // Ranges cover node indices from begin up to but not including end: [0, 1) holds the source, and
  // [1, 3) holds the two subgraph nodes.
  flow.ranges = {ser::ProcessingRange(0, 1, false), ser::ProcessingRange(1, 3, true)};
  flow.record_count = 3;
  // The ids are given descending on purpose; the writer puts block 17 before block 900.
  flow.memory_blocks = {ser::MemoryBlockEntry(900, 4096, 64, 0x5A), ser::MemoryBlockEntry(17, 10, 4, 0)};
  flow.global_parameters = {9, 9, 9, 9, 9};

  auto integer = std::make_unique<ser::PublicParameterT>();
  integer->name = "gain";
  integer->section = "source";
  integer->description = "input gain";
  integer->type = ser::VariantType::Int32;
  ser::NumericalIntT intRange;
  intRange.min = -3;
  intRange.max = 12;
  intRange.stride = 3;
  integer->info.Set(intRange);
  // With no section or description set, the writer leaves both fields out.
  auto real = std::make_unique<ser::PublicParameterT>();
  real->name = "threshold";
  real->type = ser::VariantType::Float;
  ser::NumericalFloatT floatRange;
  floatRange.min = 0.5f;
  floatRange.max = 2.5f;
  floatRange.stride = 0.25f;
  real->info.Set(floatRange);
  auto choice = std::make_unique<ser::PublicParameterT>();
  choice->name = "mode";
  choice->section = "first";
  choice->type = ser::VariantType::String;
  ser::EnumerationT items;
  // Ordinal 0 is the default, so the first item's ordinal field is not written.
  for (int32_t ordinal : {0, 1, 4}) {
    auto item = std::make_unique<ser::EnumerationItemT>();
    item->ordinal = ordinal;
    item->description = "choice " + std::to_string(ordinal);
    items.items.push_back(std::move(item));
  }
  choice->info.Set(std::move(items));
  flow.public_parameters.push_back(std::move(integer));
  flow.public_parameters.push_back(std::move(real));
  flow.public_parameters.push_back(std::move(choice));
  return flow;
}

// Copies the built bytes into a vector the caller owns, so they remain after the serializer goes
// out of scope.
std::vector<uint8_t> Built(ser::LinearFlowT flow, const FlowRootDirectory& root = {}) {
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(std::move(flow), root);
  auto bytes = serializer.GetBuffer();
  return {bytes.begin(), bytes.end()};
}

void ExpectLoadRefused(const std::string& path, const std::string& text) {
  LinearFlowSerializer serializer(nullptr);
  // Only a FlowLoadError with exactly this text passes; any other exception type escapes and fails
  // the test.
  try {
    serializer.Load(path);
    FAIL() << "loaded: " << text;
  } catch (const FlowLoadError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  // A refused load leaves the serializer without a flow, not with a partial one.
  EXPECT_EQ(serializer.GetLinearFlow(), nullptr);
}

}  // namespace

TEST(LinearFlowFile, BuildSaveLoadSaveIsByteIdenticalAndReadsBackTheModel) {
  ScratchFolder dir;
  LinearFlowSerializer built(nullptr);
  built.BuildLinearFlow(RichFlow());
  built.Save(dir.File("first.cvl"));

  LinearFlowSerializer loaded(nullptr);
  loaded.Load(dir.File("first.cvl"));
  loaded.Save(dir.File("second.cvl"));
  const auto first = ReadBytes(dir.File("first.cvl"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, ReadBytes(dir.File("second.cvl")));
  // Save writes the serializer's buffer unchanged, so the file matches the built bytes.
  EXPECT_EQ(first, std::vector<uint8_t>(built.GetBuffer().begin(), built.GetBuffer().end()));

  const auto expected = RichFlow();
  // UnPack hands back an owning raw pointer, which the unique_ptr takes over.
  std::unique_ptr<ser::LinearFlowT> back(loaded.GetLinearFlow()->UnPack());
  ASSERT_EQ(back->nodes.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto& in = *expected.nodes[k];
    const auto& out = *back->nodes[k];
    EXPECT_EQ(out.id, in.id);
    EXPECT_EQ(out.name, in.name);
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.implementation, in.implementation);
    // Only the low six flag bits survive: 0x12 stays, and 0xFE becomes 0x3E.
    EXPECT_EQ(out.flags, in.flags & 0x3F);
    EXPECT_EQ(out.subscriptions, in.subscriptions);
    ASSERT_EQ(out.sections.size(), in.sections.size());
    for (size_t s = 0; s < in.sections.size(); ++s) {
      EXPECT_EQ(out.sections[s].semantic(), in.sections[s].semantic());
      EXPECT_EQ(out.sections[s].section(), in.sections[s].section());
    }
    EXPECT_EQ(out.parameters, in.parameters);
    EXPECT_EQ(out.process_policy, in.process_policy);
    EXPECT_EQ(out.inputs, in.inputs);
    EXPECT_EQ(out.data_slot, in.data_slot);
  }
  EXPECT_EQ(back->record_count, 3u);
  ASSERT_EQ(back->ranges.size(), 2u);
  EXPECT_TRUE(back->ranges[1].subgraph());
  EXPECT_EQ(back->ranges[1].begin(), 1u);
  EXPECT_EQ(back->ranges[1].end(), 3u);
  EXPECT_EQ(back->global_parameters, expected.global_parameters);
  ASSERT_EQ(back->public_parameters.size(), 3u);
  EXPECT_EQ(back->public_parameters[0]->info.AsNumericalInt()->max, 12);
  EXPECT_EQ(back->public_parameters[1]->info.AsNumericalFloat()->stride, 0.25f);
  ASSERT_EQ(back->public_parameters[2]->info.AsEnumeration()->items.size(), 3u);
  EXPECT_EQ(back->public_parameters[2]->info.AsEnumeration()->items[2]->description, "choice 4");
}

TEST(LinearFlowFile, WriterLeavesOutDefaultsAndKeepsTheSixFlagBits) {
  ser::LinearFlowT flow;
  // All of 0xFF's low six bits are kept, and the empty name and data slot 0 are defaults that the
  // writer omits.
  flow.nodes.push_back(Node(7, "", "plain", {0}, 0, 0xFF));  // CPP, slot 0, no name
  flow.nodes.push_back(Node(8, "unknownImpl", "x", {0}, 0, 0xC0));
  // -1 differs from the default, so it is written even though no implementation has that number.
  flow.nodes.back()->implementation = -1;
  flow.nodes.back()->process_policy = 5;
  flow.ranges = {ser::ProcessingRange(0, 2, false)};  // a flow of nodes runs them in ranges
  flow.record_count = 1;
  const auto bytes = Built(std::move(flow));
  // The refusal tests rely on this verifier, so a buffer the writer makes must pass it.
  ASSERT_TRUE(VerifyLinearFlowBuffer(bytes));

  const RawTable root = RawRoot(bytes);
  EXPECT_EQ(root.VectorLength(Slot::Ranges), 1u);
  EXPECT_FALSE(root.Has(Slot::MemoryBlocks));
  EXPECT_FALSE(root.Has(Slot::GlobalParameters));
  EXPECT_FALSE(root.Has(Slot::PublicParameters));
  EXPECT_EQ(root.Scalar<uint32_t>(Slot::RecordCount), 1u);
  ASSERT_TRUE(root.Has(Slot::Context));  // always written, here without root_dir
  EXPECT_FALSE(root.Table(Slot::Context).Has(Slot::RootDir));

  ASSERT_EQ(root.VectorLength(Slot::Nodes), 2u);
  const RawTable plain = root.Element(Slot::Nodes, 0);
  EXPECT_EQ(plain.Scalar<uint32_t>(Slot::Id), 7u);
  EXPECT_FALSE(plain.Has(Slot::Name));
  EXPECT_EQ(plain.String(Slot::Type), "plain");
  EXPECT_FALSE(plain.Has(Slot::Implementation));
  EXPECT_FALSE(plain.Has(Slot::DataSlot));
  EXPECT_FALSE(plain.Has(Slot::Subscriptions));
  EXPECT_FALSE(plain.Has(Slot::Sections));
  EXPECT_FALSE(plain.Has(Slot::Parameters));
  EXPECT_FALSE(plain.Has(Slot::ProcessPolicy));
  EXPECT_EQ(plain.Scalar<uint8_t>(Slot::Flags), 0x3F);
  EXPECT_EQ(plain.VectorLength(Slot::Inputs), 1u);

  const RawTable unknown = root.Element(Slot::Nodes, 1);
  // Implementation and process policy are stored as single signed bytes.
  EXPECT_EQ(unknown.Scalar<int8_t>(Slot::Implementation), -1);
  EXPECT_EQ(unknown.Scalar<int8_t>(Slot::ProcessPolicy), 5);
  EXPECT_FALSE(unknown.Has(Slot::Flags));  // 0xC0 masked to 0, a default
}

TEST(LinearFlowFile, StructVectorsAreWrittenWithZeroPaddingAndBlocksAscendById) {
  const auto bytes = Built(RichFlow());
  const RawTable root = RawRoot(bytes);

  ASSERT_EQ(root.VectorLength(Slot::Ranges), 2u);
  // Begin and end take four bytes each, and the bool takes one byte followed by three zero padding
  // bytes.
  EXPECT_EQ(root.StructBytes(Slot::Ranges, 0, 12), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(root.StructBytes(Slot::Ranges, 1, 12), (std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}));

  ASSERT_EQ(root.VectorLength(Slot::MemoryBlocks), 2u);
  // {id 17, size 10, alignment 4, model 0} then {id 900, size 4096, alignment 64, model 0x5A}
  EXPECT_EQ(root.StructBytes(Slot::MemoryBlocks, 0, 12), (std::vector<uint8_t>{17, 0, 0, 0, 10, 0, 0, 0, 4, 0, 0, 0}));
  // 900 is 0x0384, stored as 0x84, 0x03; 4096 is 0x1000, stored as 0x00, 0x10; then alignment 64
  // in two bytes and model 0x5A in the low byte of the last two.
  EXPECT_EQ(root.StructBytes(Slot::MemoryBlocks, 1, 12),
            (std::vector<uint8_t>{0x84, 3, 0, 0, 0, 0x10, 0, 0, 64, 0, 0x5A, 0}));

  const RawTable source = root.Element(Slot::Nodes, 0);
  ASSERT_EQ(source.VectorLength(Slot::Sections), 2u);
  const uint32_t shared = ser::Fnv1a32("shared");
  std::vector<uint8_t> expected{77, 0, 0, 0};
  // The hash is laid out low byte first, to match the little-endian struct field.
  for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(shared >> (8 * i)));
  EXPECT_EQ(source.StructBytes(Slot::Sections, 1, 8), expected);
}

TEST(LinearFlowFile, PublicParametersCarryTheirInfoByKind) {
  const auto bytes = Built(RichFlow());
  const RawTable root = RawRoot(bytes);
  ASSERT_EQ(root.VectorLength(Slot::PublicParameters), 3u);

  const RawTable integer = root.Element(Slot::PublicParameters, 0);
  EXPECT_EQ(integer.String(Slot::PpName), "gain");
  EXPECT_EQ(integer.String(Slot::PpSection), "source");
  EXPECT_EQ(integer.String(Slot::PpDescription), "input gain");
  // The declared type is stored as a 16-bit value: Int32 is 2 here.
  EXPECT_EQ(integer.Scalar<uint16_t>(Slot::PpType), 2);
  // Union type 1 is the integer range, 2 the float range and 3 the enumeration, as the three
  // parameters show.
  EXPECT_EQ(integer.Scalar<uint8_t>(Slot::PpInfoType), 1);
  const RawTable intRange = integer.Table(Slot::PpInfo);
  // The range table's min, max and stride are its fields 0, 1 and 2, at slots 4, 6 and 8.
  EXPECT_EQ(intRange.Scalar<int32_t>(4), -3);
  EXPECT_EQ(intRange.Scalar<int32_t>(6), 12);
  EXPECT_EQ(intRange.Scalar<int32_t>(8), 3);

  const RawTable real = root.Element(Slot::PublicParameters, 1);
  EXPECT_FALSE(real.Has(Slot::PpSection));
  EXPECT_FALSE(real.Has(Slot::PpDescription));
  EXPECT_EQ(real.Scalar<uint8_t>(Slot::PpInfoType), 2);
  const RawTable floatRange = real.Table(Slot::PpInfo);
  EXPECT_EQ(floatRange.Scalar<float>(4), 0.5f);
  EXPECT_FALSE(floatRange.Has(10));  // reserved_0: false, left out
  EXPECT_FALSE(floatRange.Has(12));  // reserved_1

  const RawTable choice = root.Element(Slot::PublicParameters, 2);
  EXPECT_EQ(choice.Scalar<uint8_t>(Slot::PpInfoType), 3);
  const RawTable enumeration = choice.Table(Slot::PpInfo);
  // The items vector is the enumeration's field 0; each item holds its ordinal at slot 4 and its
  // description at slot 6.
  ASSERT_EQ(enumeration.VectorLength(4), 3u);
  EXPECT_FALSE(enumeration.Element(4, 0).Has(4));  // ordinal 0 left out
  EXPECT_EQ(enumeration.Element(4, 2).Scalar<int32_t>(4), 4);
  EXPECT_EQ(enumeration.Element(4, 2).String(6), "choice 4");
}

TEST(LinearFlowFile, RootDirectoryIsWrittenOnlyWhenExplicitOrAsked) {
  struct Case {
    FlowRootDirectory root;
    std::optional<bool> write;
    const char* expected;  // null: no root_dir field
  };
  // With no request, only an explicit, non-empty directory is written; true writes even an
  // implicit one; false suppresses even an explicit one.
  const Case cases[] = {
      {{"/flows/here", false}, std::nullopt, nullptr},
      {{"/flows/explicit", true}, std::nullopt, "/flows/explicit"},
      {{"", true}, std::nullopt, nullptr},
      {{"/flows/here", false}, true, "/flows/here"},
      {{"/flows/explicit", true}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.effective + (c.root.isExplicit ? " explicit" : " implicit"));
    LinearFlowSerializer serializer(nullptr);
    // The builder accepts a flow with no nodes; only loading such a file is refused.
    serializer.BuildLinearFlow(ser::LinearFlowT{}, c.root, c.write);
    const std::vector<uint8_t> bytes(serializer.GetBuffer().begin(), serializer.GetBuffer().end());
    const RawTable context = RawRoot(bytes).Table(Slot::Context);
    if (c.expected) {
      EXPECT_EQ(context.String(Slot::RootDir), c.expected);
    } else {
      EXPECT_FALSE(context.Has(Slot::RootDir));
    }
  }
}

TEST(LinearFlowFile, AFileWithoutNodesIsRefusedNamingIt) {
  ScratchFolder dir;
  // root offset 8 | vtable {size 4, table size 4} | table: soffset 4 back to the vtable
  const std::vector<uint8_t> bare{8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};
  // The same flow written with a size prefix by mistake: read without one, the prefix is the root
  // offset, which lands on the table's last word and its vtable, an empty flow too.
  std::vector<uint8_t> prefixed{12, 0, 0, 0};
  // Read as a root offset, the prefix 12 points at a table whose offset 4 leads back to the vtable
  // at 8, whose size 4 holds no fields.
  prefixed.insert(prefixed.end(), bare.begin(), bare.end());
  // A vector of no nodes.
  flatbuffers::FlatBufferBuilder b;
  // Positional arguments follow the field order: nodes as an empty vector, no ranges, record count
  // 1.
  b.Finish(ser::CreateLinearFlow(b, b.CreateVector(std::vector<flatbuffers::Offset<ser::NodeModel>>{}), 0, 1));
  const std::vector<uint8_t> noNodes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  for (const auto& bytes : {bare, prefixed, noNodes}) {
    // Each buffer passes the verifier, so the refusal comes from the no-node check; its message
    // names the path as given.
    ASSERT_TRUE(VerifyLinearFlowBuffer(bytes));
    WriteBytes(dir.File("nothing.cvl"), bytes);
    ExpectLoadRefused(dir.File("nothing.cvl"),
                      "Linear flow file '" + dir.File("nothing.cvl") + "' holds no node: nothing to run");
  }
}

TEST(LinearFlowFile, ReaderRefusesBuffersThatDoNotVerify) {
  ScratchFolder dir;
  const auto good = Built(RichFlow());
  // Halving the good buffer must still cut into its tables, which a tiny buffer would not show.
  ASSERT_GT(good.size(), 64u);
  auto withRoot = [&](uint32_t root) {
    auto bytes = good;
    // Only the root offset changes, and every other byte stays valid.
    std::memcpy(bytes.data(), &root, 4);
    return bytes;
  };
  auto truncated = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + size); };
  // The "first" node's name: its terminating zero overwritten, the string runs on.
  auto unterminated = [&] {
    auto bytes = good;
    const std::string name = "countingSource";
    // The search finds the first occurrence of these bytes; a string's 4-byte length word sits
    // just before its characters.
    auto it = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    EXPECT_NE(it, bytes.end());
    // The string's length word precedes it; make it claim more bytes than the buffer holds.
    const uint32_t huge = 0x7FFFFFF0u;
    std::memcpy(&*(it - 4), &huge, 4);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {8}},
      {"four bytes", {4, 0, 0, 0}},
      {"root offset 0", withRoot(0)},
      {"root offset at the end", withRoot(static_cast<uint32_t>(good.size()))},
      {"root offset past the end", withRoot(static_cast<uint32_t>(good.size()) + 100)},
      {"root offset at 2^31", withRoot(0x80000000u)},
      {"misaligned root", withRoot(RawRoot(good).At<uint32_t>(0) + 1)},
      {"truncated to half", truncated(good.size() / 2)},
      {"truncated by 4 bytes", truncated(good.size() - 4)},
      {"string length past the end", unterminated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VerifyLinearFlowBuffer(c.bytes));
    WriteBytes(dir.File("bad.cvl"), c.bytes);
    // Unlike the no-node message, this one names the absolute path and the byte count, which is 0
    // for the empty case.
    ExpectLoadRefused(dir.File("bad.cvl"), "Buffer integrity verification has failed. File " +
                                               std::filesystem::absolute(dir.File("bad.cvl")).string() + " (" +
                                               std::to_string(c.bytes.size()) +
                                               " bytes) is truncated or no compiled flow");
  }
}

TEST(LinearFlowFile, UnknownInfoTypeIsAcceptedWithoutCheckingItsValue) {
  flatbuffers::FlatBufferBuilder b;
  auto range = ser::CreateNumericalInt(b, 1, 2, 3);
  auto name = b.CreateString("odd");
  // Section and description are 0, meaning absent; 7 is outside the three known union types, and
  // its table is an integer range.
  auto parameter = ser::CreatePublicParameter(b, name, 0, 0, ser::VariantType::Int32,
                                              static_cast<ser::PublicParameterInfo>(7), range.Union());
  std::vector<flatbuffers::Offset<ser::PublicParameter>> parameters{parameter};
  auto vector = b.CreateVector(parameters);
  auto context = ser::CreateLinearFlowContext(b);
  // A file holds some nodes, in ranges that run them: here one root.
  const auto tick = b.CreateVector(std::vector<uint32_t>{0});
  const std::vector<flatbuffers::Offset<ser::NodeModel>> nodes{
      ser::CreateNodeModel(b, 1, 0, 0, 0, NodeFlags::Root, 0, 0, 0, 0, tick)};
  const std::vector<ser::ProcessingRange> ranges{ser::ProcessingRange(0, 1, false)};
  // Memory blocks and global parameters are 0 (absent), and the parameter vector comes last.
  b.Finish(ser::CreateLinearFlow(b, b.CreateVector(nodes), b.CreateVectorOfStructs(ranges), 1, context, 0, 0, vector));
  const std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  EXPECT_TRUE(VerifyLinearFlowBuffer(bytes));

  ScratchFolder dir;
  WriteBytes(dir.File("info7.cvl"), bytes);
  LinearFlowSerializer serializer(nullptr);
  serializer.Load(dir.File("info7.cvl"));
  // The loader keeps the unknown union type as it was stored rather than rejecting or clearing it.
  EXPECT_EQ(static_cast<int>(serializer.GetLinearFlow()->public_parameters()->Get(0)->info_type()), 7);
}
