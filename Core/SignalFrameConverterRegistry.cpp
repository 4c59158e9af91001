// The host's converter table. A node plug-in has its own SignalFrameConverterRegistry, which asks
// the host's table through the injected proxy (plugins/PluginKit/PluginKit.cpp); keeping the table
// apart from FrameRecord.cpp lets plug-ins compile in the record's reading step without it.
#include <algorithm>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"

namespace Quillon::Corvane {

namespace {

struct ConverterEntry {
  int32_t id;
  SignalFrameConverter converter;
};

std::vector<ConverterEntry>& ConverterTable() {
  static std::vector<ConverterEntry> table;
  return table;
}

}  // namespace

void SignalFrameConverterRegistry::Register(int32_t id, SignalFrameToFlatbuffer toFlatbuffer,
                                            SignalFrameFromFlatbuffer fromFlatbuffer) {
  auto& table = ConverterTable();
  auto it =
      std::lower_bound(table.begin(), table.end(), id, [](const ConverterEntry& e, int32_t key) { return e.id < key; });
  if (it == table.end() || it->id != id) it = table.insert(it, ConverterEntry{id, {}});
  it->converter = {toFlatbuffer, fromFlatbuffer};
}

SignalFrameConverter SignalFrameConverterRegistry::Get(int32_t id) {
  const auto& table = ConverterTable();
  auto it =
      std::lower_bound(table.begin(), table.end(), id, [](const ConverterEntry& e, int32_t key) { return e.id < key; });
  if (it == table.end() || it->id != id) ThrowRuntimeError("No SignalFrame converter for NodeImpl");
  return it->converter;
}

}  // namespace Quillon::Corvane
