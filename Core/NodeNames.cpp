#include "Core/NodeNames.hpp"

#include <cctype>
#include <cstdint>

#include "Common/LogTextFilter.hpp"

namespace Quillon::Corvane {

std::string WithNodeName(const std::string& text) {
  // The first " node <digits>: ", as NodeErrorPrefix writes it.
  for (std::size_t at = text.find(" node "); at != std::string::npos; at = text.find(" node ", at + 1)) {
    const std::size_t digits = at + 6;
    std::size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    if (end == digits || end - digits > 10 || text.compare(end, 2, ": ") != 0) continue;
    const unsigned long long id = std::stoull(text.substr(digits, end - digits));
    if (id > UINT32_MAX) return text;
    const std::string name = NodeNames::Find(static_cast<uint32_t>(id)).second;
    return name.empty() ? text : text.substr(0, end) + " (" + name + ")" + text.substr(end);
  }
  return text;
}

std::shared_ptr<FlowNode> WithNameEntered(std::shared_ptr<FlowNode> node, uint32_t nodeId, std::string_view typeName,
                                          std::string_view name) {
  struct Holder {
    std::shared_ptr<FlowNode> node;
    uint32_t id = 0;
    std::string type;
    std::string name;
    const void* flow = nullptr;
    bool entered = false;
    ~Holder() {
      node.reset();  // what the node says as it goes still names it
      if (entered) NodeNames::Leave(id, type, name, flow);
    }
  };
  auto holder = std::make_shared<Holder>();
  holder->id = nodeId;
  holder->type = typeName;
  holder->name = name;
  holder->flow = NodeNames::ActiveFlow();
  NodeNames::Enter(nodeId, typeName, name, holder->flow);
  holder->entered = true;
  FlowNode* const raw = node.get();
  holder->node = std::move(node);
  return std::shared_ptr<FlowNode>(std::move(holder), raw);
}

namespace {

// Messages that nodes log under their own "<typeName> node <id>: " prefix get the node's name too.
// Set when this object is linked in, that is wherever texts are renamed at all.
[[maybe_unused]] const bool g_logNamesNodes = (SetLogTextFilter(&WithNodeName), true);

}  // namespace

}  // namespace Quillon::Corvane
