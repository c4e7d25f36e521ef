// `quorell-tui journal`: the order journal printed as a record of orders and
// fills, as an aligned table or as CSV. It only reads the journal (SQLite in
// WAL mode lets it do so while the program is writing).
//
// Thread rules: main's thread, once, instead of the screen.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace quorell::tui {

struct JournalQuery {
  // Calendar dates YYYY-MM-DD (UTC, inclusive), checked by run_journal_report.
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> account;
  bool csv = false;
  // Every recorded state instead of each order's last one.
  bool all = false;
};

// The report's columns, in order; also the CSV header.
extern const char* const JOURNAL_COLUMNS[];
extern const std::size_t JOURNAL_COLUMN_COUNT;

// Prints the report of the journal at `journal_path` to out. Errors go to err
// and give status 1: a date that is not a real YYYY-MM-DD date ("Invalid
// --since date "…": expected YYYY-MM-DD"), --since after --until, a missing
// journal ("No order journal at …"), or one SQLite cannot read.
int run_journal_report(const JournalQuery& query, const std::string& journal_path,
                       std::ostream& out, std::ostream& err);

// A CSV field: quoted (with doubled quotes) when it holds a comma, a quote,
// a line break or leading/trailing blanks; as is otherwise.
std::string csv_field(const std::string& text);

}  // namespace quorell::tui
