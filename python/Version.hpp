#pragma once
// The release of the module and its command runner. The build checks these against the CMake
// project version, so the two cannot drift apart.
#include <string_view>

namespace Quillon::Corvane {

inline constexpr int kVersionMajor = 6;
inline constexpr int kVersionMinor = 4;
inline constexpr int kVersionPatch = 139;
inline constexpr std::string_view kVersionText = "6.4.139";
inline constexpr std::string_view kCliVersionText = "Corvane 6.4.139";
inline constexpr std::string_view kCliTitle = "Corvane CLI";

}  // namespace Quillon::Corvane
