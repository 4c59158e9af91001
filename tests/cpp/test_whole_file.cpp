// Whole files read and written: only regular files are read, bounded by the size they had when
// opened; a file is replaced only by a whole new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/WholeFile.hpp"

namespace {

namespace fs = std::filesystem;
using Quillon::Corvane::AppendRegularFile;
using Quillon::Corvane::FileError;
using Quillon::Corvane::ReplaceFile;

// Each test works in a folder of its own under the system's temporary directory; the folder is
// emptied before the test and removed after it.
class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart. remove_all first clears whatever an
    // earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("corvane_whole_file_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // Sorted because directory order is unspecified. Tests compare the whole list to show that no
    // stray file was left.
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The text of the FileError reading `path` throws; "(read)" when it reads.
  static std::string ReadError(const fs::path& path) {
    // Starts with one byte so that the check below sees whether a failing read touched what was
    // already there.
    std::vector<uint8_t> bytes{7};
    try {
      AppendRegularFile(bytes, path);
    } catch (const FileError& error) {
      EXPECT_EQ(bytes, std::vector<uint8_t>{7}) << "changed on failure";
      return error.what();
    }
    return "(read)";
  }

  fs::path dir_;
};

TEST_F(WholeFile, ReadsEveryByteOfARegularFileAndThroughALink) {
  std::string content(100000, '\0');
  // The byte i * 7 wraps within a char, giving a varied pattern that includes NUL bytes.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const fs::path file = Write("f.bin", content);
  fs::create_symlink(file, dir_ / "link.bin");
  for (const fs::path& path : {file, dir_ / "link.bin"}) {
    std::string text = "kept:";
    // The file is appended after the text already there, read through the link just as through the
    // file.
    AppendRegularFile(text, path);
    EXPECT_EQ(text, "kept:" + content) << path;
  }
  std::vector<uint8_t> bytes;
  // An empty file appends nothing and does not throw.
  AppendRegularFile(bytes, Write("empty", ""));
  EXPECT_TRUE(bytes.empty());
}

TEST_F(WholeFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socketPath = dir_ / "socket";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps the last byte of sun_path a terminator even when the path fills the
  // rest.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A link to a device is judged by what it leads to, while the message still names the link.
  fs::create_symlink("/dev/zero", dir_ / "zero.par");
  struct Case {
    fs::path path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {fifo, "Not a regular file (a FIFO)"},  // no writer: an open that waited would never return
      {"/dev/zero", "Not a regular file (a character device)"},
      {dir_ / "zero.par", "Not a regular file (a character device)"},
      {socketPath, "Not a regular file (a socket)"},
      {dir_, std::strerror(EISDIR)},
      {dir_ / "absent", std::strerror(ENOENT)},
  };
  // Every refusal reads "<reason>: <path>", with the path as given, link or not.
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.path), c.reason + ": " + c.path.string());
  ::close(listening);
}

// A size that changes between opening and the end of the read is refused, not cut to the size seen
// at opening.
TEST_F(WholeFile, RefusesAFileWhoseSizeChangedWhileRead) {
  // The system's own files say size 0 and hold text: read to the size they gave, they would read as
  // empty.
  EXPECT_EQ(ReadError("/proc/self/status"),
            "Changed its size while it was read (0 bytes when opened): /proc/self/status");
}

TEST_F(WholeFile, RefusesAPathWithANulByte) {
  Write("flow.xml", "<graph/>");
  // A std::string of length 5 keeps its embedded NUL. The part before the NUL names the file
  // written above.
  const fs::path path = (dir_ / "flow.xml").string() + std::string("\0more", 5);
  EXPECT_EQ(ReadError(path), "A path holding a NUL byte names no file: " + (dir_ / "flow.xml").string() + "\\0more");
  // Writing through such a path throws too, and flow.xml keeps its text: the path is not cut short
  // at the NUL.
  EXPECT_THROW(ReplaceFile(path, {}), FileError);
  EXPECT_EQ(Read(dir_ / "flow.xml"), "<graph/>");
}

TEST_F(WholeFile, ReplacesAFileKeepingItsPermissionsAndLinks) {
  const fs::path file = Write("out.cvl", "old");
  ::chmod(file.c_str(), 0640);
  fs::create_symlink(file, dir_ / "link.cvl");
  const std::string text = "new contents";
  // Written through the link: the file it leads to gets the text, and the link stays a link.
  ReplaceFile(dir_ / "link.cvl", {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_EQ(Read(file), text);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.cvl"));  // the link leads to the new file
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The permission bits of the replaced file are kept, 0640 as set above.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  ReplaceFile(dir_ / "fresh.cvl", {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_EQ(Read(dir_ / "fresh.cvl"), text);
  // A missing file is created, and no temporary file remains beside the three names.
  EXPECT_EQ(Names(), (std::vector<std::string>{"fresh.cvl", "link.cvl", "out.cvl"}));
}

TEST_F(WholeFile, AFailedWriteLeavesTheOldFileWhole) {
  const fs::path file = Write("out.cvl", std::string(50, 'o'));
  const std::vector<uint8_t> bytes(4096, 'n');
  // Past the file-size limit a write fails ("File too large"); the signal it raises is ignored, as
  // Python ignores it.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  // The limit is 1000 bytes, below the 4096 written, so the write fails with EFBIG.
  limited.rlim_cur = 1000;
  struct sigaction ignore {
  }, previous{};
  // The signal is ignored because the default action of SIGXFSZ ends the process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string error;
  try {
    ReplaceFile(file, bytes);
  } catch (const FileError& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  // The limit and the handler were restored before these checks. The message is the system's text
  // for EFBIG followed by the path.
  EXPECT_EQ(error, std::string(std::strerror(EFBIG)) + ": " + file.string());
  // The old 50 bytes stay whole, and no partial file is left beside them.
  EXPECT_EQ(Read(file), std::string(50, 'o'));
  EXPECT_EQ(Names(), std::vector<std::string>{"out.cvl"});  // nothing left beside it

  // A folder that does not exist: nothing is made.
  EXPECT_THROW(ReplaceFile(dir_ / "absent" / "out.cvl", bytes), FileError);
  // A folder as the target is refused rather than written into or replaced.
  EXPECT_THROW(ReplaceFile(dir_, bytes), FileError);
  EXPECT_EQ(Names(), std::vector<std::string>{"out.cvl"});
}

TEST_F(WholeFile, AWritableFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
  // The superuser bypasses folder permissions, so for the superuser the test could not tell the
  // two ways of writing apart.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may add files to any folder";
  const fs::path file = Write("out.cvl", "old");
  ::chmod(dir_.c_str(), 0500);
  const std::string text = "new";
  // The folder (0500) takes no new file, so the text goes into the existing file. The mode is put
  // back before the read and before TearDown removes the folder.
  EXPECT_NO_THROW(ReplaceFile(file, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(Read(file), text);
}

TEST_F(WholeFile, WritesAStreamInPlace) {
  // A device is written, never replaced by a file of the name.
  const std::string text = "to nowhere";
  // A character device is written in place; the check below shows /dev/null is still one.
  ReplaceFile("/dev/null", {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  struct stat status {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

}  // namespace
