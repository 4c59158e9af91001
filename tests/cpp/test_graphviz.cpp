// The Graphviz DOT output of a loaded flow: its exact text, acceptance by Graphviz itself, the
// choice between the runner's path and the flow's own option, and a file that cannot be written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FlowTestSupport.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "kit/FileContent.hpp"

namespace {

using namespace Quillon::Corvane;
namespace fs = std::filesystem;
using FlowTest::LogCapture;
using FlowTest::ScratchFolder;
using TestKit::ReadText;

// Fixtures and their hand-written .dot files live here.
const fs::path GraphvizFolder = fs::path(CORVANE_TEST_DATA_DIR) / "flows" / "graphviz";

// Loads a fixture with the variable out naming `outFolder`.
void LoadFixture(FlowBuildContext& context, const std::string& name, const fs::path& outFolder) {
  // No second load argument is given, and the out variable is set so the fixtures can place their
  // Graphviz output in the scratch folder.
  context.Load((GraphvizFolder / name).string(), std::nullopt, {"out=" + outFolder.string()});
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  // Recursive, so files in subfolders and the subfolders themselves are listed too. Sorting makes
  // comparisons with expected lists independent of directory order, and an empty folder gives an
  // empty list.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Graphviz, FolderOptionWritesTheFlowNameDotWithClustersColoursAndLabels) {
  ScratchFolder folder;
  FlowBuildContext context;
  LoadFixture(context, "two-subgraphs.xml", folder.Path());
  // std::nullopt means no runner path, so the flow's own option decides where the file goes.
  EXPECT_TRUE(WriteGraphviz(context, std::nullopt));
  // The option names a folder (no extension): the file is <folder>/<flow name>.dot. The expected
  // text was written by hand from the fixture's order and data slots.
  const fs::path written = folder.Path() / "two-subgraphs.dot";
  EXPECT_EQ(FilesIn(folder.Path()), std::vector<fs::path>{written});
  EXPECT_EQ(ReadText(written), ReadText(GraphvizFolder / "two-subgraphs.dot"));
}

TEST(Graphviz, DotAcceptsTheWrittenFile) {
  // Skips rather than fails where the dot tool is not on PATH.
  if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "Graphviz's dot is not installed";
  ScratchFolder folder;
  FlowBuildContext context;
  LoadFixture(context, "two-subgraphs.xml", folder.Path());
  const fs::path dotFile = folder.Path() / "flow.dot";
  ASSERT_TRUE(WriteGraphviz(context, dotFile.string()));
  const fs::path svg = folder.Path() / "flow.svg";
  const fs::path errors = folder.Path() / "dot.err";
  // Paths are single-quoted for the shell, and dot's stderr goes to a file so its warnings can be
  // shown and checked.
  const std::string command =
      "dot -Tsvg '" + dotFile.string() + "' -o '" + svg.string() + "' 2>'" + errors.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(errors);
  // An empty stderr means dot accepted the file without warnings, not just with a zero exit code.
  EXPECT_EQ(ReadText(errors), "");
  const std::string picture = ReadText(svg);
  for (const char* text : {"<title>cluster_0</title>", "<title>cluster_1</title>", ">a (1)<", ">b (0)<", ">fir<",
                           "fill=\"#ff7675\"", "fill=\"#bdc3c7\"", "fill=\"#95a5a6\""}) {
    EXPECT_NE(picture.find(text), std::string::npos) << text;
  }
}

TEST(Graphviz, RunnerPathReplacesTheFlowsOwnOption) {
  struct Case {
    std::string flow;
    bool givePath;
    bool written;
    std::vector<std::string> files;  // below the scratch folder afterwards
  };
  // Without an option or a path nothing is written and false is returned. A given path always
  // wins, even over the flow's file option, and only one file is written.
  const std::vector<Case> cases = {
      {"no-option.xml", false, false, {}},
      {"no-option.xml", true, true, {"given.dot"}},
      {"file-option.xml", false, true, {"chosen.dot"}},
      {"file-option.xml", true, true, {"given.dot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow + (c.givePath ? " with a path" : " without a path"));
    ScratchFolder folder;
    FlowBuildContext context;
    LoadFixture(context, c.flow, folder.Path());
    std::optional<std::string> path;
    if (c.givePath) path = (folder.Path() / "given.dot").string();
    EXPECT_EQ(WriteGraphviz(context, path), c.written);
    std::vector<fs::path> expected;
    for (const std::string& name : c.files) expected.push_back(folder.Path() / name);
    EXPECT_EQ(FilesIn(folder.Path()), expected);
  }
}

TEST(Graphviz, InPlaceRootIsLabelledWithTheTickFramesSlot) {
  ScratchFolder folder;
  FlowBuildContext context;
  LoadFixture(context, "no-option.xml", folder.Path());
  const fs::path dotFile = folder.Path() / "g.dot";
  // The member WriteGraphviz is called with a path directly, bypassing the option choice.
  ASSERT_TRUE(context.WriteGraphviz(dotFile.string()));
  const std::string text = ReadText(dotFile);
  // The in-place root is shown with slot [0] of its frames, and its edge to sink is plain.
  EXPECT_NE(text.find("0[fillcolor=\"#00b894\", label=\"stamp\\n[0]\\r\"];"), std::string::npos) << text;
  EXPECT_NE(text.find("1[fillcolor=\"#00b894\", label=\"sink\\n[1]\\r\"];"), std::string::npos) << text;
  EXPECT_NE(text.find("0 -> 1;"), std::string::npos) << text;
}

TEST(Graphviz, UnwritableFileLogsAWarningAndDoesNotFail) {
  ScratchFolder folder;
  FlowBuildContext context;
  LoadFixture(context, "two-subgraphs.xml", folder.Path());
  // A file in a folder that does not exist and the scratch folder itself as the target both fail
  // to open as a file.
  for (const fs::path& target : {folder.Path() / "absent-folder" / "g.dot", folder.Path()}) {
    SCOPED_TRACE(target.string());
    const LogCapture log;
    bool written = true;
    // Written starts true so that a false afterwards proves the call returned false and did not
    // throw.
    EXPECT_NO_THROW(written = WriteGraphviz(context, target.string()));
    EXPECT_FALSE(written);
    EXPECT_TRUE(log.Contains("Could not write Graphviz file " + target.string() + ": ")) << log.Text();
  }
}

}  // namespace
