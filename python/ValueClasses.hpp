#pragma once
// The module's value classes: views of arrays inside flow storage (`VariantArray`), mappings keyed
// by 32-bit ids (`IDDict`), dicts with one pointed entry (`Pointed`), the input frames of a
// Python-class node (`SignalFrameBuffers`); plus the id rule for Python keys.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "python/FrameViews.hpp"

namespace Quillon::Serialization {
struct VariantArray;
struct SignalFrame;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {
class FrameRecord;
}

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// Id of a Python key: a str is the Fnv1a32 of its UTF-8 text (up to the first NUL); any other
// object is int() of it, which must lie in 0 .. 2^32-1. Otherwise std::runtime_error
// "couldn't convert <repr> to ID".
uint32_t PyObjectToID(py::handle key);

// Python `VariantArray`: the buffer protocol over one VariantArray table in flow storage.
struct NumpyVariantArray {
  const Serialization::VariantArray* table = nullptr;
  ViewToken token;
};

// Python `IDDict`: wraps a dict by reference; every key given is turned into its id first.
struct IDDict {
  py::dict dict;
};

// Python `Pointed`: a dict with one pointed entry; item access, membership and the buffer go to
// that entry, attributes to the dict.
struct Pointed {
  py::str key;
  py::dict dict;
};

// Python `SignalFrameBuffers`: the input frames of a node call, in input order. Never owns the
// records.
class PySignalFrameBuffers {
 public:
  // `reader` names the node reading the frames, for the error on a record holding raw bytes.
  PySignalFrameBuffers(std::vector<FrameRecord*> records, ViewToken token, std::string reader = "Python node")
      : records_(std::move(records)), token_(std::move(token)), reader_(std::move(reader)) {}

  size_t size() const;  // checks the token
  // The index-th frame; null when its producer last returned Break or the record holds no frame.
  // std::out_of_range (IndexError) at or past the end; a record holding raw bytes (no frame) is a
  // FlowProcessError naming the reader and the index.
  const Serialization::SignalFrame* at(uint32_t index) const;
  const ViewToken& Token() const noexcept { return token_; }

 private:
  std::vector<FrameRecord*> records_;
  ViewToken token_;
  std::string reader_;
};

// Binds VariantArray, IDDict, Pointed, SignalFrameBuffers and FlowContext, in this order.
void BindValueClasses(py::module_& module);

}  // namespace Quillon::Corvane::Python
