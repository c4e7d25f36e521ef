// The order log lines made before a request and written once it is out:
// each written once, in one piece, and still written by the crash handler
// when the process dies before their time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "term/crash.hpp"

namespace quorell::dxtrade {
namespace {

TEST(PendingLines, WrittenOnceWhenToldAndNotAgain) {
  ::testing::internal::CaptureStderr();
  {
    PendingLines lines("[order] payload: {}\n[order] POST x (pre-check)\n");
    lines.write();
    lines.write();
    // The crash writer no longer sees them either.
    write_pending_lines_on_crash();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[order] payload: {}\n[order] POST x (pre-check)\n");
}

TEST(PendingLines, WrittenWhenTheirOwnerEndsWithoutWritingThem) {
  ::testing::internal::CaptureStderr();
  { PendingLines lines("[order] POST y (order)\n"); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[order] POST y (order)\n");
}

TEST(PendingLines, TheCrashWriterWritesEveryPendingOneAndAnOverflowGoesOutAtOnce) {
  ::testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<PendingLines>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<PendingLines>("[order] line " + std::to_string(i) + "\n"));
  }
  // No slot left: the seventeenth is written now rather than held.
  held.push_back(std::make_unique<PendingLines>("[order] overflow\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[order] overflow\n");

  ::testing::internal::CaptureStderr();
  write_pending_lines_on_crash();
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "[order] line " + std::to_string(i) + "\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);

  ::testing::internal::CaptureStderr();
  held.clear();
  // Each is written once more as it ends, as it would be after the send.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().size(), expected.size());
}

// The program's crash handler (term) runs the hook the program sets: lines
// made for a request that never got out reach the log of a crashed process.
TEST(PendingLinesDeathTest, ACrashStillWritesTheLinesNotYetWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        term::set_crash_hook(&write_pending_lines_on_crash);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        (void)term::arm_crash_restore(null_fd, null_fd, termios{});
        PendingLines lines("[order] payload: {\"requestId\":\"gwt-uid-1234-t\"}\n");
        std::raise(SIGSEGV);
      },
      "\\[order\\] payload: \\{\"requestId\":\"gwt-uid-1234-t\"\\}");
}

}  // namespace
}  // namespace quorell::dxtrade
