#pragma once
// Python objects to frames and parameter sets: what a Python-class node returns from `process` and
// hands to `publish_parameters`.
//
// Accepted forms, level by level (an "entry" is an item of a dict, or of a Pointed's dict; a
// "member" is, for a dict, its item; for any other object its attribute, else its item when the
// object's membership test reports the key):
//
//   frame          dict or Pointed with the entries sequence_number, timestamp, tag (ints),
//                  state_changes (a parameter set) and signals (a container); anything else is a
//                  frame with every field at its default
//   signal         dict or Pointed: id "signal_semantic", arrays "arrays"; else a container
//   array          dict or Pointed: id "array_semantic", value "array"; else the value itself
//   parameter set  any object: sections from the member "array", else the object itself
//   section        any object: id from the member "name", parameters from "parameters"
//   parameter      any object: id from the member "name", values from "values"
//
// Containers are dicts and IDDicts (keyed: a str key stands for its Fnv1a32 id) or lists (each
// element carries its own id). An element that carries its id but not its content ("flat form")
// loses the id entry or member, and is then taken whole as the content. Array values are NumPy
// arrays and other buffer objects (by element type), nested lists of bool, float, int or str, or
// such scalars.
//
// What came from a frame goes back as it came. A `Pointed` that points at its content entry and
// lacks it (a signal without arrays, an array without its table, a section without parameters, a
// parameter without values, a set without sections: what the conversions to Python make of such
// tables) is written without that field; a signal or array made from a frame keeps the id it has
// there, 0 included (one a script builds must carry an id that is not 0). A `VariantArray` view is
// written from the table it shows: its type (Bool as Binary, as its buffer reads), its shape (an
// absent one as [count] when that fits), and its own data vector as far as the shape reaches (all
// of it, or none when absent, where the shape claims more); a type the schema does not know keeps
// its type and shape alone. The strings of a String array made from a frame, when their Python
// value still equals what the frame holds, are written back as the frame holds them (bytes that
// are no UTF-8 included). Within one conversion, what many references lead to in the frame (a view's
// table, a data or shape vector, a String table, a vector of strings, a string, a vector of arrays
// or parameters that several signals or sections share: one Python object each, see
// python/FrameConversions.hpp) is written once and shared, so that the copy stays linear in the
// frame's size.
//
// Every failure is thrown, never reported by a result: std::runtime_error with the texts of the
// element conversions, py::cast_error for values that do not convert to their field's type,
// py::error_already_set for what the converted objects raise.
//
// Builders. A top-level conversion writes into a `ConversionBuilder`: a builder taken from a
// process-wide pool for the conversion's lifetime and given back, memory kept, afterwards. Python
// code reached while a conversion runs (a mapping's __getitem__, a buffer request, another Python
// thread that gets the interpreter lock meanwhile) may start conversions of its own: they take
// other builders and never see this one. The interpreter lock guards the pool: builders are made
// and destroyed with it held, as every conversion runs.
//
//   ConversionBuilder builder;
//   std::span<const uint8_t> bytes = builder.Finish(DictToSignalFrame(builder.Get(), frame));
//   record.Assign(bytes);  // bytes valid while `builder` lives
//
// Run with the interpreter lock held.
#include <flatbuffers/flatbuffers.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <span>

#include "python/TableDeclarations.hpp"

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// What one conversion has copied from frame storage already (python/FromPython.cpp).
struct CopyMemo;

// The builder the conversions write into: a flatbuffers builder with the memo of its conversion.
class MemoBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  MemoBuilder();
  ~MemoBuilder();
  MemoBuilder(const MemoBuilder&) = delete;
  MemoBuilder& operator=(const MemoBuilder&) = delete;

  CopyMemo& Memo() noexcept { return *memo_; }

 private:
  std::unique_ptr<CopyMemo> memo_;
};

class ConversionBuilder {
 public:
  // A cleared builder of the pool (a new one of 1024 bytes when every pooled builder is in use).
  ConversionBuilder();
  // Gives the builder back to the pool.
  ~ConversionBuilder();
  ConversionBuilder(const ConversionBuilder&) = delete;
  ConversionBuilder& operator=(const ConversionBuilder&) = delete;

  MemoBuilder& Get() noexcept { return *builder_; }

  // Finishes at `root` with a 4-byte size prefix and no file identifier; the bytes stay valid
  // until the builder is used again or destroyed.
  template <class T>
  std::span<const uint8_t> Finish(flatbuffers::Offset<T> root) {
    builder_->FinishSizePrefixed(root);
    return {builder_->GetBufferPointer(), builder_->GetSize()};
  }

 private:
  std::unique_ptr<MemoBuilder> builder_;
};

// A table written by an element conversion and the id it carries (its key field; 0 when absent).
template <class T>
struct KeyedOffset {
  flatbuffers::Offset<T> offset;
  uint32_t id = 0;
};

// Top-level conversions.
flatbuffers::Offset<Serialization::SignalFrame> DictToSignalFrame(MemoBuilder& builder, py::handle object);
flatbuffers::Offset<Serialization::ParameterSet> DictToParameterSet(MemoBuilder& builder, py::handle object);

// Element conversions; `id` is the id the enclosing container gives the element (0 in a list).
KeyedOffset<Serialization::Signal> DictToSignal(MemoBuilder& builder, py::handle object, uint32_t id);
KeyedOffset<Serialization::SignalArray> DictToSignalArray(MemoBuilder& builder, py::handle object, uint32_t id);
KeyedOffset<Serialization::ParameterSection> DictToParameterSection(MemoBuilder& builder, py::handle object,
                                                                    uint32_t id);
KeyedOffset<Serialization::Parameter> DictToParameter(MemoBuilder& builder, py::handle object, uint32_t id);

// One array value. Extents above 65535 do not fit the shape and are refused; arrays in any memory
// layout are written in the row-major order of their shape.
flatbuffers::Offset<Serialization::VariantArray> NumpyToVariantArray(MemoBuilder& builder, py::handle object);

}  // namespace Quillon::Corvane::Python
