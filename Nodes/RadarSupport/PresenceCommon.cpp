/*
 * Builds and publishes the one-flag presence event. BuildPresenceStateFrame writes a size-prefixed
 * ParameterSet that holds a single Bool parameter. PublishPresenceState fills that frame with true
 * under the presence state section and toggle key, then hands its bytes to the node's event
 * service.
 */
#include "Nodes/RadarSupport/PresenceCommon.hpp"

#include <array>

#include "Core/Corvane.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

// The shape and data vectors are created before the VariantArrayBuilder starts, because a
// FlatBufferBuilder cannot build one table while another is open; each parent is created only
// after its children.
void BuildPresenceStateFrame(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId, uint32_t key, bool value) {
  const uint16_t one = 1;
  const uint8_t byte = value ? 1 : 0;
  const auto shape = builder.CreateVector(&one, 1);
  const auto data = builder.CreateVector(&byte, 1);
  ser::VariantArrayBuilder array(builder);
  // Bool is the schema's default type tag: written explicitly so readers need not rely on it.
  builder.ForceDefaults(true);
  array.add_type(ser::VariantType::Bool);
  // Forcing defaults is switched off right after the type tag, so the fields that follow are
  // written the usual way.
  builder.ForceDefaults(false);
  array.add_shape(shape);
  array.add_data_bool(data);
  const auto values = array.Finish();
  const std::array<flatbuffers::Offset<ser::Parameter>, 1> parameters{ser::CreateParameter(builder, key, values)};
  const std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sections{
      ser::CreateParameterSection(builder, sectionId, builder.CreateVector(parameters.data(), parameters.size()))};
  builder.FinishSizePrefixed(
      ser::CreateParameterSet(builder, builder.CreateVector(sections.data(), sections.size()), 0));
}

void PublishPresenceState(FlowNode& node) {
  // A node without services has nowhere to publish, so the event is dropped without notice.
  if (node.services == nullptr) return;
  // The 1024 bytes are only the initial reservation; the builder grows if the frame needs more.
  flatbuffers::FlatBufferBuilder builder(1024);
  BuildPresenceStateFrame(builder, PresenceSemantics::kPresenceStateSection, PresenceSemantics::kPresenceStateToggle,
                          true);
  node.services->GetEvents().Publish(&node, std::span<const uint8_t>(builder.GetBufferPointer(), builder.GetSize()));
}

}  // namespace Quillon::Corvane
