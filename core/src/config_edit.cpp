// Saving into the user's own file: the settings the program manages are
// changed line by line in the existing text, so comments, blank lines, key
// order and keys the program does not know survive every save. Pure
// functions, safe from any thread.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "config_text.hpp"

namespace quorell {
namespace {

struct Line {
  std::string text;  // without the line ending
  std::string end;   // "\n", "\r\n" or "" (the last line without one)
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({std::string(text), ""});
      break;
    }
    std::string_view body = text.substr(0, nl);
    std::string end = "\n";
    if (!body.empty() && body.back() == '\r') {
      body.remove_suffix(1);
      end = "\r\n";
    }
    lines.push_back({std::string(body), end});
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Where one table of the file begins and ends: its header line (none for the
// top level) and the first line after it that belongs to the next table.
struct Section {
  std::string name;  // "" for the top level
  bool array = false;
  std::optional<std::size_t> header;
  std::size_t end = 0;
};

// A line that assigns a bare key: the key and where its value starts and ends
// within the line. Values that span lines are not edited here.
struct KeyLine {
  std::size_t index = 0;
  std::string key;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  bool single_line = true;
};

// The end of the value that starts at `begin`, for the one-line forms the
// program writes: a basic or literal string, or a bare token (number, flag).
// nullopt for a value that continues on later lines or is not closed.
std::optional<std::size_t> value_end(const std::string& text, std::size_t begin) {
  if (begin >= text.size()) return std::nullopt;
  if (text.compare(begin, 3, "\"\"\"") == 0 || text.compare(begin, 3, "'''") == 0)
    return std::nullopt;
  const char first = text[begin];
  if (first == '[' || first == '{') return std::nullopt;
  if (first == '"') {
    for (std::size_t i = begin + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  if (first == '\'') {
    const std::size_t close = text.find('\'', begin + 1);
    if (close == std::string::npos) return std::nullopt;
    return close + 1;
  }
  std::size_t i = begin;
  while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '#') ++i;
  return i;
}

class ConfigDocument {
 public:
  explicit ConfigDocument(std::string_view text) : lines_(split_lines(text)) {
    for (const Line& line : lines_) {
      if (line.end == "\r\n") {
        newline_ = "\r\n";
        break;
      }
    }
    scan();
  }

  const std::vector<Section>& sections() const { return sections_; }

  const Section* find_section(std::string_view name) const {
    for (const Section& s : sections_)
      if (!s.array && s.name == name) return &s;
    return nullptr;
  }

  std::optional<KeyLine> find_key(const Section& section, std::string_view key) const {
    for (const KeyLine& k : keys_) {
      if (k.key == key && in_section(section, k.index)) return k;
    }
    return std::nullopt;
  }

  // Replaces the value of a key line, keeping its indentation, spacing and
  // trailing comment.
  void set_value(const KeyLine& key, const std::string& value) {
    std::string& text = lines_[key.index].text;
    text.replace(key.value_begin, key.value_end - key.value_begin, value);
  }

  void remove_line(std::size_t index) { removed_.push_back(index); }

  // Adds "key = value" to a section: after a commented-out "# key = …" of
  // that section when there is one (where the example file documents it),
  // else after its last assignment, else right after its header.
  void add_key(const Section& section, std::string_view key, const std::string& value) {
    const std::regex commented("^\\s*#\\s*" + std::string(key) + "\\s*=.*$");
    std::optional<std::size_t> after;
    const std::size_t begin = section.header ? *section.header + 1 : 0;
    for (std::size_t i = begin; i < section.end; ++i) {
      if (std::regex_match(lines_[i].text, commented)) after = i;
    }
    if (!after) {
      for (const KeyLine& k : keys_)
        if (in_section(section, k.index)) after = k.index;
    }
    if (!after) after = section.header;
    std::string line = fmt::format("{} = {}", key, value);
    if (after) {
      inserts_.push_back({*after + 1, {std::move(line)}});
    } else {
      // A top-level key in a file without top-level assignments: before the
      // first table, so that it stays top-level.
      inserts_.push_back({section.end, {std::move(line), std::string()}});
    }
  }

  // Appends a new table at the end of the file.
  void add_table(std::string_view name, std::vector<std::string> body) {
    std::vector<std::string> block;
    if (!lines_.empty()) block.emplace_back();
    block.push_back(fmt::format("[{}]", name));
    for (std::string& line : body) block.push_back(std::move(line));
    inserts_.push_back({lines_.size(), std::move(block)});
  }

  std::string text() const {
    std::string out;
    std::size_t next_insert = 0;
    std::vector<Insert> inserts = inserts_;
    std::stable_sort(inserts.begin(), inserts.end(),
                     [](const Insert& a, const Insert& b) { return a.before < b.before; });
    bool last_ended = true;
    auto emit_inserts = [&](std::size_t before) {
      while (next_insert < inserts.size() && inserts[next_insert].before == before) {
        if (!last_ended) out += newline_;
        for (const std::string& line : inserts[next_insert].lines) out += line + newline_;
        last_ended = true;
        ++next_insert;
      }
    };
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      emit_inserts(i);
      if (std::find(removed_.begin(), removed_.end(), i) != removed_.end()) continue;
      out += lines_[i].text + lines_[i].end;
      last_ended = !lines_[i].end.empty();
    }
    emit_inserts(lines_.size());
    return out;
  }

 private:
  struct Insert {
    std::size_t before;
    std::vector<std::string> lines;
  };

  bool in_section(const Section& section, std::size_t index) const {
    const std::size_t begin = section.header ? *section.header + 1 : 0;
    return index >= begin && index < section.end;
  }

  void scan() {
    static const std::regex table(R"(^\s*\[\s*([A-Za-z0-9_-]+)\s*\]\s*(#.*)?$)");
    static const std::regex array_table(R"(^\s*\[\[\s*([A-Za-z0-9_-]+)\s*\]\]\s*(#.*)?$)");
    static const std::regex other_header(R"(^\s*\[.*$)");
    static const std::regex assignment(R"(^(\s*)([A-Za-z0-9_-]+)(\s*=\s*)(.*)$)");
    sections_.push_back(Section{"", false, std::nullopt, lines_.size()});
    std::optional<std::string> open_multiline;  // the closing quotes awaited
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::string& text = lines_[i].text;
      if (open_multiline) {
        if (text.find(*open_multiline) != std::string::npos) open_multiline.reset();
        continue;
      }
      std::smatch m;
      if (std::regex_match(text, m, array_table) || std::regex_match(text, m, table)) {
        sections_.back().end = i;
        const bool is_array = text.find("[[") != std::string::npos;
        sections_.push_back(Section{m[1].str(), is_array, i, lines_.size()});
      } else if (std::regex_match(text, m, other_header)) {
        // A quoted or dotted table name: a table the program does not
        // manage. It still ends the section before it.
        sections_.back().end = i;
        sections_.push_back(Section{"\x01", false, i, lines_.size()});
      } else if (std::regex_match(text, m, assignment)) {
        KeyLine key;
        key.index = i;
        key.key = m[2].str();
        key.value_begin = static_cast<std::size_t>(m.position(4));
        auto end = value_end(text, key.value_begin);
        key.single_line = end.has_value();
        key.value_end = end.value_or(text.size());
        keys_.push_back(key);
        for (const char* quotes : {"\"\"\"", "'''"}) {
          if (text.compare(key.value_begin, 3, quotes) == 0 &&
              text.find(quotes, key.value_begin + 3) == std::string::npos)
            open_multiline = quotes;
        }
      }
    }
  }

  std::vector<Line> lines_;
  std::vector<Section> sections_;
  std::vector<KeyLine> keys_;
  std::vector<std::size_t> removed_;
  std::vector<Insert> inserts_;
  std::string newline_ = "\n";
};

// One managed setting: its table, key and the TOML text of its value in the
// old and the new configuration (nullopt when absent).
struct Setting {
  std::string_view table;
  std::string_view key;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

std::optional<std::string> text_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return toml_basic_string(*value);
}

std::optional<std::string> whole_value(const std::optional<int32_t>& value) {
  return value ? std::optional<std::string>(fmt::format("{}", *value)) : std::nullopt;
}

// Each kind's keys of the [broker] table, in the file's order.
void add_settings(std::vector<Setting>& out, const DxTradeSettings& before,
                  const DxTradeSettings& after) {
  out.push_back({"broker", "base_url", toml_basic_string(before.base_url),
                 toml_basic_string(after.base_url)});
}

void add_settings(std::vector<Setting>& out, const IbkrSettings& before,
                  const IbkrSettings& after) {
  out.push_back({"broker", "gateway_address", text_value(before.gateway_address),
                 text_value(after.gateway_address)});
  out.push_back(
      {"broker", "client_id", whole_value(before.client_id), whole_value(after.client_id)});
}

template <std::size_t... I>
void add_every_settings(std::vector<Setting>& out, const EveryBrokerSettings& before,
                        const EveryBrokerSettings& after, std::index_sequence<I...>) {
  (add_settings(out, std::get<I>(before), std::get<I>(after)), ...);
}

std::vector<Setting> settings(const Config& before, const Config& after) {
  auto flag = [](bool v) { return std::optional<std::string>(v ? "true" : "false"); };
  auto whole = [](auto v) { return std::optional<std::string>(fmt::format("{}", v)); };
  std::vector<Setting> out = {
      {"", "theme", text_value(before.theme), text_value(after.theme)},
      {"broker", "broker_type", toml_basic_string(to_string(before.broker.type())),
       toml_basic_string(to_string(after.broker.type()))},
  };
  add_every_settings(out, before.broker.every_settings(), after.broker.every_settings(),
                     std::make_index_sequence<BROKER_KIND_COUNT>{});
  const Setting rest[] = {
      {"broker", "credential_store", toml_basic_string(to_string(before.broker.credential_store)),
       toml_basic_string(to_string(after.broker.credential_store))},
      {"account", "id", text_value(before.account.id), text_value(after.account.id)},
      {"account", "allow_live", flag(before.account.allow_live), flag(after.account.allow_live)},
      {"tui", "refresh_ms", whole(before.tui.refresh_ms), whole(after.tui.refresh_ms)},
      {"tui", "debug_log", text_value(before.tui.debug_log), text_value(after.tui.debug_log)},
  };
  out.insert(out.end(), std::begin(rest), std::end(rest));
  return out;
}

}  // namespace

std::optional<std::string> edit_config_text(std::string_view old_text, const Config& config) {
  auto old_config = Config::parse(old_text);
  if (!old_config) return std::nullopt;
  // The hotkey table is written whole when it changed.
  if (old_config->hotkeys != config.hotkeys) return std::nullopt;

  ConfigDocument doc(old_text);
  const Section* broker = doc.find_section("broker");
  if (broker == nullptr) return std::nullopt;
  // Credentials never stay in the file.
  for (std::string_view key : {"username", "password"}) {
    if (auto line = doc.find_key(*broker, key)) doc.remove_line(line->index);
  }

  std::vector<std::pair<std::string, std::vector<std::string>>> new_tables;
  for (const Setting& setting : settings(*old_config, config)) {
    if (setting.before == setting.after) continue;
    const Section* section = doc.find_section(setting.table);
    std::optional<KeyLine> line;
    if (section != nullptr) line = doc.find_key(*section, setting.key);
    if (line && !line->single_line) return std::nullopt;
    if (line && setting.after) {
      doc.set_value(*line, *setting.after);
    } else if (line) {
      doc.remove_line(line->index);
    } else if (setting.after && section != nullptr) {
      doc.add_key(*section, setting.key, *setting.after);
    } else if (setting.after) {
      auto table = std::find_if(new_tables.begin(), new_tables.end(),
                                [&](const auto& t) { return t.first == setting.table; });
      if (table == new_tables.end()) {
        new_tables.push_back({std::string(setting.table), {}});
        table = std::prev(new_tables.end());
      }
      table->second.push_back(fmt::format("{} = {}", setting.key, *setting.after));
    }
  }
  for (auto& [name, body] : new_tables) doc.add_table(name, std::move(body));

  std::string text = doc.text();
  // The edit must read back as exactly the settings being saved; a file laid
  // out in a way this editor does not follow is written whole instead.
  Config expected = config;
  expected.broker.username.reset();
  expected.broker.password.reset();
  auto reread = Config::parse(text);
  if (!reread || !(*reread == expected)) return std::nullopt;
  return text;
}

}  // namespace quorell
