#pragma once
// A rewrite of every message the host's log writes, set by a layer above (the core adds node names
// to texts that name a node by its id). Null: texts are written as they are.
#include <string>

namespace Quillon {

using LogTextFilter = std::string (*)(const std::string& text);

// Set once, before the messages it should see; not for use while other threads log.
void SetLogTextFilter(LogTextFilter filter);

}  // namespace Quillon
