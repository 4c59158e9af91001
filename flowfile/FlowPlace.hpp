#pragma once
// Where a part of a flow document stands, kept past its reading for a message that may come to need
// its line: the line is counted only then (ReadMarks::LinesOf), so that a load that needs none reads
// no file twice. Free of the XML library.
#include <cstddef>
#include <cstdint>

namespace Quillon::Corvane {

// Where a node of a document was written: its offset in the text parsed from one of the reader's
// sources (a node copied in from an include fragment stands in the fragment's file).
struct XmlOrigin {
  uint32_t source = 0;  // index into the marks' sources
  ptrdiff_t offset = -1;
};

struct XmlPlace {
  XmlOrigin origin;
  const char* attribute = nullptr;  // the part is this attribute of the element (a literal)
};

// A place not known: in no source, so that no file is named and no line counted for it.
inline constexpr uint32_t kNoSource = UINT32_MAX;
inline constexpr XmlPlace kNoPlace{{kNoSource, -1}, nullptr};

}  // namespace Quillon::Corvane
