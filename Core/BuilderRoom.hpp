#pragma once
// How many bytes a builder takes in front of its content without a new allocation: a failed one
// leaves a FlatBufferBuilder broken, so a record that must keep its frame when memory runs out
// builds aside when the room is short.
#include <flatbuffers/flatbuffers.h>

#include <cstddef>

namespace Quillon::Corvane {

namespace detail {
// The builder's storage, reached as its derived classes may reach it.
struct BuilderStorage : flatbuffers::FlatBufferBuilder {
  static constexpr auto kStorage = &BuilderStorage::buf_;
};
}  // namespace detail

inline size_t BuilderRoom(const flatbuffers::FlatBufferBuilder& builder) {
  const flatbuffers::vector_downward& storage = builder.*detail::BuilderStorage::kStorage;
  return storage.capacity() - storage.size() - storage.scratch_size();
}

}  // namespace Quillon::Corvane
