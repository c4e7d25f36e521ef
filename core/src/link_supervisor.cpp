// The link supervisor (see link_supervisor.hpp).
#include "link_supervisor.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace quorell {

namespace {

using Clock = std::chrono::steady_clock;

Error link_down() { return Error::config("Not connected: the link is down"); }

// Everything the handle and the supervisor's thread share.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(std::shared_ptr<BrokerHandle> first, std::unique_ptr<BrokerStreamer> streamer,
             std::optional<std::string> account, ReconnectFn reconnect, ReconnectPolicy policy)
      : inner_(std::move(first)),
        streamer_(std::move(streamer)),
        account_(std::move(account)),
        reconnect_(std::move(reconnect)),
        policy_(policy),
        name_(inner_ ? inner_->broker_name() : std::string()) {}

  Result<StartedStream> start() {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    std::unique_ptr<BrokerStreamer> streamer;
    {
      std::lock_guard lock(mutex_);
      if (!streamer_) return fail(Error::config("The session's stream was started already"));
      streamer = std::move(streamer_);
    }
    // The first stream starts here so a failure reaches the caller as the
    // connector reports it.
    auto started = std::move(*streamer).start();
    if (!started) return fail(started.error());
    auto self = shared_from_this();
    auto done = std::make_shared<std::promise<void>>();
    {
      std::lock_guard lock(mutex_);
      finished_ = done->get_future().share();
      stream_wake_.emplace(started->events.wait_stop());
    }
    try {
      thread_ = std::thread(
          [self, done, out = std::move(sender), events = std::move(started->events)]() mutable {
            self->run(std::move(events), out);
            done->set_value();
          });
    } catch (const std::system_error& e) {
      return fail(Error::io(std::string("Cannot start the link supervisor: ") + e.what()));
    }
    return StartedStream{std::move(receiver)};
  }

  // Ends the session: no more attempts, the current connection closed.
  void stop() {
    const auto deadline = Clock::now() + policy_.stop_wait;
    std::shared_ptr<BrokerHandle> inner;
    std::shared_future<void> finished;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      cancel_->store(true);
      inner = std::move(inner_);
      finished = finished_;
      // A thread waiting for the stream's next event wakes now.
      if (stream_wake_) stream_wake_->stop();
    }
    wake_.notify_all();
    if (inner) inner->disconnect();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      // The wait shares one deadline with the close above, so a disconnect
      // never takes longer than stop_wait in all. An attempt still running
      // then (a connect step that has not looked at its flag yet) is let
      // go: the thread owns a reference to the supervisor and everything
      // it uses, its cancel flag is set, so it ends at the attempt's next
      // step, closes what that attempt opened (attempt_once checks the
      // stopping flag) and returns.
      if (!finished.valid() || finished.wait_until(deadline) == std::future_status::ready) {
        thread_.join();
      } else {
        thread_.detach();
      }
    } else if (thread_.joinable()) {
      thread_.detach();
    }
  }

  ~Supervisor() {
    if (thread_.joinable()) thread_.detach();
  }

  Result<std::shared_ptr<BrokerHandle>> current() const {
    std::lock_guard lock(mutex_);
    if (!inner_) return fail(link_down());
    return inner_;
  }

  void note_account(const std::string& id) {
    std::lock_guard lock(mutex_);
    account_ = id;
  }
  void note_quotes(const std::vector<std::string>& symbols) {
    std::lock_guard lock(mutex_);
    quoted_ = symbols;
  }
  const std::string& name() const { return name_; }

 private:
  static event::Link link(event::LinkStatus status, std::string reason, int64_t since_ms) {
    event::Link out;
    out.status = status;
    out.reason = std::move(reason);
    out.since_ms = since_ms;
    return out;
  }

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Forwards one stream's events until its link ends. Returns the reason,
  // or nullopt when the session is over (stopped, or nobody listens). The
  // wait has no time-out, so a quiet link costs no wake-ups: it ends when
  // the connector's stream closes, or at once when stop() stops it. That
  // nobody listens any more is learnt from the next send; until then the
  // session lives on only while its handle does, whose end stops it.
  std::optional<std::string> forward(Receiver<BrokerEvent>& events, Sender<BrokerEvent>& out) {
    for (;;) {
      std::optional<BrokerEvent> got = events.recv();
      if (stopping()) return std::nullopt;
      if (!got) return std::string("the connection ended");
      BrokerEvent& e = *got;
      if (auto* l = std::get_if<event::Link>(&e)) {
        if (l->status == event::LinkStatus::Disconnected) return l->reason;
      } else if (auto* a = std::get_if<event::AccountSwitched>(&e)) {
        note_account(a->account_id);
      } else if (auto* accounts = std::get_if<event::Accounts>(&e)) {
        if (accounts->current) note_account(accounts->current->id);
      }
      if (!out.send(std::move(e))) return std::nullopt;
    }
  }

  // Waits until `until` or stop(). False when stopped.
  bool wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, until, [&] { return stopping_; });
    return !stopping_;
  }

  void run(Receiver<BrokerEvent> events, Sender<BrokerEvent>& out) {
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    out.send(link(event::LinkStatus::Connected, "", epoch_now_ms()));
    for (;;) {
      auto reason = forward(events, out);
      if (!reason) break;
      const int64_t down_since = epoch_now_ms();
      {
        // The old connection's threads and sockets go now; its handle stays
        // out of reach until a new one replaces it.
        std::shared_ptr<BrokerHandle> old;
        {
          std::lock_guard lock(mutex_);
          old = std::move(inner_);
        }
        if (old) old->disconnect();
      }
      std::optional<Reconnected> next;
      for (int attempt = 1; !next; ++attempt) {
        const auto delay = backoff_delay(attempt, policy_, unit(random));
        event::Link waiting = link(event::LinkStatus::Reconnecting, *reason, down_since);
        waiting.attempt = attempt;
        waiting.next_attempt_ms = epoch_now_ms() + delay.count();
        if (!out.send(std::move(waiting))) return;
        if (!wait_until(Clock::now() + delay)) return;
        auto session = attempt_once();
        if (!session) {
          if (stopping()) return;
          reason = "Reconnect failed: " + session.error().display();
          continue;
        }
        next = std::move(*session);
      }
      for (auto& e : next->snapshot) {
        if (!out.send(std::move(e))) return;
      }
      events = std::move(next->stream.events);
      {
        std::lock_guard lock(mutex_);
        stream_wake_.emplace(events.wait_stop());
        if (stopping_) stream_wake_->stop();
      }
      out.send(link(event::LinkStatus::Connected, "", epoch_now_ms()));
    }
    stop_from_inside();
  }

  struct Reconnected {
    StartedStream stream;
    std::vector<BrokerEvent> snapshot;
  };

  // One connect: the session's account, the quotes it had; its snapshot
  // goes out as events before its stream's.
  Result<Reconnected> attempt_once() {
    ReconnectRequest request;
    {
      std::lock_guard lock(mutex_);
      request.account_id = account_;
      request.cancel = cancel_;
    }
    auto session = reconnect_(request);
    if (!session) return fail(session.error());
    if (stopping()) {
      session->handle->disconnect();
      return fail(Error::config("Disconnected"));
    }
    auto started = std::move(*session->streamer).start();
    if (!started) {
      session->handle->disconnect();
      return fail(started.error());
    }
    std::vector<std::string> quoted;
    {
      std::lock_guard lock(mutex_);
      inner_ = session->handle;
      quoted = quoted_;
      if (auto id = session->state.current_account_id()) account_ = *id;
    }
    if (!quoted.empty()) (void)session->handle->subscribe_quotes(quoted);
    return Reconnected{std::move(*started), snapshot_events(session->state)};
  }

  // Nobody listens any more: close the connection as disconnect() would.
  void stop_from_inside() {
    std::shared_ptr<BrokerHandle> inner;
    {
      std::lock_guard lock(mutex_);
      inner = std::move(inner_);
    }
    if (inner) inner->disconnect();
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<BrokerHandle> inner_;
  std::unique_ptr<BrokerStreamer> streamer_;
  std::optional<std::string> account_;
  std::vector<std::string> quoted_;
  ReconnectFn reconnect_;
  ReconnectPolicy policy_;
  const std::string name_;
  bool stopping_ = false;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> finished_;
  // Ends the wait on the current stream (see forward).
  std::optional<WaitStop<BrokerEvent>> stream_wake_;
  std::thread thread_;
};

// The terminal's handle: every operation goes to the current connection.
class SupervisedHandle final : public BrokerHandle {
 public:
  explicit SupervisedHandle(std::shared_ptr<Supervisor> link) : link_(std::move(link)) {}
  ~SupervisedHandle() override { link_->stop(); }

  Result<std::string> place_order(const OrderRequest& request) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->place_order(request);
  }
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->cancel_order(account_id, order_id);
  }
  Result<std::string> close_position(const std::string& position_id,
                                     const std::string& symbol) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->close_position(position_id, symbol);
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->search_symbol(query);
  }
  Result<Instrument> get_instrument_info(const std::string& symbol) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->get_instrument_info(symbol);
  }
  Result<void> switch_account(const std::string& account_id) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    auto done = (*h)->switch_account(account_id);
    if (done) link_->note_account(account_id);
    return done;
  }
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
    // Remembered even while the link is down: the next connection gets them.
    link_->note_quotes(symbols);
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->subscribe_quotes(symbols);
  }
  Result<std::optional<std::vector<Position>>> get_positions() override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->get_positions();
  }
  Result<std::optional<std::vector<Order>>> get_orders() override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->get_orders();
  }
  std::string broker_name() const override { return link_->name(); }
  Result<void> request_order_history(int64_t from_ms, int64_t to_ms) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->request_order_history(from_ms, to_ms);
  }
  Result<void> request_short_locate(const std::string& symbol, int64_t quantity) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->request_short_locate(symbol, quantity);
  }
  Result<void> accept_short_locate(const std::string& request_id) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->accept_short_locate(request_id);
  }
  Result<void> decline_short_locate(const std::string& request_id) override {
    auto h = link_->current();
    if (!h) return fail(h.error());
    return (*h)->decline_short_locate(request_id);
  }
  void disconnect() override { link_->stop(); }

 private:
  std::shared_ptr<Supervisor> link_;
};

class SupervisedStreamer final : public BrokerStreamer {
 public:
  explicit SupervisedStreamer(std::shared_ptr<Supervisor> link) : link_(std::move(link)) {}
  Result<StartedStream> start() && override { return link_->start(); }

 private:
  std::shared_ptr<Supervisor> link_;
};

}  // namespace

std::chrono::milliseconds backoff_delay(int attempt, const ReconnectPolicy& policy, double u) {
  double base = static_cast<double>(policy.first.count());
  const double cap = static_cast<double>(policy.cap.count());
  for (int i = 1; i < attempt && base < cap; ++i) base *= 2.0;
  base = std::min(base, cap);
  const double scale = 1.0 + policy.jitter * (2.0 * std::clamp(u, 0.0, 1.0) - 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(base * scale));
}

std::vector<BrokerEvent> snapshot_events(const AppState& state) {
  std::vector<BrokerEvent> out;
  if (!state.instruments.empty()) out.emplace_back(event::Instruments{state.instruments});
  if (!state.default_routes.empty()) out.emplace_back(event::DefaultRoutes{state.default_routes});
  if (!state.user_settings.empty()) out.emplace_back(event::UserSettings{state.user_settings});
  if (!state.short_locate_destinations.empty()) {
    out.emplace_back(event::ShortLocateDestinations{state.short_locate_destinations});
  }
  out.emplace_back(event::Accounts{state.accounts, state.current_account});
  const std::string account = state.current_account_id().value_or("");
  for (const auto& [id, metrics] : state.metrics_by_account) {
    out.emplace_back(event::AccountMetrics{id, metrics});
  }
  if (state.metrics && state.metrics_by_account.count(account) == 0) {
    out.emplace_back(event::AccountMetrics{account, *state.metrics});
  }
  // The new connection's lists are the truth, also when they are empty.
  out.emplace_back(event::Positions{account, state.positions});
  out.emplace_back(event::Orders{account, state.orders});
  for (const auto& [symbol, quote] : state.quotes) out.emplace_back(event::Quote{quote});
  return out;
}

BrokerSession supervise(BrokerSession first, ReconnectFn reconnect, ReconnectPolicy policy) {
  auto link =
      std::make_shared<Supervisor>(first.handle, std::move(first.streamer),
                                   first.state.current_account_id(), std::move(reconnect), policy);
  BrokerSession out;
  out.state = std::move(first.state);
  out.state.link = event::Link{};
  out.state.link.since_ms = epoch_now_ms();
  out.handle = std::make_shared<SupervisedHandle>(link);
  out.streamer = std::make_unique<SupervisedStreamer>(link);
  return out;
}

}  // namespace quorell
