// The order journal against a real SQLite file, and the debug-log slot under
// several writing threads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "diagnostics.hpp"
#include "order_logger.hpp"
#include "test_support.hpp"

namespace quorell::tui {
namespace {

namespace fs = std::filesystem;

// A NULL column reads as nullopt; everything else as its text.
using Row = std::vector<std::optional<std::string>>;

// The read-only open means a check can neither create a missing file nor change the journal. If
// the statement does not prepare, stmt stays null, the loop is skipped and the result is empty,
// with the failure already recorded. EXPECT is used because ASSERT cannot return from a function
// that yields a value.
std::vector<Row> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<Row> rows;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // The type has to be asked before the text. A NULL column gives a null pointer, which cannot
      // become a string, and sqlite3_column_text may convert the value. Its pointer is valid only
      // until the next step, so the text is copied into the row here.
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
        row.push_back(std::nullopt);
      else
        row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// SQLite creates a missing file but not a missing directory, so the parent of path has to exist
// before this is called.
void exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
  sqlite3_close(db);
}

// Only the fields a test usually looks at are set; the rest stay absent and end up as NULL
// columns. A nullopt version matters most, since it keeps the row out of the uniqueness rule on
// order_id and version.
Order make_order(std::string id, std::optional<int64_t> version, std::string status) {
  Order o;
  o.order_id = std::move(id);
  o.version = version;
  o.status = std::move(status);
  o.instrument = "AAPL";
  return o;
}

// The journal path lies in a data directory that SetUp does not create, so a test that starts from
// nothing also checks that the journal makes its own parent directories.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::test_home()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = (dir_ / "data" / "orders.db").string();
  }

  // Starts a journal, lets body log into it, then shuts it down and waits
  // until every queued row is written.
  template <typename Body>
  void run_journal(Body body) {
    auto logger = OrderLogger::start_at(path_);
    ASSERT_TRUE(logger.has_value()) << logger.error();
    // The end handle is taken before body runs, because a body may shut the journal down itself.
    // The shutdown below is then a second call and has to be harmless.
    auto end = logger->take_end();
    ASSERT_TRUE(end.has_value());
    body(*logger);
    logger->shutdown();
    // The rows are written in the background, so a query made before this wait could miss some of
    // them.
    ASSERT_TRUE(end->wait_for(std::chrono::seconds(10)));
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(JournalTest, FreshFileGetsTheTableVerbatimInWalMode) {
  run_journal([](OrderLogger& log) { log.log_orders("A1", {make_order("o1", 1, "NEW")}); });
  ASSERT_TRUE(fs::exists(path_));
  // sqlite_master holds the text of the statement that made each table, so this comparison catches
  // even a change of spacing in the schema.
  auto schema = query(path_, "SELECT sql FROM sqlite_master WHERE name = 'orders'");
  ASSERT_EQ(schema.size(), 1u);
  // SQLite keeps the statement's text from "CREATE TABLE" on, without the
  // IF NOT EXISTS clause and the final semicolon.
  EXPECT_EQ(*schema[0][0],
            "CREATE TABLE orders (\n"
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
            "        )");
  // This is a new connection that sets no mode itself. It reports wal because SQLite keeps that
  // mode in the file.
  auto mode = query(path_, "PRAGMA journal_mode");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(*mode[0][0], "wal");
}

TEST_F(JournalTest, ColumnsCarryTheOrderFieldsAndTheBatchAccount) {
  Order full;
  // The order names account B while the batch is logged under A. The account_id column must show
  // A, the account given to log_orders.
  full.account = "B";
  full.order_id = "o-7";
  full.order_chain_id = "chain-7";
  full.version = 3;
  full.instrument = "MSFT";
  full.side = "SELL";
  full.order_type = "LIMIT";
  full.status = "FILLED";
  full.final_status = true;
  full.quantity = -2.5;
  full.limit_price = 101.25;
  full.average_price = 101.5;
  full.filled_quantity = 2.5;
  full.tif = "GTC";
  full.issue_time = "2024-05-01T14:03:27Z";
  full.transaction_time = "2024-05-01T14:03:29Z";
  Order not_final = make_order("o-8", 1, "NEW");
  // final_status has three outcomes: true is stored as 1, false as 0 and an absent value as NULL.
  // The three orders in this batch cover one each.
  not_final.final_status = false;
  Order bare;  // every field absent

  run_journal([&](OrderLogger& log) { log.log_orders("A", {full, not_final, bare}); });

  auto rows = query(path_,
                    "SELECT account_id, order_id, order_chain_id, version, instrument, side, "
                    "order_type, status, final_status, quantity, limit_price, average_price, "
                    "filled_quantity, tif, issue_time, transaction_time, raw_json FROM orders "
                    "ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  const Row expected_full = {"A",
                             "o-7",
                             "chain-7",
                             "3",
                             "MSFT",
                             "SELL",
                             "LIMIT",
                             "FILLED",
                             "1",
                             "-2.5",
                             "101.25",
                             "101.5",
                             "2.5",
                             "GTC",
                             "2024-05-01T14:03:27Z",
                             "2024-05-01T14:03:29Z",
                             order_to_json(full)};
  EXPECT_EQ(rows[0], expected_full);
  // Index 8 is final_status in the SELECT list above.
  EXPECT_EQ(rows[1][8], "0");
  // An order with no fields still gets a row. Only the batch account and the JSON text are filled
  // in, and the absent numbers are NULL, not zero.
  const Row expected_bare = {
      "A",          std::nullopt, std::nullopt, std::nullopt, std::nullopt,       std::nullopt,
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,       std::nullopt,
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, order_to_json(bare)};
  EXPECT_EQ(rows[2], expected_bare);
  // No order supplies logged_at, so this checks the stamp that each row gets when it is written.
  auto stamps = query(path_, "SELECT logged_at FROM orders");
  for (const auto& r : stamps) EXPECT_EQ(r[0]->size(), 19u) << *r[0];  // "YYYY-MM-DD HH:MM:SS"
}

// The table is unique on order_id and version, and SQLite treats NULLs as distinct there, so
// orders without a version never collide. The first batch takes ids 1 and 2. The second dx version
// 4 removes row 1 and is stored as 3, then ib takes 4 and dx version 5 takes 5. AUTOINCREMENT does
// not hand out id 1 again.
TEST_F(JournalTest, SameOrderAndVersionReplacesWhileMissingVersionsAccumulate) {
  run_journal([](OrderLogger& log) {
    log.log_orders("A", {make_order("dx", 4, "NEW"), make_order("ib", std::nullopt, "Submitted")});
    log.log_orders("A", {make_order("dx", 4, "FILLED"), make_order("ib", std::nullopt, "Filled")});
    log.log_orders("A", {make_order("dx", 5, "CANCELLED")});
  });
  auto rows = query(path_, "SELECT id, order_id, version, status FROM orders ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  // The replaced row comes back with a new id, after the rows written since.
  EXPECT_EQ(rows[0], (Row{"2", "ib", std::nullopt, "Submitted"}));
  EXPECT_EQ(rows[1], (Row{"3", "dx", "4", "FILLED"}));
  EXPECT_EQ(rows[2], (Row{"4", "ib", std::nullopt, "Filled"}));
  EXPECT_EQ(rows[3], (Row{"5", "dx", "5", "CANCELLED"}));
}

TEST_F(JournalTest, ShutdownWritesWhatWasQueuedAndNothingAfter) {
  run_journal([](OrderLogger& log) {
    // Fifty batches of 20 give the ids o0 to o999, for instance batch 2, item 3 is o43. They are
    // all different, so no row replaces another and the count must be exactly 1000.
    for (int b = 0; b < 50; ++b) {
      std::vector<Order> batch;
      for (int i = 0; i < 20; ++i)
        batch.push_back(make_order("o" + std::to_string(b * 20 + i), 1, "NEW"));
      log.log_orders("A", batch);
    }
    // An empty batch is accepted and adds no row.
    log.log_orders("A", {});
    // Shutting down inside the body puts the late order after the end of logging. The batches
    // queued before it must still be written in full, while this one is dropped.
    log.shutdown();
    log.log_orders("A", {make_order("late", 1, "NEW")});
  });
  // A comparison yields 0 or 1 in SQLite, so the sum counts the late rows.
  auto count = query(path_, "SELECT count(*), sum(order_id = 'late') FROM orders");
  EXPECT_EQ(count[0], (Row{"1000", "0"}));
}

TEST_F(JournalTest, ExistingRowsStayAndOneRejectedRowDoesNotCostTheRestOfItsBatch) {
  fs::create_directories(fs::path(path_).parent_path());
  // The table and the trigger are in place before the logger starts, so opening must keep an
  // existing table and its rows. RAISE(ABORT) undoes only the statement that failed, which lets a
  // and c from the same batch survive beside the refused row.
  exec(path_, std::string(ORDERS_TABLE_SQL) +
                  "INSERT INTO orders (account_id, order_id) VALUES ('OLD', 'kept');"
                  "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  run_journal([](OrderLogger& log) {
    log.log_orders(
        "A", {make_order("a", 1, "NEW"), make_order("bad", 1, "NEW"), make_order("c", 1, "NEW")});
    log.log_orders("A", {make_order("d", 1, "NEW")});
  });
  auto rows = query(path_, "SELECT id, account_id, order_id FROM orders ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Row{"1", "OLD", "kept"}));
  // The refused order sat between a and c, and d came in a later batch, so these rows show that
  // logging went on both within the batch and after it.
  EXPECT_EQ(rows[1][2], "a");
  EXPECT_EQ(rows[2][2], "c");
  EXPECT_EQ(rows[3][2], "d");
}

TEST_F(JournalTest, AJournalThatCannotOpenSaysSoOnceAndEnds) {
  fs::create_directories(dir_);
  // A regular file stands where a directory is needed, so creating sub beneath it fails with "Not
  // a directory" whatever the user's permissions are. path_ is changed before run_journal, which
  // reads it when it starts the logger.
  std::ofstream(dir_ / "plainfile") << "x";
  path_ = (dir_ / "plainfile" / "sub" / "orders.db").string();
  std::string log_path = (dir_ / "debug.log").string();
  init_debug_log(log_path);
  // run_journal also asserts that start_at succeeds and that the end arrives. The failure
  // therefore shows only in the debug log, and shutdown does not hang on it.
  run_journal([](OrderLogger& log) { log.log_orders("A", {make_order("a", 1, "NEW")}); });
  close_debug_log();
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  // Comparing the whole text, not searching in it, is what proves the message appears once and
  // nothing else was logged.
  EXPECT_EQ(text.str(), "order journal unavailable: " + path_ + ": create " +
                            (dir_ / "plainfile" / "sub").string() + ": Not a directory\n");
}

TEST(JournalPath, FollowsHomeOrTheWorkingDirectory) {
  // The value is copied because setenv and unsetenv may invalidate the pointer from getenv. HOME
  // belongs to the whole process, so it is put back for the tests that follow.
  const std::string saved = std::getenv("HOME");
  setenv("HOME", "/h", 1);
  EXPECT_EQ(default_journal_path(), "/h/.local/share/quorell/orders.db");
  unsetenv("HOME");
  EXPECT_EQ(default_journal_path(), "./.local/share/quorell/orders.db");
  setenv("HOME", saved.c_str(), 1);
}

TEST(DebugLogSlot, LinesFromSeveralThreadsNeverInterleave) {
  std::string path = testing::test_home() + "/threads/debug.log";
  init_debug_log(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The thread and line numbers make each line unique, and the 200 trailing characters make a
      // line torn by another thread easy to recognise.
      for (int i = 0; i < 500; ++i)
        debug_line("thread " + std::to_string(t) + " line " + std::to_string(i) +
                   std::string(200, 'x') + "\n");
    });
  for (auto& th : threads) th.join();
  close_debug_log();
  std::ifstream in(path);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    // Two lines run together would still end in the padding, but the text before it would be
    // wrong. A line shorter than 200 characters makes substr throw.
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, 'x')) << line;
    seen.insert(line.substr(0, line.size() - 200));
  }
  // Four threads with 500 lines each give 2000 distinct prefixes. A lost or merged line lowers the
  // count.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace quorell::tui
