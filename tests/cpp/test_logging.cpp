#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Common/DropReport.hpp"
#include "Common/EnvironmentVariables.hpp"
#include "Common/Log.hpp"
#include "kit/LogCapture.hpp"  // LevelGuard

using namespace Quillon;

namespace {

int g_evaluated = 0;
int Touch() { return ++g_evaluated; }

// Runs this test binary again with only the probe test selected, with CORVANE_REPORTING_LEVEL
// set (or unset), and returns what the probe wrote to standard output.
std::string RunProbe(std::optional<std::string> level) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (level)
      setenv("CORVANE_REPORTING_LEVEL", level->c_str(), 1);
    else
      unsetenv("CORVANE_REPORTING_LEVEL");
    setenv("CORVANE_LOG_PROBE", "1", 1);
    execl("/proc/self/exe", "probe", "--gtest_filter=LogProbe.Emit", "--gtest_brief=1", "--gtest_print_time=0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Keep only the probe's own lines (gtest's brief output adds a summary).
  std::string lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
    if (line.rfind("L", 0) == 0 || line == "\n") lines += line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

}  // namespace

// Not a test of its own: the child process side of ReportingLevelSelectsLines.
TEST(LogProbe, Emit) {
  if (!Environment::Get("CORVANE_LOG_PROBE")) GTEST_SKIP() << "runs only as a child of the logging tests";
  for (uint32_t level = 0; level <= 7; ++level) CVLOG(level) << "L" << level;
  CVLOG(LogLevel::Error) << "Lwith newline\n";
  // The level is fixed at the first gate: a later change of the variable has no effect.
  setenv("CORVANE_REPORTING_LEVEL", "Debug3", 1);
  CVLOG(LogLevel::Debug3) << "Llate";
}

TEST(Logging, ReportingLevelSelectsLines) {
  struct Case {
    std::optional<std::string> value;
    int highest;  // highest level written
  };
  const Case cases[] = {{std::nullopt, 1}, {"Error", 0},  {"Debug", 3},   {"debug", 7},
                        {"", 1},           {"Debug3", 6}, {"Nonsense", 7}};
  for (const auto& c : cases) {
    std::string expected;
    for (int l = 0; l <= c.highest; ++l) expected += "L" + std::to_string(l) + "\n";
    expected += "Lwith newline\n\n";
    if (c.highest >= 6) expected += "Llate\n";
    EXPECT_EQ(RunProbe(c.value), expected) << "CORVANE_REPORTING_LEVEL=" << c.value.value_or("(unset)");
  }
}

TEST(Logging, ParseLogLevelIsExactAndCaseSensitive) {
  EXPECT_EQ(ParseLogLevel("Error"), 0u);
  EXPECT_EQ(ParseLogLevel("Warning"), 1u);
  EXPECT_EQ(ParseLogLevel("Info"), 2u);
  EXPECT_EQ(ParseLogLevel("Debug"), 3u);
  EXPECT_EQ(ParseLogLevel("Debug1"), 4u);
  EXPECT_EQ(ParseLogLevel("Debug2"), 5u);
  EXPECT_EQ(ParseLogLevel("Debug3"), 6u);
  for (const char* other : {"debug", "ERROR", "Debug4", " Info", ""}) EXPECT_EQ(ParseLogLevel(other), 7u) << other;
}

TEST(Logging, SuppressedMessageEvaluatesNothing) {
  g_evaluated = 0;
  ReportingLevel() = 1;  // the cached level; tests may set it directly
  CVLOG(LogLevel::Debug) << Touch() << Touch();
  CVLOG(8) << Touch();  // above 7: never built
  EXPECT_EQ(g_evaluated, 0);
  testing::internal::CaptureStdout();
  CVLOG(LogLevel::Warning) << "w" << Touch();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "w1\n");
  EXPECT_EQ(g_evaluated, 1);
}

TEST(Logging, BadStreamBuildsNoMessage) {
  g_evaluated = 0;
  ReportingLevel() = 7;
  LogOutputter::Stream().setstate(std::ios::badbit);
  CVLOG(LogLevel::Error) << Touch();
  LogOutputter::Stream().clear();
  EXPECT_EQ(g_evaluated, 0);
}

// The first drop is told in full; later ones are counted and told as one line once an interval has
// passed since the last line, with each reason's count (a few reasons by name, the rest together);
// after a quiet interval the next drop is a first again. A level the log does not report writes
// nothing and still counts.
TEST(DropReport, TellsTheFirstDropThenHowManyMoreAndWhyOncePerInterval) {
  const Corvane::TestKit::LevelGuard level(LogLevel::Warning);
  using Clock = DropReport::Clock;
  const Clock::time_point t0 = Clock::now();
  const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
  for (const uint32_t reported : {uint32_t{LogLevel::Warning}, uint32_t{LogLevel::Debug}}) {
    DropReport drops(reported, "Receiver::Process", "stream message", std::chrono::seconds(1));
    testing::internal::CaptureStdout();
    drops.Drop("reason a", at(0));
    drops.Drop("reason b", at(200));
    drops.Drop("reason a", at(500));
    drops.FlushIfDue(at(900));  // not yet
    drops.Drop("reason b", at(1100));
    drops.Drop("reason c", at(1500));
    drops.FlushIfDue(at(2000));  // 0.9 s since the last line
    drops.FlushIfDue(at(2200));
    drops.Flush(at(2300));  // nothing left to tell
    drops.Drop("reason d", at(5000));
    for (const char* reason : {"1", "2", "3", "4", "5", "5", "6"}) drops.Drop(reason, at(5100));
    drops.Flush(at(5200));
    const std::string out = testing::internal::GetCapturedStdout();
    if (reported == LogLevel::Debug) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out,
                "Receiver::Process dropped a stream message: reason a\n"
                "Receiver::Process dropped 3 more stream messages in the last 1.1 s: 2 because reason b, "
                "1 because reason a\n"
                "Receiver::Process dropped 1 more stream message in the last 1.1 s: 1 because reason c\n"
                "Receiver::Process dropped a stream message: reason d\n"
                "Receiver::Process dropped 7 more stream messages in the last 0.2 s: 1 because 1, 1 because 2, "
                "1 because 3, 1 because 4, 3 for other reasons\n");
    }
    EXPECT_EQ(drops.Dropped(), 13u);
    EXPECT_EQ(drops.Untold(), 0u);
  }
}

TEST(Environment, GetReturnsValueOrNothing) {
  unsetenv("CORVANE_TEST_VAR");
  EXPECT_FALSE(Environment::Get("CORVANE_TEST_VAR").has_value());
  setenv("CORVANE_TEST_VAR", "", 1);
  EXPECT_FALSE(Environment::Get("CORVANE_TEST_VAR").has_value());  // set but empty counts as unset
  setenv("CORVANE_TEST_VAR", " a;b=c ", 1);
  EXPECT_EQ(Environment::Get("CORVANE_TEST_VAR").value(), " a;b=c ");
  unsetenv("CORVANE_TEST_VAR");
}
