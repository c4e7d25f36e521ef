// The configuration editor popup.
#include "config_editor.hpp"

#include "app.hpp"
#include "credentials.hpp"

namespace quorell::tui {

ConfigEditor ConfigEditor::from_config(const Config& config) {
  ConfigEditor editor;
  if (auto credentials = load_credentials()) {
    editor.username = credentials->username;
    editor.password = credentials->password;
  }
  editor.broker = config.broker.broker_type;
  editor.url = config.broker.base_url;
  editor.gateway = config.broker.gateway_address.value_or("");
  editor.client_id = config.broker.client_id ? std::to_string(*config.broker.client_id) : "";
  editor.account = config.account.id.value_or("");
  editor.allow_live = config.account.allow_live;
  editor.debug_log = config.tui.debug_log.value_or("");
  return editor;
}

// FIXME: field editing, saving and drawing of the editor; for now the popup
// can only be left with Esc.
void config_editor_key(App& app, const term::KeyEvent& key) {
  if (key.code == term::Key::Esc) app.mode = Mode::Normal;
}

void draw_config_editor(term::Buffer&, term::Rect, const App&) {}

}  // namespace quorell::tui
