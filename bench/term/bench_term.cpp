// Frame cost of the terminal toolkit at 200x50: rendering a busy screen of
// tables into the back buffer and writing the difference, for a frame where
// every cell changes, one where a few cells change, and one where nothing
// does (whose byte count must be 0).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "term/term.hpp"

namespace {

using namespace term;

// A screen like the trading client's: header, a box, two bordered tables.
void busy_screen(Frame& f, int tick, bool shift_everything) {
  // The four bands are used by index below: 0 for the header line, 1 for the equity box, 2 for the
  // two tables and 3 for the key hints.
  const auto rows = Layout::vertical({Constraint::length(1), Constraint::length(4),
                                      Constraint::min(6), Constraint::length(1)})
                        .split(f.area());
  Paragraph(Line({{" Tavrin ", fg(Color::Black).with_bg(Color::Cyan).with_bold()},
                  {"  ACC-1  PAPER", fg(Color::White)}}))
      .render(rows[0], f.buffer());
  // Equity follows tick even when shift_everything is false. From tick 0 to 1 the text goes from
  // 100000 to 100001, so a single digit differs.
  Paragraph(std::vector<Line>{Line({{"  Equity ", fg(Color::Gray)},
                                    {std::to_string(100000 + tick), fg(Color::Green).with_bold()}}),
                              Line("  Day RPL 12.00")})
      .block(Block::bordered())
      .render(rows[1], f.buffer());
  const auto cols =
      Layout::horizontal({Constraint::percentage(40), Constraint::percentage(60)}).split(rows[2]);
  // The base shifts the symbol text of both tables and nothing else. When shifting, tick 7 puts
  // SYM7 in row 0 and tick 8 puts SYM8 there; otherwise row 0 stays SYM0.
  const int base = shift_everything ? tick : 0;
  Table pos;
  pos.widths({Constraint::percentage(28), Constraint::percentage(15), Constraint::percentage(20),
              Constraint::percentage(22), Constraint::percentage(15)})
      .header(Row({"Symbol", "Qty", "Cost", "Cost Basis", ""}, fg(Color::Yellow).with_bold()))
      .block(Block::bordered().title(" Positions (60) ").border_style(fg(Color::Cyan)))
      .highlight_style(fg(Color::White).with_bg(Color::Blue).with_bold())
      .rows(60, [base](std::size_t i) {
        return Row({Line({{"SYM" + std::to_string(i + base), fg(Color::White).with_bold()}}),
                    Line({{std::to_string(i * 10) + ".0", fg(Color::Green).with_bold()}}),
                    Line("123.45"), Line("6789.01"), Line({{"x:close", fg(Color::Gray)}})});
      });
  Table ord;
  // Ten widths match the ten header cells and the ten cells of each row below, so a new column has
  // to be added in all three places. They add up to 90 percent.
  ord.widths({Constraint::percentage(10), Constraint::percentage(7), Constraint::percentage(7),
              Constraint::percentage(7), Constraint::percentage(8), Constraint::percentage(8),
              Constraint::percentage(9), Constraint::percentage(12), Constraint::percentage(12),
              Constraint::percentage(10)})
      .header(Row({"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""},
                  fg(Color::Yellow).with_bold()))
      .block(Block::bordered().title(" Orders (1000) "))
      .highlight_style(fg(Color::White).with_bg(Color::Blue).with_bold())
      .rows(1000, [base, tick](std::size_t i) {
        // Only row 3 reacts, and only on odd ticks: its limit reads 10.05 at tick 1, 10.00 at tick
        // 2 and 10.05 again at tick 3. Consecutive ticks therefore always differ in this cell.
        const bool changed = i == 3 && tick % 2 == 1;
        return Row({Line("SYM" + std::to_string(i + base)),
                    Line({{"BUY", fg(Color::Green).with_bold()}}), Line("LIMIT"), Line("100.0"),
                    Line(changed ? "10.05" : "10.00"), Line("--"),
                    Line({{"+14.00", fg(Color::Green)}}), Line({{"NEW", fg(Color::Cyan)}}),
                    Line("14:03:27"), Line({{"x:cancel", fg(Color::Gray)}})});
      });
  // Both states are made afresh on each call, so whatever rendering does to them cannot carry over
  // into the next frame.
  TableState ps{2, 0};
  TableState os{5, 0};
  pos.render(cols[0], f.buffer(), ps);
  ord.render(cols[1], f.buffer(), os);
  Paragraph(Line({{" c:connect  Esc:config  q:quit", fg(Color::Gray)}}))
      .render(rows[3], f.buffer());
}

Terminal make_terminal() {
  // The back end must stay a TestBackend, since the benchmarks below static_cast to that type
  // without a check.
  return std::move(*Terminal::create(std::make_unique<TestBackend>(200, 50)));
}

void BM_FrameAllTableTextMoves(benchmark::State& state) {
  Terminal t = make_terminal();
  int tick = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The increment sits in the draw callback, so the first timed frame shows tick 1 and each
    // later frame moves the symbols on by one.
    auto r = t.draw([&](Frame& f) { busy_screen(f, ++tick, true); });
    benchmark::DoNotOptimize(r);
    // This is overwritten on each pass, so the counter reports the last frame rather than an
    // average.
    bytes = t.last_frame_bytes();
    static_cast<TestBackend&>(t.backend()).take_output();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FrameAllTableTextMoves);

void BM_FrameOneQuoteAndOneOrderChange(benchmark::State& state) {
  Terminal t = make_terminal();
  // Tick 0 is drawn before the timing starts. The first timed frame, tick 1, then follows a
  // completed screen and does not include the cost of the first paint.
  int tick = 0;
  (void)t.draw([&](Frame& f) { busy_screen(f, tick, false); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++tick;
    auto r = t.draw([&](Frame& f) { busy_screen(f, tick, false); });
    benchmark::DoNotOptimize(r);
    bytes = t.last_frame_bytes();
    static_cast<TestBackend&>(t.backend()).take_output();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FrameOneQuoteAndOneOrderChange);

void BM_UnchangedFrame(benchmark::State& state) {
  Terminal t = make_terminal();
  (void)t.draw([&](Frame& f) { busy_screen(f, 0, false); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = t.draw([&](Frame& f) { busy_screen(f, 0, false); });
    benchmark::DoNotOptimize(r);
    // The bytes are summed here, unlike in the benchmarks above, so output from any timed frame
    // shows up in the result. A single frame writing 20 bytes in 1,000 iterations would give 0.02
    // instead of 0.
    bytes += t.last_frame_bytes();
  }
  state.counters["bytes_per_frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UnchangedFrame);

// The diff alone between two full, entirely different 200x50 buffers.
void BM_DiffOnly(benchmark::State& state) {
  Buffer a(Rect{0, 0, 200, 50});
  Buffer b(Rect{0, 0, 200, 50});
  for (std::uint16_t y = 0; y < 50; ++y) {
    // Each string fills the full width of 200, and the two buffers differ in letter, colour and
    // boldness, so none of the 10,000 cells match.
    a.set_string(0, y, std::string(200, 'a'), fg(Color::Red));
    b.set_string(0, y, std::string(200, 'b'), fg(Color::Green).with_bold());
  }
  std::string out;
  for (auto _ : state) {
    // Clearing inside the loop means that the size read after it belongs to one diff, not to the
    // sum of them all.
    out.clear();
    write_diff(a, b, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DiffOnly);

}  // namespace

BENCHMARK_MAIN();
