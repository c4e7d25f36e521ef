// The journal report: one SELECT over the orders table, printed as an
// aligned table or as CSV.
#include "journal_report.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <ostream>
#include <system_error>
#include <vector>

namespace quorell::tui {

// Checks the query's dates, opens the SQLite journal read-only, binds four parameters to one
// SELECT and gathers the result as strings before printing. Since nothing goes to out until the
// last row is read, a query that fails midway leaves only a message on err. Cells are taken by
// position, so this list must keep the order of the SELECT's columns. Both printers take their
// header and field count from it.
const char* const JOURNAL_COLUMNS[] = {
    "logged_at",      "account_id",  "order_id",
    "order_chain_id", "version",     "instrument",
    "side",           "order_type",  "status",
    "quantity",       "limit_price", "filled_quantity",
    "average_price",  "tif",         "transaction_time",
};
const std::size_t JOURNAL_COLUMN_COUNT = std::size(JOURNAL_COLUMNS);

namespace {

// SQLite refuses to close a connection that still has an unfinalized statement, so the statement's
// holder must be destroyed before this one runs.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// Every state is one row; without --all only the row of each order's highest
// version is kept (the latest one logged when versions repeat). The dates
// compare against the day of logged_at, which SQLite writes in UTC.
constexpr const char* REPORT_SQL =
    "SELECT logged_at, account_id, order_id, order_chain_id, version, instrument, side,"
    " order_type, status, quantity, limit_price, filled_quantity, average_price, tif,"
    " transaction_time FROM orders AS o"
    " WHERE (?1 IS NULL OR date(o.logged_at) >= ?1)"
    " AND (?2 IS NULL OR date(o.logged_at) <= ?2)"
    " AND (?3 IS NULL OR o.account_id = ?3)"
    " AND (?4 = 1 OR o.id = (SELECT l.id FROM orders AS l"
    "  WHERE l.order_id IS o.order_id AND l.account_id IS o.account_id"
    "  ORDER BY l.version DESC, l.id DESC LIMIT 1))"
    " ORDER BY o.logged_at, o.id";

// A real as a person writes it: shortest digits that read back the same,
// no exponent, no ".0" on whole values (100, 150.25).
std::string real_field(double value) {
  // Room for any finite double in fixed notation: the largest takes 309 digits, and the tiniest
  // about 326 characters, mostly zeros after the point.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

// Formats a cell by the type stored in that row, not by the column's declared type. The type is
// asked for first because SQLite leaves it undefined once a value has been converted. NULL becomes
// an empty field, so it prints the same as an empty text.
std::string column_text(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return fmt::format("{}", sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return real_field(sqlite3_column_double(stmt, column));
    default: {
      // The text is fetched before its length: this call may convert the value to UTF-8, and
      // sqlite3_column_bytes then counts the converted bytes.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return text != nullptr
                 ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                 : std::string();
    }
  }
}

// Shape and digits are checked first, so std::stoi below cannot throw or meet a sign. The calendar
// check then refuses days that do not exist: 2024-02-29 passes, 2023-02-29 does not.
bool valid_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return false;
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  return std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month),
                                     std::chrono::day(day))
      .ok();
}

// Column widths by display width; the journal's texts are ASCII in practice,
// and a wider character only shifts its own row.
void print_table(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  // Each width starts at its header's length and only grows, so no field is ever longer than its
  // column; the padding below relies on that.
  std::vector<std::size_t> widths(JOURNAL_COLUMN_COUNT);
  for (std::size_t c = 0; c < JOURNAL_COLUMN_COUNT; ++c)
    widths[c] = std::string_view(JOURNAL_COLUMNS[c]).size();
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  auto line = [&](auto field_of) {
    std::string text;
    for (std::size_t c = 0; c < JOURNAL_COLUMN_COUNT; ++c) {
      const std::string field = field_of(c);
      text += field;
      // The subtraction is unsigned and must not go below zero. In a 10-wide column a 3-character
      // field gets 10 - 3 + 2 = 9 blanks. The last column gets none, and blanks left by empty
      // fields at the row's end are cut afterwards.
      if (c + 1 < JOURNAL_COLUMN_COUNT) text.append(widths[c] - field.size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  line([](std::size_t c) { return std::string(JOURNAL_COLUMNS[c]); });
  for (const auto& row : rows) line([&](std::size_t c) { return row[c]; });
}

// Rows end in CRLF, as RFC 4180 has it, whatever the platform's own line ending.
void print_csv(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  auto line = [&](auto field_of) {
    for (std::size_t c = 0; c < JOURNAL_COLUMN_COUNT; ++c) {
      if (c > 0) out << ',';
      out << csv_field(field_of(c));
    }
    out << "\r\n";
  };
  line([](std::size_t c) { return std::string(JOURNAL_COLUMNS[c]); });
  for (const auto& row : rows) line([&](std::size_t c) { return row[c]; });
}

// An absent value is bound as NULL, which switches its condition off through the "IS NULL OR" in
// the SQL. A present but empty string still filters.
void bind_optional(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
  if (value)
    sqlite3_bind_text(stmt, index, value->data(), static_cast<int>(value->size()),
                      SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, index);
}

}  // namespace

std::string csv_field(const std::string& text) {
  // The emptiness test must come before front() and back(), which are undefined on an empty
  // string.
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    // A quote inside the field is written twice: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

int run_journal_report(const JournalQuery& query, const std::string& journal_path,
                       std::ostream& out, std::ostream& err) {
  for (const auto& [name, value] :
       {std::pair{"--since", &query.since}, std::pair{"--until", &query.until}}) {
    if (*value && !valid_date(**value)) {
      err << fmt::format("Invalid {} date \"{}\": expected YYYY-MM-DD\n", name, **value);
      return 1;
    }
  }
  // Comparing as text is enough: both dates passed valid_date, so they have equal length with the
  // year first. Equal dates pass and select that one day.
  if (query.since && query.until && *query.since > *query.until) {
    err << fmt::format("--since {} is after --until {}\n", *query.since, *query.until);
    return 1;
  }

  struct stat info {};
  // Asked before SQLite opens the file, because errno tells a missing journal from an unreadable
  // one.
  if (::stat(journal_path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      err << fmt::format("No order journal at {}: the program creates it when it first connects\n",
                         journal_path);
    } else {
      err << fmt::format("Cannot read the order journal {}: {}\n", journal_path,
                         std::system_category().message(errno));
    }
    return 1;
  }

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(journal_path.c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned before rc is looked at: a failed open usually still gives a handle, which has to be
  // closed. It is null only when SQLite could not allocate one.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  auto failure = [&](const std::string& what) {
    err << fmt::format("Cannot read the order journal {}: {}\n", journal_path, what);
    return 1;
  };
  if (rc != SQLITE_OK) return failure(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // The program may be committing right now: wait for its lock, bounded.
  sqlite3_busy_timeout(db.get(), 5000);

  sqlite3_stmt* raw_stmt = nullptr;
  // Preparing already reads the schema and can meet a lock, so the busy timeout has to be set
  // before this.
  if (sqlite3_prepare_v2(db.get(), REPORT_SQL, -1, &raw_stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw_stmt);
    return failure(sqlite3_errmsg(db.get()));
  }
  // Declared after db, so it is finalized first on every return below.
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw_stmt);
  bind_optional(stmt.get(), 1, query.since);
  bind_optional(stmt.get(), 2, query.until);
  bind_optional(stmt.get(), 3, query.account);
  sqlite3_bind_int(stmt.get(), 4, query.all ? 1 : 0);

  std::vector<std::vector<std::string>> rows;
  for (;;) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    // Also reached when a lock outlasts the timeout; the rows read so far are dropped.
    if (step != SQLITE_ROW) return failure(sqlite3_errmsg(db.get()));
    std::vector<std::string> row;
    row.reserve(JOURNAL_COLUMN_COUNT);
    for (std::size_t c = 0; c < JOURNAL_COLUMN_COUNT; ++c)
      row.push_back(column_text(stmt.get(), static_cast<int>(c)));
    rows.push_back(std::move(row));
  }
  // With no matching rows the header is still printed and the status is 0.
  if (query.csv)
    print_csv(rows, out);
  else
    print_table(rows, out);
  out.flush();
  return 0;
}

}  // namespace quorell::tui
