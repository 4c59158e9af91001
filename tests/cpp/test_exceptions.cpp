/*
 * Checks the Core exception types. FileError joins its message and file name as "message: name"
 * and keeps the name through copies. The writer's queue-full and cancel errors carry empty text.
 * Each Throw helper raises an exception that can be caught as its own type and as
 * std::runtime_error. The located throws also attach Boost throw_line and throw_file info, which
 * is reached through a dynamic_cast to boost::exception, while what() holds only the message.
 */
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <cstring>

#include "Core/CorvaneExceptions.hpp"

using namespace Quillon::Corvane;

TEST(Exceptions, FileErrorComposesMessageAndFileName) {
  FileError e(std::strerror(ENOENT), "x.cvl");
  EXPECT_STREQ(e.what(), "No such file or directory: x.cvl");
  EXPECT_EQ(e.GetFileName(), "x.cvl");
  // A copy must keep both the composed text and the file name.
  FileError copy = e;
  EXPECT_STREQ(copy.what(), e.what());
  EXPECT_EQ(copy.GetFileName(), "x.cvl");
}

TEST(Exceptions, WriterErrorsHaveEmptyText) {
  EXPECT_STREQ(BufferQueueFullError().what(), "");
  EXPECT_STREQ(OperationCancelledError().what(), "");
}

TEST(Exceptions, LocatedThrowsAreCaughtAsTheirTypeAndAsRuntimeError) {
  // The throw sits two lines below, so __LINE__ + 2 is the line the helper must record; moving
  // either line breaks the check.
  const int line = __LINE__ + 2;
  try {
    ThrowFlowConfigurationError("bad node");
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "bad node");  // the location is not part of the text
    // The located throw adds boost::exception as a base, which is the only way to reach the
    // recorded location.
    const auto* b = dynamic_cast<const boost::exception*>(&e);
    ASSERT_NE(b, nullptr);
    const int* thrownLine = boost::get_error_info<boost::throw_line>(*b);
    ASSERT_NE(thrownLine, nullptr);
    EXPECT_EQ(*thrownLine, line);
    const char* const* file = boost::get_error_info<boost::throw_file>(*b);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(std::strstr(*file, "test_exceptions.cpp"), nullptr);
  }

  // Reaching ADD_FAILURE means nothing left the callable; catching only std::runtime_error shows
  // that each thrown type derives from it.
  auto expectRuntime = [](auto thrower, const char* text) {
    try {
      thrower();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectRuntime([] { ThrowFlowConfigurationError("c"); }, "c");
  expectRuntime([] { ThrowFlowProcessError("p"); }, "p");
  expectRuntime([] { ThrowFlowLoadError("l"); }, "l");
  // FileError's text is the message, a colon and a space, then the file name.
  expectRuntime([] { ThrowFileError("m", "f.par"); }, "m: f.par");
  expectRuntime([] { ThrowFlowSharedMemoryServiceError("s"); }, "s");
  expectRuntime([] { ThrowRuntimeError("r"); }, "r");

  try {
    ThrowFileError("cannot open", "a/b.xml");
  } catch (const FileError& e) {
    EXPECT_EQ(e.GetFileName(), "a/b.xml");
  }
}
