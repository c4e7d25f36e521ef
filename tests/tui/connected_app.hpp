// An App connected to the fake broker, for the key, order-form and popup
// tests, and the records and key presses those tests build.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "broker.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "records.hpp"

namespace quorell::tui::testing {

using quorell::testing::FakeBroker;
using quorell::testing::position;
using quorell::testing::quote;

// An App connected to a FakeBroker, with no hotkeys unless given.
struct ConnectedApp {
  App app;
  std::shared_ptr<FakeBroker> handle = std::make_shared<FakeBroker>();

  explicit ConnectedApp(std::vector<HotkeyBinding> hotkeys = {}) {
    handle->subscribe_answer = fail(Error::http("subscriptions are refused in tests"));
    Config config;
    config.broker.settings_of<DxTradeSettings>().base_url = "https://127.0.0.1:1";
    config.hotkeys = std::move(hotkeys);
    app = make_app(std::move(config), "", Connectors{});
    app.handle = handle;
    // Commands run at once, so each test reads their outcome right after
    // the key; the worker's own tests cover the threads.
    app.run_commands_inline = true;
    // Tests press keys microseconds apart; the repeat filter has tests of
    // its own with a real window.
    app.repeat.set_window(std::chrono::milliseconds(0));
  }
};

// A quote as the broker's answer to the symbol's subscription: stored, and
// counted as arrived after any subscription the test makes (the program
// subscribes when the selection moves, which tests do after setting quotes).
inline void put_quote(App& app, const PriceQuote& q) {
  app.state.quotes[q.symbol] = q;
  app.quote_arrivals.quote_arrived(q.symbol,
                                   std::chrono::steady_clock::now() + std::chrono::hours(1));
}

inline term::KeyEvent press(char32_t c, term::Modifiers m = term::NONE) {
  return term::KeyEvent{term::KeyCode::character(c), m, term::KeyKind::Press};
}
inline term::KeyEvent press(term::Key k, term::Modifiers m = term::NONE) {
  return term::KeyEvent{term::KeyCode(k), m, term::KeyKind::Press};
}

}  // namespace quorell::tui::testing
