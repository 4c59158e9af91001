#pragma once
// One flow in its compiled, linear form: the finished LinearFlow flatbuffer (built from a flow
// description or read from a .cvl file) and everything a run builds from it: the nodes, the frame
// records, the processing ranges, each node's section list, the shared memory and the context.
//
// Calling order for one flow: Load, or BuildLinearFlow and optionally Save; then SetupRunner, which
// runs CreateMemoryBlocks, attaches the runner and delivers the parameters (SetParameters).
//
// A .cvl file is outside input. Load accepts it only when the flatbuffers verifier accepts the
// whole buffer (depth 64, 1,000,000 tables, alignment checked) and its contents are consistent:
//   - nodes need frame records, and there are at most (nodes + 1) records (slot 0 is the tick
//     frame; every other slot is some node's own);
//   - every data slot and every input slot is below the record count;
//   - every processing range lies within the nodes, and every node of a subgraph range has inputs;
//   - every position a node's parameter_files gives is below the count of the flow's parameter_files;
//   - node ids are unique (messages name a node by its id);
//   - the memory blocks, laid out, fit into the machine's memory.
// A flow without nodes and records, built from a description, is valid and runs as a no-op; a
// .cvl file without nodes is refused, since a run of it would end at once without a word (such a
// file is most often one written with a size prefix). Memory-block entries are checked
// when the flow is attached (alignment) and a repeated block id keeps its first entry.
//
// Nodes' `inputs` and `subscriptions` spans point into the held buffer and their `sections` into
// the per-node section lists: both stay valid until CreateMemoryBlocks runs again, the buffer is
// replaced or the serializer is destroyed. Nodes are destroyed after the records and the shared
// memory; a node's destructor must not touch either.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "Core/FrameRecord.hpp"

// The generated schema code stays out of this widely included header.
namespace Quillon::Serialization {
struct LinearFlow;
struct LinearFlowT;
struct LinearFlowContext;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

class NodeFactoryNative;

// A node's parameter files, each its size-prefixed sets, in the order the node lists them.
using ParameterFileList = std::vector<std::shared_ptr<const std::vector<uint8_t>>>;

// The root directory a flow description gives the linear flow it is compiled into.
struct FlowRootDirectory {
  // The description's effective root directory: its explicit rootDir (after variable
  // substitution) when it names one, else the folder of the flow file.
  std::string effective;
  // True when the description named a rootDir explicitly.
  bool isExplicit = false;
};

class LinearFlowSerializer {
 public:
  // `factory` makes the nodes (not owned; it must outlive CreateMemoryBlocks). Null: a plain
  // NodeFactoryNative.
  explicit LinearFlowSerializer(NodeFactoryNative* factory);
  ~LinearFlowSerializer();
  LinearFlowSerializer(const LinearFlowSerializer&) = delete;
  LinearFlowSerializer& operator=(const LinearFlowSerializer&) = delete;

  // Reads and checks a .cvl file and holds its bytes unchanged. The file's folder is recorded
  // first (also when reading fails). Throws the filesystem error of making the path absolute,
  // FileError (unreadable file), FlowLoadError "Buffer integrity verification has failed." and the
  // file's name and size (not a LinearFlow buffer), FlowLoadError naming the file when it holds no
  // node, or FlowLoadError naming the broken consistency rule. On failure the
  // previous buffer is kept.
  void Load(const std::string& path);

  // The whole file (AppendRegularFile). Throws FileError naming the path when it cannot be opened
  // or read, is no regular file or changes its size while read.
  static std::vector<uint8_t> ReadAll(const std::string& path);

  // Compiles a flow description that the XML reader has turned into the object form.
  //
  // Input contract of `flow`:
  //   - `nodes` in processing order (node k is the runner's node k), each with id, name, type,
  //     implementation (ImplementationType; -1 for an unknown name), flags (NodeFlags; bits above
  //     0x3F are dropped here), subscriptions, sections (in the description's order), parameters
  //     (parameter bytes: concatenated size-prefixed ParameterSets), parameter_files (positions
  //     in the flow's `parameter_files` of the node's files after `parameters`; one the flow does
  //     not hold throws FlowLoadError as CheckLinearFlowConsistency names it), process_policy,
  //     inputs (parents' data slots in connection order) and data_slot;
  //   - `ranges`: the plain and subgraph stretches of the processing order, in order;
  //   - `record_count`: the number of data slots (slot 0 included);
  //   - `memory_blocks`: {Fnv1a32(id text), size, alignment, low byte of Fnv1a32(memoryModel) or
  //     0}; written ascending by id (the order among equal ids is kept);
  //   - `global_parameters`: the flow's parameter bytes;
  //   - `parameter_files`: the files nodes list after their first, each its parameter bytes;
  //   - `public_parameters`: each with its info (NumericalInt, NumericalFloat or Enumeration);
  //   - `context` is ignored: the root directory comes from `rootDirectory`.
  // The root directory is written when `writeRootDirectory` says so or, when it is not given, when
  // the description named one explicitly (and it is not empty). Empty strings, empty vectors and
  // zero scalars are left out of the buffer; the context table is always written. Throws
  // FlowLoadError when the result breaks a consistency rule (then nothing changes).
  // `nodeParameters`, when not empty, holds one entry per node: a non-empty entry is that node's
  // parameter files in order (its `parameters` and `parameter_files` in `flow` are then ignored).
  // Either way each file is held once in the buffer however many nodes list it
  // (ParameterFilePacking: by the address of its bytes), so that a file listed by every node,
  // beside others or not, is held once; the files' positions are renumbered in order of use.
  void BuildLinearFlow(Serialization::LinearFlowT flow, const FlowRootDirectory& rootDirectory = {},
                       std::optional<bool> writeRootDirectory = std::nullopt,
                       std::span<const ParameterFileList> nodeParameters = {});

  // Holds `bytes`, one finished LinearFlow that the caller packed to the contract above (the flow
  // reader packs it from its records), once the consistency rules hold (FlowLoadError otherwise;
  // then nothing changes). Kept where the builder made it: a big flow's buffer is not copied.
  void TakeLinearFlow(flatbuffers::DetachedBuffer bytes);

  // Writes the held buffer exactly (after Load: the loaded file byte for byte), through a new file
  // renamed over the old one (ReplaceFile): a write that fails leaves a file there as it was.
  // Throws FileError (system error text, path) when the file cannot be written.
  void Save(const std::string& path) const;

  // Creates the flow's nodes (through the factory, one per NodeModel in processing order) and
  // rebuilds records, ranges, section lists, the context's root directory and the shared memory
  // from `root` (null: everything emptied). The consistency rules are checked first (FlowLoadError;
  // nothing changes then). A factory failure stops here with the earlier nodes kept and no ranges
  // or blocks set. A block alignment that is not a non-zero power of two throws
  // FlowConfigurationError after every node was created, and so does shared memory that cannot be
  // allocated.
  void CreateMemoryBlocks(const Serialization::LinearFlow* root);

  // Root directory: the context's non-empty root_dir, else the folder of the loaded file, else
  // empty. The flow name stays empty.
  void SetRootDirectory(const Serialization::LinearFlowContext* context);

  // Hands every node the global and then its own parameter files in order (SetNodeParameterFiles:
  // its `parameters`, then each file its `parameter_files` gives; older files hold all of a node's
  // sets in `parameters` and no `parameter_files`, and read as they always did). The first
  // failure propagates and later nodes get nothing; a set that does not verify ("FB buffer verify
  // failed", "FB buffer is incomplete") is named in parentheses after the text with the part that
  // holds it: "(set 2 of the flow's parameters)", "(set 1 of the own parameters of Node 'n' (id 7))",
  // "(set 1 of parameter file 3 of the flow, which Node 'n' (id 7) lists)". Requires a successful
  // CreateMemoryBlocks of the held buffer (std::logic_error otherwise).
  void SetParameters();

  // CreateMemoryBlocks with the held flow, FlowRunner::Attach with the serializer's records,
  // nodes, ranges and shared memory, then SetParameters.
  void SetupRunner(FlowRunner& runner);

  // The held LinearFlow; null before Load or BuildLinearFlow.
  const Serialization::LinearFlow* GetLinearFlow() const;
  std::span<const uint8_t> GetBuffer() const { return buffer_; }
  std::vector<FrameRecord>& Records() { return records_; }
  const std::vector<std::shared_ptr<FlowNode>>& Nodes() const { return nodes_; }
  const std::vector<RuntimeRange>& Ranges() const { return ranges_; }
  FlowSharedMemoryImpl& SharedMemory() { return sharedMemory_; }
  const FlowContext& Context() const { return context_; }
  // Folder of the last file Load was given; empty when none.
  const std::filesystem::path& FileFolder() const { return fileFolder_; }

 private:
  NodeFactoryNative* factory_ = nullptr;
  // One finished LinearFlow, no size prefix: the bytes Load read, or those a builder left.
  std::vector<uint8_t> read_;
  flatbuffers::DetachedBuffer built_;
  std::span<const uint8_t> buffer_;   // the one of them that holds the flow
  std::vector<SectionRef> sections_;  // the nodes' section lists, one after the other
  std::vector<std::shared_ptr<FlowNode>> nodes_;
  std::vector<RuntimeRange> ranges_;
  std::vector<FrameRecord> records_;
  FlowSharedMemoryImpl sharedMemory_;
  FlowContext context_;
  std::filesystem::path fileFolder_;
  // Counts buffer replacements; SetParameters pairs table i with node i only when every node was
  // created from the buffer of this generation.
  uint64_t bufferGeneration_ = 0;
  std::optional<uint64_t> nodesGeneration_;
};

// True when `bytes` is one LinearFlow buffer the reader accepts: more than 4 bytes, below 2 GiB, a
// root offset that is non-zero, below 2^31 and inside, and the verifier's full check.
bool VerifyLinearFlowBuffer(std::span<const uint8_t> bytes);

// Throws FlowLoadError naming the first broken consistency rule of `flow` (see the file comment).
void CheckLinearFlowConsistency(const Serialization::LinearFlow& flow);

}  // namespace Quillon::Corvane
