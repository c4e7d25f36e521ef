// TWS message encoders and the placeOrder decoder (see tws_messages.hpp).
#include "tws_messages.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quorell::sim::tws {

namespace {

// A cursor over a message's fields that reports where it ran out.
class Walker {
 public:
  explicit Walker(const Fields& f) : f_(f) {}
  bool has() const { return i_ < f_.size(); }
  // The next field, or nullopt past the end.
  std::optional<std::string> take() {
    // At the end the cursor stays put, so pos() is then the index of the field that is missing.
    if (i_ >= f_.size()) return std::nullopt;
    return f_[i_++];
  }
  // All or nothing: when fewer than n fields remain the cursor does not move. An error built from
  // pos() therefore names the start of the block that did not fit. With 38 fields, skip(7) at 35
  // fails because 42 > 38, and the message says field 35.
  bool skip(size_t n) {
    if (i_ + n > f_.size()) return false;
    i_ += n;
    return true;
  }
  size_t pos() const { return i_; }
  size_t size() const { return f_.size(); }

 private:
  // A reference, not a copy: the message must outlive the walker.
  const Fields& f_;
  size_t i_ = 0;
};

Error short_message(size_t at) {
  return Error::io(fmt::format("placeOrder ends early at field {}", at));
}

}  // namespace

// Walks the message once from front to back. The fields carry no names, only positions, so each
// optional block must be skipped exactly when the client wrote it; one wrong count shifts all that
// follows. Fields the gateway does not act on are passed over unread. A plain limit order without
// optional blocks comes to 114 fields at version 178 and 110 at version 157.
Result<PlacedOrder> decode_place_order(const Fields& fields, int version) {
  Walker w(fields);
  PlacedOrder o;
  std::vector<std::string> head;
  // Message id to field 34 (hidden): fixed positions for every version we speak.
  for (int i = 0; i <= 34; ++i) {
    auto f = w.take();
    if (!f) return fail(short_message(w.pos()));
    head.push_back(*f);
  }
  // The order id and, below, the quantity must parse or the order is refused. A contract id that
  // does not parse becomes 0, and an unparsable limit price leaves limit_price empty for the
  // caller to deal with.
  auto id = parse_int(head[1]);
  if (!id) return fail(Error::io(fmt::format("placeOrder orderId {:?} is not a number", head[1])));
  o.order_id = *id;
  o.con_id = parse_int(head[2]).value_or(0);
  o.symbol = head[3];
  o.sec_type = head[4];
  o.exchange = head[9];
  o.currency = head[11];
  o.action = head[16];
  auto qty = parse_real(head[17]);
  if (!qty) return fail(Error::io(fmt::format("placeOrder totalQuantity {:?}", head[17])));
  o.quantity = *qty;
  o.order_type = head[18];
  o.limit_price = parse_real(head[19]);
  o.tif = head[21];
  o.account = head[23];
  o.order_ref = head[26];
  // This must come before the first skip: a combo order writes its legs right after the hidden
  // flag, where the fixed counts below would misread them.
  if (o.sec_type == "BAG") return fail(Error::io("combo (BAG) orders are not simulated"));
  // 35 sharesAllocation .. 41 faPercentage, then faProfile below 177.
  if (!w.skip(7)) return fail(short_message(w.pos()));
  // Version 177 dropped faProfile, so older clients send one field more here and every later index
  // is one higher for them.
  if (version < 177 && !w.skip(1)) return fail(short_message(w.pos()));
  // modelCode .. volatilityType (42..63 at 178): 22 fields.
  if (!w.skip(22)) return fail(short_message(w.pos()));
  auto dn_type = w.take();
  if (!dn_type) return fail(short_message(w.pos()));
  if (!w.skip(1)) return fail(short_message(w.pos()));  // deltaNeutralAuxPrice
  // A delta-neutral order type, when given, brings eight more fields; an empty one brings none.
  if (!dn_type->empty() && !w.skip(8)) return fail(short_message(w.pos()));
  // continuousUpdate .. scaleSubsLevelSize: 6 fields, then scalePriceIncrement.
  if (!w.skip(6)) return fail(short_message(w.pos()));
  auto spi_text = w.take();
  if (!spi_text) return fail(short_message(w.pos()));
  // The increment decides whether the scale order's seven detail fields follow. Empty or
  // unparsable text, zero and negative values all mean that they were not sent.
  const auto spi = parse_real(*spi_text);
  if (spi && *spi > 0 && !w.skip(7)) return fail(short_message(w.pos()));
  if (!w.skip(3)) return fail(short_message(w.pos()));  // scaleTable, activeStart/StopTime
  auto hedge = w.take();
  if (!hedge) return fail(short_message(w.pos()));
  // A hedge type is followed by its one parameter; without a type the parameter is absent, not
  // empty.
  if (!hedge->empty() && !w.skip(1)) return fail(short_message(w.pos()));
  if (!w.skip(4)) return fail(short_message(w.pos()));  // optOut..notHeld
  auto dn_contract = w.take();
  if (!dn_contract) return fail(short_message(w.pos()));
  // Here the field is a flag: only "1" announces the three fields describing the delta-neutral
  // contract.
  if (*dn_contract == "1" && !w.skip(3)) return fail(short_message(w.pos()));
  auto algo = w.take();
  if (!algo) return fail(short_message(w.pos()));
  // A named algo strategy is followed by a count and then that many tag and value pairs, so a
  // count of 2 stands for four more fields. Without a strategy even the count is missing.
  if (!algo->empty()) {
    auto count = w.take();
    const auto n = count ? parse_int(*count) : std::nullopt;
    if (!n || *n < 0 || !w.skip(static_cast<size_t>(*n) * 2)) {
      return fail(short_message(w.pos()));
    }
  }
  if (!w.skip(1)) return fail(short_message(w.pos()));  // algoId
  auto what_if = w.take();
  if (!what_if) return fail(short_message(w.pos()));
  // Only the exact text "1" marks a what-if request; any other text reads as a real order.
  o.what_if = *what_if == "1";
  if (!w.skip(4)) return fail(short_message(w.pos()));  // misc options .. randomizePrice
  // A benchmark-pegged order puts its five extra fields here, ahead of the condition count.
  if (o.order_type == "PEG BENCH" && !w.skip(5)) return fail(short_message(w.pos()));
  auto conditions = w.take();
  if (!conditions) return fail(short_message(w.pos()));
  // Conditions vary in length by kind, so a nonzero count is refused instead of being skipped.
  // Text that does not parse counts as zero conditions.
  if (parse_int(*conditions).value_or(0) != 0) {
    return fail(Error::io("order conditions are not simulated"));
  }
  // adjustedOrderType .. usePriceMgmtAlgo: 19 fields.
  if (!w.skip(19)) return fail(short_message(w.pos()));
  // Each of these versions appended one field, and a client sends all those up to its own version:
  // 165 gives a tail of 3, 169 and later a tail of 5.
  size_t tail = 0;
  if (version >= 158) ++tail;  // duration
  if (version >= 160) ++tail;  // postToAts
  if (version >= 162) ++tail;  // autoCancelParent
  if (version >= 166) ++tail;  // advancedErrorOverride
  if (version >= 169) ++tail;  // manualOrderTime
  if (!w.skip(tail)) return fail(short_message(w.pos()));
  // From version 170 the last fields depend on the exchange and the order type, both taken from
  // the head. An order that matches none of the cases below ends here.
  if (version >= 170) {
    if (o.exchange == "IBKRATS" && !w.skip(1)) return fail(short_message(w.pos()));
    // Both spellings of the type are accepted. One field comes before the offset, and an infinite
    // offset, under either of its two names, adds two more.
    if (o.order_type == "PEG BEST" || o.order_type == "PEGBEST") {
      if (!w.skip(1)) return fail(short_message(w.pos()));
      auto offset = w.take();
      if (!offset) return fail(short_message(w.pos()));
      if ((*offset == "Infinity" || *offset == "Infinite") && !w.skip(2)) {
        return fail(short_message(w.pos()));
      }
    }
    if ((o.order_type == "PEG MID" || o.order_type == "PEGMID") && !w.skip(2)) {
      return fail(short_message(w.pos()));
    }
  }
  // The walk has to end exactly at the last field. Leftovers mean that the client wrote a block
  // this walk did not expect, so the values already read may come from the wrong positions and the
  // order is refused.
  if (w.has()) {
    return fail(Error::io(fmt::format("placeOrder has {} fields, {} expected at version {}",
                                      w.size(), w.pos(), version)));
  }
  return o;
}

Fields error_message(int version, int64_t id, int code, const std::string& text) {
  Fields f{"4", "2", num(id), num(code), text};
  // Clients at 166 and later read one more field after the text; it is left empty here.
  if (version >= 166) f.emplace_back("");
  return f;
}

// The switch has no default, so a compiler can warn when a new OrderState is not handled. The
// return after it serves only a value outside the enum.
std::string tws_status(const SimOrder& o) {
  switch (o.state) {
    case OrderState::Working:
      return "Submitted";
    case OrderState::Filled:
      return "Filled";
    case OrderState::Cancelled:
      return "Cancelled";
    case OrderState::Rejected:
      return "Inactive";
  }
  return "Submitted";
}

std::string tws_order_type(const std::string& type) {
  if (type == "MARKET") return "MKT";
  if (type == "LIMIT") return "LMT";
  if (type == "STOP_LIMIT") return "STP LMT";
  // Other types pass through unchanged.
  return type;
}

// Builds the message by position, so a value may be replaced in place, but adding or removing one
// shifts everything behind it for the client. The shared part has 127 fields; with the
// version-dependent ones that makes 128 at version 157 and 135 at 178.
Fields open_order_message(int version, const SimOrder& o, const SymbolInfo& s) {
  const std::string dbl_max = DBL_MAX_TEXT;
  // A missing limit price is written as 0. The simulator's own order id goes out as the permanent
  // id, the same value that orderStatus and execDetails carry, so a client can match the three.
  Fields f{"5",
           num(o.tws_order_id),
           num(s.instrument_id),
           s.symbol,
           "STK",
           "",
           "0",
           "?",
           "",
           "SMART",
           "USD",
           s.symbol,
           "NMS",
           o.side,
           decimal(o.quantity),
           tws_order_type(o.type),
           real(o.limit_price.value_or(0.0)),
           "0.0",
           o.tif,
           "",
           o.account,
           "",
           "0",
           o.client_order_id,
           num(o.tws_client_id),
           num(o.id),
           "0",
           "0",
           "0",
           "",
           "",
           "",
           "",
           ""};
  if (version < 177) f.emplace_back("");  // faProfile
  const Fields middle{"",  "",  "", "",   "",           "0", "",  "-1",         "0",          "",
                      "",  "",  "", "",   "2147483647", "0", "0", "0",          "",           "3",
                      "0", "0", "", "0",  "0",          "",  "0", "None",       "",           "0",
                      "",  "",  "", "?",  "0",          "0", "",  "0",          "0",          "",
                      "",  "",  "", "",   "0",          "0", "0", "2147483647", "2147483647", "",
                      "",  "0", "", "IB", "0",          "0", "",  "0",          "0"};
  f.insert(f.end(), middle.begin(), middle.end());
  f.push_back(tws_status(o));
  // DBL_MAX is how TWS writes an unset number; the nine margin figures are never computed here.
  for (int i = 0; i < 9; ++i) f.push_back(dbl_max);  // margins before/change/after
  const Fields tail{"",     "",      "",      "",      "",      "0",     "0",     "0",
                    "None", dbl_max, dbl_max, dbl_max, dbl_max, dbl_max, dbl_max, "0",
                    "",     "",      "",      "0",     "1",     "0",     "0",     "0"};
  f.insert(f.end(), tail.begin(), tail.end());
  if (version >= 158) f.emplace_back("");   // duration
  if (version >= 160) f.emplace_back("");   // postToAts
  if (version >= 162) f.emplace_back("0");  // autoCancelParent
  // These five peg fields are written for every order type, unlike in placeOrder, where they
  // depend on the type.
  if (version >= 170) {
    const Fields peg{"", "100", "0.02", "", ""};
    f.insert(f.end(), peg.begin(), peg.end());
  }
  return f;
}

Fields order_status_message(const SimOrder& o) {
  // Only a working order has anything left: 100 ordered with 40 filled gives 60, while the same
  // order once cancelled reports 0 remaining and still 40 filled.
  const double remaining = o.state == OrderState::Working ? o.quantity - o.filled : 0.0;
  return Fields{"3",
                num(o.tws_order_id),
                tws_status(o),
                decimal(o.filled),
                decimal(remaining),
                real(o.filled > 0 ? o.average_price : 0.0),
                num(o.id),
                "0",
                real(o.filled > 0 ? o.average_price : 0.0),
                num(o.tws_client_id),
                "",
                "0"};
}

Fields position_message(const std::string& account, const SymbolInfo& s, double quantity,
                        double average_cost) {
  return Fields{"61",
                "3",
                account,
                num(s.instrument_id),
                s.symbol,
                "STK",
                "",
                "0.0",
                "",
                "",
                s.exchange,
                "USD",
                s.symbol,
                "NMS",
                decimal(quantity),
                real(average_cost)};
}

// The layout changed twice around version 164, so the field count depends on the version: 41 up to
// 162, 42 at 163, and 42 again from 164, though made up differently.
Fields contract_data_message(int version, int64_t req_id, const SymbolInfo& s) {
  Fields f{"10"};
  // Up to 163 the message carries its own version number after the id; from 164 the request id
  // follows directly.
  if (version < 164) f.emplace_back("8");
  const Fields body{num(req_id), s.symbol, "STK",    "",    "0.0", "",
                    "SMART",     "USD",    s.symbol, "NMS", "NMS", num(s.instrument_id),
                    "0.01"};
  f.insert(f.end(), body.begin(), body.end());
  if (version < 164) f.emplace_back("1");  // mdSizeMultiplier
  const Fields rest{"",
                    "ACTIVETIM,AD,ALERT,ALGO,LMT,MKT,STP,STPLMT",
                    "SMART,NASDAQ,NYSE,ARCA,BATS,IEX",
                    "1",
                    "0",
                    s.description,
                    s.exchange,
                    "",
                    "Technology",
                    "Computers",
                    "Computers",
                    "US/Eastern",
                    "20261215:0400-20261215:2000;20261216:0400-20261216:2000",
                    "20261215:0930-20261215:1600;20261216:0930-20261216:1600",
                    "",
                    "0.0",
                    "1",
                    "ISIN",
                    "US0000000" + std::to_string(s.instrument_id % 1000),
                    "1",
                    "",
                    "",
                    "26,26,26",
                    "",
                    "COMMON"};
  f.insert(f.end(), rest.begin(), rest.end());
  // Tests for exactly 163: that version alone has a single size field, and from 164 three fields
  // take its place.
  if (version == 163) f.emplace_back("1");  // sizeMinTick
  if (version >= 164) {
    f.emplace_back("1");
    f.emplace_back("1");
    f.emplace_back("100");
  }
  return f;
}

// Reports the whole filled quantity as a single execution at the average price, so the shares and
// the cumulative quantity are equal. The request id is -1, which marks a report the client did not
// ask for. Any side other than "BUY" is written as sold.
Fields exec_details_message(int version, const SimOrder& o, const SymbolInfo& s,
                            const std::string& exec_id) {
  Fields f{"11",
           "-1",
           num(o.tws_order_id),
           num(s.instrument_id),
           s.symbol,
           "STK",
           "",
           "0.0",
           "",
           "",
           "SMART",
           "USD",
           s.symbol,
           "NMS",
           exec_id,
           "20261215 15:30:00 US/Eastern",
           o.account,
           s.exchange,
           o.side == "BUY" ? "BOT" : "SLD",
           decimal(o.filled),
           real(o.average_price),
           num(o.id),
           num(o.tws_client_id),
           "0",
           decimal(o.filled),
           real(o.average_price),
           o.client_order_id,
           "",
           "0.0",
           "",
           "1"};
  if (version >= 178) f.emplace_back("0");
  return f;
}

// Half a cent per share with a minimum of 1.00: 100 shares cost 1.00, 1000 cost 5.00. Pass the
// exec_id given to exec_details_message, since it is the only link between the two messages.
Fields commission_message(const SimOrder& o, const std::string& exec_id) {
  const double commission = std::max(1.0, 0.005 * o.filled);
  return Fields{"59", "1", exec_id, real(commission), "USD", DBL_MAX_TEXT, DBL_MAX_TEXT, ""};
}

}  // namespace quorell::sim::tws
