#pragma once
// The process-wide table from node-type ids (Fnv1a32 of the type name) to node factories.
//
// Filled once at start-up: plug-ins first, then the built-in node types, the first registration of
// an id winning. After start-up it is only read. Built-in node types do not insert themselves
// while static initialisers run (their order across object files is unspecified on Linux); they
// queue their registration (Core/NodeRegistration.hpp) and `RegisterBuiltInNodeTypes` inserts the
// queue once, after the plug-in loader has run. A lookup before that call inserts them then, so a
// program without plug-ins needs no start-up code at all.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

struct NodeKeyTable;

using NodeFactory = std::function<std::shared_ptr<FlowNode>(uint32_t nodeId)>;
using NodeFactoryFunction = std::shared_ptr<FlowNode> (*)(uint32_t nodeId);
// Ascending by type id; the same map a plug-in's FactoryFunctions export returns.
using NodeFactoryMap = std::map<uint32_t, NodeFactory>;
// A plug-in's FactoryFunctions accessor; holds a reference to its loaded library.
using PluginFactoryAccessor = std::function<const NodeFactoryMap&()>;

// Whether a built-in node type runs in place (processInplace="true": its data slot is its first
// parent's, so it rewrites the record its parent wrote). Every built-in registration declares it.
// A flow description giving the attribute to a type that declares Refused loads with a Warning and
// the node gets a record of its own; a compiled flow whose node of such a type shares its parent's
// record is refused when the nodes are made. Plug-in types and types a program inserts itself
// declare nothing: they check the flag themselves, as in-place types do at build-up.
enum class InPlace : uint8_t {
  Refused,    // clears or rebuilds its record before it has read all of its input
  Supported,  // gives the same frames in place: it forwards, writes no record, or reads its whole
              // input before it rewrites a shared record (tests/python/test_in_place_nodes.py)
};

// The `implementation` byte of a node record.
enum class ImplementationType : int8_t {
  Unknown = -1,
  CPP = 0,
  MATLAB = 1,
  PYTHON = 2,
  JULIA = 3,
};

// "__unknown__", "CPP", "MATLAB", "PYTHON", "JULIA" for -1..3; "" for anything else.
const char* ImplementationTypeName(int32_t value);

class NodeRegistry {
 public:
  // Created on first use; destroyed at process exit (factories first, then plug-in references).
  static NodeRegistry& Instance();

  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;
  ~NodeRegistry();

  // Keeps the first factory of an id; a later one is dropped without a message. True when inserted.
  bool Insert(uint32_t typeId, NodeFactory factory);
  // Insert, and when inserted the type's declared in-place support.
  void InsertBuiltIn(uint32_t typeId, NodeFactory factory, InPlace inPlace);
  // The declared in-place support of a type; none for types that declared nothing.
  std::optional<InPlace> InPlaceSupport(uint32_t typeId) const;
  // Instance().Insert with the pointer wrapped (null gives an empty factory). The result only lets
  // it initialise a static registrar.
  static bool Register(uint32_t typeId, NodeFactoryFunction function);
  // A copy of the factory of `typeId`, or an empty function. Inserts the queued built-in node types
  // first when nobody has done so yet.
  NodeFactory Find(uint32_t typeId);

  // Keeps a loaded plug-in (and its library) alive as long as the registry.
  void AddPluginAccessor(PluginFactoryAccessor accessor);

  NodeFactoryMap factories;
  std::map<uint32_t, InPlace> inPlaceSupport;  // built-in types only
  std::vector<PluginFactoryAccessor> pluginAccessors;
  // The types whose factory a plug-in gave, each with the key table the plug-in declared for it
  // (Core/NodeKeyTable.hpp); null when it declared none: the type's keys are not known.
  std::map<uint32_t, std::shared_ptr<const NodeKeyTable>> pluginKeyTables;
  // What the plug-in loader did, for the message of a type nobody registered: the folders it
  // searched, quoted as resolved (with a note after one it could not search), and the libraries it
  // could not load, quoted, each with the reason.
  std::vector<std::string> pluginFolders;
  std::vector<std::string> failedPlugins;

 private:
  NodeRegistry() = default;
};

// One queued built-in registration (see Core/NodeRegistration.hpp).
struct BuiltInNodeType {
  const char* typeName = nullptr;
  NodeFactoryFunction factory = nullptr;
  const char* marker = nullptr;  // "{SizeInfo:NNNNNNN:name}"
  InPlace inPlace = InPlace::Refused;
};

// Queues a built-in node type; called by static initialisers only.
void QueueBuiltInNodeType(const BuiltInNodeType& entry);
// The queued built-in node types, sorted by type name.
std::vector<BuiltInNodeType> QueuedBuiltInNodeTypes();
// Inserts every queued built-in node type into the registry (keep-first), once per process; later
// calls do nothing. The module's start-up calls it after the plug-in loader so that a plug-in's
// type of the same name wins.
void RegisterBuiltInNodeTypes();

}  // namespace Quillon::Corvane

// Every source that makes or holds node factories records their layout, for the plug-in loader
// (Core/PluginNotes.hpp).
CORVANE_PLUGIN_NOTE(
    Registry,
    ::Quillon::Corvane::PluginNotes::RegistryFacts<::Quillon::Corvane::NodeFactory, ::Quillon::Corvane::NodeFactoryMap,
                                                   std::shared_ptr<::Quillon::Corvane::FlowNode>>())
