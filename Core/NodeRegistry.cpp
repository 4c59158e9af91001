/*
 * Keeps the process-wide node factory table and the queue of built-in registrations. Static
 * initialisers only queue entries. RegisterBuiltInNodeTypes, run once under call_once, sorts the
 * queue by name and inserts each entry keep-first, so ids a plug-in inserted earlier stay. Find
 * triggers that insertion before every lookup.
 */
#include "Core/NodeRegistry.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Core/BuiltInNodeTypes.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane {

const char* ImplementationTypeName(int32_t value) {
  static const char* const names[] = {"__unknown__", "CPP", "MATLAB", "PYTHON", "JULIA"};
  // Index is value + 1, so -1 lands on the first name.
  return value >= -1 && value <= 3 ? names[value + 1] : "";
}

NodeRegistry& NodeRegistry::Instance() {
  static NodeRegistry registry;
  return registry;
}

NodeRegistry::~NodeRegistry() {
  // Factories copied from plug-ins hold code of those libraries: drop them before the last
  // library reference goes.
  factories.clear();
  inPlaceSupport.clear();
  pluginAccessors.clear();
}

bool NodeRegistry::Insert(uint32_t typeId, NodeFactory factory) {
  // One lower_bound serves both the duplicate test and the hint for emplace_hint.
  auto it = factories.lower_bound(typeId);
  if (it != factories.end() && it->first == typeId) return false;
  factories.emplace_hint(it, typeId, std::move(factory));
  return true;
}

void NodeRegistry::InsertBuiltIn(uint32_t typeId, NodeFactory factory, InPlace inPlace) {
  // A type a plug-in registered first keeps what the plug-in's node does: nothing is declared.
  if (Insert(typeId, std::move(factory))) inPlaceSupport[typeId] = inPlace;
}

std::optional<InPlace> NodeRegistry::InPlaceSupport(uint32_t typeId) const {
  const auto it = inPlaceSupport.find(typeId);
  if (it == inPlaceSupport.end()) return std::nullopt;
  return it->second;
}

bool NodeRegistry::Register(uint32_t typeId, NodeFactoryFunction function) {
  NodeFactory factory;
  // A null pointer gives an empty factory, which still takes the id: later registrations of it are
  // dropped, and Find hands back an empty function.
  if (function != nullptr) factory = function;
  Instance().Insert(typeId, std::move(factory));
  return true;
}

NodeFactory NodeRegistry::Find(uint32_t typeId) {
  RegisterBuiltInNodeTypes();
  auto it = factories.find(typeId);
  return it == factories.end() ? NodeFactory{} : it->second;
}

void NodeRegistry::AddPluginAccessor(PluginFactoryAccessor accessor) { pluginAccessors.push_back(std::move(accessor)); }

namespace {

std::vector<BuiltInNodeType>& Queue() {
  // Function-local so the queue exists when the first static initialiser queues, whatever the
  // order across object files.
  static std::vector<BuiltInNodeType> queue;
  return queue;
}

}  // namespace

void QueueBuiltInNodeType(const BuiltInNodeType& entry) { Queue().push_back(entry); }

std::vector<BuiltInNodeType> QueuedBuiltInNodeTypes() {
  std::vector<BuiltInNodeType> sorted = Queue();
  // stable_sort keeps queue order among equal names, so with keep-first insertion the first queued
  // registration of a name wins.
  std::stable_sort(sorted.begin(), sorted.end(), [](const BuiltInNodeType& a, const BuiltInNodeType& b) {
    return std::strcmp(a.typeName, b.typeName) < 0;
  });
  return sorted;
}

void RegisterBuiltInNodeTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& registry = NodeRegistry::Instance();
    for (const auto& entry : QueuedBuiltInNodeTypes()) {
      NodeFactory factory;
      if (entry.factory != nullptr) factory = entry.factory;
      // The stored id gets a copy of the factory before the Fnv1a32 id takes the moved original.
      if (const auto stored = StoredNodeTypeId(entry.typeName)) registry.InsertBuiltIn(*stored, factory, entry.inPlace);
      registry.InsertBuiltIn(Serialization::Fnv1a32(entry.typeName), std::move(factory), entry.inPlace);
    }
  });
}

}  // namespace Quillon::Corvane
