#pragma once
// What a node type reads from the parameter sets it is given (its key table) and what it does fed
// by the tick frame alone. A flow load names the sections and keys of its parameter texts that no
// node reads with these tables (python/ParameterNameCheck.hpp), and refuses a node that needs its
// parents' frames where it would see the tick frame alone (Core/TickFedNodes.hpp). The built-in
// types' tables are generated from the parameter tables atop the node headers
// (scripts/node_catalogue.py --emit-keys); a plug-in declares the tables of its types in the same
// text form (plugins/PluginKit/PluginKit.hpp), and a type without one is not checked.
//
// Text form, a line each (blank lines and lines starting with '#' are skipped; blanks separate):
//   type <name>                    starts the table of a type
//   frames own|tick|parents|sets|unknown
//                                  own: a source, it makes frames of its own; tick: it passes on
//                                  the frames it is fed (paced, gated, thinned out or checked), so
//                                  as a root it passes the tick frame on and makes none of its own;
//                                  parents: it needs its parents' frames, and a node of it that
//                                  would see the tick frame alone (a root, or a node whose every
//                                  chain of parents starts at a root of the kind tick) fails the
//                                  load; sets: as parents, but it also forwards published sets, so
//                                  such a node loads with a Warning; unknown (the default, so that
//                                  a table saying nothing never makes a load fail)
//   any: <key>...                  keys it reads in every section the node lists
//   first: <key>...                keys it reads in the first section the node lists (and in no
//                                  other)
//   listed <section>: <key>...     keys of the section of that name, when the node lists it
//   semantic <name>: <key>...      keys of the sections the node lists with that semantic
//   tagged <key>: <key>...         keys of the sections the node lists that hold the key <key> (a
//                                  tag such as "__semantic_rd"; the same text must hold it: each
//                                  parameter set is read on its own)
//   fixed <section>: <key>...      keys of the section of that name, read whether the node lists it
//                                  or not ("Tracker" of the tracker, "ChipTarn" of the range-Doppler
//                                  helpers)
//   holding <key>: <key>...        keys of every section that holds the key <key>, of any name,
//                                  listed or not (a service source sends a section holding its
//                                  chip's "deviceID" to the target)
// A key `*` stands for any key (the section's keys belong to someone else: a Python class, the
// radar target). `<word>` within a key or a section name stands for one or more letters, digits or
// '_' (`TrProb_<state>`, `GenAppFilter<n>`). A line may come again: its keys add up.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quillon::Corvane {

enum class NodeFrames : uint8_t {
  Parents,  // needs the frames of its parents
  Own,      // makes frames of its own: a source
  Unknown,  // not known beforehand (the Python class decides)
  Tick,     // passes on what it is fed, makes no frames of its own
  Sets,     // needs the frames of its parents for what it sends, and forwards published sets besides
};

// The keys a type reads in one kind of section.
struct SectionKeys {
  enum class Selector : uint8_t { Any, Listed, Semantic, Fixed, Holding, First, Tagged };

  Selector selector = Selector::Any;
  // The section (may hold <word>) for Listed and Fixed; the semantic for Semantic; the key a section
  // must hold for Holding and Tagged.
  std::string name;
  bool anyKey = false;
  std::vector<std::string> keys;      // ascending, without <word>
  std::vector<std::string> patterns;  // those holding <word>

  // Whether the key is among `keys` or matches one of `patterns` (always, with anyKey).
  bool Knows(std::string_view key) const;
  // Whether `section` is the section `name` names (Listed and Fixed).
  bool NameMatches(std::string_view section) const;
};

struct NodeKeyTable {
  std::string type;
  NodeFrames frames = NodeFrames::Unknown;
  std::vector<SectionKeys> sections;
};

// The tables of a text in the form above, in text order. A line that is not of the form throws
// std::invalid_argument naming its number and what was expected.
std::vector<NodeKeyTable> ParseNodeKeyTables(std::string_view text);

// Whether `name` matches `pattern`, where each <word> of the pattern stands for one or more letters,
// digits or '_' and every other character for itself.
bool MatchesKeyPattern(std::string_view pattern, std::string_view name);

// Whether the text holds a <word> part.
bool IsKeyPattern(std::string_view text);

}  // namespace Quillon::Corvane
