// The order journal's front end and thread body. All SQL runs on the
// "order-logger" thread; the user-interface thread only sends on the channel.
#include "order_logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "config.hpp"
#include "debug_log.hpp"

namespace quorell::tui {

const char* const ORDERS_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "            account_id       TEXT,\n"
    "            order_id         TEXT,\n"
    "            order_chain_id   TEXT,\n"
    "            version          INTEGER,\n"
    "            instrument       TEXT,\n"
    "            side             TEXT,\n"
    "            order_type       TEXT,\n"
    "            status           TEXT,\n"
    "            final_status     INTEGER,\n"
    "            quantity         REAL,\n"
    "            limit_price      REAL,\n"
    "            average_price    REAL,\n"
    "            filled_quantity  REAL,\n"
    "            tif              TEXT,\n"
    "            issue_time       TEXT,\n"
    "            transaction_time TEXT,\n"
    "            raw_json         TEXT,\n"
    "            UNIQUE(order_id, version)\n"
    "        );";

const char* const INSERT_ORDER_SQL =
    "INSERT OR REPLACE INTO orders (\n"
    "            account_id, order_id, order_chain_id, version,\n"
    "            instrument, side, order_type, status, final_status,\n"
    "            quantity, limit_price, average_price, filled_quantity,\n"
    "            tif, issue_time, transaction_time, raw_json\n"
    "        ) VALUES (\n"
    "            ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17\n"
    "        )";

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

void bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
  if (value)
    sqlite3_bind_text(stmt, index, value->data(), static_cast<int>(value->size()),
                      SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, index);
}

void bind_real(sqlite3_stmt* stmt, int index, const std::optional<double>& value) {
  if (value)
    sqlite3_bind_double(stmt, index, *value);
  else
    sqlite3_bind_null(stmt, index);
}

void bind_int(sqlite3_stmt* stmt, int index, const std::optional<int64_t>& value) {
  if (value)
    sqlite3_bind_int64(stmt, index, *value);
  else
    sqlite3_bind_null(stmt, index);
}

std::string raw_json_of(const Order& order) {
  try {
    return order_to_json(order);
  } catch (const std::exception&) {
    return std::string();
  }
}

// Binds one order and runs the insert; the statement is reset either way so
// the next order starts clean.
bool insert_order(sqlite3_stmt* stmt, const std::string& account_id, const Order& order) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  std::string raw = raw_json_of(order);
  sqlite3_bind_text(stmt, 1, account_id.data(), static_cast<int>(account_id.size()),
                    SQLITE_TRANSIENT);
  bind_text(stmt, 2, order.order_id);
  bind_text(stmt, 3, order.order_chain_id);
  bind_int(stmt, 4, order.version);
  bind_text(stmt, 5, order.instrument);
  bind_text(stmt, 6, order.side);
  bind_text(stmt, 7, order.order_type);
  bind_text(stmt, 8, order.status);
  if (order.final_status)
    sqlite3_bind_int(stmt, 9, *order.final_status ? 1 : 0);
  else
    sqlite3_bind_null(stmt, 9);
  bind_real(stmt, 10, order.quantity);
  bind_real(stmt, 11, order.limit_price);
  bind_real(stmt, 12, order.average_price);
  bind_real(stmt, 13, order.filled_quantity);
  bind_text(stmt, 14, order.tif);
  bind_text(stmt, 15, order.issue_time);
  bind_text(stmt, 16, order.transaction_time);
  sqlite3_bind_text(stmt, 17, raw.data(), static_cast<int>(raw.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

// The journal holds the trader's whole order history: it is created 0600
// (SQLite gives its WAL and shared-memory files the same bits), an older one
// readable by others is narrowed to 0600, and a symbolic link in its place is
// refused rather than followed.
tl::expected<void, std::string> prepare_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(std::system_category().message(errno));
  struct stat info {};
  std::string failure;
  if (::fstat(fd, &info) != 0) {
    failure = std::system_category().message(errno);
  } else if (S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 &&
             ::fchmod(fd, info.st_mode & 0700) != 0) {
    failure = std::system_category().message(errno);
  }
  ::close(fd);
  if (!failure.empty()) return tl::unexpected(failure);
  return {};
}

// Opens the database, switches it to WAL and makes sure the table exists.
// The error text names the step that failed.
tl::expected<Db, std::string> open_journal(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = make_private_dir(parent.string()); !made)
      return tl::unexpected(fmt::format("create {}: {}", parent.string(), made.error()));
  }
  if (auto prepared = prepare_private_file(path); !prepared)
    return tl::unexpected(fmt::format("open: {}", prepared.error()));
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK)
    return tl::unexpected(
        fmt::format("open: {}", raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), 5000);
  // Each order is its own commit. In WAL mode synchronous=NORMAL keeps every
  // commit safe from a crash of this program and syncs only at checkpoints;
  // FULL would cost one fsync per order (a few hundred rows per second).
  for (const char* sql :
       {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", ORDERS_TABLE_SQL}) {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db.get());
      sqlite3_free(message);
      return tl::unexpected(text);
    }
  }
  return db;
}

}  // namespace

std::string default_journal_path() {
  auto dir = data_dir();
  const std::filesystem::path base =
      dir ? std::filesystem::path(*dir)
          : std::filesystem::path(".") / ".local" / "share" / "quorell";
  return (base / "orders.db").string();
}

void logger_thread(std::string path, Receiver<LogEvent> events,
                   std::shared_ptr<std::atomic<uint64_t>> failed) {
  // A row that is not written is never silently lost: it is counted.
  auto lost = [&failed](std::size_t rows) {
    if (failed) failed->fetch_add(rows);
  };
  auto db = open_journal(path);
  if (!db) {
    // Without this line a journal that never opens goes unnoticed.
    debug_line(fmt::format("order journal unavailable: {}: {}\n", path, db.error()));
    while (auto event = events.recv()) {
      if (std::holds_alternative<log_event::Shutdown>(*event)) break;
      lost(std::get<log_event::Batch>(*event).orders.size());
    }
    return;
  }
  Stmt insert;
  while (auto event = events.recv()) {
    if (std::holds_alternative<log_event::Shutdown>(*event)) break;
    const auto& batch = std::get<log_event::Batch>(*event);
    if (!insert) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db->get(), INSERT_ORDER_SQL, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        lost(batch.orders.size());
        continue;
      }
      insert.reset(raw);
    }
    // One failed row (a lock held past the busy timeout, a full disk) must
    // not cost the other orders of the batch their rows: each is tried.
    for (const Order& order : batch.orders) {
      if (!insert_order(insert.get(), batch.account_id, order)) lost(1);
    }
  }
  insert.reset();
  db->reset();
}

bool JournalEnd::wait_for(std::chrono::milliseconds timeout) {
  char unused = 0;
  return done_.recv_for(unused, timeout) == TryRecv::Closed;
}

tl::expected<OrderLogger, std::string> OrderLogger::start() {
  return start_at(default_journal_path());
}

tl::expected<OrderLogger, std::string> OrderLogger::start_at(std::string path) {
  auto [sender, receiver] = make_channel<LogEvent>();
  auto [done_tx, done_rx] = make_channel<char>();
  auto failed = std::make_shared<std::atomic<uint64_t>>(0);
  try {
    std::thread thread([path = std::move(path), events = std::move(receiver),
                        done = std::move(done_tx), failed]() mutable {
      pthread_setname_np(pthread_self(), "order-logger");
      logger_thread(std::move(path), std::move(events), failed);
      // Dropping `done` (when the lambda is destroyed) tells JournalEnd.
    });
    // Not joined: the program learns that the thread ended through `done`
    // (JournalEnd), waited for with a bound at exit. Letting it go is safe
    // because it owns all it touches (the path, the receiving end, the
    // counter, its own database connection) and nothing of the program's.
    // When the wait ran out (a write held past SQLite's busy time-out, a
    // stalled disk) the process may end while the thread is inside a write
    // to its own file: SQLite's transaction keeps the file whole, and the
    // rows not yet written are the ones the wait could not save either.
    thread.detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
  }
  return OrderLogger(std::move(sender), std::move(done_rx), std::move(failed));
}

void OrderLogger::log_orders(const std::string& account_id,
                             const std::vector<Order>& orders) const {
  if (orders.empty()) return;
  sender_.send(log_event::Batch{account_id, orders});
}

void OrderLogger::shutdown() const { sender_.send(log_event::Shutdown{}); }

std::optional<JournalEnd> OrderLogger::take_end() {
  if (!done_) return std::nullopt;
  JournalEnd end(std::move(*done_));
  done_.reset();
  return end;
}

}  // namespace quorell::tui
