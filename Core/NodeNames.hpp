#pragma once
// The names of the nodes made from flows, by id (the Fnv1a32 of the name): texts of the framework
// that name a node by its id also give its name as the flow file writes it. The node factory enters
// every node it makes, under the flow it is made for. Two flows may hold nodes of one id under
// different names (ids are hashes): a lookup takes the name in the flow at work on the calling
// thread (FlowScope), and outside one only a name that every living node of the id shares.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

class FlowNode;

class NodeNames {
 public:
  // While alive, the flow `flow` (its runner) is at work on this thread: nodes made are entered
  // under it, and lookups take its names first. Scopes nest (a flow run by a node of another).
  class FlowScope {
   public:
    explicit FlowScope(const void* flow) : previous_(Active()) { Active() = flow; }
    ~FlowScope() { Active() = previous_; }
    FlowScope(const FlowScope&) = delete;
    FlowScope& operator=(const FlowScope&) = delete;

   private:
    const void* previous_;
  };
  // The flow at work on this thread; null outside every FlowScope.
  static const void* ActiveFlow() { return Active(); }

  // Which entry an Enter made; given back to Leave.
  struct Handle {
    void* names = nullptr;  // the table of the entry's flow
    uint32_t entry = 0;
  };
  // Enters the name of a node being made for `flow`; each Enter is matched by a Leave of the handle
  // it returns when that node goes, so the table holds the names of the nodes that live (a process
  // loading many flows does not grow). One name may live in several flows at once: it stays until
  // the last leaves.
  static Handle Enter(uint32_t nodeId, std::string_view typeName, std::string_view name, const void* flow);
  static void Leave(Handle handle);
  // (type, name) of the node of the id in the active flow; without one there, the name every
  // living node of the id has; empty texts when none lives or their names differ.
  static std::pair<std::string, std::string> Find(uint32_t nodeId);
  // Room for `count` more nodes of the active flow: a flow of many nodes is made at once.
  static void Reserve(std::size_t count);
  // The ids that living nodes made from flows have.
  static std::size_t Size();

 private:
  static const void*& Active() {
    thread_local const void* active = nullptr;
    return active;
  }
};

// `node` entered in the table under `nodeId` and the active flow for as long as it lives (the
// returned pointer shares its ownership and leaves the table when the last owner lets go).
std::shared_ptr<FlowNode> WithNameEntered(std::shared_ptr<FlowNode> node, uint32_t nodeId, std::string_view typeName,
                                          std::string_view name);
// `factory(nodeId)`, with the node's name entered while the factory runs, so that what its making
// says (a plug-in's constructor, the watch around a plug-in's factory) names it too; the node made
// keeps the entry as WithNameEntered's does. Null when the factory gives none.
std::shared_ptr<FlowNode> MadeWithNameEntered(const std::function<std::shared_ptr<FlowNode>(uint32_t)>& factory,
                                              uint32_t nodeId, std::string_view typeName, std::string_view name);

// "<typeName> node <id> (<name>)" for a node made from a flow; "node <id>" for any other.
inline std::string NamedNode(uint32_t nodeId) {
  const auto [type, name] = NodeNames::Find(nodeId);
  if (type.empty()) return "node " + std::to_string(nodeId);
  return NodeName(type, nodeId) + " (" + name + ")";
}

// `text` with the name of the node its "<typeName> node <id>: " prefix names (NodeErrorPrefix)
// added after the id, where the node was made from a flow; other texts unchanged. The prefix may
// follow a lead-in of the delivery ("Error setting parameters: ").
std::string WithNodeName(const std::string& text);

}  // namespace Quillon::Corvane
