// Header, query and cookie helpers of the simulator's HTTP side. Pure functions.
#include "http_types.hpp"

#include <cctype>

namespace quorell::sim {

namespace {

// Finds headers and cookies by name and splits a request target into path and query, keeping no
// state between calls. parse_target cuts the query at '&' and '=' first and decodes the pieces
// afterwards through percent_decode, so an escaped separator stays part of its name or value. An
// absent header or cookie comes back as an empty string, while ParsedTarget::param returns nullptr
// and so tells a missing parameter from an empty one.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast keeps bytes above 127 from reaching tolower as negative ints, which is undefined
    // behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string header_value(const HeaderList& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

std::string percent_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two hex digits after the '%'; a cut-off or malformed one such as "%4" or
    // "%zz" passes through as written.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

// The pointer refers into query, so it holds only while that vector is unchanged.
const std::string* ParsedTarget::param(const std::string& name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return &v;
  }
  return nullptr;
}

ParsedTarget parse_target(const std::string& target) {
  ParsedTarget out;
  const size_t q = target.find('?');
  // Without a '?' q is npos and substr takes the whole target; the path stays undecoded either
  // way.
  out.path = target.substr(0, q);
  if (q == std::string::npos) return out;
  const std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) {
        out.query.emplace_back(percent_decode(item), "");
      } else {
        out.query.emplace_back(percent_decode(item.substr(0, eq)),
                               percent_decode(item.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

std::string cookie_value(const std::string& cookie_header, const std::string& name) {
  size_t start = 0;
  while (start < cookie_header.size()) {
    size_t end = cookie_header.find(';', start);
    if (end == std::string::npos) end = cookie_header.size();
    const std::string item = cookie_header.substr(start, end - start);
    const size_t eq = item.find('=');
    // Trimming the name drops the space after a ';'. Names match case-sensitively, and the value
    // keeps any further '=', so "t=a=b" gives "a=b".
    if (eq != std::string::npos && trim(item.substr(0, eq)) == name) {
      return trim(item.substr(eq + 1));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace quorell::sim
