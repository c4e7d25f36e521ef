// A TWS stand-in for the connector tests: the scripted peer of the TWS
// client tests, driven by a thread that answers each request from a
// Scenario and logs everything the client sent. Tests can push messages at
// any time and wait (bounded) for a request to arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tws/fake_tws.hpp"

namespace ibkr_test {

struct Scenario {
  std::string accounts = "DU111";                  // managedAccounts at connect and on request
  std::optional<std::string> accounts_on_request;  // a different reqManagedAccts answer
  int next_id = 1;
  std::vector<std::string> position_rows;        // '|' form, after "61|3|"
  std::vector<std::string> open_order_messages;  // whole messages
  // Account summary rows "account|tag|value|currency|", sent with the request id.
  std::vector<std::string> summary_rows;
  bool answer_cancel = true;
  // The whole reply to cancelOrder in place of a Cancelled status; "{id}" is the order id.
  std::vector<std::string> cancel_reply;
  // The reqIds answer, when it differs from the handshake's next id.
  std::optional<int> ids_answer;
  // Client ids refused with 326 at startApi (as text).
  std::vector<std::string> refused_client_ids;
  // The whole reply to reqContractDetails / reqMatchingSymbols; "{id}" is the request id.
  std::vector<std::string> contract_reply;
  std::vector<std::string> symbols_reply;
  // Market data: "live" ticks, or "354" refusing live data until type 3 is asked for.
  bool live_data = true;
  bool close_after_start_api = false;
  // A request id (as "1" for reqMktData) on which the gateway closes the
  // connection after logging the request, as a TWS that goes away.
  std::string close_on;
};

class FakeGateway {
 public:
  explicit FakeGateway(Scenario scenario);
  ~FakeGateway();

  uint16_t port() const { return tws_.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  void send(const std::string& piped);
  // Waits for a request starting with prefix that arrived after `after`
  // requests (index into the log); returns it.
  std::optional<std::string> wait_for(const std::string& prefix, std::size_t after = 0,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::vector<std::string> log() const;
  std::size_t log_size() const;
  // The request id of the last request with this prefix ("92|" -> its id),
  // waiting (bounded) for a first one to arrive.
  std::optional<std::string> last_id_of(const std::string& prefix);
  // True once the client's socket closed.
  bool client_closed() const { return closed_.load(); }
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  void run();
  void answer(const std::string& request);

  Scenario scenario_;
  tws_test::FakeTws tws_;
  std::mutex send_mutex_;
  mutable std::mutex log_mutex_;
  std::condition_variable logged_;
  std::vector<std::string> log_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  int market_data_type_ = 1;
  std::thread thread_;
};

}  // namespace ibkr_test
