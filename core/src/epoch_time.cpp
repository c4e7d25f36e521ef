// Epoch milliseconds to the UTC text form of the records. The calendar
// arithmetic is the proleptic Gregorian civil-from-days conversion, so it
// needs no time-zone data and no library state.
//
// The text form has a four-digit year, so the representable range is
// 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z; instants outside it give the
// empty text rather than a year with a sign or a fifth digit.
#include <fmt/format.h>

#include "types.hpp"

namespace quorell {
namespace {

constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of 0000-01-01 and of 9999-12-31.
constexpr int64_t FIRST_DAY = -719528;
constexpr int64_t LAST_DAY = 2932896;

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's civil_from_days: eras of 400 years starting on March 1st.
constexpr CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = floor_div(days, 146097);
  const auto day_of_era = static_cast<uint64_t>(days - era * 146097);
  const uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const int64_t year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

static_assert(civil_from_days(FIRST_DAY).year == 0 && civil_from_days(FIRST_DAY).month == 1 &&
              civil_from_days(FIRST_DAY).day == 1);
static_assert(civil_from_days(LAST_DAY).year == 9999 && civil_from_days(LAST_DAY).month == 12 &&
              civil_from_days(LAST_DAY).day == 31);

}  // namespace

std::string epoch_ms_to_iso(int64_t epoch_ms) {
  const int64_t seconds = floor_div(epoch_ms, 1000);
  const int64_t days = floor_div(seconds, 86400);
  if (days < FIRST_DAY || days > LAST_DAY) return {};
  const int64_t second_of_day = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace quorell
