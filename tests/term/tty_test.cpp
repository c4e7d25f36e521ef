// Raw mode and the terminal guard against a real pseudo-terminal, and the
// exit-signal flag.
#include "term/tty.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

// A pseudo-terminal pair closed at the end of the test.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  termios attrs() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  // Everything the program wrote to the terminal so far.
  std::string drain_output() const {
    std::string out;
    char buf[256];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int master_ = -1;
  int slave_ = -1;
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(PtyTest, RawModeChangesTheSettingsAndRestoresExactlyTheSavedOnes) {
  // Start from unusual settings so a restore to "sane defaults" would show.
  termios odd = attrs();
  odd.c_cc[VERASE] = 0x08;
  odd.c_lflag |= ECHOCTL;
  odd.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &odd), 0);
  const termios before = attrs();
  {
    auto raw = term::RawMode::enable(slave_);
    ASSERT_TRUE(raw) << raw.error().text;
    const termios during = attrs();
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    ASSERT_TRUE(raw->restore());
    EXPECT_TRUE(same_settings(attrs(), before));
    // A second restore (and the destructor) must not touch settings changed since.
    termios later = attrs();
    later.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &later), 0);
    ASSERT_TRUE(raw->restore());
  }
  EXPECT_EQ(attrs().c_lflag & ECHO, 0u);
}

TEST_F(PtyTest, RawModeRestoresOnDestruction) {
  const termios before = attrs();
  {
    auto raw = term::RawMode::enable(slave_);
    ASSERT_TRUE(raw);
    auto moved = std::move(*raw);  // the moved-from guard must not restore early
    EXPECT_FALSE(same_settings(attrs(), before));
  }
  EXPECT_TRUE(same_settings(attrs(), before));
}

TEST_F(PtyTest, GuardEntersAndLeavesInReverseOrderOnce) {
  const termios before = attrs();
  auto guard = term::TerminalGuard::enter(slave_, slave_);
  ASSERT_TRUE(guard) << guard.error().text;
  // Bracketed paste goes on with the alternate screen and off before leaving it.
  EXPECT_EQ(drain_output(), "\x1b[?1049h\x1b[?2004h");
  EXPECT_FALSE(same_settings(attrs(), before));
  ASSERT_TRUE(guard->restore());
  EXPECT_EQ(drain_output(), "\x1b[?2004l\x1b[?1049l");
  EXPECT_TRUE(same_settings(attrs(), before));
  ASSERT_TRUE(guard->restore());
  EXPECT_FALSE(guard->active());
  EXPECT_EQ(drain_output(), "");
}

// Keys typed while the program starts (the terminal still in its cooked
// mode, the line not ended) must be read as the first keys once raw mode is
// on, not flushed by the switch.
TEST_F(PtyTest, KeysTypedBeforeRawModeAreKept) {
  termios cooked = attrs();
  cooked.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &cooked), 0);
  ASSERT_EQ(::write(master_, "bq", 2), 2);
  // The line discipline has taken the bytes once their echo is back.
  for (int i = 0; i < 200 && drain_output().empty(); ++i) ::usleep(5000);
  auto guard = term::TerminalGuard::enter(slave_, slave_);
  ASSERT_TRUE(guard) << guard.error().text;
  std::string got;
  char buf[8];
  for (int i = 0; i < 200 && got.size() < 2; ++i) {
    pollfd p{slave_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::read(slave_, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "bq");
  ASSERT_TRUE(guard->restore());
}

TEST(TtyTest, RawModeOnSomethingThatIsNotATerminalFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto raw = term::RawMode::enable(fds[0]);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text, "tcgetattr: Inappropriate ioctl for device");
  auto guard = term::TerminalGuard::enter(fds[0], fds[1]);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text, "tcgetattr: Inappropriate ioctl for device");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TtyTest, ExitSignalsOnlySetTheFlag) {
  ASSERT_TRUE(term::install_exit_signal_flags());
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    term::clear_exit_signal();
    EXPECT_EQ(term::exit_signal(), 0);
    ASSERT_EQ(::raise(sig), 0);  // the process survives: the handler only records it
    EXPECT_EQ(term::exit_signal(), sig);
  }
  term::clear_exit_signal();
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
