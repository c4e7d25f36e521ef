// The lines the library and the program write to standard error, byte for
// byte, as a process started with a given QUORELL_DEBUG writes them. Each
// case runs in a forked child whose standard error is a pipe: the switch is
// read once per process, so this test's own process never reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "config.hpp"
#include "diagnostics.hpp"
#include "dxtrade/types.hpp"
#include "events.hpp"
#include "ibkr/connect.hpp"
#include "state.hpp"

namespace quorell {
namespace {

// Runs body in a child with QUORELL_DEBUG set to value (unset for nullptr)
// and gives what the child wrote to standard error.
template <typename Body>
std::string stderr_of_child(const char* value, Body body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    if (value != nullptr)
      ::setenv("QUORELL_DEBUG", value, 1);
    else
      ::unsetenv("QUORELL_DEBUG");
    ::dup2(fds[1], STDERR_FILENO);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// One line through each way the program used to write diagnostics, each
// from a real caller where one runs without a peer.
void write_one_line_of_each_kind() {
  // The DXtrade connector's "always" lines (its order log).
  diag_always("[order] POST https://platform.test/api/orders (order)\n");
  // The connector's debug lines.
  diag_debug("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n");
  // The push channel's debug lines, from the envelope decoder.
  auto envelope = dxtrade::parse_envelope(
      R"({"type":"ACCOUNT_SWITCHED","accountId":"A","body":{"accountId":"B"}})");
  if (envelope) (void)std::move(*envelope).into_message();
  // The account state's debug lines.
  AppState state;
  state.apply(event::UserSettings{});
  // The IBKR connector's lines, which go out whatever the switch: an address
  // that is not host:port fails before any socket is opened.
  Config config;
  config.broker.choose(BrokerType::Ibkr);
  config.broker.settings_of<IbkrSettings>().gateway_address = "nowhere";
  config.broker.settings_of<IbkrSettings>().client_id = 7;
  (void)ibkr::connect(config);
  // The program's closing error line.
  diag_always("Config error: missing field `broker`\n");
}

TEST(DiagnosticLines, EachKindComesOutByteForByteAndDebugLinesOnlyWhenSwitchedOn) {
  const std::string always =
      "[order] POST https://platform.test/api/orders (order)\n"
      "[ibkr] connecting to nowhere with client_id=7\n"
      "Config error: missing field `broker`\n";
  const std::string with_debug =
      "[order] POST https://platform.test/api/orders (order)\n"
      "[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n"
      "[ws] ACCOUNT_SWITCHED to B\n"
      "[state] USER_SETTINGS: 0 keys\n"
      "[ibkr] connecting to nowhere with client_id=7\n"
      "Config error: missing field `broker`\n";
  struct Case {
    const char* name;
    const char* value;
    const std::string& expected;
  };
  const Case cases[] = {
      {"unset", nullptr, always},
      {"empty", "", with_debug},
      {"1", "1", with_debug},
      // The connector's own reader took these for set, the account state's
      // for unset: now both lines follow the one rule.
      {"overlong NUL", "\xC0\x80", always},
      {"surrogate", "\xED\xA0\x80", always},
      {"not UTF-8", "\xFF", always},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stderr_of_child(c.value, write_one_line_of_each_kind), c.expected);
  }
}

// Lines far longer than a pipe takes in one piece (PIPE_BUF), so the kernel
// would split and mix them were they not written whole under one lock.
TEST(DiagnosticLines, TwoThreadsWritingAtOnceNeverInterleaveWithinALine) {
  constexpr int LINES = 200;
  constexpr std::size_t BODY = 20000;
  const std::string out = stderr_of_child("", [] {
    auto writer = [](char mark, bool debug) {
      for (int i = 0; i < LINES; ++i) {
        const std::string line =
            std::string(1, mark) + std::to_string(i) + " " + std::string(BODY, mark) + "\n";
        if (debug)
          diag_debug(line);
        else
          diag_always(line);
      }
    };
    std::thread a(writer, 'a', false);
    std::thread b(writer, 'b', true);
    a.join();
    b.join();
  });
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    ASSERT_FALSE(line.empty());
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    // The body is whole and carries only its own thread's mark.
    EXPECT_EQ(line.substr(space + 1), std::string(BODY, line[0])) << line.substr(0, 40);
    seen.insert(line.substr(0, space));
  }
  EXPECT_EQ(seen.size(), 2u * LINES);
}

}  // namespace
}  // namespace quorell
