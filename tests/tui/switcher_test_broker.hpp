// A broker handle for the editor and switcher tests: records the calls the
// popups make and answers switch_account and request_order_history as told.
// Everything else answers with a fixed error the popups never ask for.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "broker.hpp"

namespace quorell::tui {

class RecordingBroker : public BrokerHandle {
 public:
  Result<std::string> place_order(const OrderRequest&) override { return unused("place_order"); }
  Result<std::string> cancel_order(const std::string&, const std::string&) override {
    return unused("cancel_order");
  }
  Result<std::string> close_position(const std::string&, const std::string&) override {
    return unused("close_position");
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    calls.push_back("search_symbol");
    return fail(Error::http("not used"));
  }
  Result<Instrument> get_instrument_info(const std::string&) override {
    calls.push_back("get_instrument_info");
    return fail(Error::http("not used"));
  }
  Result<void> switch_account(const std::string& account_id) override {
    calls.push_back("switch_account " + account_id);
    if (switch_error) return fail(*switch_error);
    return {};
  }
  Result<void> request_order_history(int64_t from_ms, int64_t to_ms) override {
    calls.push_back("request_order_history");
    history_range = {from_ms, to_ms};
    if (history_error) return fail(*history_error);
    return {};
  }
  std::string broker_name() const override { return "test"; }

  std::vector<std::string> calls;
  std::optional<Error> switch_error;
  std::optional<Error> history_error;
  std::pair<int64_t, int64_t> history_range{};

 private:
  Result<std::string> unused(const char* name) {
    calls.push_back(name);
    return fail(Error::http("not used"));
  }
};

}  // namespace quorell::tui
