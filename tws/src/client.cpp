// The TWS API connection (see client.hpp): socket, handshake, reader thread,
// routing of decoded messages to subscriptions.
#include "tws/client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "tws/codec.hpp"
#include "tws/pacer.hpp"
#include "tws/wire.hpp"

namespace tws {

namespace detail {

// What a queue was opened for. The kind decides which messages dispatch() gives the queue, whether
// an error ends it, and which cancel Subscription::release() sends. Kinds whose answers carry a
// request id are registered in Core::by_id, the others in Core::streams. The list of by_id kinds
// in release() must agree with the by_id flag passed when the queue is opened, or the queue stays
// registered after its subscription is gone.
enum class Kind {
  OrderUpdates,
  Errors,
  OpenOrders,
  Positions,
  AccountSummary,
  Pnl,
  ContractDetails,
  MatchingSymbols,
  MarketData,
  CancelWait,
  Executions,
};

// The mailbox between the reader thread, which pushes, and the holder of one Subscription, who
// takes. Both sides share ownership, so a push that races a release still finds a live object.
// Once ended is set it stays set and nothing more is queued, but items already there can still be
// read.
struct Queue {
  Queue(Kind k, int i) : kind(k), id(i) {}
  const Kind kind;
  const int id;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<Incoming> items;
  bool ended = false;
  // Set by end() alone. A queue that finished through push(..., true) leaves it empty, which is
  // how a reader tells a complete answer from a lost connection.
  std::optional<Error> reason;

  // Adds the message and, with end_after, closes the queue in the same locked step, so that no
  // reader can see the last message without the end that belongs to it. Messages for a queue that
  // has already ended are dropped.
  void push(const Incoming& message, bool end_after) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      items.push_back(message);
      ended = end_after;
    }
    ready.notify_all();
  }
  // Ends the queue without a message. The first end counts: a later call returns early and cannot
  // replace the reason, so shut() and release() may both reach the same queue in either order.
  void end(std::optional<Error> why) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      reason = std::move(why);
    }
    ready.notify_all();
  }
};

// Request ids start here; order ids from TWS stay far below.
constexpr int REQUEST_ID_BASE = 1 << 30;
// How long one message may take to leave once the pacer let it go.
constexpr std::chrono::seconds SEND_DEADLINE{5};
// How long close() waits for the reader thread, whose recv the shut socket
// ends at once.
constexpr std::chrono::milliseconds READER_JOIN_WAIT{1000};
// How long a request may queue behind others for its turn.
constexpr std::chrono::seconds PACE_DEADLINE{10};
// TWS serves at most this many account summaries at once.
constexpr int MAX_ACCOUNT_SUMMARIES = 2;

// The state of one connection, shared by the Client, its Subscriptions and the reader thread; the
// socket closes when the last of them lets go. Calls go out through send(), which takes pace_mutex
// and then write_mutex, one after the other. Messages come in on the reader thread through
// dispatch(), which looks up queues under mutex. shut() may run while write_mutex is held, so code
// holding mutex or pace_mutex must not call send() or shut().
struct Core {
  ~Core() {
    // Only the reader itself can drop the last reference while it is
    // still joinable (a close() joins it otherwise), and it cannot join
    // itself.
    if (reader.joinable()) reader.detach();
    // The descriptor is closed here and not in shut(), because the reader may still be inside recv
    // on it. Closing it earlier would let the system give the same number to another file while
    // that thread still uses it.
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  // Written by connect() before the reader thread starts and not changed afterwards, which is why
  // the reader and the callers can read it without a lock. The same holds for connection_time and
  // client_id.
  int server_version = 0;
  std::string connection_time;
  int client_id = 0;
  std::atomic<bool> open{true};
  std::atomic<int> next_order_id{0};
  std::atomic<int> next_request_id{REQUEST_ID_BASE};
  std::atomic<std::size_t> skipped{0};
  // Steady-clock nanoseconds of the last bytes TWS sent (0: none yet).
  std::atomic<int64_t> last_received_ns{0};

  void mark_received() {
    last_received_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
  }

  // Held for a whole frame in send(), so that the bytes of two messages cannot mix on the stream.
  std::mutex write_mutex;
  // Guards pacer and orders_waiting. It is separate from write_mutex so that a data request
  // waiting for a token does not keep an order from being written.
  std::mutex pace_mutex;
  std::condition_variable pace_changed;
  Pacer pacer{PACE_PER_SECOND, PACE_BURST, PACE_ORDER_RESERVE};
  int orders_waiting = 0;
  // Counts the NextValidId messages received. It belongs to mutex, like the fields further down,
  // and not to pace_mutex: dispatch() raises it and request_ids() reads it under mutex.
  uint64_t next_id_generation = 0;

  // Guards everything below.
  std::mutex mutex;
  // Shared by several kinds of waiters: connect() waiting for the session, request_ids() and
  // request_managed_accounts() waiting for an answer, and open_subscription() waiting for a free
  // summary slot. Each waiter must test its own condition after waking, and a notifier must wake
  // all of them.
  std::condition_variable state_changed;
  std::map<int, std::shared_ptr<Queue>> by_id;
  std::vector<std::shared_ptr<Queue>> streams;
  std::vector<std::string> accounts;
  uint64_t accounts_generation = 0;
  bool have_next_id = false;
  std::optional<ErrorMessage> refusal;  // a non-warning id -1 error seen before ready
  // Set once by connect() when the session is usable. From then on dispatch() no longer records a
  // refusal.
  bool ready = false;
  std::optional<Error> close_reason;

  // The diagnostic writer of the options (set before the reader starts).
  std::function<void(std::string_view)> diagnostic;

  // Gives the line to the caller's writer if there is one, else writes it to stderr. The loop is
  // there because write may accept just a part: after 10 of 40 bytes the remaining 30 are tried
  // again. Any failure but an interrupted call gives up silently.
  void diagnose(std::string_view line) const {
    if (diagnostic) {
      diagnostic(line);
      return;
    }
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The reader thread, joined by the first close() once the socket is shut
  // (which ends its recv at once). Guarded by reader_mutex.
  std::mutex reader_mutex;
  std::thread reader;
  // Becomes ready when the reader function is done. std::thread has no join with a time limit, so
  // join_reader() waits on this future first and joins only when that cannot block for long.
  std::shared_future<void> reader_ended;

  // Waits up to `wait` for the reader to end and joins it; a reader that
  // does not end in time is let go (it owns its share of the core).
  void join_reader(std::chrono::milliseconds wait) {
    std::lock_guard lock(reader_mutex);
    // Not joinable means never started, already joined or let go, so a repeated close() does
    // nothing here. The second test covers a close() made on the reader thread itself, which would
    // otherwise wait for its own end.
    if (!reader.joinable() || reader.get_id() == std::this_thread::get_id()) return;
    if (reader_ended.wait_for(wait) != std::future_status::ready) {
      diagnose("[tws] reader thread did not end within " + std::to_string(wait.count()) +
               " ms; let go\n");
      reader.detach();
      return;
    }
    reader.join();
  }

  // Every outgoing message after the hello passes the pacer first (orders
  // ahead of data), then goes out whole under the write lock. A gateway
  // that stops reading cannot hold a sender for ever: each write has a
  // deadline, and missing it ends the connection.
  Result<void> send(const std::string& payload, Urgency urgency = Urgency::Data) {
    // The wait for a token comes before the write lock is taken. With the order reversed, a data
    // request waiting its turn would block an order that could go at once.
    if (auto paced = pace(urgency); !paced) return paced;
    std::lock_guard lock(write_mutex);
    // Asked again although pace() has checked it, because the connection may have ended while this
    // thread waited for the write lock.
    if (!open.load()) return fail(ErrorKind::Closed, "the TWS connection is closed");
    std::string bytes = frame(payload);
    const auto deadline = std::chrono::steady_clock::now() + SEND_DEADLINE;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // One call may take only a part of the frame, so sent moves on and the rest follows under
      // the same lock. MSG_NOSIGNAL turns a broken connection into an error return; without it the
      // process would get SIGPIPE.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The socket is in blocking mode, so EAGAIN here means that the send limit set in
        // keep_alive() ran out with no room in the socket buffer.
        const bool stalled = errno == EAGAIN || errno == EWOULDBLOCK;
        if (stalled && std::chrono::steady_clock::now() < deadline) continue;
        Error why = stalled ? Error{ErrorKind::Timeout,
                                    "sending to TWS timed out: the gateway stopped reading"}
                            : Error{ErrorKind::Io, "sending to TWS failed: " +
                                                       std::system_category().message(errno)};
        // Part of a message may be on the wire: the stream cannot go on.
        if (stalled) shut(why);
        return tl::unexpected(why);
      }
      sent += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Blocks until the pacer grants a token, the connection closes, or the wait would go past
  // PACE_DEADLINE. A waiting order is counted in orders_waiting for the whole loop, which is what
  // makes data yield; every exit from the loop is a break, so the count is always taken back
  // below.
  Result<void> pace(Urgency urgency) {
    std::unique_lock lock(pace_mutex);
    const auto deadline = std::chrono::steady_clock::now() + PACE_DEADLINE;
    if (urgency == Urgency::Order) ++orders_waiting;
    Result<void> outcome;
    for (;;) {
      if (!open.load()) {
        outcome = fail(ErrorKind::Closed, "the TWS connection is closed");
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      // An order does not count itself among the orders it waits behind.
      const int ahead = orders_waiting - (urgency == Urgency::Order ? 1 : 0);
      // Only data is told about waiting orders. With two orders queued, a data request passes 2
      // and an order passes 0, so orders do not hold each other back.
      const auto wait = pacer.take(urgency, now, urgency == Urgency::Data ? ahead : 0);
      if (wait == std::chrono::steady_clock::duration::zero()) break;
      // Fails at once when the next try would come too late, without sleeping first. If 9.98 s of
      // the 10 s have gone and the pacer asks for another 0.03 s, the request ends here; no token
      // has been taken.
      if (now + wait > deadline) {
        outcome = fail(ErrorKind::Timeout, "the request waited too long for its turn to TWS");
        break;
      }
      // The lock is free during the wait, so an order can enter and be counted. An early wake-up
      // does no harm, since the loop asks the pacer again with a new time.
      pace_changed.wait_for(lock, wait);
    }
    if (urgency == Urgency::Order) {
      --orders_waiting;
      // Data held back by this order need not sleep out its full wait; it can ask again now that
      // the count has dropped. This also runs when the order failed to get a token.
      pace_changed.notify_all();
    }
    return outcome;
  }

  // Ends the connection: the reader thread's recv returns, every
  // subscription ends with the reason, waiters wake.
  void shut(const Error& reason) {
    // The queues are copied under the lock and ended after it, so mutex is not held while each
    // queue's own lock is taken and its readers are woken. The shared pointers keep a queue alive
    // if its subscription is released meanwhile.
    std::vector<std::shared_ptr<Queue>> all;
    Error final_reason;
    {
      // The first reason wins: a close by us is not reported as TWS's EOF.
      std::lock_guard lock(mutex);
      if (!close_reason) close_reason = reason;
      final_reason = *close_reason;
      for (auto& [id, q] : by_id) all.push_back(q);
      all.insert(all.end(), streams.begin(), streams.end());
    }
    // The exchange lets just one caller shut the socket down, however many threads report an
    // ending. By now close_reason is set, so a thread that sees open as false and then takes mutex
    // finds a reason there.
    if (open.exchange(false)) ::shutdown(fd, SHUT_RDWR);
    for (auto& q : all) q->end(final_reason);
    state_changed.notify_all();
    {
      // The empty locked block closes a gap: a thread in pace() may have seen open as true and not
      // yet be waiting. Taking the lock after open became false means that it is either waiting,
      // and gets the notify below, or has still to make its check, and sees the closed connection.
      std::lock_guard pace_lock(pace_mutex);
    }
    pace_changed.notify_all();
  }

  // The caller must hold mutex. The result holds shared pointers, so it can be used after the lock
  // is released.
  std::vector<std::shared_ptr<Queue>> streams_of(std::initializer_list<Kind> kinds) {
    std::vector<std::shared_ptr<Queue>> out;
    for (auto& q : streams) {
      if (std::find(kinds.begin(), kinds.end(), q->kind) != kinds.end()) out.push_back(q);
    }
    return out;
  }

  // Tells the Errors streams about a payload that could not be split or decoded, as a made-up
  // ErrorMessage with id -1 and SKIPPED_MESSAGE_CODE. The total is counted even when nobody
  // listens.
  void report_skipped(const std::string& text) {
    skipped.fetch_add(1);
    ErrorMessage notice{-1, SKIPPED_MESSAGE_CODE, text, ""};
    std::vector<std::shared_ptr<Queue>> targets;
    {
      std::lock_guard lock(mutex);
      targets = streams_of({Kind::Errors});
    }
    for (auto& q : targets) q->push(notice, false);
  }

  void dispatch(const Incoming& message);
};

namespace {

// Kinds for which an error is the final answer, so that the caller does not wait for an end
// message that will not come. A MarketData queue is not among them: it receives the error as a
// message and stays open. Warnings end no queue, whatever its kind.
bool ends_on_error(Kind kind) {
  return kind == Kind::ContractDetails || kind == Kind::MatchingSymbols || kind == Kind::Pnl ||
         kind == Kind::AccountSummary || kind == Kind::Executions;
}

}  // namespace

// Runs on the reader thread for each decoded message. Under mutex it picks the target queues by
// message type and updates the shared state; the pushes and the wake-up follow once the lock is
// free. An answer to a numbered request goes to that one queue, other messages to every stream of
// a fitting kind. A message whose request is no longer registered finds no target there and is
// dropped.
void Core::dispatch(const Incoming& message) {
  // Collect the targets under the registry lock, push outside it.
  std::vector<std::pair<std::shared_ptr<Queue>, bool>> targets;
  auto by_request = [&](int id, bool end_after) {
    auto it = by_id.find(id);
    if (it != by_id.end()) targets.emplace_back(it->second, end_after);
  };
  bool notify_state = false;
  {
    std::lock_guard lock(mutex);
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, TickPrice> || std::is_same_v<T, TickSize> ||
                        std::is_same_v<T, TickGeneric> || std::is_same_v<T, TickString> ||
                        std::is_same_v<T, MarketDataType> || std::is_same_v<T, TickReqParams>) {
            by_request(m.ticker_id, false);
          } else if constexpr (std::is_same_v<T, TickSnapshotEnd>) {
            // The end marker is itself delivered as the last message and closes the queue with it;
            // the other end messages below work the same way.
            by_request(m.ticker_id, true);
          } else if constexpr (std::is_same_v<T, OrderStatus>) {
            for (auto& q : streams) {
              if (q->kind == Kind::OrderUpdates || q->kind == Kind::OpenOrders ||
                  (q->kind == Kind::CancelWait && q->id == m.order_id)) {
                targets.emplace_back(q, false);
              }
            }
          } else if constexpr (std::is_same_v<T, OpenOrder>) {
            for (auto& q : streams_of({Kind::OrderUpdates, Kind::OpenOrders})) {
              targets.emplace_back(q, false);
            }
          } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
            for (auto& q : streams_of({Kind::OpenOrders})) targets.emplace_back(q, true);
          } else if constexpr (std::is_same_v<T, ExecDetails>) {
            // A fill TWS sends as it happens carries id -1; the answer to a
            // reqExecutions carries that request's id.
            if (by_id.count(m.req_id) != 0) {
              by_request(m.req_id, false);
            } else {
              for (auto& q : streams_of({Kind::OrderUpdates})) targets.emplace_back(q, false);
            }
          } else if constexpr (std::is_same_v<T, ExecDetailsEnd>) {
            by_request(m.req_id, true);
          } else if constexpr (std::is_same_v<T, CommissionReport>) {
            for (auto& q : streams_of({Kind::OrderUpdates})) targets.emplace_back(q, false);
          } else if constexpr (std::is_same_v<T, PositionData>) {
            for (auto& q : streams_of({Kind::Positions})) targets.emplace_back(q, false);
          } else if constexpr (std::is_same_v<T, PositionEnd>) {
            for (auto& q : streams_of({Kind::Positions})) targets.emplace_back(q, true);
          } else if constexpr (std::is_same_v<T, AccountSummary> || std::is_same_v<T, Pnl> ||
                               std::is_same_v<T, ContractData>) {
            by_request(m.req_id, false);
          } else if constexpr (std::is_same_v<T, AccountSummaryEnd> ||
                               std::is_same_v<T, ContractDataEnd> ||
                               std::is_same_v<T, SymbolSamples>) {
            by_request(m.req_id, true);
          } else if constexpr (std::is_same_v<T, ErrorMessage>) {
            // An error's id may name a request or an order. Request ids start at 1 << 30, so an
            // order's id is not found in by_id and falls through to the streams below.
            auto it = by_id.find(m.id);
            if (it != by_id.end()) {
              targets.emplace_back(it->second,
                                   ends_on_error(it->second->kind) && !is_warning_code(m.code));
            } else {
              if (m.id >= 0) {
                for (auto& q : streams) {
                  if (q->kind == Kind::OrderUpdates ||
                      (q->kind == Kind::CancelWait && q->id == m.id)) {
                    targets.emplace_back(q, false);
                  }
                }
              }
              // Errors streams get what nobody else took: errors with a negative id, and errors of
              // an order for which neither an OrderUpdates nor a matching CancelWait queue is
              // open.
              if (targets.empty()) {
                for (auto& q : streams_of({Kind::Errors})) targets.emplace_back(q, false);
              }
              if (!ready && m.id == -1 && !is_warning_code(m.code)) refusal = m;
            }
          } else if constexpr (std::is_same_v<T, NextValidId>) {
            // TWS may send it again (reqIds); never go back below ids handed out.
            int current = next_order_id.load();
            // A failed exchange reloads current, so the test is made again against an id that
            // next_order_id() may just have handed out. With current at 10, a message with 8
            // changes nothing and one with 15 moves it to 15.
            while (m.order_id > current &&
                   !next_order_id.compare_exchange_weak(current, m.order_id)) {
            }
            have_next_id = true;
            // Counted even when the id did not move, because request_ids() waits for an answer and
            // not for a higher number.
            ++next_id_generation;
            notify_state = true;
          } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
            accounts = m.accounts;
            ++accounts_generation;
            notify_state = true;
          }
          // currentTime and ignored messages have no reader.
        },
        message);
  }
  for (auto& [q, end_after] : targets) q->push(message, end_after);
  if (notify_state) state_changed.notify_all();
}

}  // namespace detail

using detail::Core;
using detail::Kind;
using detail::MAX_ACCOUNT_SUMMARIES;
using detail::PACE_DEADLINE;
using detail::Queue;
using detail::SEND_DEADLINE;

namespace {

// strerror may share one buffer between the reader and the caller's
// threads; the category's message is built on strerror_r.
std::string errno_text(int err) { return std::system_category().message(err); }

// The flag is optional: without one the attempt cannot be cancelled and runs until it succeeds,
// fails or times out.
bool cancelled(const ConnectOptions& o) { return o.cancel && o.cancel->load(); }

const char* CANCELLED_TEXT = "the connection attempt was cancelled";

// Waits until fd is readable or the deadline passes. False on timeout; an
// error once the attempt is cancelled.
Result<bool> wait_readable(int fd, std::chrono::steady_clock::time_point deadline,
                           const ConnectOptions& o) {
  for (;;) {
    if (cancelled(o)) return fail(ErrorKind::Closed, CANCELLED_TEXT);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one millisecond counts as expired.
    // That also keeps poll from being called with 0 and spinning.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Each poll lasts at most CONNECT_CANCEL_POLL, which bounds how long a cancel goes unnoticed.
    // A return of 0 or an interrupted call just starts the next round.
    int r = ::poll(&p, 1,
                   static_cast<int>(std::min<int64_t>(left.count(), CONNECT_CANCEL_POLL.count())));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      return fail(ErrorKind::Io, "waiting for TWS failed: " + errno_text(errno));
    }
  }
}

// A peer that vanishes without closing (a cable, a VPN, a frozen host) is
// found by TCP keepalive and the user time-out; a send blocks at most
// SEND_DEADLINE. Failing options only lose that help, never the link.
void keep_alive(int fd) {
  const int on = 1;
  // The idle time and the interval are in seconds: the first probe goes out after 10 s of silence,
  // further ones 5 s apart. The user time-out is in milliseconds, so 30000 is 30 s for sent data
  // that stays unacknowledged.
  const int idle = 10;
  const int interval = 5;
  const int count = 3;
  const unsigned int user_timeout_ms = 30000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  // This limit makes a blocking send return EAGAIN when the peer stops reading; Core::send()
  // depends on it to notice a stalled gateway.
  timeval send_limit{};
  send_limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(SEND_DEADLINE).count();
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

// Tries each resolved address in turn and returns a connected, blocking descriptor that the caller
// owns. On failure every descriptor opened here is closed, and the text of the last failed address
// is reported.
Result<int> open_socket(const ConnectOptions& o, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(o.port);
  int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return fail(ErrorKind::Io, "cannot resolve " + o.host + ": " + ::gai_strerror(rc));
  }
  std::string last_error = "No connection could be made";
  // All addresses share one deadline. An address that never answers can use it up, and a later one
  // then succeeds only if its connect completes at once.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking for the connect alone, so that the wait can be cut into slices and cancelled; a
    // blocking connect would hold the thread for as long as the system chose.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r < 0 && errno == EINPROGRESS) {
      int pr = 0;
      for (;;) {
        if (cancelled(o)) {
          ::close(fd);
          ::freeaddrinfo(found);
          return fail(ErrorKind::Closed, CANCELLED_TEXT);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        pr = ::poll(&p, 1,
                    static_cast<int>(std::min<int64_t>(left.count(), CONNECT_CANCEL_POLL.count())));
        if (pr > 0 || (pr < 0 && errno != EINTR)) break;
        // Clears the -1 of an interrupted poll, so that leaving through the deadline check above
        // is seen as a time-out.
        pr = 0;
      }
      if (pr <= 0) {
        last_error = "connection timed out";
        ::close(fd);
        continue;
      }
      // A socket becomes writable when the connect has failed too, so poll alone proves nothing;
      // SO_ERROR holds the real outcome, with 0 for connected.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_error = errno_text(err);
        ::close(fd);
        continue;
      }
    } else if (r < 0) {
      last_error = errno_text(errno);
      ::close(fd);
      continue;
    }
    // Back to blocking mode: the reader sleeps in recv, and the send limit of keep_alive() has an
    // effect only on a blocking socket.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::freeaddrinfo(found);
    keep_alive(fd);
    return fd;
  }
  ::freeaddrinfo(found);
  return fail(ErrorKind::Io, last_error + " (os error connecting to " + o.host + ":" + port + ")");
}

// Sends the hello, which goes out raw: it is not one of the length-prefixed frames that
// Core::send() builds, and no other thread uses the socket yet.
Result<void> send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, "sending to TWS failed: " + errno_text(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

const char* EOF_TEXT = "failed to fill whole buffer: TWS closed the connection";

// A payload that cannot be read is reported and passed over, and the connection goes on. Its frame
// was cut out whole, so the next one still starts at the right byte. A bad length prefix is
// different and ends the connection in reader_loop().
void handle_payload(Core& core, const std::string& payload) {
  auto fields = split_fields(payload);
  if (!fields) {
    core.report_skipped(fields.error().text);
    return;
  }
  auto message = decode_message(*fields, core.server_version);
  if (!message) {
    core.report_skipped(message.error().text);
    return;
  }
  core.dispatch(*message);
}

// The body of the reader thread. It returns only after calling shut(), so every way out ends the
// subscriptions and wakes the waiters.
void reader_loop(const std::shared_ptr<Core>& core, FrameSplitter splitter) {
  char buf[65536];
  for (;;) {
    // Handles every complete frame before reading again. This matters in the first round: the
    // splitter comes from connect() and may already hold messages that arrived with the hello,
    // which would otherwise sit there until TWS sent more.
    for (;;) {
      auto payload = splitter.next();
      if (!payload) {
        core->shut(payload.error());
        return;
      }
      if (!*payload) break;
      handle_payload(*core, **payload);
    }
    ssize_t n = ::recv(core->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) core->mark_received();
    if (n <= 0) {
      // After a close() on our side recv also returns 0, but shut() keeps the reason stored first,
      // so this end-of-stream text is not what callers then see.
      core->shut(n == 0 ? Error{ErrorKind::Closed, EOF_TEXT}
                        : Error{ErrorKind::Io, "reading from TWS failed: " + errno_text(errno)});
      return;
    }
    splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace

// Splits at the last colon, so an IPv6 literal keeps its own colons; square brackets around the
// host are removed. An empty host is refused.
Result<ConnectOptions> parse_address(const std::string& address, int client_id) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return fail(ErrorKind::Invalid, "the address \"" + address + "\" is not host:port");
  }
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = parse_integer(std::string_view(address).substr(colon + 1));
  // parse_integer accepts a sign, which a port must not have, so "+80" is refused here although it
  // parses to 80. Ports 0 and 65536 fail the range test, which also makes the narrowing to
  // uint16_t below exact.
  if (!port || *port < 1 || *port > 65535 || address[colon + 1] == '+' ||
      address[colon + 1] == '-') {
    return fail(ErrorKind::Invalid,
                "the port of \"" + address + "\" is not a number from 1 to 65535");
  }
  ConnectOptions o;
  o.host = host;
  o.port = static_cast<uint16_t>(*port);
  o.client_id = client_id;
  return o;
}

// Opens the socket, exchanges hellos, sends the start message, starts the reader and waits until
// both the next order id and the account list have come. One deadline, taken at the start, covers
// these waits. The handshake is read on the calling thread; after that only the reader thread
// receives.
Result<std::shared_ptr<Client>> Client::connect(const ConnectOptions& options) {
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto fd = open_socket(options, deadline);
  if (!fd) return tl::unexpected(fd.error());
  auto core = std::make_shared<Core>();
  core->fd = *fd;  // closed by ~Core on every path below
  core->client_id = options.client_id;
  core->diagnostic = options.diagnostic;

  if (auto sent = send_all(*fd, client_hello(MIN_SERVER_VERSION, MAX_SERVER_VERSION)); !sent) {
    return tl::unexpected(sent.error());
  }

  // The hello is the first message with exactly two fields.
  FrameSplitter splitter;
  std::optional<ServerHello> hello;
  char buf[4096];
  while (!hello) {
    auto payload = splitter.next();
    if (!payload) return tl::unexpected(payload.error());
    if (*payload) {
      auto fields = split_fields(**payload);
      // A frame with another number of fields, or one that does not split, is passed over, and the
      // loop looks for the next one.
      if (fields && fields->size() == 2) {
        auto h = decode_server_hello(*fields);
        if (!h) return tl::unexpected(h.error());
        hello = *h;
      }
      continue;
    }
    auto readable = wait_readable(*fd, deadline, options);
    if (!readable) return tl::unexpected(readable.error());
    if (!*readable) {
      return fail(ErrorKind::Timeout, "TWS did not answer the handshake within " +
                                          std::to_string(options.timeout.count()) + " ms");
    }
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return fail(ErrorKind::Closed, std::string(EOF_TEXT) + " during the handshake");
    if (n < 0) return fail(ErrorKind::Io, "reading from TWS failed: " + errno_text(errno));
    splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (hello->server_version < MIN_SERVER_VERSION || hello->server_version > MAX_SERVER_VERSION) {
    return fail(ErrorKind::Version,
                "TWS answered server version " + std::to_string(hello->server_version) +
                    ", outside the supported range " + std::to_string(MIN_SERVER_VERSION) + ".." +
                    std::to_string(MAX_SERVER_VERSION));
  }
  core->server_version = hello->server_version;
  core->connection_time = hello->connection_time;
  // Done before the Client exists, so last_received() on a client never shows the "none yet"
  // value.
  core->mark_received();

  auto start = encode_start_api(options.client_id, options.optional_capabilities);
  if (!start) return tl::unexpected(start.error());
  if (auto sent = core->send(*start); !sent) return tl::unexpected(sent.error());

  try {
    auto done = std::make_shared<std::promise<void>>();
    // reader and reader_ended are set together under the lock that join_reader() takes, so it
    // cannot see one without the other.
    std::lock_guard lock(core->reader_mutex);
    core->reader_ended = done->get_future().share();
    // The thread holds its own share of the core, so the core outlives a reader that had to be let
    // go. The splitter is moved in with the bytes it has buffered. The promise is fulfilled after
    // reader_loop() returns, when just the thread's own clean-up remains.
    core->reader = std::thread([core, splitter = std::move(splitter), done]() mutable {
      reader_loop(core, std::move(splitter));
      done->set_value();
    });
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Io, std::string("cannot start the TWS reader thread: ") + e.what());
  }
  auto client = std::shared_ptr<Client>(new Client(core));

  std::unique_lock lock(core->mutex);
  // Also true when the connection has ended, so a refusal is reported at once and not after the
  // full time-out. The code below must therefore find out which of the two it was.
  const auto settled = [&] {
    return (core->have_next_id && core->accounts_generation > 0) || !core->open.load();
  };
  bool done = false;
  // Waited in short slices so a cancel is seen.
  while (!done && !cancelled(options) && std::chrono::steady_clock::now() < deadline) {
    done = core->state_changed.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + CONNECT_CANCEL_POLL), settled);
  }
  if (!done && cancelled(options)) {
    // mutex must be free before close(): shut() locks it again, and the reader may need it to
    // finish while close() waits for it to end.
    lock.unlock();
    client->close();
    return fail(ErrorKind::Closed, CANCELLED_TEXT);
  }
  // Success is tested before time-out and refusal, so a session that became ready just as the time
  // ran out is still returned.
  if (core->have_next_id && core->accounts_generation > 0) {
    core->ready = true;
    return client;
  }
  // Copied while the lock is held. If TWS sent an error and then closed the connection, this error
  // explains the failure better than the bare end of the stream.
  std::optional<ErrorMessage> refusal = core->refusal;
  lock.unlock();
  if (!done) {
    client->close();
    return fail(ErrorKind::Timeout, "TWS did not send nextValidId and managedAccounts within " +
                                        std::to_string(options.timeout.count()) + " ms");
  }
  if (refusal) {
    return tl::unexpected(Error{ErrorKind::Protocol,
                                "TWS refused the connection: error " +
                                    std::to_string(refusal->code) + ": " + refusal->message,
                                refusal->code});
  }
  return fail(ErrorKind::Closed, std::string(EOF_TEXT) +
                                     " before the session was ready (is client id " +
                                     std::to_string(options.client_id) + " already in use?)");
}

// Subscriptions may outlive the client. They hold their own share of the core, can still be read
// until their queues are empty, and then give the end reason.
Client::~Client() { close(); }

// Can be called more than once: a second call finds the reason already stored, the socket already
// shut down and no reader to join. The socket goes down first, because that is what makes the
// reader return from recv.
void Client::close() {
  core_->shut(Error{ErrorKind::Closed, "the TWS connection was closed"});
  core_->join_reader(detail::READER_JOIN_WAIT);
}

int Client::server_version() const { return core_->server_version; }
const std::string& Client::connection_time() const { return core_->connection_time; }
int Client::client_id() const { return core_->client_id; }
bool Client::is_open() const { return core_->open.load(); }
std::size_t Client::skipped_messages() const { return core_->skipped.load(); }

std::vector<std::string> Client::managed_accounts() const {
  std::lock_guard lock(core_->mutex);
  return core_->accounts;
}

// Asks for the account list again and waits for the next ManagedAccounts message. It watches the
// generation counter and not the list, since an answer with the same accounts would look like no
// answer.
Result<std::vector<std::string>> Client::request_managed_accounts(
    std::chrono::milliseconds timeout) {
  uint64_t before = 0;
  {
    std::lock_guard lock(core_->mutex);
    // Read before the request is sent; an answer that arrives before the wait begins then still
    // counts as new.
    before = core_->accounts_generation;
  }
  auto payload = encode_req_managed_accounts();
  if (auto sent = core_->send(*payload); !sent) return tl::unexpected(sent.error());
  std::unique_lock lock(core_->mutex);
  bool got = core_->state_changed.wait_for(
      lock, timeout, [&] { return core_->accounts_generation != before || !core_->open.load(); });
  // The answer is tested first, so a list that arrived just before the connection closed or the
  // time ran out is still returned.
  if (core_->accounts_generation != before) return core_->accounts;
  if (!got) {
    return fail(ErrorKind::Timeout, "TWS did not answer reqManagedAccts within " +
                                        std::to_string(timeout.count()) + " ms");
  }
  return fail(ErrorKind::Closed, core_->close_reason ? core_->close_reason->text
                                                     : std::string("the TWS connection is closed"));
}

std::chrono::steady_clock::time_point Client::last_received() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(core_->last_received_ns.load()));
}

// Returns as soon as the request is sent. The answer has no queue of its own, but its bytes move
// last_received() forward, so a caller can use the pair to probe whether the link is alive.
Result<void> Client::request_current_time() {
  auto payload = encode_req_current_time();
  if (!payload) return tl::unexpected(payload.error());
  return core_->send(*payload);
}

std::optional<Error> Client::close_reason() const {
  std::lock_guard lock(core_->mutex);
  return core_->close_reason;
}

// Hands out each id once, even to several threads at a time: if the counter is 7, one caller gets
// 7 and the next 8.
int Client::next_order_id() { return core_->next_order_id.fetch_add(1); }

// Waits for a fresh NextValidId, then returns the counter without advancing it. The id is not
// reserved for the caller; next_order_id() does that. The result can be higher than what TWS sent
// when ids beyond it were already handed out here.
Result<int> Client::request_ids(std::chrono::milliseconds timeout) {
  uint64_t before = 0;
  {
    std::lock_guard lock(core_->mutex);
    before = core_->next_id_generation;
  }
  auto payload = encode_req_ids(1);
  if (!payload) return tl::unexpected(payload.error());
  if (auto sent = core_->send(*payload); !sent) return tl::unexpected(sent.error());
  std::unique_lock lock(core_->mutex);
  core_->state_changed.wait_for(lock, timeout, [&] {
    return core_->next_id_generation != before || !core_->open.load();
  });
  if (core_->next_id_generation != before) return core_->next_order_id.load();
  if (!core_->open.load()) {
    return fail(ErrorKind::Closed, core_->close_reason ? core_->close_reason->text
                                                       : std::string("the TWS connection is closed"));
  }
  return fail(ErrorKind::Timeout,
              "TWS did not answer reqIds within " + std::to_string(timeout.count()) + " ms");
}
int Client::next_request_id() { return core_->next_request_id.fetch_add(1); }

namespace {

// Registers a queue, then sends the request. A failed send unregisters it.
Result<Subscription> open_subscription(
    const std::shared_ptr<Core>& core, const std::shared_ptr<Queue>& queue, bool by_id,
    const Result<std::string>& payload,
    const std::function<Subscription(std::shared_ptr<Queue>)>& make) {
  // An encoder's refusal is returned before anything is registered, so there is nothing to undo.
  if (!payload) return tl::unexpected(payload.error());
  if (!core->open.load()) return fail(ErrorKind::Closed, "the TWS connection is closed");
  {
    std::unique_lock lock(core->mutex);
    if (queue->kind == Kind::AccountSummary) {
      // TWS serves only a few summaries at once; a further one waits its turn.
      auto open_summaries = [&] {
        return std::count_if(core->by_id.begin(), core->by_id.end(), [](const auto& entry) {
          return entry.second->kind == Kind::AccountSummary;
        });
      };
      // The wait gives up mutex, so that a release() can free a slot meanwhile. With two summaries
      // open, a third waits up to PACE_DEADLINE for one to go. The lock is held again from the
      // successful count to the registration below, so two waiters cannot both take the last slot.
      const bool turn = core->state_changed.wait_for(lock, PACE_DEADLINE, [&] {
        return open_summaries() < MAX_ACCOUNT_SUMMARIES || !core->open.load();
      });
      if (!turn) {
        return fail(ErrorKind::Timeout, "TWS is already serving " +
                                            std::to_string(MAX_ACCOUNT_SUMMARIES) +
                                            " account summaries");
      }
      if (!core->open.load()) return fail(ErrorKind::Closed, "the TWS connection is closed");
    }
    if (by_id) {
      // Registered before the request is sent: the reader may receive the first answer before
      // send() returns, and without an entry it would be dropped.
      core->by_id[queue->id] = queue;
    } else {
      core->streams.push_back(queue);
    }
  }
  // Made before the send so that an early return destroys it, and its release() takes the queue
  // out of the registry again.
  Subscription sub = make(queue);
  // An empty payload marks a stream that only listens, such as order updates or errors; there is
  // nothing to ask TWS for.
  if (!payload->empty()) {
    const Urgency urgency = queue->kind == Kind::CancelWait ? Urgency::Order : Urgency::Data;
    if (auto sent = core->send(*payload, urgency); !sent) return tl::unexpected(sent.error());
  }
  // A close that raced the registration must still end this queue.
  if (!core->open.load()) {
    // shut() may have copied the registry just before this queue was added and so missed it,
    // leaving its reader to wait for ever. If shut() did reach the queue, this second end is
    // ignored.
    std::lock_guard lock(core->mutex);
    queue->end(
        core->close_reason.value_or(Error{ErrorKind::Closed, "the TWS connection is closed"}));
  }
  return sub;
}

}  // namespace

// Saves repeating the queue and the factory in each request. The lambda is written inside a Client
// member because it uses this and core_. The by_id argument must fit the kind: true for kinds
// whose answers carry a request id.
#define TWS_OPEN(kind, id, by_id, payload)                      \
  open_subscription(                                            \
      core_, std::make_shared<Queue>(kind, id), by_id, payload, \
      [this](std::shared_ptr<Queue> q) { return Subscription(core_, std::move(q)); })

Result<Subscription> Client::subscribe_order_updates() {
  return TWS_OPEN(Kind::OrderUpdates, -1, false, Result<std::string>(std::string()));
}

Result<Subscription> Client::subscribe_errors() {
  return TWS_OPEN(Kind::Errors, -1, false, Result<std::string>(std::string()));
}

Result<Subscription> Client::request_all_open_orders() {
  return TWS_OPEN(Kind::OpenOrders, -1, false, encode_req_all_open_orders());
}

Result<Subscription> Client::request_executions(const ExecutionFilter& filter) {
  int id = next_request_id();
  // The same id goes into the queue and into the message; dispatch() matches the answer to the
  // queue through it alone.
  return TWS_OPEN(Kind::Executions, id, true, encode_req_executions(id, filter));
}

Result<Subscription> Client::request_positions() {
  return TWS_OPEN(Kind::Positions, -1, false, encode_req_positions());
}

Result<Subscription> Client::request_account_summary(const std::string& group,
                                                     const std::string& tags) {
  int id = next_request_id();
  return TWS_OPEN(Kind::AccountSummary, id, true, encode_req_account_summary(id, group, tags));
}

Result<Subscription> Client::request_pnl(const std::string& account,
                                         const std::string& model_code) {
  if (core_->server_version < 127) {
    return fail(ErrorKind::Version, "TWS server version " + std::to_string(core_->server_version) +
                                        " does not support P&L requests");
  }
  int id = next_request_id();
  return TWS_OPEN(Kind::Pnl, id, true, encode_req_pnl(id, account, model_code));
}

Result<Subscription> Client::request_contract_details(const Contract& contract) {
  int id = next_request_id();
  return TWS_OPEN(Kind::ContractDetails, id, true,
                  encode_req_contract_details(id, contract, core_->server_version));
}

Result<Subscription> Client::request_matching_symbols(const std::string& pattern) {
  int id = next_request_id();
  return TWS_OPEN(Kind::MatchingSymbols, id, true, encode_req_matching_symbols(id, pattern));
}

Result<Subscription> Client::request_market_data(const Contract& contract,
                                                 const std::string& generic_ticks) {
  int id = next_request_id();
  return TWS_OPEN(Kind::MarketData, id, true,
                  encode_req_mkt_data(id, contract, generic_ticks, false));
}

// The queue carries the order id but sits among the streams, since by_id is for request ids. That
// also allows two cancels of one order to wait side by side. The message goes out with order
// urgency.
Result<Subscription> Client::cancel_order(int order_id, const std::string& manual_cancel_time) {
  return TWS_OPEN(Kind::CancelWait, order_id, false,
                  encode_cancel_order(order_id, manual_cancel_time, core_->server_version));
}

#undef TWS_OPEN

Result<void> Client::request_market_data_type(int market_data_type) {
  auto payload = encode_req_market_data_type(market_data_type);
  if (!payload) return tl::unexpected(payload.error());
  return core_->send(*payload);
}

// Returns once the message is written, which does not mean that TWS accepted the order. Its status
// or error comes through subscribe_order_updates(), so that stream should be open before the order
// is placed.
Result<void> Client::place_order(int order_id, const Contract& contract, const Order& order) {
  auto payload = encode_place_order(order_id, contract, order, core_->server_version);
  if (!payload) return tl::unexpected(payload.error());
  return core_->send(*payload, Urgency::Order);
}

// --- Subscription ------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<Core> core, std::shared_ptr<Queue> queue)
    : core_(std::move(core)), queue_(std::move(queue)) {}

// Moving empties the other object's pointers, so its destructor finds nothing to release and the
// request is cancelled once, by the last holder.
Subscription::Subscription(Subscription&& other) noexcept
    : core_(std::move(other.core_)), queue_(std::move(other.queue_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The subscription held until now is given up first, which may send its cancel to TWS.
    release();
    core_ = std::move(other.core_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Subscription::~Subscription() { release(); }

int Subscription::id() const { return queue_ ? queue_->id : -1; }

// Unregisters the queue, sends the cancel its kind needs, ends the queue and drops both pointers,
// which makes a second call do nothing. The cancel passes the pacer as data, so this call, and
// with it the destructor, can block for a while.
void Subscription::release() {
  if (!core_ || !queue_) return;
  std::optional<Result<std::string>> cancel;
  {
    std::lock_guard lock(core_->mutex);
    if (queue_->kind == Kind::AccountSummary || queue_->kind == Kind::Pnl ||
        queue_->kind == Kind::MarketData || queue_->kind == Kind::ContractDetails ||
        queue_->kind == Kind::MatchingSymbols || queue_->kind == Kind::Executions) {
      auto it = core_->by_id.find(queue_->id);
      // The pointer is compared as well as the id, so that an entry is removed only if it is this
      // very queue.
      if (it != core_->by_id.end() && it->second == queue_) core_->by_id.erase(it);
    } else {
      auto& s = core_->streams;
      s.erase(std::remove(s.begin(), s.end(), queue_), s.end());
    }
    switch (queue_->kind) {
      case Kind::AccountSummary:
        cancel = encode_cancel_account_summary(queue_->id);
        break;
      case Kind::Pnl:
        cancel = encode_cancel_pnl(queue_->id);
        break;
      case Kind::MarketData:
        cancel = encode_cancel_mkt_data(queue_->id);
        break;
      case Kind::Positions:
        // One position subscription serves every reader; cancel with the last.
        if (core_->streams_of({Kind::Positions}).empty()) cancel = encode_cancel_positions();
        break;
      default:
        break;
    }
  }
  core_->state_changed.notify_all();  // a summary's slot may have come free
  // Sent after mutex is released, because send() may wait for the pacer or the socket, and may
  // call shut(), which locks mutex. A failed cancel is ignored; the local side is given up either
  // way.
  if (cancel && *cancel && core_->open.load()) (void)core_->send(**cancel);
  queue_->end(std::nullopt);
  core_.reset();
  queue_.reset();
}

// Never waits for a message. Queued items come before the end mark, so Ended means that everything
// delivered has been read; a moved-from subscription also gives Ended.
Poll Subscription::try_next(Incoming& out) {
  if (!queue_) return Poll::Ended;
  std::lock_guard lock(queue_->mutex);
  if (!queue_->items.empty()) {
    out = std::move(queue_->items.front());
    queue_->items.pop_front();
    return Poll::Message;
  }
  return queue_->ended ? Poll::Ended : Poll::Empty;
}

// Waits for a message or the end, at most for the time-out. Empty means that the time ran out and
// the subscription is still alive, so the caller may ask again.
Poll Subscription::next(Incoming& out, std::chrono::milliseconds timeout) {
  if (!queue_) return Poll::Ended;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait_for(lock, timeout, [&] { return !queue_->items.empty() || queue_->ended; });
  if (!queue_->items.empty()) {
    out = std::move(queue_->items.front());
    queue_->items.pop_front();
    return Poll::Message;
  }
  return queue_->ended ? Poll::Ended : Poll::Empty;
}

Poll Subscription::next(Incoming& out) {
  if (!queue_) return Poll::Ended;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->items.empty() || queue_->ended; });
  if (!queue_->items.empty()) {
    out = std::move(queue_->items.front());
    queue_->items.pop_front();
    return Poll::Message;
  }
  // The wait returns only with an item or with ended set, so no item means the end; this overload
  // does not give Empty.
  return Poll::Ended;
}

// Empty while the queue is live, after a complete answer, and on a moved-from object. A reason is
// there when the connection ended first. Ask after Ended, since a reason can be set while items
// are still unread.
std::optional<Error> Subscription::end_reason() const {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  return queue_->reason;
}

}  // namespace tws
