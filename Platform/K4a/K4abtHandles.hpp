#pragma once
// Owning handles over the body tracker's plain-function interface (Platform/K4a/K4abtApi.hpp), in
// the manner of Platform/K4a/K4aHandles.hpp.
#include "Platform/K4a/K4aHandles.hpp"
#include "Platform/K4a/K4abtApi.hpp"

namespace k4abt {

using tracker = k4a::unique_handle<k4abt_tracker_t, k4abt_tracker_destroy>;
using frame = k4a::unique_handle<k4abt_frame_t, k4abt_frame_release>;

}  // namespace k4abt
