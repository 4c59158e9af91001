#pragma once
// Declarations of the frame and parameter tables that the conversion headers name, so that they
// need not include the generated code.

namespace Quillon::Serialization {
struct SignalFrame;
struct Signal;
struct SignalArray;
struct VariantArray;
struct ParameterSet;
struct ParameterSection;
struct Parameter;
}  // namespace Quillon::Serialization
