#pragma once
// Frames and parameter sets as Python objects. Every table becomes a `Pointed` over a dict of its
// fields, keyed vectors become `IDDict`s keyed by int ids, numeric arrays `VariantArray` views into
// the buffer (no numeric data is copied), strings Python str (bytes for a string that is not UTF-8).
// The views carry `token`: they are valid only during the call that hands them out
// (python/FrameViews.hpp).
//
// Run with the interpreter lock held; Python errors (an allocation that fails) propagate as
// py::error_already_set, malformed content as std::runtime_error. Nothing partial is returned.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "python/FrameViews.hpp"
#include "python/TableDeclarations.hpp"
#include "python/ValueClasses.hpp"

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// The objects are built lazily: a `Pointed` holds its table and makes its dict (signals, arrays,
// state changes) when first touched, while `token` is valid; the parts Python still holds when the
// call ends are built then (python/FrameViews.hpp). A frame holding strings, or state changes that
// do not verify, is built in full at once, so that its errors come from the call that hands it out.
// With a token of no running call everything is built at once.

// None for a null frame or set. `frameBytes`: the size-prefixed buffer whose root `frame` is, when
// known; a node returning the untouched frame then forwards these bytes (ForwardableFrameBytes).
py::object SignalFrameToDict(const Serialization::SignalFrame* frame, const ViewToken& token,
                             std::span<const uint8_t> frameBytes = {});
py::object ParameterSetToDict(const Serialization::ParameterSet* set, const ViewToken& token);
py::object SignalToDict(const Serialization::Signal* signal, const ViewToken& token);
py::object SignalArrayToDict(const Serialization::SignalArray* array, const ViewToken& token);
py::object ParameterSectionToDict(const Serialization::ParameterSection* section, const ViewToken& token);
py::object ParameterToDict(const Serialization::Parameter* parameter, const ViewToken& token);
// A `VariantArray` view, or for type String a str or (nested) lists of str, each string that is not
// UTF-8 as bytes.
py::object VariantArrayToPython(const Serialization::VariantArray* array, const ViewToken& token);

// The dict of one table, its parts lazy (python/ValueClasses.hpp). `pointee`: the value of the
// pointed entry when it has been made already.
py::dict TableToDict(TableKind kind, const void* table, const ViewToken& token, py::handle pointee = {});
// The value of the table's pointed entry alone; a null object when its field is absent.
py::object TablePointee(TableKind kind, const void* table, const ViewToken& token);

}  // namespace Quillon::Corvane::Python
