// The screen's one inbox: every input the screen's thread acts on arrives
// here, in the order it happened: key presses from the key reader, broker
// events from the event forwarder, the result of a connection attempt, the
// answers of broker commands, and reports of threads that failed. The loop
// blocks on this queue alone, so any input wakes it at once.
//
// Thread rules: any thread may post (through a copy of the Sender); only the
// screen's thread receives. Inputs that belong to a broker session carry the
// session's generation, so what an ended session still sends is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <term/input.hpp>
#include <variant>

#include "broker.hpp"
#include "channel.hpp"
#include "error.hpp"
#include "events.hpp"

namespace quorell::tui {

struct App;

namespace input {
// A key press (releases and repeats are dropped by the reader).
struct Key {
  term::KeyEvent key;
  // When it entered the inbox (for the key-to-screen figure).
  std::chrono::steady_clock::time_point posted{};
};
// An event of the connected broker.
struct Event {
  std::uint64_t generation = 0;
  BrokerEvent event;
  // When it entered the inbox (for the event-to-screen figure).
  std::chrono::steady_clock::time_point posted{};
};
// What a connection attempt produced; nothing when its thread died
// without a result (a connector that threw).
struct Connected {
  std::uint64_t generation = 0;
  std::optional<Result<BrokerSession>> result;
};
// A broker command's answer: applied to App on the screen's thread.
struct Answer {
  std::uint64_t generation = 0;
  std::function<void(App&)> apply;
};
// The keyboard can no longer be read (end of input, read error): the loop
// ends with this error.
struct InputFailed {
  Error error;
};
// A thread body caught what escaped it; the status line says so.
struct ThreadFailed {
  std::string what;
};
// Wakes the loop for nothing but a look at the clock and the signals.
struct Tick {};
}  // namespace input

using Input = std::variant<input::Key, input::Event, input::Connected, input::Answer,
                           input::InputFailed, input::ThreadFailed, input::Tick>;

// The channel's two ends, kept together by App: the receiver for the loop,
// the sender to hand (copied) to every thread that posts.
struct Inbox {
  Inbox() {
    auto [tx, rx] = make_channel<Input>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  std::optional<Sender<Input>> sender;
  std::optional<Receiver<Input>> receiver;

  bool post(Input in) { return sender->send(std::move(in)); }
};

}  // namespace quorell::tui
