// Files compared by identity (Core/FileIdentity.hpp): hard links, symbolic links that dangle or loop,
// linked folders and "..", folders that do not exist; devices and FIFOs; the claims of the files
// running flows use; and the files a load reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Core/FileIdentity.hpp"

using namespace Quillon::Corvane;
namespace fs = std::filesystem;

namespace {

// Gives each test its own scratch folder under the system temp folder, named by process id and
// test name, so parallel processes and tests never share one.
class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("corvane_file_identity_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same process id and test name before making
    // the folder and its "sub" folder.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "sub");
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path Write(const std::string& name) {
    std::ofstream(folder_ / name) << "bytes";
    return folder_ / name;
  }
  // Compares the locations LocateFile gives for both paths; neither path has to exist.
  bool Same(const fs::path& a, const fs::path& b) const { return SameFile(LocateFile(a), LocateFile(b)); }

  fs::path folder_;
};

}  // namespace

TEST_F(FileIdentityTest, OneFileHoweverItIsReached) {
  const fs::path file = Write("a.bin");
  fs::create_hard_link(file, folder_ / "hard.bin");
  fs::create_symlink("a.bin", folder_ / "soft.bin");
  // "sub/up" links back to the folder itself, so "sub/up/a.bin" reaches a.bin through a linked
  // folder.
  fs::create_directory_symlink(folder_, folder_ / "sub" / "up");
  EXPECT_TRUE(Same(file, folder_ / "hard.bin"));
  EXPECT_TRUE(Same(file, folder_ / "soft.bin"));
  EXPECT_TRUE(Same(file, folder_ / "sub" / ".." / "a.bin"));
  EXPECT_TRUE(Same(file, folder_ / "sub" / "up" / "a.bin"));
  EXPECT_FALSE(Same(file, Write("b.bin")));
}

TEST_F(FileIdentityTest, AFileNotThereYetIsItsFolderAndNameLinksThatDangleFollowed) {
  fs::create_symlink("out.bin", folder_ / "dangling.bin");
  fs::create_symlink("../dangling.bin", folder_ / "sub" / "chain.bin");
  fs::create_directory_symlink(folder_, folder_ / "sub" / "up");
  EXPECT_TRUE(Same(folder_ / "out.bin", folder_ / "dangling.bin"));
  EXPECT_TRUE(Same(folder_ / "out.bin", folder_ / "sub" / "chain.bin"));
  EXPECT_TRUE(Same(folder_ / "out.bin", folder_ / "sub" / "up" / "out.bin"));
  // The same name in another existing folder is another file.
  EXPECT_FALSE(Same(folder_ / "out.bin", folder_ / "sub" / "out.bin"));
  // Without a folder there is nothing to ask: the spelling, made normal, decides.
  EXPECT_TRUE(Same(folder_ / "none" / "x.bin", folder_ / "none" / "." / "x.bin"));
  EXPECT_FALSE(Same(folder_ / "none" / "x.bin", folder_ / "none" / "y.bin"));
}

TEST_F(FileIdentityTest, ALinkThatLoopsEndsTheWalk) {
  fs::create_symlink("loop.bin", folder_ / "loop.bin");
  const FileLocation location = LocateFile(folder_ / "loop.bin");
  // A link to itself yields a location with no file, yet two such locations still compare equal.
  EXPECT_FALSE(location.file);
  EXPECT_TRUE(Same(folder_ / "loop.bin", folder_ / "loop.bin"));
}

TEST_F(FileIdentityTest, AClaimedFileIsClaimedForEveryOwnerUntilReleased) {
  // Claims are keyed by owner address: the ints serve only as distinct pointers, and their values
  // are unused.
  int first = 0, second = 0;
  const fs::path file = folder_ / "take.bin";
  EXPECT_TRUE(FileClaims::TryClaim(&first, file));
  // A second claim by the same owner on the same file is refused too.
  EXPECT_FALSE(FileClaims::TryClaim(&first, file));
  // Another spelling of the claimed path is the same file, so the second owner is refused.
  EXPECT_FALSE(FileClaims::TryClaim(&second, folder_ / "sub" / ".." / "take.bin"));
  // Made after it was claimed, then reached by a hard link.
  std::ofstream(file) << "bytes";
  fs::create_hard_link(file, folder_ / "hard.bin");
  // The file did not exist when it was claimed; once made, a hard link to it still matches the
  // claim.
  EXPECT_FALSE(FileClaims::TryClaim(&second, folder_ / "hard.bin"));
  EXPECT_TRUE(FileClaims::TryClaim(&second, folder_ / "take_1.bin"));
  FileClaims::Release(&first);
  EXPECT_TRUE(FileClaims::TryClaim(&second, file));
  // The second owner holds the file now, and first claims it again anyway; after second releases,
  // first's claim keeps it taken until first releases as well.
  FileClaims::Claim(&first, file);  // whether or not it is claimed
  FileClaims::Release(&second);
  EXPECT_FALSE(FileClaims::TryClaim(&second, file));
  FileClaims::Release(&first);
  FileClaims::Release(&second);
  EXPECT_TRUE(FileClaims::TryClaim(&second, file));
  FileClaims::Release(&second);
}

TEST_F(FileIdentityTest, ADeviceOrAFifoIsAStreamAFileOrAFolderIsNot) {
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(folder_ / "fifo", folder_ / "to-fifo");
  // A character device counts as a stream, like the FIFO and a link that resolves to it.
  EXPECT_TRUE(LocateFile("/dev/null").stream);
  EXPECT_TRUE(LocateFile(folder_ / "fifo").stream);
  EXPECT_TRUE(LocateFile(folder_ / "to-fifo").stream);
  EXPECT_FALSE(LocateFile(Write("a.bin")).stream);
  EXPECT_FALSE(LocateFile(folder_ / "none.bin").stream);
  EXPECT_FALSE(LocateFile(folder_ / "sub").stream);
}

TEST_F(FileIdentityTest, TheInnermostRecorderTakesEachFileReadOnceAbsolute) {
  NoteLoadedFile(folder_ / "before.xml", "flow file");  // no recorder: nothing kept
  LoadedFileRecorder outer;
  NoteLoadedFile(folder_ / "flow.xml", "flow file");
  {
    LoadedFileRecorder inner;
    // A relative path is kept as fs::absolute of it, so the current folder at the time of noting
    // decides the result.
    NoteLoadedFile("relative.par", "parameter file");
    NoteLoadedFile("relative.par", "parameter file");
    // Notes made while inner exists go to inner alone; outer never sees relative.par.
    const std::vector<LoadedFile> files = inner.Take();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, fs::absolute("relative.par"));
    EXPECT_EQ(files[0].what, "parameter file");
  }
  NoteLoadedFile(folder_ / "fragment.xml", "include flow fragment file");
  // flow.xml was already in outer before inner existed, so this repeat is dropped and the order
  // stays flow.xml, fragment.xml.
  NoteLoadedFile(folder_ / "flow.xml", "flow file");
  const std::vector<LoadedFile> files = outer.Take();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, folder_ / "flow.xml");
  EXPECT_EQ(files[1].path, folder_ / "fragment.xml");
  EXPECT_EQ(files[1].what, "include flow fragment file");
  // Take empties the recorder.
  EXPECT_TRUE(outer.Take().empty());
  NoteLoadedFile(folder_ / "flow.xml", "flow file");  // an emptied recorder takes it anew
  ASSERT_EQ(outer.Take().size(), 1u);
}

// A flow may list a parameter file per node, and its fragments may be read again: thousands of
// files, each noted twice in another order, are taken once each, in the order first read, with
// what they were when first read.
TEST_F(FileIdentityTest, ARecorderOfManyFilesKeepsEachOnceInTheOrderFirstRead) {
  LoadedFileRecorder recorder;
  std::vector<std::string> names;
  // Three thousand distinct names, shuffled twice from a fixed seed, so every run sees the same
  // order.
  for (int i = 0; i < 3000; ++i) names.push_back("node" + std::to_string(i) + ".par");
  std::mt19937 rng(5);
  std::shuffle(names.begin(), names.end(), rng);
  std::vector<std::string> again = names;
  std::shuffle(again.begin(), again.end(), rng);
  for (size_t i = 0; i < names.size(); ++i) {
    NoteLoadedFile(folder_ / names[i], "parameter file");
    NoteLoadedFile(folder_ / again[i], "include flow fragment file");
  }
  // Rebuilds the expected order: at each step the parameter-file name comes before the fragment
  // name, and a name counts only on first sight.
  std::vector<std::string> firstRead;
  std::set<std::string> noted;
  for (size_t i = 0; i < names.size(); ++i) {
    for (const std::string& name : {names[i], again[i]}) {
      if (noted.insert(name).second) firstRead.push_back(name);
    }
  }
  const std::vector<LoadedFile> files = recorder.Take();
  ASSERT_EQ(files.size(), names.size());
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(files[i].path, (folder_ / firstRead[i]).string()) << i;
    // At equal index the parameter note is made first, so "no later than" picks the kind that was
    // noted first.
    const bool readFirstAsParameterFile = std::find(names.begin(), names.end(), firstRead[i]) - names.begin() <=
                                          std::find(again.begin(), again.end(), firstRead[i]) - again.begin();
    ASSERT_EQ(files[i].what, readFirstAsParameterFile ? "parameter file" : "include flow fragment file") << i;
  }
}
