// A TWS API connection: the socket, the handshake, a reader thread that
// decodes every incoming message, and the subscriptions that hand messages
// to their readers. Every outgoing message passes one pacer (orders and
// cancels first), and a send that the gateway does not take within a few
// seconds ends the connection.
//
// Threads: Client and Subscription calls may come from any thread. The
// reader thread is internal; it holds only the shared connection core.
// close(), or releasing the last std::shared_ptr<Client>, closes the socket,
// ends every subscription (blocked readers return Ended) and joins the
// thread (letting it go if it has not ended within a second).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tws {

namespace detail {
struct Core;
struct Queue;
}  // namespace detail

// The code of the ErrorMessage the error stream carries for an incoming
// message that could not be decoded (TWS's own codes are never negative).
inline constexpr int SKIPPED_MESSAGE_CODE = -2;

enum class Poll {
  Message,  // a message was taken
  Empty,    // nothing waits (or the wait timed out); more may come
  Ended,    // the end marker was read, or the connection closed
};

// The messages of one request (or one stream), in arrival order. Releasing
// it unregisters it and, for requests TWS keeps running (account summary,
// positions, P&L, market data), sends the matching cancel while the
// connection is open.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The request id (ticker id, request id or order id) the subscription
  // listens to; -1 for streams that have none.
  int id() const;

  // Takes the next message without waiting.
  Poll try_next(Incoming& out);
  // Waits at most timeout for the next message.
  Poll next(Incoming& out, std::chrono::milliseconds timeout);
  // Waits for the next message or the end, without a time-out: closing the
  // connection ends every subscription, so the wait always has an end.
  Poll next(Incoming& out);
  // Why the subscription ended: nullopt after its end marker, the reason
  // when the connection closed first.
  std::optional<Error> end_reason() const;

 private:
  friend class Client;
  Subscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Queue> queue);
  void release();

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::Queue> queue_;
};

struct ConnectOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 4002;
  int client_id = 0;
  std::string optional_capabilities;
  // Bounds the whole handshake: TCP connect, hello, and the wait for
  // nextValidId plus managedAccounts.
  std::chrono::milliseconds timeout{10000};
  // When set, the attempt ends soon after it turns true (a disconnect while
  // connecting): its socket is closed and no thread of it is left.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Where the client's own diagnostic lines go (whole lines, each ending in
  // "\n"; called from any of the client's threads). Unset, they are written
  // to standard error in one write each. The client knows nothing of the
  // program's logging: the program passes its own writer here.
  std::function<void(std::string_view)> diagnostic;
};

// How often a connection attempt looks at its cancel flag.
inline constexpr std::chrono::milliseconds CONNECT_CANCEL_POLL{50};

// Splits "host:port" (the last colon separates the port).
Result<ConnectOptions> parse_address(const std::string& address, int client_id);

class Client {
 public:
  // Opens the socket, negotiates the version, starts the API and waits
  // until TWS has sent both nextValidId and managedAccounts.
  static Result<std::shared_ptr<Client>> connect(const ConnectOptions& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  const std::string& connection_time() const;
  int client_id() const;
  bool is_open() const;
  // Closes the socket now; every subscription ends and the reader thread
  // is joined.
  void close();

  // The accounts of the last managedAccounts message.
  std::vector<std::string> managed_accounts() const;
  // Sends reqManagedAccts and waits for the answer.
  Result<std::vector<std::string>> request_managed_accounts(std::chrono::milliseconds timeout);

  // Order ids start at TWS's nextValidId and go up by one per call, atomically.
  int next_order_id();
  // Sends reqIds and waits for TWS's nextValidId: the lowest id TWS accepts
  // now for this client id.
  Result<int> request_ids(std::chrono::milliseconds timeout);
  // Ids for requests other than orders, from a range far above order ids,
  // so an error's id names exactly one thing.
  int next_request_id();

  // Every openOrder, orderStatus, execDetails and commissionReport, and the
  // errors about orders, for as long as the subscription lives.
  Result<Subscription> subscribe_order_updates();
  // Errors that no request claims (id -1 notices and ids nobody listens
  // to) and reports of messages that could not be decoded.
  Result<Subscription> subscribe_errors();

  // reqAllOpenOrders: openOrder/orderStatus messages up to openOrderEnd.
  Result<Subscription> request_all_open_orders();
  // reqExecutions: the day's execDetails that match, up to execDetailsEnd.
  Result<Subscription> request_executions(const ExecutionFilter& filter = {});
  // reqPositions: position rows up to positionEnd; cancelPositions on release.
  Result<Subscription> request_positions();
  // reqAccountSummary: rows up to accountSummaryEnd; cancelled on release.
  // TWS serves two at once: a third waits (bounded) until one is released.
  Result<Subscription> request_account_summary(const std::string& group, const std::string& tags);
  // reqPnL: pnl updates until released (cancelPnL) or closed.
  Result<Subscription> request_pnl(const std::string& account, const std::string& model_code);
  // reqContractDetails: contractData up to contractDataEnd, or an error.
  Result<Subscription> request_contract_details(const Contract& contract);
  // reqMatchingSymbols: one symbolSamples, or an error.
  Result<Subscription> request_matching_symbols(const std::string& pattern);
  // reqMktData: ticks for the contract until released (cancelMktData).
  Result<Subscription> request_market_data(const Contract& contract,
                                           const std::string& generic_ticks = "");
  Result<void> request_market_data_type(int market_data_type);

  // Sends placeOrder; TWS answers on the order-update stream.
  Result<void> place_order(int order_id, const Contract& contract, const Order& order);
  // Sends cancelOrder and returns the order's orderStatus messages and
  // errors from now on, so the caller can wait for the cancellation.
  Result<Subscription> cancel_order(int order_id, const std::string& manual_cancel_time = "");

  // When TWS last sent anything (the epoch of the steady clock before the
  // first bytes after the handshake). Every message proves the link alive.
  std::chrono::steady_clock::time_point last_received() const;
  // Sends reqCurrentTime: the cheapest request TWS always answers, used to
  // prove a quiet link alive.
  Result<void> request_current_time();
  // Why the connection ended; nullopt while it is open.
  std::optional<Error> close_reason() const;

  // The number of incoming messages that could not be decoded and were skipped.
  std::size_t skipped_messages() const;

 private:
  explicit Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace tws
