// `quorell-tui journal` against real SQLite files written with the journal's
// own schema: last state per order or every state, the date and account
// filters, CSV quoting, the errors, reading while a writer holds the file,
// and the private permissions of a journal the program creates.
#include "journal_report.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "order_logger.hpp"
#include "test_support.hpp"

namespace quorell::tui {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, named after the test, and a journal path inside it. Rows go in
// through exec or fill, and run then calls run_journal_report on the same path and hands back its
// status and both streams for exact comparison.
class JournalReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is wiped first so that rows left by an earlier run cannot show up in a report.
    // Only the directory is made here: path_ stays a bare name until the first exec creates the
    // file, which the missing-journal test depends on.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(testing::test_home()) / "journal-report" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "orders.db").string();
  }

  // Opens and closes a connection of its own, and sqlite3_open creates the file if it is absent. A
  // failed ASSERT leaves only this helper, so the calling test carries on after it.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_close(db);
  }

  // A journal with two accounts, an order in three versions across two days
  // and a text that needs CSV quoting.
  void fill() {
    // WAL mode is stored in the database file, so it also holds for connections opened later. The
    // test with an open writer needs it: readers then work from the last commit while a write is
    // in progress.
    exec(std::string("PRAGMA journal_mode=WAL;") + ORDERS_TABLE_SQL);
    // logged_at is set explicitly, because the column default would stamp the current time and the
    // date filters need fixed days. The o2 row is inserted last but logged before version 3 of o1,
    // so a report in insertion order would fail the expected rows.
    exec(
        "INSERT INTO orders (logged_at, account_id, order_id, order_chain_id, version, instrument,"
        " side, order_type, status, quantity, limit_price, filled_quantity, average_price, tif,"
        " transaction_time) VALUES"
        " ('2026-03-02 14:30:00','A1','o1','c1',1,'AAPL','BUY','LIMIT','WORKING',100.0,150.25,0.0,"
        "NULL,'DAY','t1'),"
        " ('2026-03-02 14:31:00','A1','o1','c1',2,'AAPL','BUY','LIMIT','PARTIALLY_FILLED',100.0,"
        "150.25,40.0,150.2,'DAY','t2'),"
        " ('2026-03-03 15:00:00','A1','o1','c1',3,'AAPL','BUY','LIMIT','COMPLETED',100.0,150.25,"
        "100.0,150.21,'DAY','t3'),"
        " ('2026-03-02 16:00:00','A2','o2',NULL,1,'BRK, \"B\"','SELL','MARKET','FILLED',1.5,NULL,"
        "1.5,301.0,'DAY','t4');");
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  // The two streams are kept apart so that a test can check that an error leaves the normal output
  // empty, and that a good report leaves the error stream empty.
  Run run(const JournalQuery& query) {
    std::ostringstream out, err;
    const int status = run_journal_report(query, path_, out, err);
    return {status, out.str(), err.str()};
  }

  fs::path dir_;
  std::string path_;
};

// The report puts filled_quantity before average_price, the reverse of the table's column order,
// and ends its lines with CRLF. The header is expected even when no row matches.
const std::string HEADER =
    "logged_at,account_id,order_id,order_chain_id,version,instrument,side,order_type,status,"
    "quantity,limit_price,filled_quantity,average_price,tif,transaction_time\r\n";

TEST_F(JournalReportTest, CsvRowsFollowTheFilters) {
  fill();
  const std::string o1_last =
      "2026-03-03 15:00:00,A1,o1,c1,3,AAPL,BUY,LIMIT,COMPLETED,100,150.25,100,150.21,DAY,t3\r\n";
  // The NULL average_price becomes an empty field, seen as the two commas between 0 and DAY. Whole
  // numbers lose their fraction, so the stored 100.0 reads 100.
  const std::string o1_first =
      "2026-03-02 14:30:00,A1,o1,c1,1,AAPL,BUY,LIMIT,WORKING,100,150.25,0,,DAY,t1\r\n";
  const std::string o1_second =
      "2026-03-02 "
      "14:31:00,A1,o1,c1,2,AAPL,BUY,LIMIT,PARTIALLY_FILLED,100,150.25,40,150.2,DAY,t2\r\n";
  // The instrument holds a comma and quotes, so the field is wrapped in quotes and each inner
  // quote is doubled. The NULL chain id and limit price are empty fields, not the word NULL.
  const std::string o2 =
      "2026-03-02 16:00:00,A2,o2,,1,\"BRK, \"\"B\"\"\",SELL,MARKET,FILLED,1.5,,1.5,301,DAY,t4\r\n";
  struct Case {
    const char* name;
    JournalQuery query;
    std::string rows;
  };
  // The query values are, in order, since, until, account, CSV output and every state. With the
  // last one false, o1 shrinks from three rows to version 3, which follows o2 because it was
  // logged a day later. An until of 2026-03-02 still lets in the 16:00 row of that day, so the
  // bound covers the whole day and not just its midnight.
  const Case cases[] = {
      {"last state of each order",
       {std::nullopt, std::nullopt, std::nullopt, true, false},
       o2 + o1_last},
      {"every state",
       {std::nullopt, std::nullopt, std::nullopt, true, true},
       o1_first + o1_second + o2 + o1_last},
      {"one account", {std::nullopt, std::nullopt, "A2", true, true}, o2},
      {"since is inclusive", {"2026-03-03", std::nullopt, std::nullopt, true, true}, o1_last},
      {"until is inclusive",
       {std::nullopt, "2026-03-02", std::nullopt, true, true},
       o1_first + o1_second + o2},
      {"a day with nothing", {"2026-03-04", "2026-03-09", std::nullopt, true, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run got = run(c.query);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, HEADER + c.rows);
  }
}

TEST_F(JournalReportTest, TableIsAlignedUnderItsHeader) {
  fill();
  JournalQuery query;
  // The other fields keep their defaults, which give the aligned table and the last state only.
  // Account A1 therefore has a single row, and the third getline at the end has to fail.
  query.account = "A1";
  Run got = run(query);
  ASSERT_EQ(got.status, 0) << got.err;
  std::istringstream lines(got.out);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  // rfind with position 0 can match only at the start, so this is a prefix test. The first column
  // is as wide as its 19-character timestamp plus two spaces, which puts account_id at offset 21
  // in both lines.
  EXPECT_EQ(header.rfind("logged_at            account_id  order_id", 0), 0u) << header;
  EXPECT_EQ(row.rfind("2026-03-03 15:00:00  A1          o1", 0), 0u) << row;
  // Every column starts where its header does.
  EXPECT_EQ(header.find("status"), row.find("COMPLETED"));
  // The search cannot stop at the limit price by mistake, since that one is 150.25 and differs in
  // the last digit.
  EXPECT_EQ(header.find("average_price"), row.find("150.21"));
  std::string rest;
  EXPECT_FALSE(std::getline(lines, rest)) << rest;
}

TEST_F(JournalReportTest, MistakesAreNamedWithStatusOne) {
  fill();
  struct Case {
    JournalQuery query;
    std::string err;
  };
  // The dates fail for different reasons: a month out of range, a day February lacks, a word, and
  // a real date without zero padding. In the last case both dates are valid and only their order
  // is wrong. The journal is filled beforehand, so a missing file cannot be the cause.
  const Case cases[] = {
      {{"2026-13-01", std::nullopt, std::nullopt, false, false},
       "Invalid --since date \"2026-13-01\": expected YYYY-MM-DD\n"},
      {{std::nullopt, "2026-02-30", std::nullopt, false, false},
       "Invalid --until date \"2026-02-30\": expected YYYY-MM-DD\n"},
      {{"yesterday", std::nullopt, std::nullopt, false, false},
       "Invalid --since date \"yesterday\": expected YYYY-MM-DD\n"},
      {{"2026-3-1", std::nullopt, std::nullopt, false, false},
       "Invalid --since date \"2026-3-1\": expected YYYY-MM-DD\n"},
      {{"2026-03-05", "2026-03-01", std::nullopt, false, false},
       "--since 2026-03-05 is after --until 2026-03-01\n"},
  };
  for (const Case& c : cases) {
    Run got = run(c.query);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(JournalReportTest, MissingOrForeignJournalIsAnError) {
  // This has to run before the exec below, which creates a database at the same path. From then on
  // the file opens, and the error is SQLite's own text about the absent table.
  Run missing = run(JournalQuery{});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "No order journal at " + path_ + ": the program creates it when it first connects\n");
  EXPECT_EQ(missing.out, "");

  exec("CREATE TABLE something_else (x);");
  Run foreign = run(JournalQuery{});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err, "Cannot read the order journal " + path_ + ": no such table: orders\n");
}

// The program keeps its connection open and commits while the report runs:
// the report sees what is committed and does not wait for an open write.
TEST_F(JournalReportTest, ReadsWhileTheProgramWrites) {
  fill();
  // A separate connection is needed because exec closes its own, and the transaction has to stay
  // open across the first report.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, so the report runs while another connection
  // really holds it.
  ASSERT_EQ(sqlite3_exec(writer,
                         "BEGIN IMMEDIATE; INSERT INTO orders (logged_at, account_id, order_id,"
                         " version) VALUES ('2026-03-04 10:00:00','A1','o9',1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  JournalQuery query;
  query.csv = true;
  Run during = run(query);
  EXPECT_EQ(during.status, 0) << during.err;
  EXPECT_EQ(during.out.find("o9"), std::string::npos);
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  Run after = run(query);
  // The same query now finds the committed row. Its chain id was never set, hence the empty field
  // between o9 and 1.
  EXPECT_NE(after.out.find("2026-03-04 10:00:00,A1,o9,,1,"), std::string::npos) << after.out;
  sqlite3_close(writer);
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  // A leading space is enough to force quotes, and a line break stays as it is inside them. Empty
  // text and negative numbers remain bare.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" pad", "\" pad\""},
      {"-1.5", "-1.5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csv_field(in), want) << in;
}

// The journal the program creates, its WAL files and its directory are
// for their owner only, and a symbolic link in the journal's place is not
// followed.
TEST_F(JournalReportTest, TheProgramsJournalIsPrivate) {
  const fs::path data = dir_ / "data" / "quorell";
  const std::string journal = (data / "orders.db").string();
  {
    auto logger = OrderLogger::start_at(journal);
    ASSERT_TRUE(logger) << logger.error();
    Order order;
    order.order_id = "p1";
    order.version = 1;
    logger->log_orders("A", {order});
    // The writing finishes after shutdown returns, so the test waits on the end handle before it
    // looks at the files.
    auto end = logger->take_end();
    logger->shutdown();
    ASSERT_TRUE(end && end->wait_for(std::chrono::seconds(30)));
  }
  auto mode = [](const fs::path& p) {
    // lstat describes a link itself and not its target. The mask drops the file type and keeps the
    // permission bits.
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(journal), 0600u);
  // WAL files exist while a connection is open; they take the journal's bits.
  sqlite3* reader = nullptr;
  // Opening alone does not touch the WAL files; the SELECT below makes SQLite create them. They
  // must be checked before reader closes, since the last connection to close normally removes
  // them.
  ASSERT_EQ(sqlite3_open(journal.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM orders;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* suffix : {"-wal", "-shm"}) {
    ASSERT_TRUE(fs::exists(journal + suffix)) << suffix;
    EXPECT_EQ(mode(journal + suffix), 0600u) << suffix;
  }
  sqlite3_close(reader);

  // A link planted where the journal goes: the journal does not open and the
  // file it points at is left alone.
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path linked = dir_ / "linked";
  fs::create_directories(linked);
  fs::create_symlink(victim, linked / "orders.db");
  // start_at succeeds even here, because a journal that cannot be opened is not reported through
  // its return value. The target can be judged only after the end handle is signalled.
  auto logger = OrderLogger::start_at((linked / "orders.db").string());
  ASSERT_TRUE(logger);
  Order order;
  order.order_id = "p2";
  logger->log_orders("A", {order});
  auto end = logger->take_end();
  logger->shutdown();
  ASSERT_TRUE(end && end->wait_for(std::chrono::seconds(30)));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace quorell::tui
