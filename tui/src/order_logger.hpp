// The order journal: every order list the program is shown is copied to a
// background thread named "order-logger", which writes one row per order
// version into the SQLite file orders.db in the data directory
// ($XDG_DATA_HOME/quorell, else $HOME/.local/share/quorell).
//
// Thread rules: an OrderLogger belongs to the user-interface thread; its
// thread alone owns the database connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "types.hpp"

namespace quorell::tui {

namespace log_event {
struct Batch {
  std::string account_id;
  std::vector<Order> orders;
};
struct Shutdown {};
}  // namespace log_event

using LogEvent = std::variant<log_event::Batch, log_event::Shutdown>;

// The statements of the journal, byte for byte as other tools read them.
extern const char* const ORDERS_TABLE_SQL;
extern const char* const INSERT_ORDER_SQL;

// orders.db in data_dir() (under "./.local/share/quorell" when neither
// XDG_DATA_HOME nor HOME is usable).
std::string default_journal_path();

// Tells when a journal thread has ended: its thread holds the sending side
// and drops it on the way out.
class JournalEnd {
 public:
  explicit JournalEnd(Receiver<char> done) : done_(std::move(done)) {}
  // Waits at most timeout for the thread to end; true when it has.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  Receiver<char> done_;
};

class OrderLogger {
 public:
  // Starts a journal on the default path. The error is the failure text
  // "Failed to spawn order-logger thread: {}".
  static tl::expected<OrderLogger, std::string> start();
  // Starts a journal on the given file.
  static tl::expected<OrderLogger, std::string> start_at(std::string path);

  // Queues copies of the orders; never waits. An empty list sends nothing;
  // when the thread has ended the batch is dropped.
  void log_orders(const std::string& account_id, const std::vector<Order>& orders) const;

  // Sends Shutdown: what was queued before is written, then the thread
  // ends. A failed send is ignored.
  void shutdown() const;

  // Hands out the completion signal (once); used at exit to wait until the
  // queued rows are on disk.
  std::optional<JournalEnd> take_end();

  // Rows the thread could not write (the journal would not open, the
  // statement would not prepare, an insert failed): the header shows them.
  uint64_t failed_rows() const { return failed_->load(); }

 private:
  OrderLogger(Sender<LogEvent> sender, Receiver<char> done,
              std::shared_ptr<std::atomic<uint64_t>> failed)
      : sender_(std::move(sender)), done_(std::move(done)), failed_(std::move(failed)) {}

  mutable Sender<LogEvent> sender_;
  std::optional<Receiver<char>> done_;
  std::shared_ptr<std::atomic<uint64_t>> failed_;
};

// The body of the journal thread (exposed for tests that drive it on their
// own thread). Rows it cannot write are counted in `failed` when given.
void logger_thread(std::string path, Receiver<LogEvent> events,
                   std::shared_ptr<std::atomic<uint64_t>> failed = nullptr);

}  // namespace quorell::tui
