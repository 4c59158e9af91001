#pragma once
// Binds node members to parameters by dotted key ("Tracker.TrackSortWeightTent": section, then
// parameter name). At the top of SetParameters a node stores the incoming set in `parameterSet`;
// each registerParameter call then copies the parameter's values into its member at once and runs
// the callback. A parameter the set does not hold leaves the member (and the callback) alone, so
// the same calls serve the full start-up configuration and sparse sets published at run time.
//
// Targets: int32_t (reads Int32), float (reads Float), bool (reads Bool). Type code, format and
// description document the parameter; they are not checked.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quillon::Corvane {

// (name, section): the section is the text before the first '.', the name everything after it.
// A key without a dot gives two empty texts.
std::pair<std::string, std::string> SplitParameterKey(std::string_view key);

namespace RegisterParameter {

struct paramObj;  // callbacks always receive null
using Callback = std::function<void(paramObj*)>;

class Adapter {
 public:
  // One size-prefixed ParameterSet, owned by the caller; assigned before any registration.
  std::span<const uint8_t> parameterSet;

  // Row `row` of the parameter `name` of section `sectionId` into target[0 .. columns-1]. A 2-D
  // value [r, c] gives its row; a value of another shape gives its first (at most 1000) values for
  // row 0 and throws std::runtime_error for a later row. Extra values are dropped with a Warning
  // each. Runs `callback` whenever the parameter had data of the target's type.
  template <class T>
  void getVector(uint32_t sectionId, std::string_view name, T* target, uint32_t row, uint32_t columns,
                 Callback callback);

  // Rows 0 .. rows-1 of the parameter into targets[0 .. rows-1], each with its own copy of the callback.
  template <class T>
  void registerParameter(std::string_view key, int typeCode, const char* format, uint32_t rows, uint32_t columns,
                         const std::vector<T*>& targets, const char* description, Callback callback);

  // Row 0 into `target`.
  template <class T>
  void registerParameter(std::string_view key, int typeCode, const char* format, uint32_t columns, T* target,
                         const char* description);

  // One bool value.
  void registerParameter(std::string_view key, int typeCode, const char* format, bool* target, const char* description);

  // Row 0 of the parameter `name` of section `sectionId`, for helpers that find their section by id.
  template <class T>
  void registerParameter(uint32_t sectionId, std::string_view name, int typeCode, const char* format, uint32_t columns,
                         T* target);
};

}  // namespace RegisterParameter
}  // namespace Quillon::Corvane
