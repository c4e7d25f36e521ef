// Styled text: a Span is text in one style, a Line a row of spans with its
// own base style and alignment. Pure values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "term/style.hpp"

namespace term {

struct Span {
  std::string content;
  Style style{};

  Span() = default;
  Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
  Span(const char* text, Style s = {}) : content(text), style(s) {}

  // Width in cells.
  std::size_t width() const;
};

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Line {
  std::vector<Span> spans;
  // Laid under every span's own style.
  Style style{};
  // Unset: the paragraph's (or table cell's) alignment, left by default.
  std::optional<Alignment> alignment;

  Line() = default;
  Line(std::vector<Span> s, Style base = {}) : spans(std::move(s)), style(base) {}
  Line(std::initializer_list<Span> s) : spans(s) {}
  // A line of one unstyled span.
  Line(std::string text) { spans.emplace_back(std::move(text)); }
  Line(const char* text) { spans.emplace_back(text); }

  Line& push(Span s) {
    spans.push_back(std::move(s));
    return *this;
  }
  Line& aligned(Alignment a) {
    alignment = a;
    return *this;
  }
  // Width in cells of all spans.
  std::size_t width() const;
  // The spans' texts joined, without styles.
  std::string text() const;
};

}  // namespace term
