// The DXtrade push channel: the WebSocket the platform pushes accounts,
// orders, positions, quotes and settings over, framed by the Atmosphere
// protocol of the platform's browser front end.
//
// Threads: a PushSocket is used by one thread at a time. connect() owns it on
// the connection thread (handshake, drain, settings write, close), then it
// moves into the DxTradeStreamer and from there into the reader thread that
// start() launches; the PushReader that runs it may be stopped from any
// thread. parse_atmosphere_frame, apply_message, upgrade_url and
// user_settings_json are pure and may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "broker.hpp"
#include "dxtrade/types.hpp"
#include "error.hpp"
#include "state.hpp"

namespace quorell::dxtrade {

// The read time-outs and deadlines of the push channel. The defaults are the
// platform connection's; tests pass short ones.
inline constexpr std::chrono::milliseconds HANDSHAKE_READ_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds INITIAL_READ_DEADLINE{12000};
inline constexpr std::chrono::milliseconds ACCOUNTS_SETTLE{3000};
inline constexpr std::chrono::milliseconds STREAM_READ_TIMEOUT{5000};
inline constexpr int MAX_UPGRADE_REDIRECTS = 3;
// How long each step of opening the push channel (resolve, TCP connect, TLS
// handshake, upgrade) may take.
inline constexpr std::chrono::milliseconds CONNECT_STEP_TIMEOUT{10000};

// Set by whoever started a connect attempt to end it early; the attempt
// then fails with "WebSocket error: connection attempt cancelled" and
// leaves no socket behind. Null: the attempt cannot be cancelled.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// How wss connections verify the platform. A normal run always uses the
// system's root certificates; extra_ca_file exists for tests, which pass a
// test CA here. Nothing in the configuration file or the environment reaches
// it.
struct TlsOptions {
  std::string extra_ca_file;
};

struct HandshakeOptions {
  TlsOptions tls;
  std::chrono::milliseconds read_timeout = HANDSHAKE_READ_TIMEOUT;
  std::chrono::milliseconds initial_deadline = INITIAL_READ_DEADLINE;
  std::chrono::milliseconds settle = ACCOUNTS_SETTLE;
  std::chrono::milliseconds step_timeout = CONNECT_STEP_TIMEOUT;
  CancelFlag cancel;
};

// Owns the (plain or TLS) WebSocket stream and the I/O context that drives
// it. Reads wait at most the read time-out and leave the stream usable when
// they time out. Movable, not copyable.
class PushSocket {
 public:
  struct Impl;
  explicit PushSocket(std::unique_ptr<Impl> impl);
  PushSocket(PushSocket&&) noexcept;
  PushSocket& operator=(PushSocket&&) noexcept;
  PushSocket(const PushSocket&) = delete;
  PushSocket& operator=(const PushSocket&) = delete;
  ~PushSocket();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Handshake {
  AppState state;
  // Empty when the platform sent none.
  std::string tracking_id;
  std::unique_ptr<PushSocket> socket;
};

// The upgrade URL for a base URL that has no trailing "/".
std::string upgrade_url(const std::string& base);

// The Host header for a base URL: the text after "://" up to the first "/".
std::string host_header(const std::string& base);

// Opens the push channel and reads the platform's first messages into a new
// AppState (until the account list has arrived and settled, or the initial
// deadline). Errors are WebSocket errors.
Result<Handshake> handshake(const std::string& base, const std::string& cookie_header,
                            const HandshakeOptions& options = {});

// The account-switch drain of connect: for `total`, read frames (each read
// waiting at most read_timeout) and apply their messages to the state; a
// close frame or a read error ends it early. Tracking ids are ignored.
void drain_messages(PushSocket& socket, AppState& state, std::chrono::milliseconds total,
                    std::chrono::milliseconds read_timeout);

// How long later reads wait before timing out.
void set_read_timeout(PushSocket& socket, std::chrono::milliseconds timeout);

// Sends a close frame without status code; errors are ignored. The socket is
// unusable afterwards.
void close_socket(PushSocket& socket);

// {"body":{"settings":{...}},"type":"SAVE_USER_SETTINGS"}, compact, keys in
// ascending order.
std::string user_settings_json(const std::map<std::string, std::string>& settings);

// Writes the settings message as one text frame.
Result<void> write_user_settings(PushSocket& socket,
                                 const std::map<std::string, std::string>& settings);

// Splits one Atmosphere frame into the tracking id (if the frame carries one)
// and the messages of the envelopes it holds.
std::pair<std::optional<std::string>, std::vector<DxTradeMessage>> parse_atmosphere_frame(
    std::string_view frame);

// Turns the message into events and applies each to the state in order.
void apply_message(AppState& state, DxTradeMessage message);

// The reader thread's liveness rules. The platform's messages and its
// heartbeat frames count as traffic, and so does the pong every WebSocket
// server must send for a ping: a quiet channel is probed with a ping, and a
// channel that answers nothing is STALE and then closed. The thread never
// invents traffic of its own.
struct StreamOptions {
  // How often the reader looks at the clock and at the receiver.
  std::chrono::milliseconds tick{250};
  // A channel without traffic for this long gets a ping.
  std::chrono::milliseconds probe_after{5000};
  // A ping without any traffic for this long makes the link STALE.
  std::chrono::milliseconds answer_within{5000};
  // A channel without traffic for this long is closed: the platform is gone.
  std::chrono::milliseconds dead_after{25000};
  // Sees the events of each frame (and an empty batch at each quiet tick)
  // on the reader thread before they are sent, and may append its own: the session follows the
  // platform's account and resolves orders of unknown fate through it.
  std::function<void(std::vector<BrokerEvent>&)> observe;
};

// The push channel's reader thread, shared by the streamer that starts it
// and the handle whose disconnect() stops it. Left alone, the thread ends
// by itself when the link ends or nobody receives its events any more.
class PushReader {
 public:
  PushReader() = default;
  PushReader(const PushReader&) = delete;
  PushReader& operator=(const PushReader&) = delete;
  // A thread still running is let go: it owns what it uses and ends at its
  // next tick once its receiver is gone.
  ~PushReader();

  // Starts the thread on `socket`. Fails when the thread cannot start or
  // this reader ran one already.
  Result<void> start(std::shared_ptr<PushSocket> socket, Sender<BrokerEvent> events,
                     StreamOptions options);

  // Asks the thread to end, wakes its read, and waits up to `wait` for it:
  // it sends a close frame (waiting briefly for the answer), drops the
  // connection and ends, and is joined. True when no thread runs any more;
  // false when it did not end in time and was let go (the debug log says
  // so). Safe to call more than once and from any thread but the reader's.
  bool stop(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::thread thread_;
  std::shared_ptr<PushSocket> socket_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> ended_;
};

// How long disconnect() waits for the reader thread to end.
inline constexpr std::chrono::milliseconds READER_STOP_WAIT{1000};

// The DXtrade BrokerStreamer: holds the socket connect() leaves behind until
// start() hands it to the reader thread, which `reader` runs (a reader of
// its own when none is given).
class DxTradeStreamer : public BrokerStreamer {
 public:
  explicit DxTradeStreamer(std::unique_ptr<PushSocket> socket, StreamOptions options = {},
                           std::shared_ptr<PushReader> reader = nullptr);
  Result<StartedStream> start() && override;

 private:
  std::unique_ptr<PushSocket> socket_;
  StreamOptions options_;
  std::shared_ptr<PushReader> reader_;
};

}  // namespace quorell::dxtrade
