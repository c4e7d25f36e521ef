// DxTradeHandle: the DXtrade session after login, and every trading
// operation as a REST call made the way the platform's browser front end
// makes it (its script headers, the session's cookies and token).
//
// Shared by the terminal and any other thread: every operation may run in
// parallel. The cookie jar sits behind its own lock; the current account
// (SessionAccount) and the orders of unknown fate (OrderWatch) are shared
// with the push reader, which keeps them up to date.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/order_payload.hpp"
#include "dxtrade/order_watch.hpp"
#include "dxtrade/session_account.hpp"

namespace quorell::dxtrade {

class PushReader;

class DxTradeHandle : public BrokerHandle {
 public:
  // Without `account`, the session's account is `account_id` with live
  // trading allowed; without `watch`, orders of unknown fate are watched by
  // nobody (no push reader feeds it). `reader` is the session's push
  // reader, which disconnect() stops.
  DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                std::optional<std::string> stock_route, std::shared_ptr<HttpClient> agent,
                CookieJar cookies, std::optional<std::string> account_id,
                std::shared_ptr<SessionAccount> account = nullptr,
                std::shared_ptr<OrderWatch> watch = nullptr,
                std::shared_ptr<PushReader> reader = nullptr);
  // Stops the push reader as disconnect() does.
  ~DxTradeHandle() override;

  // The 16 script headers with this session's token, tracking id, origin and
  // cookies; the jar's lock is held only while the Cookie value is written.
  HeaderList auth_headers() const;

  const std::string& base_url() const { return base_url_; }
  const std::string& csrf_token() const { return csrf_token_; }
  const std::string& tracking_id() const { return tracking_id_; }
  const std::optional<std::string>& stock_route() const { return stock_route_; }
  std::optional<std::string> account_id() const;
  std::string cookie_header() const;
  // auth_headers() laid out for sending, made once and again only after the
  // cookies change (an account switch), so an order does not build them.
  Result<std::shared_ptr<const PreparedHeaders>> prepared_headers() const;

  Result<std::string> place_order(const OrderRequest& request) override;
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override;
  Result<std::string> close_position(const std::string& position_id,
                                     const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  Result<void> switch_account(const std::string& account_id) override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  std::string broker_name() const override { return "dxtrade"; }
  Result<void> request_order_history(int64_t from_ms, int64_t to_ms) override;
  Result<void> request_short_locate(const std::string& symbol, int64_t quantity) override;
  Result<void> accept_short_locate(const std::string& request_id) override;
  Result<void> decline_short_locate(const std::string& request_id) override;
  // Stops the push reader and joins it (within READER_STOP_WAIT); the
  // platform's session itself is left to expire, as the web front end does.
  void disconnect() override;

 private:
  Result<HttpResponse> call(HttpMethod method, const std::string& url, const HeaderList& headers,
                            std::optional<std::string_view> body);
  // Sends a request that places an order (order, close) and reports its
  // fate: the answer text, the refusal, or "… order state unknown" while
  // the push channel is watched for it.
  // `log_after_sent` (when set) writes the request's "[order]" lines once
  // it is out.
  Result<std::string> send_order(const std::string& url, const PreparedHeaders& headers,
                                 const std::string& body, WatchedOrder watched,
                                 const AfterSent& log_after_sent = {});

  const std::string base_url_;
  const std::string csrf_token_;
  const std::string tracking_id_;
  const std::optional<std::string> stock_route_;
  const std::shared_ptr<HttpClient> agent_;
  mutable std::mutex cookies_mutex_;
  CookieJar cookies_;
  // prepared_headers()' copy; reset (under cookies_mutex_) when the cookies
  // change.
  mutable std::shared_ptr<const PreparedHeaders> prepared_;
  // Whether a push reader keeps account_ up to date; without one the
  // switch's own answer is the only confirmation there is. (Declared before
  // account_: it is initialised from the argument account_ takes.)
  const bool account_follows_push_;
  const std::shared_ptr<SessionAccount> account_;
  const std::shared_ptr<OrderWatch> watch_;
  const std::shared_ptr<PushReader> reader_;
  RequestNumbers request_numbers_;
};

// Reads the symbol-search answer: {"suggests":[{"id","name","description",
// "type"},...]}; "suggests" null or missing is an empty list.
Result<std::vector<SymbolSuggest>> suggestions_from_json(std::string_view text);

}  // namespace quorell::dxtrade
