// The node plug-in loader, the host proxies and the start-up sequence of node types.
//
// Loading happens once per process, so every loader case runs the host program
// corvane_plugin_host (tests/plugins/PluginHost.cpp) as a child process with its own
// CORVANE_NODE_PATH, at reporting level Debug, against the test plug-ins built under
// <build>/test_plugins (tests/CMakeLists.txt), and reads what it prints. A child that ends
// with a sanitizer report fails its exit-code check.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fenv.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Log.hpp"
#include "Core/BuiltInNodeTypes.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/PluginFile.hpp"
#include "Core/PluginLoader.hpp"
#include "Core/PluginNodeCalls.hpp"
#include "Core/PluginNotes.hpp"
#include "Core/PluginProxies.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Buffers/FrameBuffer.hpp"
#include "Nodes/Buffers/SignalFrameBuffer.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "kit/FileContent.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/ScratchFolder.hpp"
#include "python/Version.hpp"

extern char** environ;

using namespace Quillon::Corvane;
namespace fs = std::filesystem;
namespace ser = Quillon::Serialization;

namespace {

using TestKit::ReadText;
using TestKit::ScratchFolder;

const fs::path kPluginDir = fs::path(CORVANE_BINARY_DIR) / "test_plugins";
const fs::path kHost = fs::path(CORVANE_BINARY_DIR) / "corvane_plugin_host";

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct HostRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;  // of `out`

  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  size_t Count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
  // Index of the first line equal to `line`; lines.size() when there is none.
  size_t IndexOf(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) - lines.begin(); }
  // The lines mentioning `text`.
  std::vector<std::string> Mentioning(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }
};

struct HostOptions {
  explicit HostOptions(std::optional<std::string> nodePath_, std::optional<std::string> level_ = "Debug")
      : nodePath(std::move(nodePath_)), level(std::move(level_)) {}
  HostOptions& Module(std::string folder) {
    moduleFolder = std::move(folder);
    return *this;
  }
  HostOptions& In(fs::path directory) {
    workingDirectory = std::move(directory);
    return *this;
  }
  HostOptions& AsPythonModule() {
    pythonModule = true;
    return *this;
  }

  std::optional<std::string> nodePath;             // CORVANE_NODE_PATH; nullopt: unset
  std::optional<std::string> level;                // CORVANE_REPORTING_LEVEL; nullopt: unset
  std::string moduleFolder = kPluginDir.string();  // "-": unknown
  fs::path workingDirectory;                       // empty: the test's own
  bool pythonModule = false;                       // loads as the Python module does
};

// Runs the host program with `commands` and collects its output. Everything is prepared before the
// fork; the child only redirects, changes directory and executes.
HostRun RunHost(const HostOptions& options, const std::vector<std::string>& commands) {
  ScratchFolder outputs;
  const std::string outPath = (outputs.Path() / "out").string();
  const std::string errPath = (outputs.Path() / "err").string();

  std::vector<std::string> arguments{kHost.string()};
  if (options.pythonModule) arguments.push_back("--python-module");
  arguments.push_back(options.moduleFolder);
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("CORVANE_NODE_PATH=") || text.starts_with("CORVANE_REPORTING_LEVEL=")) continue;
    environment.emplace_back(text);
  }
  if (options.level) environment.push_back("CORVANE_REPORTING_LEVEL=" + *options.level);
  if (options.nodePath) environment.push_back("CORVANE_NODE_PATH=" + *options.nodePath);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string directory = options.workingDirectory.string();

  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");

  HostRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  run.lines = SplitLines(run.out);
  return run;
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }
std::string Peeking(const fs::path& path) { return "Peeking into " + Quoted(path); }
std::string Found(const char* typeName, const fs::path& path) {
  return "Found node for " + std::to_string(ser::Fnv1a32(typeName)) + " in " + Quoted(path);
}
std::string NotFound(const fs::path& folder) { return Quoted(folder) + " directory not found, no plugins loaded."; }

// The "Found node for" lines of a library, ascending by id as the loader writes them.
std::vector<std::string> FoundLines(std::vector<const char*> typeNames, const fs::path& path) {
  std::sort(typeNames.begin(), typeNames.end(),
            [](const char* a, const char* b) { return ser::Fnv1a32(a) < ser::Fnv1a32(b); });
  std::vector<std::string> lines;
  for (const char* name : typeNames) lines.push_back(Found(name, path));
  return lines;
}

const fs::path kFirst = kPluginDir / "a" / "first.so";
const fs::path kPlain = kPluginDir / "a" / "plain.so";
const fs::path kBroken = kPluginDir / "a" / "x.so";
const fs::path kSecond = kPluginDir / "b" / "nested" / "second.so";
const std::vector<const char*> kFirstTypes{"testSource",     "sharedType",   "pythonNodeHost", "pluginThrower",
                                           "converterProbe", "parentReader", "levelProbe",     "sizedNode"};
const std::vector<const char*> kSecondTypes{"sharedType", "secondOnly", "frameBuffer", "secondProbe", "secondReader"};

#define EXPECT_CLEAN_EXIT(run)                 \
  do {                                         \
    EXPECT_EQ((run).exitCode, 0) << (run).err; \
  } while (false)

}  // namespace

TEST(PluginLoader, LoadsEachFolderOfThePathInOrderWithTheExactLogLines) {
  const auto run = RunHost(HostOptions("a;b"),
                           {"loaded=" + kPlain.string(), "loaded=" + kFirst.string(), "loaded=" + kSecond.string()});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_EQ(run.err, "");

  // Folder a, in the file system's order: every library once, each with its own lines in order.
  auto firstLines = FoundLines(kFirstTypes, kFirst);
  firstLines.insert(firstLines.begin(), Peeking(kFirst));
  const size_t firstAt = run.IndexOf(firstLines[0]);
  ASSERT_LT(firstAt + firstLines.size(), run.lines.size() + 1) << run.out;
  EXPECT_EQ(std::vector<std::string>(run.lines.begin() + firstAt, run.lines.begin() + firstAt + firstLines.size()),
            firstLines);

  const size_t plainAt = run.IndexOf(Peeking(kPlain));
  ASSERT_LT(plainAt + 1, run.lines.size()) << run.out;
  EXPECT_EQ(run.lines[plainAt + 1], Quoted(kPlain) + " is not a plugin.");

  // The broken file is reported with the loader's reason and the walk goes on (folder b is loaded
  // afterwards).
  const size_t brokenAt = run.IndexOf(Peeking(kBroken));
  ASSERT_LT(brokenAt + 1, run.lines.size()) << run.out;
  EXPECT_TRUE(run.lines[brokenAt + 1].starts_with("Failed registering flow node plugin: " + Quoted(kBroken) +
                                                  ": cannot load the library: "))
      << run.lines[brokenAt + 1];

  // Nothing else of folder a: the decoys decoy.SO and decoy.so.txt are not even looked at.
  const std::string peekingInA = "Peeking into \"" + (kPluginDir / "a").string() + "/";
  EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                          [&](const std::string& line) { return line.starts_with(peekingInA); }),
            3)
      << run.out;
  EXPECT_TRUE(run.Mentioning("decoy").empty()) << run.out;

  // Folder b: the nested library, without inject exports.
  std::vector<std::string> secondLines{Peeking(kSecond), Quoted(kSecond) + " unable to inject logger.",
                                       Quoted(kSecond) + " unable to inject converter."};
  for (auto& line : FoundLines(kSecondTypes, kSecond)) secondLines.push_back(line);
  const size_t secondAt = run.IndexOf(secondLines[0]);
  ASSERT_LT(secondAt, run.lines.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(run.lines.begin() + secondAt, run.lines.end() - 3), secondLines);
  EXPECT_GT(secondAt, std::max({firstAt, plainAt, brokenAt}));

  // Libraries with FactoryFunctions stay loaded; the plain library was unloaded again.
  EXPECT_EQ(std::vector<std::string>(run.lines.end() - 3, run.lines.end()),
            (std::vector<std::string>{kPlain.string() + " not loaded", kFirst.string() + " loaded",
                                      kSecond.string() + " loaded"}));
}

TEST(PluginLoader, FirstRegistrationOfATypeWinsAcrossPluginsAndBuiltIns) {
  const auto run = RunHost(HostOptions("a;b", "Warning"),
                           {"type=testSource", "type=sharedType", "type=secondOnly", "type=frameBuffer",
                            "type=pythonNodeHost", "type=syncGate", "type=SignalFrameBuffer", "type=FrameBuffer"});
  EXPECT_CLEAN_EXIT(run);
  const std::vector<std::string> expected{
      "testSource -> FirstPlugin::TestSource",
      "sharedType -> FirstPlugin::SharedType",  // the first plug-in is loaded first
      "secondOnly -> SecondPlugin::SecondOnly",
      "frameBuffer -> SecondPlugin::FrameBufferReplacement",  // a plug-in replaces a built-in type
      "pythonNodeHost -> FirstPlugin::ScriptHostStandIn",     // registered by the host last of all
      "syncGate -> Quillon::Corvane::SyncGate",
      "SignalFrameBuffer -> Quillon::Corvane::SignalFrameBufferNode",
      "FrameBuffer -> absent",  // names are case-sensitive
  };
  // At level Warning only the text file's failure precedes the answers: a plug-in without the
  // (optional) inject exports is told of at level Info.
  ASSERT_EQ(run.lines.size(), expected.size() + 1) << run.out;
  EXPECT_TRUE(run.lines[0].starts_with("Failed registering flow node plugin: " + Quoted(kBroken))) << run.out;
  EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 1, run.lines.end()), expected);
}

TEST(PluginLoader, APluginNodeLogsThroughTheHostAndItsBuildUpErrorIsAConfigurationError) {
  const auto run = RunHost(HostOptions("a;b", "Info"), {"run=pluginThrower", "buildup=secondOnly"});
  EXPECT_CLEAN_EXIT(run);
  // The host catches the plug-in's FlowConfigurationError by its type.
  EXPECT_EQ(run.err, "Configuration error: plug-in node 3 refuses to build up\n");
  EXPECT_TRUE(run.Has("PluginThrower::BuildUp() of node 3 logs through the host")) << run.out;
  EXPECT_TRUE(run.Has("run pluginThrower: failed")) << run.out;
  // Without the injected proxy a plug-in's lines are lost, whatever their level.
  EXPECT_TRUE(run.Has("buildup secondOnly: ok")) << run.out;
  EXPECT_TRUE(run.Mentioning("has no logger").empty()) << run.out;

  // The plug-in gates its lines by its own reporting level.
  const auto quiet = RunHost(HostOptions("a", "Warning"), {"run=pluginThrower"});
  EXPECT_CLEAN_EXIT(quiet);
  EXPECT_TRUE(quiet.Mentioning("logs through the host").empty()) << quiet.out;
  EXPECT_EQ(quiet.err, "Configuration error: plug-in node 3 refuses to build up\n");
}

TEST(PluginLoader, PluginsReachTheConverterTableOnlyThroughTheInjectedProxy) {
  const auto run = RunHost(HostOptions("b;a", "Error"),
                           {"converter=4711", "buildup=secondProbe", "buildup=converterProbe", "converter=4711"});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "converter 4711: No SignalFrame converter for NodeImpl",
                           "buildup secondProbe: ProxyConverters not available for Get",
                           "buildup converterProbe: ok",
                           "converter 4711 registered",
                       }));
}

TEST(PluginLoader, APluginGatesItsMessagesByItsOwnReportingLevelAndTheInjectedOutputter) {
  struct Case {
    std::optional<std::string> level;  // CORVANE_REPORTING_LEVEL; nullopt: unset
    bool unlogged;                     // InjectLogOutputter(nullptr) before the messages
    int passing;                       // levels 0 .. passing - 1 reach the host
  };
  const Case cases[] = {
      {std::nullopt, false, 2},                        // unset: Warning and Error
      {"Error", false, 1},      {"Debug3", false, 7},  // up to 6
      {"debug", false, 8},                             // no level name: everything, level-7 traces too
      {"debug", true, 0},                              // no outputter: nothing, and no message is even built
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level.value_or("<unset>") + (c.unlogged ? ", unlogged" : ""));
    std::vector<std::string> commands;
    if (c.unlogged) commands.push_back("unlog=" + kFirst.string());
    commands.push_back("buildup=levelProbe");
    const auto run = RunHost(HostOptions("a", c.level), commands);
    EXPECT_CLEAN_EXIT(run);
    std::vector<std::string> expected;
    for (int level = 0; level < c.passing; ++level) expected.push_back("levelProbe level " + std::to_string(level));
    expected.push_back("levelProbe built " + std::to_string(c.passing));
    EXPECT_EQ(run.Mentioning("levelProbe "), expected) << run.out;
    EXPECT_TRUE(run.Has("buildup levelProbe: ok")) << run.out;
  }
}

TEST(PluginLoader, APluginReadsARecordsNewerNativeFormThroughTheHostsConverter) {
  const auto run = RunHost(HostOptions("a;b", "Error"), {"readnative=parentReader", "readnative=secondReader"});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           // Converted once, on the first read; the second read finds the frame current.
                           "readnative parentReader: converter calls 1, own sequence 1077",
                           // Without the injected proxy the plug-in has no converter to ask.
                           "readnative secondReader: ProxyConverters not available for Get",
                       }));
}

TEST(PluginLoader, OfTwoPluginsInOneFolderRegisteringOneTypeTheFirstLoadedKeepsIt) {
  const fs::path one = kPluginDir / "d" / "one.so";
  const fs::path two = kPluginDir / "d" / "two.so";
  const auto run = RunHost(HostOptions("d"), {"type=twinType"});
  EXPECT_CLEAN_EXIT(run);
  // The folder's order is the file system's; the log tells which came first.
  const size_t oneAt = run.IndexOf(Peeking(one));
  const size_t twoAt = run.IndexOf(Peeking(two));
  ASSERT_LT(std::max(oneAt, twoAt), run.lines.size()) << run.out;
  const bool oneFirst = oneAt < twoAt;
  // Both libraries offer the type; the second offer leaves the first factory in place.
  EXPECT_EQ(run.lines[oneAt + 1], Found("twinType", one)) << run.out;
  EXPECT_EQ(run.lines[twoAt + 1], Found("twinType", two)) << run.out;
  EXPECT_EQ(run.lines.back(), std::string("twinType -> TwinPlugin::Twin_") + (oneFirst ? "one" : "two"));
}

TEST(PluginLoader, LibrariesBreakingTheContractAreReportedAndTheWalkGoesOn) {
  const fs::path c = kPluginDir / "c";
  const auto run = RunHost(HostOptions("c;a"),
                           {"type=misbehavingType", "type=testSource", "loaded=" + (c / "throwing.so").string(),
                            "loaded=" + (c / "injectthrows.so").string(), "loaded=" + (c / "nullexport.so").string(),
                            "loaded=" + (c / "functionexport.so").string()});
  EXPECT_CLEAN_EXIT(run);
  const auto after = [&](const fs::path& library) {
    const size_t at = run.IndexOf(Peeking(library));
    return at + 1 < run.lines.size() ? run.lines[at + 1] : std::string("<missing>");
  };
  // Something that is no std::exception, thrown by FactoryFunctions.
  const size_t throwingAt = run.IndexOf(Peeking(c / "throwing.so"));
  ASSERT_LT(throwingAt + 3, run.lines.size());
  EXPECT_EQ(run.lines[throwingAt + 3],
            "Failed registering flow node plugin: " + Quoted(c / "throwing.so") + ": unknown exception");
  // A std::exception from an inject function.
  EXPECT_EQ(after(c / "injectthrows.so"),
            "Failed registering flow node plugin: " + Quoted(c / "injectthrows.so") + ": inject refused");
  // A null export counts as missing.
  EXPECT_EQ(after(c / "nullexport.so"), Quoted(c / "nullexport.so") + " is not a plugin.");
  // A function named FactoryFunctions is not called as if it were the variable.
  EXPECT_EQ(after(c / "functionexport.so"), "Failed registering flow node plugin: " + Quoted(c / "functionexport.so") +
                                                ": exports FactoryFunctions, but not as a variable holding a function "
                                                "address");

  const std::vector<std::string> answers(run.lines.end() - 6, run.lines.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "misbehavingType -> absent",
                         "testSource -> FirstPlugin::TestSource",  // folder a after folder c
                         // FactoryFunctions had been found: the library is kept with its accessor.
                         (c / "throwing.so").string() + " loaded",
                         (c / "injectthrows.so").string() + " not loaded",
                         (c / "nullexport.so").string() + " not loaded",
                         (c / "functionexport.so").string() + " not loaded",
                     }));
}

TEST(PluginLoader, TheHostLearnsTheKeyTablesAPluginDeclaresAndTypesWithoutOneStayUnknown) {
  const fs::path c = kPluginDir / "c";
  const auto run =
      RunHost(HostOptions("a;b;c"), {"keys=testSource", "keys=sharedType", "keys=secondOnly", "keys=frameBuffer",
                                     "keys=oldKitType", "keys=badTablesType", "keys=wait"});
  EXPECT_CLEAN_EXIT(run);
  // A plug-in of the kit hands its declared tables; the first plug-in to register a type gives its
  // table too. A type its plug-in declares nothing for (one built before the export existed among
  // them) has none, and so has every type of a plug-in whose tables do not read.
  const std::vector<std::string> answers(run.lines.end() - 7, run.lines.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "keys testSource: frames own; any: Count Rate; fixed TestChip: Gain",
                         "keys sharedType: frames unknown; any: FirstKey",
                         "keys secondOnly: none",
                         "keys frameBuffer: none",  // a plug-in's type replacing a built-in one
                         "keys oldKitType: none",
                         "keys badTablesType: none",
                         "keys wait: no plug-in type",
                     }))
      << run.out;
  EXPECT_EQ(run.Mentioning("declares key tables").size(), 1u) << run.out;
  EXPECT_TRUE(run.Has(Quoted(c / "badtables.so") +
                      " declares key tables that do not read (key table line 2: expected `any:`, `first:`, `listed "
                      "<section>:`, `semantic <name>:`, `tagged <key>:`, `fixed <section>:` or `holding <key>:`): the "
                      "keys of its node types are not checked."))
      << run.out;
}

TEST(PluginLoader, RefusesAPluginOfAnotherNodeInterfaceAtTheDefaultLevelNamingTheFileAndBothReleases) {
  const fs::path older = kPluginDir / "f" / "olderkit.so";
  const fs::path unmarked = kPluginDir / "c" / "unmarked.so";
  // At the default level; the older kit's plug-in overrides functions after its missing slot, which
  // the host would call through the wrong slots.
  const auto run =
      RunHost(HostOptions("f;c", std::nullopt), {"type=olderKitType", "type=unmarkedType", "type=oldKitType",
                                                 "loaded=" + older.string(), "loaded=" + unmarked.string()});
  EXPECT_CLEAN_EXIT(run);
  char mark[32];
  std::snprintf(mark, sizeof mark, "%016llx", static_cast<unsigned long long>(kPluginInterfaceMark));
  const std::string module =
      std::string(kVersionText) + " (interface mark " + mark + "): rebuild the plug-in against the module's kit";
  const auto refusal = run.Mentioning("Failed registering flow node plugin: " + Quoted(older) +
                                      ": built with plug-in kit 6.3.0 (interface mark ");
  ASSERT_EQ(refusal.size(), 1u) << run.out;
  EXPECT_TRUE(refusal[0].ends_with("), whose node interface differs, this module is " + module)) << refusal[0];
  EXPECT_EQ(refusal[0].find(std::string("(interface mark ") + mark + "), whose"), std::string::npos) << refusal[0];
  // A copy of the kit with a slot more, its interface text untouched by hand: its own mark.
  const fs::path inserted = kPluginDir / "f" / "insertedslot.so";
  const auto insertedRefusal =
      run.Mentioning("Failed registering flow node plugin: " + Quoted(inserted) + ": built with plug-in kit " +
                     std::string(kVersionText) + " (interface mark ");
  ASSERT_EQ(insertedRefusal.size(), 1u) << run.out;
  EXPECT_TRUE(insertedRefusal[0].ends_with("), whose node interface differs, this module is " + module))
      << insertedRefusal[0];
  // The stamp a kit before the notes exported cannot be read without loading the library: refused
  // unloaded, its initialiser never run.
  const fs::path oldStamp = kPluginDir / "c" / "oldstamp.so";
  EXPECT_TRUE(run.Has("Failed registering flow node plugin: " + Quoted(oldStamp) +
                      ": built with a plug-in kit older than this module's, which records its node interface only "
                      "where the module would have to load the library to read it; this module is " +
                      module))
      << run.out;
  EXPECT_TRUE(run.Mentioning("initialiser ran").empty()) << run.out;
  // A plug-in without the kit's stamp whose sources agree with the module loads.
  EXPECT_TRUE(run.Mentioning("Failed registering flow node plugin: " + Quoted(unmarked)).empty()) << run.out;
  const std::vector<std::string> answers(run.lines.end() - 5, run.lines.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "olderKitType -> absent",
                         "unmarkedType -> MisbehavingPlugin::MisbehavingType",
                         "oldKitType -> MisbehavingPlugin::MisbehavingType",  // a stamp of this kit
                         older.string() + " not loaded",
                         unmarked.string() + " loaded",
                     }))
      << run.out;
}

TEST(PluginLoader, APluginThatCannotBeLoadedIsAWarningAndAnUnknownTypeNamesItAndTheFoldersSearched) {
  const fs::path undefined = kPluginDir / "f" / "undefined.so";
  const std::string failed = "Failed registering flow node plugin: " + Quoted(undefined) +
                             ": cannot load the library: undefined symbol: CorvaneFunctionNobodyDefines";
  const auto run = RunHost(HostOptions("f;nowhere", std::nullopt), {"unknown=olderKitTyp"});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_TRUE(run.Has(failed)) << run.out;
  // The parts of the path as searched, from the module's folder, and what failed there.
  const auto unknown = run.Mentioning("unknown olderKitTyp: ");
  ASSERT_EQ(unknown.size(), 1u) << run.out;
  EXPECT_TRUE(
      unknown[0].starts_with("unknown olderKitTyp: unsupported node type olderKitTyp (node 'olderKitTyp.n'; "
                             "a plug-in type is found in the folders of CORVANE_NODE_PATH, now 'f;nowhere', "
                             "searched: " +
                             Quoted(kPluginDir / "f") + ", " + Quoted(kPluginDir / "nowhere") +
                             " (no such folder); plug-ins that failed to load: "))
      << unknown[0];
  EXPECT_NE(unknown[0].find(Quoted(undefined) + ": cannot load the library: undefined symbol: "
                                                "CorvaneFunctionNobodyDefines"),
            std::string::npos)
      << unknown[0];
  EXPECT_NE(unknown[0].find(Quoted(kPluginDir / "f" / "olderkit.so") + ": built with plug-in kit 6.3.0"),
            std::string::npos)
      << unknown[0];
}

TEST(PluginLoader, APluginForHostProgramsOnlyIsRefusedUnloadedByThePythonModule) {
  const fs::path hostOnly = kPluginDir / "g" / "hostonly.so";
  const auto program = RunHost(HostOptions("g", std::nullopt), {"type=hostOnlyType"});
  EXPECT_CLEAN_EXIT(program);
  EXPECT_EQ(program.lines,
            (std::vector<std::string>{"hostonly.so initialiser ran", "hostOnlyType -> HostOnlyPlugin::HostOnlyType"}));
  const auto module = RunHost(HostOptions("g", std::nullopt).AsPythonModule(), {"type=hostOnlyType"});
  EXPECT_CLEAN_EXIT(module);
  EXPECT_EQ(module.lines, (std::vector<std::string>{
                              "Failed registering flow node plugin: " + Quoted(hostOnly) +
                                  ": a plug-in for host programs without a Python interpreter (it runs one of its "
                                  "own), which the module never loads",
                              "hostOnlyType -> absent"}));
}

TEST(PluginLoader, APluginNeedingASanitizerRuntimeTheProcessLacksIsRefusedUnloaded) {
  const fs::path sanitized = kPluginDir / "h" / "sanitized.so";
  const auto run = RunHost(HostOptions("h", std::nullopt), {"loaded=" + sanitized.string()});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Failed registering flow node plugin: " + Quoted(sanitized) +
                               ": imports __tsan_init from a sanitizer runtime, which this process does not run with: "
                               "build the plug-in without -fsanitize, or start the process with that runtime",
                           sanitized.string() + " not loaded"}));
}

TEST(PluginLoader, AnUnknownTypesMessageTellsAnEmptyPathFromAnUnsetOne) {
  ScratchFolder module;
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto run = RunHost(HostOptions(value, std::nullopt).Module(module.Path().string()), {"unknown=noSuchType"});
    EXPECT_CLEAN_EXIT(run);
    const std::string said = value ? "which is empty (as if unset: Nodes)" : "which is unset";
    EXPECT_EQ(run.Mentioning(said).size(), 1u) << run.out;
  }
}

TEST(PluginLoader, AKeyTableForATypeThePluginDoesNotRegisterAndTwoForOneTypeAreNamed) {
  const fs::path tables = kPluginDir / "e" / "tables.so";
  const auto run = RunHost(HostOptions("e", "Warning"), {"keys=scaleNode", "keys=twiceNode"});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                Quoted(tables) + " declares two key tables for type 'twiceNode': their keys are taken together (is "
                                 "one of them meant for another type?)",
                Quoted(tables) + " declares a key table for type 'scaleNod', which it does not register: the table "
                                 "checks nothing; closest: 'scaleNode' (whose keys are not checked: it has no table)",
                "keys scaleNode: none",
                // Both tables' keys; their frames lines disagree, so neither holds.
                "keys twiceNode: frames unknown; any: Alpha Beta; fixed Chip: Address",
            }));
}

TEST(PluginLoader, ResolvesThePartsOfThePath) {
  // "Nodes" when the variable is unset or empty, relative to the module's folder.
  ScratchFolder module;
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto run = RunHost(HostOptions(value).Module(module.Path().string()), {"type=pythonNodeHost"});
    EXPECT_CLEAN_EXIT(run);
    EXPECT_EQ(run.lines, (std::vector<std::string>{NotFound(module.Path() / "Nodes"),
                                                   "pythonNodeHost -> PluginHost::HostPythonNodeHost"}));
  }
  module.Copy(kFirst, "Nodes/deeper/first.so");
  const auto withNodes = RunHost(HostOptions(std::nullopt).Module(module.Path().string()), {"type=pythonNodeHost"});
  EXPECT_CLEAN_EXIT(withNodes);
  EXPECT_TRUE(withNodes.Has(Peeking(module.Path() / "Nodes" / "deeper" / "first.so"))) << withNodes.out;
  EXPECT_TRUE(withNodes.Has("pythonNodeHost -> FirstPlugin::ScriptHostStandIn")) << withNodes.out;

  struct Case {
    std::string nodePath;
    std::vector<std::string> expectedLines;  // each present
  };
  const Case cases[] = {
      // Parts are not trimmed: a leading blank is part of the folder's name.
      {" a", {NotFound(kPluginDir / " a")}},
      // An empty part names no folder: the module's own folder is not walked.
      {"a;;b;", {Peeking(kFirst), Peeking(kSecond), "An empty part of CORVANE_NODE_PATH names no folder: skipped."}},
      // An absolute part does not depend on the module's folder.
      {(kPluginDir / "b").string(), {Peeking(kSecond)}},
      // Not a folder.
      {"a/first.so", {NotFound(kFirst)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("CORVANE_NODE_PATH=" + c.nodePath);
    const auto run = RunHost(HostOptions(c.nodePath), {});
    EXPECT_CLEAN_EXIT(run);
    for (const auto& line : c.expectedLines) EXPECT_TRUE(run.Has(line)) << line << "\n" << run.out;
  }
  const auto skipped = RunHost(HostOptions(";a;;b;"), {});
  EXPECT_EQ(skipped.Count(Peeking(kFirst)), 1u) << skipped.out;
  EXPECT_EQ(skipped.Count(Peeking(kSecond)), 1u) << skipped.out;
  EXPECT_EQ(skipped.Count("An empty part of CORVANE_NODE_PATH names no folder: skipped."), 3u) << skipped.out;
  // The same folder named twice is walked twice: reported again, but not inserted again
  // (first-wins keeps the first copy either way).
  const auto twice = RunHost(HostOptions("a;b;a"), {});
  EXPECT_EQ(twice.Count(Peeking(kFirst)), 2u);
  EXPECT_EQ(twice.Count(Found("testSource", kFirst)), 2u);
}

TEST(PluginLoader, RelativePartsAreSkippedWhenTheModulesFolderIsUnknown) {
  // The current directory holds plug-in folders a and Nodes; neither may be loaded from there.
  ScratchFolder cwd;
  cwd.Copy(kFirst, "a/first.so");
  cwd.Copy(kFirst, "Nodes/first.so");
  for (const std::optional<std::string>& value : {std::optional<std::string>("a"), std::optional<std::string>()}) {
    const std::string part = value.value_or("Nodes");
    SCOPED_TRACE(part);
    const auto run = RunHost(HostOptions(value).Module("-").In(cwd.Path()), {"type=testSource"});
    EXPECT_CLEAN_EXIT(run);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "\"" + part +
                                 "\" not searched for plugins: a relative folder, and the module's own folder is "
                                 "unknown.",
                             "testSource -> absent"}));
  }
  // Absolute parts still count.
  const auto absolute =
      RunHost(HostOptions((cwd.Path() / "a").string()).Module("-").In(cwd.Path()), {"type=testSource"});
  EXPECT_TRUE(absolute.Has("testSource -> FirstPlugin::TestSource")) << absolute.out;
}

TEST(PluginLoader, QuotesPathsWithAmpersandEscapes) {
  ScratchFolder folder;
  const fs::path plugin = folder.Copy(kFirst, "q\"u&ote/first.so");
  const auto run = RunHost(HostOptions(plugin.parent_path().string()), {});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_TRUE(run.Has("Peeking into \"" + folder.Path().string() + "/q&\"u&&ote/first.so\"")) << run.out;
}

TEST(PluginLoader, StopsAtAFolderLinkLoopAndSkipsDanglingLinks) {
  ScratchFolder folder;
  const fs::path plugin = folder.Copy(kFirst, "p/first.so");
  fs::create_directory_symlink(folder.Path(), folder.Path() / "p" / "loop");  // back to an ancestor
  fs::create_symlink(folder.Path() / "missing.so", folder.Path() / "dangling.so");
  const auto run = RunHost(HostOptions(folder.Path().string()), {"type=testSource"});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_EQ(run.Count(Peeking(plugin)), 1u) << run.out;
  EXPECT_TRUE(run.Mentioning("dangling").empty()) << run.out;
  EXPECT_TRUE(run.Mentioning("Cannot search").empty()) << run.out;
  EXPECT_TRUE(run.Has("testSource -> FirstPlugin::TestSource")) << run.out;
}

TEST(PluginLoader, AnUnreadableFolderIsReportedAndTheNextOneSearched) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads folders without read permission";
  ScratchFolder folder;
  folder.Copy(kFirst, "closed/first.so");
  const fs::path open = folder.Copy(kFirst, "open/first.so");
  fs::permissions(folder.Path() / "closed", fs::perms::none);
  const auto run = RunHost(HostOptions((folder.Path() / "closed").string() + ";" + (folder.Path() / "open").string()),
                           {"type=testSource"});
  fs::permissions(folder.Path() / "closed", fs::perms::owner_all);
  EXPECT_CLEAN_EXIT(run);
  EXPECT_EQ(run.Mentioning("Cannot search \"" + (folder.Path() / "closed").string() + "\" for plugins: ").size(), 1u)
      << run.out;
  EXPECT_TRUE(run.Has(Peeking(open))) << run.out;
}

TEST(PluginLoader, SkipsFoldersAndLibrariesEveryoneMayWriteTo) {
  ScratchFolder folder;
  folder.Copy(kFirst, "open/first.so");
  const fs::path writable = folder.Copy(kFirst, "kept/first.so");
  const fs::path second = folder.Copy(kSecond, "kept/second.so");
  fs::permissions(folder.Path() / "open", fs::perms::others_write, fs::perm_options::add);
  fs::permissions(writable, fs::perms::others_write, fs::perm_options::add);
  const auto run =
      RunHost(HostOptions((folder.Path() / "open").string() + ";" + (folder.Path() / "kept").string(), "Warning"),
              {"type=testSource", "type=secondOnly"});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_TRUE(run.Has(Quoted(folder.Path() / "open") + " is writable by everyone, not searched for plugins."))
      << run.out;
  EXPECT_TRUE(run.Has(Quoted(writable) + " is writable by everyone, not loaded.")) << run.out;
  // Neither copy of the first plug-in was loaded; the second plug-in beside it was.
  EXPECT_TRUE(run.Has("testSource -> absent")) << run.out;
  EXPECT_TRUE(run.Has("secondOnly -> SecondPlugin::SecondOnly")) << run.out;
}

TEST(PluginLoader, AFolderInAFolderEveryoneMayWriteToIsTreatedAsThatFolderUnlessItIsSticky) {
  ScratchFolder folder;
  folder.Copy(kFirst, "open/plugins/first.so");
  folder.Copy(kSecond, "sticky/plugins/second.so");
  const fs::path linked = folder.Copy(kFirst, "kept/linked.so");
  fs::create_directories(folder.Path() / "linking");
  fs::create_symlink(folder.Path() / "open" / "plugins" / "first.so", folder.Path() / "linking" / "first.so");
  fs::permissions(folder.Path() / "open", fs::perms::others_write, fs::perm_options::add);
  fs::permissions(folder.Path() / "sticky", fs::perms::others_write | fs::perms::sticky_bit, fs::perm_options::add);
  const auto run = RunHost(
      HostOptions((folder.Path() / "open" / "plugins").string() + ";" +
                      (folder.Path() / "sticky" / "plugins").string() + ";" + (folder.Path() / "linking").string(),
                  "Warning"),
      {"type=testSource", "type=secondOnly"});
  EXPECT_CLEAN_EXIT(run);
  // Whoever may write to "open" can put another "plugins" folder in its place.
  EXPECT_TRUE(run.Has(Quoted(folder.Path() / "open" / "plugins") + " lies in " + Quoted(folder.Path() / "open") +
                      ", which is writable by everyone, not searched for plugins."))
      << run.out;
  // A link to a library there is no way round it.
  EXPECT_TRUE(run.Has(Quoted(folder.Path() / "linking" / "first.so") + " lies in " + Quoted(folder.Path() / "open") +
                      ", which is writable by everyone, not loaded."))
      << run.out;
  EXPECT_TRUE(run.Has("testSource -> absent")) << run.out;
  // In a sticky folder (as /tmp) nobody replaces another's entry.
  EXPECT_TRUE(run.Has("secondOnly -> SecondPlugin::SecondOnly")) << run.out;
  (void)linked;
}

TEST(PluginLoader, AFolderLinkIsFollowedOnlyWithinTheSearchedFolder) {
  ScratchFolder folder;
  folder.Copy(kFirst, "beside/first.so");
  folder.Copy(kSecond, "searched/inner/second.so");
  fs::create_directory_symlink(folder.Path(), folder.Path() / "searched" / "up");
  fs::create_directory_symlink(folder.Path() / "searched" / "inner", folder.Path() / "searched" / "again");
  const auto run = RunHost(HostOptions((folder.Path() / "searched").string()), {"type=testSource", "type=secondOnly"});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_TRUE(run.Has(Quoted(folder.Path() / "searched" / "up") + " leads to " + Quoted(folder.Path()) + ", outside " +
                      Quoted(folder.Path() / "searched") + ": not searched for plugins."))
      << run.out;
  EXPECT_TRUE(run.Mentioning("beside").empty()) << run.out;
  EXPECT_TRUE(run.Has("testSource -> absent")) << run.out;
  // A link within the folder is followed (once, with the folder it leads to).
  EXPECT_EQ(run.Mentioning("Peeking into").size(), 1u) << run.out;
  EXPECT_TRUE(run.Has("secondOnly -> SecondPlugin::SecondOnly")) << run.out;
}

// --- in-process: the file reader ----------------------------------------------------------------

namespace {

// What binutils' readelf (another reader of the format) prints for a file.
std::string Readelf(const std::string& options, const fs::path& file) {
  const std::string command = "readelf " + options + " '" + file.string() + "' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string text;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
  if (pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + text);
  return text;
}

std::vector<uint8_t> FileBytes(const fs::path& file) { return TestKit::ReadBytes(file); }

}  // namespace

TEST(PluginFileReader, ReadsWhatReadelfReadsOfTheTestPlugins) {
  if (std::system("readelf --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no readelf (binutils)";
  for (const fs::path& library : {kFirst, kSecond, kPluginDir / "h" / "sanitized.so", kPlain}) {
    SCOPED_TRACE(library.string());
    const PluginFile file = ReadPluginFile(PluginFileOnDisk(library), PluginFileReading::Whole);
    // Every note of the owner "Corvane", and each descriptor's words as readelf dumps its bytes.
    const std::vector<std::string> notes = SplitLines(Readelf("-nW", library));
    std::vector<std::string> dumped;
    // With -W a note is one line: owner, size, type, then "description data: " and the bytes.
    for (const std::string& line : notes) {
      const size_t data = line.find("description data: ");
      if (line.starts_with("  Corvane ") && data != std::string::npos)
        dumped.push_back(line.substr(data + std::string_view("description data: ").size()));
    }
    ASSERT_EQ(file.notes.size(), dumped.size());
    for (size_t n = 0; n < dumped.size(); ++n) {
      char bytes[8];
      std::string words;
      for (const uint32_t word : file.notes[n]) {
        for (int b = 0; b < 4; ++b) {
          std::snprintf(bytes, sizeof bytes, "%02x ", (word >> (8 * b)) & 0xFF);
          words += bytes;
        }
      }
      EXPECT_EQ(words, dumped[n]);
    }
    // FactoryFunctions as the dynamic symbol table has it.
    std::string symbol;
    for (const std::string& line : SplitLines(Readelf("--dyn-syms -W", library))) {
      if (line.ends_with(" FactoryFunctions")) symbol = line;
    }
    if (symbol.empty()) {
      EXPECT_FALSE(file.factoryFunctions);
    } else {
      ASSERT_TRUE(file.factoryFunctions) << symbol;
      EXPECT_NE(symbol.find(" " + std::to_string(file.factoryFunctions->size) + " OBJECT "), std::string::npos)
          << symbol;
    }
    // The libraries it needs, in order.
    std::vector<std::string> needed;
    for (const std::string& line : SplitLines(Readelf("-dW", library))) {
      const size_t at = line.find("(NEEDED)");
      if (at != std::string::npos)
        needed.push_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
    }
    EXPECT_EQ(file.needed, needed);
  }
  // This module's own sources record the notes it compares plug-ins with.
  EXPECT_EQ(ReadPluginFile(FileBytes(kFirst)).exportsOldInterfaceMark, false);
  EXPECT_EQ(ReadPluginFile(FileBytes(kPluginDir / "c" / "oldstamp.so")).exportsOldInterfaceMark, true);
  // Beside those of the sanitizers it was built with, in a sanitizer build.
  const auto imports = ReadPluginFile(FileBytes(kPluginDir / "h" / "sanitized.so")).sanitizerImports;
  EXPECT_NE(std::find(imports.begin(), imports.end(), "__tsan_init"), imports.end());
}

TEST(PluginFileReader, RefusesImagesWhoseTablesLieOutsideThemNamingWhat) {
  const std::vector<uint32_t> kit{1, PluginNotes::kThisBuild, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Notes take most of the image, so that two sections over them read more bytes than it has.
  const std::vector<std::vector<uint32_t>> notes(20, kit);
  const std::vector<uint8_t> sound = Fuzz::PluginImage(notes, {"FactoryFunctions"}, {"__asan_init"}, {"libasan.so.8"});
  const PluginFile read = ReadPluginFile(sound);
  EXPECT_EQ(read.notes.size(), 20u);
  EXPECT_EQ(read.needed, std::vector<std::string>{"libasan.so.8"});
  EXPECT_EQ(read.sanitizerImports, std::vector<std::string>{"__asan_init"});
  ASSERT_TRUE(read.factoryFunctions);
  // The same notes in an 8-aligned section, after a GNU property note: each descriptor at 12 + its
  // name rounded up to 8 as a whole (24 for "Corvane", 16 for "GNU").
  const std::vector<uint8_t> eight =
      Fuzz::PluginImage(notes, {"FactoryFunctions"}, {"__asan_init"}, {"libasan.so.8"}, 8);
  EXPECT_EQ(ReadPluginFile(eight).notes, read.notes);
  const auto all = ReadPluginFileNotes(PluginFileInMemory(eight));
  ASSERT_EQ(all.size(), 21u);
  EXPECT_EQ(all[0].name, std::string("GNU", 4));
  EXPECT_EQ(all[0].descriptor, (std::vector<uint8_t>{0x02, 0x80, 0x00, 0xc0, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));

  using Ehdr = ElfW(Ehdr);
  using Shdr = ElfW(Shdr);
  Ehdr header;
  std::memcpy(&header, sound.data(), sizeof header);
  const auto section = [&](size_t index) {
    Shdr value;
    std::memcpy(&value, sound.data() + header.e_shoff + index * sizeof(Shdr), sizeof value);
    return value;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    const char* refusal;
  };
  const auto setSection = [&](size_t index, const std::function<void(Shdr&)>& edit) {
    return [&, index, edit](std::vector<uint8_t>& image) {
      Shdr value = section(index);
      edit(value);
      std::memcpy(image.data() + header.e_shoff + index * sizeof(Shdr), &value, sizeof value);
    };
  };
  const Case cases[] = {
      {"cut inside the header", [](std::vector<uint8_t>& image) { image.resize(20); },
       "the ELF header at 0 lies beyond"},
      {"no ELF", [](std::vector<uint8_t>& image) { image[1] = 'X'; }, "not an ELF file"},
      {"another class", [](std::vector<uint8_t>& image) { image[EI_CLASS] = ELFCLASS32; }, "another class"},
      {"section headers cut off", [](std::vector<uint8_t>& image) { image.resize(image.size() - 8); },
       "5 section headers at"},
      {"notes beyond the file", setSection(1, [](Shdr& s) { s.sh_offset = 1u << 30; }), "a note section ("},
      {"a note longer than its section", setSection(1, [](Shdr& s) { s.sh_size -= 4; }),
       "a note runs past its section"},
      {"notes aligned to 16", setSection(1, [](Shdr& s) { s.sh_addralign = 16; }),
       "a note section aligned to 16 bytes, where notes lie at 4 or 8"},
      {"note sections over the same bytes",
       [&](std::vector<uint8_t>& image) {
         const Shdr value = section(1);
         std::memcpy(image.data() + header.e_shoff + 2 * sizeof(Shdr), &value, sizeof value);
       },
       "note sections that overlap"},
      {"a symbol name beyond its strings", setSection(4, [](Shdr& s) { s.sh_size = 1; }),
       "a dynamic symbol's name lies beyond its string table"},
      {"symbols of another size", setSection(2, [](Shdr& s) { s.sh_entsize = 16; }), "dynamic symbols of 16 bytes"},
      {"symbols linked to no string table", setSection(2, [](Shdr& s) { s.sh_link = 1; }),
       "links to a section that is no string table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = sound;
    c.change(image);
    try {
      ReadPluginFile(image);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(PluginFileReader, AFileChangedAfterItWasOpenedIsNoLongerTheFileOpened) {
  ScratchFolder folder;
  const fs::path library = folder.Copy(kFirst, "first.so");
  const PluginFileOnDisk opened(library);
  EXPECT_EQ(opened.Size(), fs::file_size(kFirst));
  EXPECT_TRUE(opened.Unchanged());
  EXPECT_TRUE(opened.StillNamedBy(library));
  // Replaced by another file of the same bytes: another inode.
  fs::remove(library);
  folder.Copy(kFirst, "first.so");
  EXPECT_FALSE(opened.StillNamedBy(library));
  // Written to in place (a timestamp may not tell within its granularity; the size does).
  const PluginFileOnDisk again(library);
  std::ofstream(library, std::ios::binary | std::ios::app).write("\0", 1);
  EXPECT_FALSE(again.Unchanged());
  EXPECT_FALSE(again.StillNamedBy(library));
  // Cut short under the reader: a read past its new end says so.
  const PluginFileOnDisk cut(library);
  fs::resize_file(library, 100);
  std::vector<uint8_t> bytes(64);
  try {
    cut.Read(200, bytes);
    ADD_FAILURE() << "read past the end";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the library changed while it was read");
  }
}

namespace {

// `library` with a section of `size` bytes more, which lies in a hole of the file (nothing written
// there, nothing read back unless asked): its section table moves behind the hole, with one entry
// more. The dynamic loader maps segments, not sections, and loads it as the original.
void WriteWithLargeSection(const fs::path& library, const fs::path& into, uint64_t size) {
  using Ehdr = ElfW(Ehdr);
  using Shdr = ElfW(Shdr);
  std::vector<uint8_t> bytes = FileBytes(library);
  Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  ASSERT_NE(header.e_shnum, 0);
  std::vector<Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(Shdr));
  Shdr large{};
  large.sh_type = SHT_PROGBITS;
  large.sh_offset = (bytes.size() + 4095) / 4096 * 4096;
  large.sh_size = size;
  large.sh_addralign = 1;
  sections.push_back(large);
  header.e_shoff = large.sh_offset + size;
  header.e_shnum = static_cast<uint16_t>(sections.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  std::ofstream out(into, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.seekp(static_cast<std::streamoff>(header.e_shoff));
  out.write(reinterpret_cast<const char*>(sections.data()),
            static_cast<std::streamsize>(sections.size() * sizeof(Shdr)));
  ASSERT_TRUE(out.good());
}

}  // namespace

TEST(PluginFileReader, APluginWithASectionLargerThanAGibibyteIsReadOnlyWhereJudgedAndLoads) {
  ScratchFolder folder;
  const fs::path library = folder.Path() / "large" / "first.so";
  fs::create_directories(library.parent_path());
  // 1.5 GiB: more than the loader once read whole (and refused beyond 1 GiB).
  WriteWithLargeSection(kFirst, library, uint64_t{3} << 29);
  ASSERT_GT(fs::file_size(library), uint64_t{3} << 29);
  const PluginFile original = ReadPluginFile(PluginFileOnDisk(kFirst));
  const PluginFile large = ReadPluginFile(PluginFileOnDisk(library));
  EXPECT_EQ(large.notes, original.notes);
  EXPECT_EQ(large.needed, original.needed);
  // The one section header more, nothing of the section.
  EXPECT_EQ(large.bytesRead, original.bytesRead + sizeof(ElfW(Shdr)));
  EXPECT_LT(original.bytesRead, fs::file_size(kFirst));

  const auto run = RunHost(HostOptions(library.parent_path().string()), {"type=testSource"});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_TRUE(run.Mentioning("Failed").empty()) << run.out;
  EXPECT_TRUE(run.Has("testSource -> FirstPlugin::TestSource")) << run.out;
}

TEST(PluginFileReader, ALibraryThatIsNoPluginIsPassedOverWhateverItsNotes) {
  // The C library: no FactoryFunctions, and a .note.gnu.property of 8-aligned notes (of owner
  // "GNU", whose descriptor lies at 16, not 20) on the toolchains that write one.
  Dl_info info{};
  // (A function no sanitizer runtime intercepts, so that the address lies in the C library.)
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&gnu_get_libc_version), &info), 0);
  const fs::path libc = fs::canonical(info.dli_fname);
  bool eightAligned = false;
  for (const PluginFileNote& note : ReadPluginFileNotes(PluginFileOnDisk(libc)))
    eightAligned = eightAligned || (note.name == std::string("GNU", 4) && note.type == NT_GNU_PROPERTY_TYPE_0);
  ScratchFolder folder;
  const fs::path copy = folder.Copy(libc, fs::path("plain") / "libc-copy.so");
  const auto run = RunHost(HostOptions((folder.Path() / "plain").string()), {});
  EXPECT_CLEAN_EXIT(run);
  EXPECT_TRUE(run.Has(Quoted(copy) + " is not a plugin.")) << run.out;
  EXPECT_TRUE(run.Mentioning("Failed").empty()) << run.out;
  if (!eightAligned) GTEST_SKIP() << libc << " holds no GNU property note here: only the plain case was tried";
}

namespace {

// The libraries a note reader is held against: every shared library (an ELF file of this process's
// kind, class and machine, type ET_DYN, with section headers) below the system's library folders and
// the installed Python packages' folders, each once.
std::vector<fs::path> SharedLibrariesOfTheSystem() {
  std::vector<fs::path> roots{"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib"};
  if (std::FILE* pipe = popen("python3 -c 'import site, sysconfig; print(\"\\n\".join(site.getsitepackages() + "
                              "[site.getusersitepackages(), sysconfig.get_paths()[\"platlib\"], "
                              "sysconfig.get_paths()[\"purelib\"]]))' 2>/dev/null",
                              "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string path(line);
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      if (!path.empty()) roots.emplace_back(path);
    }
    pclose(pipe);
  }
  std::set<fs::path> seenRoots;
  std::set<std::pair<dev_t, ino_t>> seenFiles;
  std::vector<fs::path> libraries;
  for (const fs::path& root : roots) {
    std::error_code error;
    const fs::path canonical = fs::canonical(root, error);
    if (error || !seenRoots.insert(canonical).second) continue;
    for (fs::recursive_directory_iterator it(canonical, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
      if (!name.ends_with(".so") && name.find(".so.") == std::string::npos) continue;
      struct stat identity {};
      if (::stat(it->path().c_str(), &identity) != 0 || !seenFiles.emplace(identity.st_dev, identity.st_ino).second)
        continue;
      std::ifstream in(it->path(), std::ios::binary);
      ElfW(Ehdr) header{};
      if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) continue;
      if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
          header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
          header.e_machine != PluginFileMachine() || header.e_type != ET_DYN || header.e_shoff == 0)
        continue;
      libraries.push_back(it->path());
    }
  }
  return libraries;
}

// One note as readelf -nW shows it: the owner, the data size, the type's name and what it shows of
// the descriptor (its lines trimmed, joined by '\n').
struct ShownNote {
  std::string owner;
  uint64_t size = 0;
  std::string type;
  std::string description;
  bool operator==(const ShownNote&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ShownNote& note) {
  return out << "[" << note.owner << " " << note.size << " " << note.type << ": " << note.description << "]";
}
// The notes of one file, a list per note section.
using ShownNotes = std::vector<std::vector<ShownNote>>;

std::string Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// readelf -nW over `files` at once (it heads each file's part with "File: <name>").
std::map<std::string, ShownNotes> ReadelfNotes(const std::vector<fs::path>& files) {
  std::string command = "readelf -nW";
  for (const fs::path& file : files) command += " '" + file.string() + "'";
  command += " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string text;
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
  pclose(pipe);
  std::map<std::string, ShownNotes> shown;
  ShownNotes* file = files.size() == 1 ? &shown[files.front().string()] : nullptr;
  ShownNote* last = nullptr;
  for (const std::string& line : SplitLines(text)) {
    if (line.starts_with("File: ")) {
      file = &shown[line.substr(6)];
      last = nullptr;
    } else if (line.starts_with("Displaying notes found in: ")) {
      file->emplace_back();
      last = nullptr;
    } else if (line.starts_with("  Owner ") || Trimmed(line).empty()) {
      continue;
    } else if (line.starts_with("  ") && line[2] != ' ' && line.find('\t') != std::string::npos) {
      // "  <owner> 0x<size>\t<type>\t<description>"
      const size_t tab = line.find('\t');
      const size_t size = line.rfind(" 0x", tab);
      const size_t typeEnd = line.find('\t', tab + 1);
      ShownNote note;
      note.owner = Trimmed(line.substr(2, size - 2));
      note.size = std::stoull(line.substr(size + 3, tab - size - 3), nullptr, 16);
      note.type = line.substr(tab + 1, typeEnd == std::string::npos ? std::string::npos : typeEnd - tab - 1);
      if (typeEnd != std::string::npos) note.description = Trimmed(line.substr(typeEnd + 1));
      file->back().push_back(note);
      last = &file->back().back();
    } else if (last != nullptr) {
      // A description of several lines.
      last->description += "\n" + Trimmed(line);
    }
  }
  return shown;
}

std::string Hex(std::span<const uint8_t> bytes, const char* between = "") {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += (i == 0 ? "" : between) + std::string(digits);
  }
  return text;
}

template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::string Flags(uint32_t bits, std::initializer_list<const char*> names) {
  std::string text;
  size_t bit = 0;
  for (const char* name : names) {
    if (bits & (1u << bit)) text += (text.empty() ? "" : ", ") + std::string(name);
    ++bit;
  }
  return text.empty() ? "<None>" : text;
}

// What readelf shows of the properties of a GNU property note, for those it is compared over;
// empty for any other (then only the note's head is compared).
std::string ShownProperties(const std::vector<uint8_t>& descriptor) {
  std::string text = "Properties: ";
  const char* x86Isa[] = {"x86-64-baseline", "x86-64-v2", "x86-64-v3", "x86-64-v4"};
  for (size_t at = 0; at < descriptor.size();) {
    const uint32_t type = At<uint32_t>(descriptor, at);
    const uint32_t size = At<uint32_t>(descriptor, at + 4);
    if (size != 4 || at + 12 > descriptor.size()) return {};
    const uint32_t bits = At<uint32_t>(descriptor, at + 8);
    if (at > 0) text += "\n";
    switch (type) {
      case GNU_PROPERTY_X86_FEATURE_1_AND:
        text += "x86 feature: " + Flags(bits, {"IBT", "SHSTK", "LAM_U48", "LAM_U57"});
        break;
      case GNU_PROPERTY_X86_ISA_1_NEEDED:
        text += "x86 ISA needed: " + Flags(bits, {x86Isa[0], x86Isa[1], x86Isa[2], x86Isa[3]});
        break;
      case GNU_PROPERTY_X86_ISA_1_USED:
        text += "x86 ISA used: " + Flags(bits, {x86Isa[0], x86Isa[1], x86Isa[2], x86Isa[3]});
        break;
      default:
        return {};
    }
    at += 16;  // the 4 bytes of data padded to 8
  }
  return text;
}

// How much of a note's description is compared.
struct Described {
  bool whole = true;    // as rendered; else only the note's owner, size and type
  bool region = false;  // a build attribute's region: readelf shows its start and (mostly) its end,
                        // and symbols' names
  bool raw = false;     // of an owner not decoded here, rendered as readelf shows what it does not
                        // decode; where it decodes it (another system's owners), the owner and
                        // size are compared
  uint64_t start = 0, end = 0;

  // Whether readelf's `shown` region ("Applies to region from <start>[ to <end>][ (<symbol>)]") is
  // this one.
  bool SameRegion(const std::string& shown) const {
    const std::string lead = "Applies to region from ";
    if (!shown.starts_with(lead)) return false;
    std::istringstream in(shown.substr(lead.size()));
    std::string from, to, word;
    in >> from >> word >> to;
    if (std::stoull(from, nullptr, 0) != start) return false;
    return word != "to" || std::stoull(to, nullptr, 0) == end;
  }
};

// A note as readelf -nW shows it, for the kinds of note the comparison knows; `described` says how
// much of the description was rendered.
ShownNote AsShown(const PluginFileNote& note, Described& described) {
  described = {};
  ShownNote shown;
  const std::string owner(note.name.c_str());  // up to the first NUL
  shown.owner = owner;
  shown.size = note.descriptor.size();
  const auto& d = note.descriptor;
  const std::string text(d.begin(), std::find(d.begin(), d.end(), uint8_t{0}));
  char line[256];
  if (owner == "GNU" && note.type == NT_GNU_ABI_TAG) {
    shown.type = "NT_GNU_ABI_TAG (ABI version tag)";
    const char* systems[] = {"Linux", "Hurd", "Solaris", "FreeBSD", "NetBSD", "Syllable"};
    const uint32_t os = At<uint32_t>(d, 0);
    std::snprintf(line, sizeof line, "OS: %s, ABI: %u.%u.%u", os < 6 ? systems[os] : "Unknown", At<uint32_t>(d, 4),
                  At<uint32_t>(d, 8), At<uint32_t>(d, 12));
    shown.description = line;
  } else if (owner == "GNU" && note.type == NT_GNU_BUILD_ID) {
    shown.type = "NT_GNU_BUILD_ID (unique build ID bitstring)";
    shown.description = "Build ID: " + Hex(d);
  } else if (owner == "GNU" && note.type == NT_GNU_GOLD_VERSION) {
    shown.type = "NT_GNU_GOLD_VERSION (gold version)";
    shown.description = "Version: " + text;
  } else if (owner == "GNU" && note.type == NT_GNU_PROPERTY_TYPE_0) {
    shown.type = "NT_GNU_PROPERTY_TYPE_0";
    shown.description = ShownProperties(d);
    described.whole = !shown.description.empty();
  } else if (owner == "FDO" && note.type == 0xcafe1a7e) {
    shown.type = "FDO_PACKAGING_METADATA";
    shown.description = "Packaging Metadata: " + text;
  } else if (owner == "stapsdt" && note.type == 3) {
    shown.type = "NT_STAPSDT (SystemTap probe descriptors)";
    // Three addresses, then provider, name and arguments, each ended by a NUL.
    std::vector<std::string> strings;
    for (size_t at = 24; at < d.size() && strings.size() < 3;) {
      const auto end = std::find(d.begin() + static_cast<long>(at), d.end(), uint8_t{0});
      strings.emplace_back(d.begin() + static_cast<long>(at), end);
      at = static_cast<size_t>(end - d.begin()) + 1;
    }
    strings.resize(3);
    std::snprintf(line, sizeof line, "Location: 0x%016" PRIx64 ", Base: 0x%016" PRIx64 ", Semaphore: 0x%016" PRIx64,
                  At<uint64_t>(d, 0), At<uint64_t>(d, 8), At<uint64_t>(d, 16));
    shown.description =
        "Provider: " + strings[0] + "\nName: " + strings[1] + "\n" + line + "\n" + Trimmed("Arguments: " + strings[2]);
  } else if (owner.starts_with("GA") && (note.type == 0x100 || note.type == 0x101)) {
    // An annobin build attribute: readelf shows its name decoded, its region from the descriptor.
    shown.owner = owner.substr(0, 3);
    shown.type = note.type == 0x100 ? "OPEN" : "func";
    described.whole = false;
    if (d.size() == 16) {
      described.region = true;
      described.start = At<uint64_t>(d, 0);
      described.end = At<uint64_t>(d, 8);
    }
  } else {
    char type[64];
    std::snprintf(type, sizeof type, "Unknown note type: (0x%08x)", note.type);
    shown.type = note.type == 1 ? "NT_VERSION (version)" : note.type == 2 ? "NT_ARCH (architecture)" : type;
    if (!d.empty()) shown.description = "description data: " + Hex(d, " ");
    described.raw = true;
  }
  return shown;
}

}  // namespace

// The note reader against readelf over every library it reads here: the notes of each section (and
// the sections that hold any) in order, each note's owner, data size and type, and what readelf
// shows of the descriptor for every kind it shows raw or plainly decoded (build ids, ABI tags,
// packaging metadata, probes, build attributes' regions, x86 properties, the kit's notes).
TEST(PluginFileReader, ReadsEveryNoteOfEverySharedLibraryHereAsReadelfDoes) {
  if (std::system("readelf --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no readelf (binutils)";
  std::vector<fs::path> libraries = SharedLibrariesOfTheSystem();
  for (const fs::path& library : {kFirst, kSecond, kPlain}) libraries.push_back(library);
  ASSERT_GT(libraries.size(), 50u) << "too few libraries here to hold the reader against";
  size_t notes = 0, described = 0, eightAligned = 0, differences = 0;
  for (size_t from = 0; from < libraries.size(); from += 200) {
    const std::vector<fs::path> batch(libraries.begin() + static_cast<long>(from),
                                      libraries.begin() + static_cast<long>(std::min(from + 200, libraries.size())));
    std::map<std::string, ShownNotes> shown = ReadelfNotes(batch);
    for (const fs::path& library : batch) {
      SCOPED_TRACE(library.string());
      ShownNotes read;
      std::vector<std::vector<Described>> compared;
      uint64_t section = ~uint64_t{0};
      try {
        for (const PluginFileNote& note : ReadPluginFileNotes(PluginFileOnDisk(library))) {
          if (note.section != section) {
            read.emplace_back();
            compared.emplace_back();
            section = note.section;
          }
          Described describedNote;
          read.back().push_back(AsShown(note, describedNote));
          compared.back().push_back(describedNote);
          eightAligned += note.name == std::string("GNU", 4) && note.type == NT_GNU_PROPERTY_TYPE_0;
        }
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "refused: " << e.what();
        ++differences;
        continue;
      }
      ShownNotes& expected = shown[library.string()];
      // A description not rendered compares as readelf shows it.
      for (size_t s = 0; s < std::min(read.size(), expected.size()); ++s)
        for (size_t n = 0; n < std::min(read[s].size(), expected[s].size()); ++n) {
          ++notes;
          Described how = compared[s][n];
          if (how.raw && !expected[s][n].description.starts_with("description data: ") &&
              !(expected[s][n].description.empty() && read[s][n].description.empty())) {
            how.whole = false;
            read[s][n].type = expected[s][n].type;
          }
          if (how.whole || (how.region && how.SameRegion(expected[s][n].description))) {
            ++described;
          }
          if (!how.whole) read[s][n].description = how.region ? "<region>" : expected[s][n].description;
          if (how.region && how.SameRegion(expected[s][n].description))
            read[s][n].description = expected[s][n].description;
          if (read[s][n].owner.size() == 3 && read[s][n].owner.starts_with("GA") &&
              expected[s][n].owner.starts_with(read[s][n].owner))
            read[s][n].owner = expected[s][n].owner;
        }
      if (read != expected) {
        ++differences;
        ADD_FAILURE() << "read: " << ::testing::PrintToString(read)
                      << "\nreadelf: " << ::testing::PrintToString(expected);
      }
    }
  }
  EXPECT_EQ(differences, 0u);
  std::cout << libraries.size() << " libraries, " << notes << " notes (" << described
            << " with their descriptors compared, " << eightAligned << " GNU property notes), " << differences
            << " differences\n";
}

// --- in-process: the floating-point modes around calls into a plug-in's nodes ---------------------

namespace {

// Sets the rounding upward in every call of one kind, as a plug-in's node may.
class RoundingNode : public FlowNode, public DeliveredParametersCheck, public OutputFileWriter, public InputFileReader {
 public:
  enum class Call {
    BuildUp,
    SetParameters,
    Process,
    Interrupt,
    TearDown,
    Destructor,
    CheckDeliveredParameters,
    WhatItWrites,
    OutputFile,
    InputFiles
  };
  RoundingNode(uint32_t id, Call call, std::filesystem::path folder = {})
      : FlowNode(id), call_(call), folder_(std::move(folder)) {}
  ~RoundingNode() override { Round(Call::Destructor); }
  void BuildUp() override { Round(Call::BuildUp); }
  void SetParameters(const FlowContext&, std::span<const uint8_t>, std::span<const SectionRef>) override {
    Round(Call::SetParameters);
  }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    Round(Call::Process);
    return ProcessResult::Continue;
  }
  bool Interrupt() override {
    Round(Call::Interrupt);
    return false;
  }
  void TearDown() override { Round(Call::TearDown); }
  void CheckDeliveredParameters() const override { Round(Call::CheckDeliveredParameters); }
  // A file of its own it writes and one it reads, when given a folder for them.
  Writes WhatItWrites() const override {
    Round(Call::WhatItWrites);
    return Writes::File;
  }
  std::filesystem::path OutputFile() const override {
    Round(Call::OutputFile);
    return folder_.empty() ? folder_ : folder_ / "written";
  }
  std::vector<std::filesystem::path> InputFiles() const override {
    Round(Call::InputFiles);
    return {folder_ / "read"};
  }

 private:
  void Round(Call call) const {
    if (call == call_) fesetround(FE_UPWARD);
  }
  Call call_;
  std::filesystem::path folder_;
};

}  // namespace

TEST(PluginNodeCalls, EveryCallIntoAPluginsNodeLeavesTheModesAsTheyWereAndTheFirstChangeIsTold) {
  using Call = RoundingNode::Call;
  const struct {
    Call call;
    const char* name;
  } cases[] = {{Call::BuildUp, "BuildUp"},
               {Call::SetParameters, "SetParameters"},
               {Call::Process, "Process"},
               {Call::Interrupt, "Interrupt"},
               {Call::TearDown, "TearDown"},
               {Call::Destructor, "its destructor"},
               {Call::CheckDeliveredParameters, "CheckDeliveredParameters"},
               {Call::WhatItWrites, "WhatItWrites"},
               {Call::OutputFile, "OutputFile"},
               {Call::InputFiles, "InputFiles"}};
  const std::vector<uint8_t> set = TestKit::BuildParameterSet(0);
  const TestKit::ScratchFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestKit::LogCapture log;
    {
      TestKit::InMemoryFlow flow(3);
      // A source publishing in every Process, and the plug-in's node, subscribing, as its factory
      // hands it out.
      flow.Add<TestKit::PublisherNode>({{0}, 1, NodeFlags::Root}, 1, set);
      auto& node = flow.Add<RoundingNode>({{1}, 2, NodeFlags::Subscribe}, 2, c.call, folder.Path());
      flow.nodes.back() = AsPluginNode(std::move(flow.nodes.back()), false);
      flow.Attach();
      // Each call twice: at load, from the runner, built up, two ticks (and their published sets),
      // interrupted, torn down; then the flow goes, and the node with it.
      for (int round = 0; round < 2; ++round) {
        SetNodeParameters(node, {}, set, {});
        EXPECT_EQ(fegetround(), FE_TONEAREST);
        flow.runner.SetParameters({}, set, {});
        EXPECT_EQ(fegetround(), FE_TONEAREST);
        flow.runner.BuildUp();
        EXPECT_EQ(fegetround(), FE_TONEAREST);
        for (int tick = 0; tick < 2; ++tick) {
          flow.records[0].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
          flow.runner.Process({}, {}, 0);
          EXPECT_EQ(fegetround(), FE_TONEAREST);
        }
        EXPECT_FALSE(flow.runner.Interrupt());
        EXPECT_EQ(fegetround(), FE_TONEAREST);
        flow.runner.TearDown();
        EXPECT_EQ(fegetround(), FE_TONEAREST);
      }
    }
    EXPECT_EQ(fegetround(), FE_TONEAREST);
    std::vector<std::string> told;
    for (const std::string& line : log.Lines())
      if (line.find("floating-point") != std::string::npos) told.push_back(line);
    ASSERT_EQ(told.size(), 1u) << log.Text();
    EXPECT_TRUE(told[0].starts_with("node 2")) << told[0];
    EXPECT_TRUE(told[0].ends_with(std::string(" changed the floating-point modes of the flow's thread in ") + c.name +
                                  " (rounding upward): they are set back after each call into it"))
        << told[0];
  }
  // A node no plug-in made is not watched: the runner pays nothing for it.
  TestKit::InMemoryFlow flow(2);
  flow.Add<RoundingNode>({{0}, 1, NodeFlags::Root}, 1, Call::Process);
  flow.Attach();
  flow.records[0].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  flow.runner.Process({}, {}, 0);
  EXPECT_EQ(fegetround(), FE_UPWARD);
  fesetround(FE_TONEAREST);
}

// --- in-process: path rules and proxies ---------------------------------------------------------

TEST(PluginPath, SplitsAtEverySemicolonKeepingEmptyAndUntrimmedParts) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(SplitPluginPath(std::nullopt), Parts{"Nodes"});
  EXPECT_EQ(SplitPluginPath(std::string("a")), Parts{"a"});
  EXPECT_EQ(SplitPluginPath(std::string("a;b")), (Parts{"a", "b"}));
  EXPECT_EQ(SplitPluginPath(std::string("a;;b")), (Parts{"a", "", "b"}));
  EXPECT_EQ(SplitPluginPath(std::string(";")), (Parts{"", ""}));
  EXPECT_EQ(SplitPluginPath(std::string(" a ; b")), (Parts{" a ", " b"}));
  EXPECT_EQ(SplitPluginPath(std::string("")), Parts{""});
}

TEST(PluginPath, ResolvesPartsAgainstTheModulesFolder) {
  const fs::path module = "/opt/corvane";
  EXPECT_EQ(ResolvePluginFolder("Nodes", module), fs::path("/opt/corvane/Nodes"));
  EXPECT_EQ(ResolvePluginFolder("", module), std::nullopt);  // names no folder
  EXPECT_EQ(ResolvePluginFolder("/abs/plugins", module), fs::path("/abs/plugins"));
  EXPECT_EQ(ResolvePluginFolder("../x", module), fs::path("/opt/corvane/../x"));
  EXPECT_EQ(ResolvePluginFolder("/abs/plugins", {}), fs::path("/abs/plugins"));
  EXPECT_EQ(ResolvePluginFolder("Nodes", {}), std::nullopt);
  EXPECT_EQ(ResolvePluginFolder("", {}), std::nullopt);
}

TEST(PluginPath, QuotesWithAmpersandBeforeQuotesAndAmpersands) {
  EXPECT_EQ(QuotedPath("/a/b.so"), "\"/a/b.so\"");
  EXPECT_EQ(QuotedPath("/a\"b/c&d.so"), "\"/a&\"b/c&&d.so\"");
  EXPECT_EQ(QuotedPath(""), "\"\"");
}

TEST(PluginPath, TheModulesFolderIsTheFolderOfTheFileHoldingTheAddress) {
  const fs::path folder = ModuleFolderOf(reinterpret_cast<const void*>(&SplitPluginPath));
  ASSERT_TRUE(folder.is_absolute()) << folder;
  EXPECT_TRUE(fs::equivalent(folder, fs::canonical("/proc/self/exe").parent_path())) << folder;
  EXPECT_EQ(ModuleFolderOf(nullptr), fs::path());
}

TEST(HostProxies, LogProxyWritesThroughTheHostsOutputter) {
  std::ostringstream captured;
  std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
  Quillon::ILogOutputter& proxy = HostLogOutputterProxy();
  const bool enabled = proxy.IsEnabled();
  proxy.Output(6, "a plug-in line\n");  // the level is the plug-in's business
  std::cout.setstate(std::ios::badbit);
  const bool enabledWhenBad = proxy.IsEnabled();
  proxy.Output(0, "lost\n");
  std::cout.clear();
  std::cout.rdbuf(previous);
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(enabledWhenBad);
  EXPECT_EQ(captured.str(), "a plug-in line\n");
}

namespace {
void ToFlatbufferA(std::unique_ptr<NativeFrame>*, FrameRecord&) {}
void FromFlatbufferA(const FrameRecord&, std::unique_ptr<NativeFrame>*) {}
}  // namespace

TEST(HostProxies, ConverterProxyForwardsToTheHostsTable) {
  ISignalFrameConverters& proxy = HostSignalFrameConvertersProxy();
  try {
    proxy.Get(31337);
    ADD_FAILURE() << "no converter was registered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No SignalFrame converter for NodeImpl");
  }
  proxy.Register(31337, &ToFlatbufferA, &FromFlatbufferA);
  EXPECT_EQ(SignalFrameConverterRegistry::Get(31337).toFlatbuffer, &ToFlatbufferA);
  EXPECT_EQ(proxy.Get(31337).fromFlatbuffer, &FromFlatbufferA);
  // One instance per process, whoever asks.
  EXPECT_EQ(&HostSignalFrameConvertersProxy(), &proxy);
}

// --- built-in node types --------------------------------------------------------------------------

TEST(BuiltInNodeTypes, TheStartUpTableNamesEveryBuiltInOnceWithDistinctIds) {
  const auto order = BuiltInNodeTypeOrder();
  ASSERT_EQ(order.size(), 103u);  // and "pythonNodeHost", registered by the module
  EXPECT_EQ(order[0], "frameBuffer");
  EXPECT_EQ(order[1], "SignalFrameBuffer");
  EXPECT_EQ(order.back(), "tarnSource_i2c");
  std::vector<uint32_t> ids{ser::Fnv1a32("pythonNodeHost")};
  for (const auto name : order) ids.push_back(ser::Fnv1a32(name));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

  // A queued type the table does not name would be a misspelt registration.
  for (const auto& entry : QueuedBuiltInNodeTypes()) {
    EXPECT_NE(std::find(order.begin(), order.end(), std::string_view(entry.typeName)), order.end()) << entry.typeName;
  }
}

TEST(BuiltInNodeTypes, TheRadarChainTypesAreQueuedInTheTablesOrder) {
  // Static removal, the slow-time buffer and the range-Doppler family, as the start-up table lists them.
  const std::vector<std::string_view> chain{"frameStorageBuffer",
                                            "rangeDoppler",
                                            "rangeDoppler_16",
                                            "rangeDoppler_32",
                                            "rangeDoppler_64",
                                            "rangeDoppler_128",
                                            "rangeDoppler_256",
                                            "rangeDoppler_512",
                                            "rangeDoppler_1024",
                                            "rangeDoppler_2048",
                                            "rangeDoppler_4096",
                                            "StaticRemoval_IIR",
                                            "staticRemoval_IIR_Wren",
                                            "StaticRemovalInplace_IIR",
                                            "staticRemovalInplace_IIR_Wren",
                                            "staticRemovalInplace_IIR_Wren_ulpp"};
  std::vector<std::string_view> queued;
  for (const auto& entry : QueuedBuiltInNodeTypes()) queued.emplace_back(entry.typeName);
  const auto order = BuiltInNodeTypeOrder();
  std::vector<size_t> positions;
  for (const auto name : chain) {
    EXPECT_NE(std::find(queued.begin(), queued.end(), name), queued.end()) << name;
    const auto at = std::find(order.begin(), order.end(), name);
    ASSERT_NE(at, order.end()) << name;
    positions.push_back(static_cast<size_t>(at - order.begin()));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

TEST(BuiltInNodeTypes, BufferNamesCreateTheirClassesWithTheGivenId) {
  RegisterBuiltInNodeTypesInOrder();
  auto frameBuffer = NodeRegistry::Instance().Find(ser::Fnv1a32("frameBuffer"));
  ASSERT_TRUE(frameBuffer);
  auto node = frameBuffer(501);
  EXPECT_NE(dynamic_cast<FrameBuffer*>(node.get()), nullptr);
  EXPECT_EQ(node->id, 501u);
  auto signalFrameBuffer = NodeRegistry::Instance().Find(ser::Fnv1a32("SignalFrameBuffer"));
  ASSERT_TRUE(signalFrameBuffer);
  node = signalFrameBuffer(502);
  EXPECT_NE(dynamic_cast<SignalFrameBufferNode*>(node.get()), nullptr);
  EXPECT_EQ(node->id, 502u);
}

namespace {

// name -> marker of every "{SizeInfo:NNNNNNN:name}" in a binary file.
std::map<std::string, std::string> MarkersIn(const fs::path& binary) {
  std::string image(fs::file_size(binary), '\0');
  std::ifstream(binary, std::ios::binary).read(image.data(), static_cast<std::streamsize>(image.size()));
  std::map<std::string, std::string> markers;
  const std::string_view prefix = "{SizeInfo:";
  for (size_t at = image.find(prefix); at != std::string::npos; at = image.find(prefix, at + 1)) {
    const size_t digits = at + prefix.size();
    const size_t end = image.find('}', digits);
    if (end == std::string::npos || end - at > 200 || end < digits + 9 || image[digits + 7] != ':') continue;
    if (!std::all_of(image.begin() + digits, image.begin() + digits + 7, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    markers.emplace(image.substr(digits + 8, end - digits - 8), image.substr(at, end + 1 - at));
  }
  return markers;
}

void ExpectEveryMarker(const fs::path& binary) {
  SCOPED_TRACE(binary.string());
  const auto markers = MarkersIn(binary);
  const auto queued = QueuedBuiltInNodeTypes();
  ASSERT_FALSE(queued.empty());
  for (const auto& entry : queued) {
    const auto found = markers.find(entry.typeName);
    ASSERT_NE(found, markers.end()) << entry.typeName;
    EXPECT_EQ(found->second, entry.marker);
  }
  EXPECT_EQ(markers.count("pythonNodeHost"), 0u) << "the host's own pythonNodeHost has no marker";
  char size[16];
  std::snprintf(size, sizeof size, "%07zu", sizeof(FrameBuffer));
  EXPECT_EQ(markers.at("frameBuffer"), std::string("{SizeInfo:") + size + ":frameBuffer}");
  std::snprintf(size, sizeof size, "%07zu", sizeof(SignalFrameBufferNode));
  EXPECT_EQ(markers.at("SignalFrameBuffer"), std::string("{SizeInfo:") + size + ":SignalFrameBuffer}");
}

}  // namespace

TEST(BuiltInNodeTypes, EveryRegistrationLeavesItsSizeMarkerInTheBinary) {
  ExpectEveryMarker(fs::canonical("/proc/self/exe"));
}

TEST(BuiltInNodeTypes, EveryRegistrationLeavesItsSizeMarkerInTheModule) {
  const fs::path folder = fs::path(CORVANE_BINARY_DIR) / "python";
  std::optional<fs::path> module;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("PyCorvane") && name.ends_with(".so")) module = entry.path();
  }
  if (!module) GTEST_SKIP() << "the module PyCorvane is not built in " << folder;
  ExpectEveryMarker(*module);
}

TEST(PluginSizeMarkers, EveryTypeAPluginRegistersLeavesItsSizeMarker) {
  struct Case {
    fs::path library;
    std::vector<const char*> types;
  };
  const Case cases[] = {
      {kFirst, kFirstTypes},
      {kSecond, kSecondTypes},
      {kPluginDir / "d" / "one.so", {"twinType"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library.string());
    const auto markers = MarkersIn(c.library);
    for (const char* type : c.types) EXPECT_EQ(markers.count(type), 1u) << type;
    EXPECT_EQ(markers.size(), c.types.size());
  }
  // A class of 568 bytes (static_assert in tests/plugins/FirstPlugin.cpp).
  EXPECT_EQ(MarkersIn(kFirst).at("sizedNode"), "{SizeInfo:0000568:sizedNode}");
  // The plug-in's class, not the host's: "frameBuffer" replaces a built-in type with a class of its own.
  char size[16];
  std::snprintf(size, sizeof size, "%07zu", sizeof(FlowNode));
  EXPECT_EQ(MarkersIn(kSecond).at("frameBuffer"), std::string("{SizeInfo:") + size + ":frameBuffer}");
}
