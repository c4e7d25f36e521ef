// The order-entry form: opening and pre-filling, form keys, validation and
// sending, and drawing the popup.
#include "order_entry.hpp"

#include <fmt/format.h>

#include <charconv>
#include <clocale>
#include <cwctype>
#include <term/layout.hpp>
#include <term/text.hpp>
#include <term/text_field.hpp>
#include <term/widgets.hpp>
#include <term/width.hpp>

#include "app.hpp"
#include "hotkey_orders.hpp"
#include "order_guards.hpp"
#include "quote_gate.hpp"
#include "render.hpp"
#include "tick_rounding.hpp"

namespace quorell::tui {

namespace {

// The symbol of the selected row of the focused table, or "".
std::string selected_symbol(const App& app) {
  if (app.focus == Focus::OrdersTable) {
    if (app.orders_table.selected) {
      if (*app.orders_table.selected < app.session_orders.size()) {
        return app.session_orders.row(*app.orders_table.selected).instrument.value_or("");
      }
    }
  } else if (app.positions_table.selected &&
             *app.positions_table.selected < app.state.positions.size()) {
    return app.state.positions[*app.positions_table.selected].symbol.value_or("");
  }
  return "";
}

// The side's price of a quote that passes the quote gate, or the reason.
tl::expected<double, std::string> gated_price(const App& app, const std::string& symbol,
                                              OrderSide side) {
  const auto it = app.state.quotes.find(symbol);
  trading::QuoteGateInput gate;
  gate.symbol = symbol;
  // A quote is only as good as the link that brought it.
  gate.link_live = app.handle != nullptr && app.state.link.status == event::LinkStatus::Connected;
  gate.quote = it == app.state.quotes.end() ? nullptr : &it->second;
  gate.arrived_since_subscription = app.quote_arrivals.arrived_since_subscription(symbol);
  gate.age = app.quote_arrivals.age(symbol, std::chrono::steady_clock::now());
  if (app.config.trading.max_quote_age_ms > 0)
    gate.max_age = std::chrono::milliseconds(app.config.trading.max_quote_age_ms);
  return trading::gate_quote(gate,
                             side == OrderSide::Buy ? trading::Side::Buy : trading::Side::Sell);
}

// The price a quote that passes the gate gives, on the tick; a quote that
// does not pass leaves the price for the trader to type.
void prefill_price(const App& app, OrderEntry& oe) {
  const std::string& symbol = oe.symbol.text();
  auto reference = gated_price(app, symbol, oe.side);
  if (!reference) return;
  const auto side = oe.side == OrderSide::Buy ? trading::Side::Buy : trading::Side::Sell;
  auto price = trading::round_to_tick(*reference, side, tick_increment(app.state, symbol));
  if (price) oe.price.set_text(trading::price_text(*price));
}

void subscribe(App& app, const std::string& symbol) { subscribe_symbol(app, symbol); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(SPACE);
  return s.substr(first, last - first + 1);
}

// The C.UTF-8 character classes, made once and never changed.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Characters whose upper case is more than one character.
std::optional<std::string_view> special_upper(char32_t c) {
  switch (c) {
    case 0x00DF:
      return "SS";  // ß
    case 0xFB00:
      return "FF";  // ﬀ
    case 0xFB01:
      return "FI";  // ﬁ
    case 0xFB02:
      return "FL";  // ﬂ
    case 0xFB03:
      return "FFI";  // ﬃ
    case 0xFB04:
      return "FFL";  // ﬄ
    case 0xFB05:
    case 0xFB06:
      return "ST";  // ﬅ ﬆ
    case 0x0149:
      return "\xCA\xBCN";  // ŉ
    default:
      return std::nullopt;
  }
}

term::Style grey() { return term::fg(term::Color::Gray); }

}  // namespace

std::string order_symbol_text(std::string_view typed) {
  const std::string_view t = trim(typed);
  std::string out;
  out.reserve(t.size());
  const locale_t loc = utf8_ctype();
  for (std::size_t pos = 0; pos < t.size();) {
    std::size_t len;
    const char32_t c = term::decode_utf8(t, pos, len);
    pos += len;
    if (auto s = special_upper(c)) {
      out += *s;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    } else if (loc != static_cast<locale_t>(nullptr)) {
      term::append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)));
    } else {
      term::append_utf8(out, c);
    }
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view typed) {
  const std::string_view t = trim(typed);
  if (t.empty()) return std::nullopt;
  double value = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

void open_order_entry(App& app, OrderSide side) {
  if (!app.handle) {
    app.status_message = "Not connected — press c to connect";
    return;
  }
  std::string symbol = selected_symbol(app);
  if (symbol.empty()) symbol = app.active_symbol.value_or("");
  OrderEntry form;
  form.serial = ++app.order_forms_opened;
  form.side = side;
  if (!symbol.empty()) {
    form.symbol.set_text(symbol);
    form.field = OE_QTY;
    prefill_price(app, form);
    subscribe(app, symbol);
  }
  app.popup.open(std::move(form));
}

void toggle_oe_field(OrderEntry& oe) {
  switch (oe.field) {
    case OE_SIDE:
      oe.side = oe.side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
      break;
    case OE_TYPE:
      oe.order_type = oe.order_type == OrderKind::Limit ? OrderKind::Market : OrderKind::Limit;
      break;
    case OE_TIF:
      oe.tif = oe.tif == OrderTif::Day ? OrderTif::Gtc : OrderTif::Day;
      break;
    default:
      break;
  }
}

namespace {

void submit(App& app, OrderEntry& oe) {
  if (!app.handle) {
    oe.message = "Not connected";
    return;
  }
  // One Enter, one order: a second Enter (or a held key) while the first
  // is with the broker sends nothing, nor does Enter after the order was
  // taken until a field has changed.
  if (oe.sending) return;
  if (oe.sent) {
    oe.message = "Already sent — change a field to send another order";
    return;
  }
  const std::string symbol = order_symbol_text(oe.symbol.text());
  if (symbol.empty()) {
    oe.message = "Enter symbol";
    return;
  }
  const auto quantity = parse_decimal(oe.quantity.text());
  if (!quantity || !(*quantity > 0)) {
    oe.message = "Enter valid quantity";
    return;
  }
  std::optional<double> price;
  if (oe.order_type == OrderKind::Limit) {
    price = parse_decimal(oe.price.text());
    if (!price || !(*price > 0)) {
      oe.message = "Enter valid price";
      return;
    }
  }
  // The trader's guards, against the quote when a sane one is there.
  const auto reference = gated_price(app, symbol, oe.side);
  trading::GuardedOrder guarded;
  guarded.quantity = *quantity;
  guarded.price = price ? *price : reference.value_or(0.0);
  if (reference) guarded.reference = *reference;
  if (price || reference) {
    if (auto ok = trading::check_order_guards(trading::guard_limits(app.config.trading), guarded);
        !ok) {
      oe.message = ok.error();
      return;
    }
  } else if (auto ok = trading::check_order_guards(
                 trading::GuardLimits{trading::guard_limits(app.config.trading).max_order_quantity,
                                      std::nullopt, std::nullopt},
                 trading::GuardedOrder{*quantity, 1.0, std::nullopt, 1.0});
             !ok) {
    oe.message = ok.error();
    return;
  }
  oe.message = "Sending…";
  OrderRequest request;
  request.symbol = symbol;
  request.side = oe.side == OrderSide::Buy ? "BUY" : "SELL";
  request.quantity = *quantity;
  request.order_type = oe.order_type == OrderKind::Limit ? "LIMIT" : "MARKET";
  request.limit_price = price;
  request.time_in_force = oe.tif == OrderTif::Day ? "DAY" : "GTC";
  oe.sending = true;
  ++app.orders_in_flight;
  const std::uint64_t serial = oe.serial;
  send_command(app, Lane::Orders,
               [handle = app.handle, request = std::move(request), serial]() -> CommandAnswer {
                 auto answer = handle->place_order(request);
                 return [answer = std::move(answer), serial](App& app) {
                   if (app.orders_in_flight > 0) --app.orders_in_flight;
                   std::string text = answer ? fmt::format("Sent: {}", *answer)
                                             : fmt::format("Error: {}", answer.error().display());
                   // The form was closed or opened anew meanwhile: the
                   // answer goes to the status line instead.
                   OrderEntry* form = app.popup.as<OrderEntry>();
                   if (form != nullptr && form->serial == serial) {
                     form->sending = false;
                     form->sent = static_cast<bool>(answer);
                     form->message = std::move(text);
                   } else {
                     app.status_message = "Order " + text;
                   }
                 };
               });
}

// The text field under focus; nullptr on the choice fields.
term::TextField* focused_text(OrderEntry& oe) {
  switch (oe.field) {
    case OE_SYMBOL:
      return &oe.symbol;
    case OE_QTY:
      return &oe.quantity;
    case OE_PRICE:
      return &oe.price;
    default:
      return nullptr;
  }
}

void type_character(OrderEntry& oe, char32_t c) {
  if (c == U' ' && oe.field >= OE_SIDE) {
    toggle_oe_field(oe);
  } else if (oe.field == OE_SYMBOL) {
    oe.symbol.insert(c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
  } else if (oe.field == OE_QTY || oe.field == OE_PRICE) {
    if ((c >= U'0' && c <= U'9') || c == U'.') focused_text(oe)->insert(c);
  }
}

}  // namespace

PopupKey OrderEntry::key(App& app, const term::KeyEvent& key) {
  OrderEntry& oe = *this;
  const term::KeyCode code = key.code;
  if (code == term::Key::Enter) {
    submit(app, oe);
    return PopupKey::Used;
  }
  if (code == term::Key::Esc) {
    // Closing the form sends its answer, still to come, to the status line.
    // The form's symbol replaced the broker's subscription: the active
    // symbol's quotes are asked for again.
    if (app.active_symbol && *app.active_symbol != oe.symbol.text()) {
      subscribe(app, *app.active_symbol);
    }
    return PopupKey::Close;
  }
  const OrderEntry before = oe;
  if (code == term::Key::Paste) {
    // Pasted text goes into the text field under focus, character by
    // character through the field's own rules; elsewhere it is dropped.
    if (oe.field <= OE_PRICE) {
      for (std::size_t pos = 0; pos < key.text.size();) {
        std::size_t len = 0;
        const char32_t c = term::decode_utf8(key.text, pos, len);
        pos += len == 0 ? 1 : len;
        if (c >= 0x20 && c != 0x7F) type_character(oe, c);
      }
    }
  } else if (code.is_char()) {
    type_character(oe, code.value);
  } else if (code == term::Key::Backspace) {
    if (term::TextField* text = focused_text(oe)) text->erase_before();
  } else if (code == term::Key::Left || code == term::Key::Right) {
    toggle_oe_field(oe);
  } else if (code == term::Key::Tab) {
    if (key.modifiers & term::SHIFT) {
      oe.field = (oe.field + 5) % 6;
    } else {
      if (oe.field == OE_SYMBOL && !oe.symbol.empty()) subscribe(app, oe.symbol.text());
      oe.field = (oe.field + 1) % 6;
    }
  }
  // A changed field makes the form a new order that Enter may send.
  if (oe.symbol.text() != before.symbol.text() || oe.quantity.text() != before.quantity.text() ||
      oe.price.text() != before.price.text() || oe.side != before.side ||
      oe.order_type != before.order_type || oe.tif != before.tif) {
    oe.sent = false;
  }
  // The price appears as soon as a quote for the typed symbol is known; a
  // price already there is never replaced.
  if (oe.price.empty() && !oe.symbol.empty()) prefill_price(app, oe);
  return oe == before ? PopupKey::Ignored : PopupKey::Used;
}

namespace {

// The text padded with blanks on the right to `width` characters.
std::string pad_right(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char b : text) chars += (b & 0xC0) != 0x80 ? 1 : 0;
  std::string out = text;
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// A text field as the form shows it: unfocused, padded; focused, with the
// cursor block, and at the end of the text without its trailing blanks.
std::string field_text(const OrderEntry& oe, int field, const term::TextField& value,
                       std::size_t width) {
  if (oe.field != field) return pad_right(value.text(), width);
  if (!value.cursor_at_end()) return value.with_cursor();
  std::string shown = value.text();
  while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
  return shown + term::CURSOR_BLOCK;
}

term::Line quote_row(const App& app, const OrderEntry& oe) {
  const std::string& symbol = oe.symbol.text();
  if (symbol.empty()) return term::Line({{"  type a symbol, then Tab to Qty", grey()}});
  const auto it = app.state.quotes.find(symbol);
  if (it == app.state.quotes.end()) return term::Line("  " + symbol + "  no quote yet");
  const PriceQuote& q = it->second;
  term::Line line({{"  "}});
  const auto side = [&line](const char* label, const std::optional<double>& v, term::Style st) {
    if (!v) return;
    line.push({label, grey()});
    line.push({fmt::format("{:.2f}", *v), st});
    line.push({"  "});
  };
  side("Bid ", q.bid, term::fg(term::Color::Green).with_bold());
  side("Ask ", q.ask, term::fg(term::Color::Red).with_bold());
  side("Last ", q.last, term::fg(term::Color::White));
  return line;
}

// One pair of choices: " A " "|" " B ", the chosen one highlighted.
void choice(term::Line& line, bool focused, bool first_chosen, const char* a, const char* b,
            term::Color chosen_bg_a, term::Color chosen_bg_b) {
  const term::Style other = focused ? term::fg(term::Color::White) : grey();
  const auto chosen = [](term::Color bgc) {
    return term::fg(term::Color::Black).with_bg(bgc).with_bold();
  };
  line.push({a, first_chosen ? chosen(chosen_bg_a) : other});
  line.push({"|", grey()});
  line.push({b, first_chosen ? other : chosen(chosen_bg_b)});
}

}  // namespace

void OrderEntry::draw(term::Buffer& buf, term::Rect area, const App& app) const {
  const OrderEntry& oe = *this;
  const auto width = static_cast<std::uint16_t>(std::min(area.width > 4 ? area.width - 4 : 0, 86));
  const term::Rect popup = term::popup_rect(width, 8, area);
  term::Clear{}.render(popup, buf);
  const term::Block block = term::Block::bordered().title(" Order Entry ");
  block.render(popup, buf);
  const auto rows =
      term::Layout::vertical(std::vector<term::Constraint>(6, term::Constraint::length(1)))
          .split(block.inner(popup));

  term::Line fields({{"  Symbol ", grey()},
                     {field_text(oe, OE_SYMBOL, oe.symbol, 12)},
                     {"   Qty ", grey()},
                     {field_text(oe, OE_QTY, oe.quantity, 8)},
                     {"   Price ", grey()},
                     {field_text(oe, OE_PRICE, oe.price, 10)}});

  term::Line choices({{"  Side ", grey()}});
  choice(choices, oe.field == OE_SIDE, oe.side == OrderSide::Buy, " BUY ", " SELL ",
         term::Color::Green, term::Color::Red);
  choices.push({"    Type ", grey()});
  choice(choices, oe.field == OE_TYPE, oe.order_type == OrderKind::Limit, " LIMIT ", " MARKET ",
         term::Color::Yellow, term::Color::Yellow);
  choices.push({"    TIF ", grey()});
  choice(choices, oe.field == OE_TIF, oe.tif == OrderTif::Day, " DAY ", " GTC ", term::Color::Blue,
         term::Color::Blue);
  choices.push({"    "});
  choices.push({" SEND ", term::fg(term::Color::Black).with_bg(term::Color::Cyan).with_bold()});

  const term::Line last_row =
      oe.message.empty()
          ? term::Line({{"  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back", grey()}})
          : term::Line({{"  " + oe.message, term::fg(term::Color::White).with_bold()}});

  term::Paragraph(quote_row(app, oe)).render(rows[0], buf);
  term::Paragraph(fields).render(rows[1], buf);
  term::Paragraph(choices).render(rows[2], buf);
  term::Paragraph(last_row).render(rows[4], buf);
}

}  // namespace quorell::tui
