// The open popup: while one is open every key goes to it, it answers what it
// made of the key, and the holder closes it when it says Close. A table of
// keys per popup, through the same door the loop uses (handle_key).
#include "popup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <term/buffer.hpp>
#include <vector>

#include "app.hpp"
#include "connected_app.hpp"

namespace quorell::tui {
namespace {

using testing::ConnectedApp;
using testing::press;

Account paper_account(std::string id) { return quorell::testing::account(std::move(id), {}, true); }

TEST(OpenPopupTest, EachPopupSaysWhatItMadeOfTheKey) {
  struct Case {
    const char* name;
    std::function<void(App&)> open;
    term::KeyEvent key;
    PopupKey answer;
  };
  const auto form = [](App& app) { app.popup.open(OrderEntry{}); };
  const auto form_on_side = [](App& app) { app.popup.open(OrderEntry{}).field = OE_SIDE; };
  // The editor opens on the Broker field; the URL field is one Tab away.
  const auto editor_on_url = [](App& app) {
    ConfigEditor& editor = app.popup.open(ConfigEditor{});
    editor.field = 1;
  };
  const auto switcher = [](App& app) { app.popup.open(AccountSwitcher{}); };
  const auto help = [](App& app) { app.popup.open(HelpOverlay{}); };
  const Case cases[] = {
      {"form: a letter is typed", form, press(U'a'), PopupKey::Used},
      {"form: Up means nothing", form, press(term::Key::Up), PopupKey::Ignored},
      {"form: a letter on a choice means nothing", form_on_side, press(U'a'), PopupKey::Ignored},
      {"form: Left flips a choice", form_on_side, press(term::Key::Left), PopupKey::Used},
      {"form: Backspace on an empty field means nothing", form, press(term::Key::Backspace),
       PopupKey::Ignored},
      {"form: Tab moves", form, press(term::Key::Tab), PopupKey::Used},
      {"form: Enter tries to send", form, press(term::Key::Enter), PopupKey::Used},
      {"form: Esc closes", form, press(term::Key::Esc), PopupKey::Close},
      {"editor: a letter is typed", editor_on_url, press(U'x'), PopupKey::Used},
      {"editor: Left on a text field means nothing", editor_on_url, press(term::Key::Left),
       PopupKey::Ignored},
      {"editor: Down means nothing", editor_on_url, press(term::Key::Down), PopupKey::Ignored},
      {"editor: Esc closes", editor_on_url, press(term::Key::Esc), PopupKey::Close},
      {"switcher: Down moves", switcher, press(term::Key::Down), PopupKey::Used},
      {"switcher: Tab means nothing", switcher, press(term::Key::Tab), PopupKey::Ignored},
      {"switcher: q closes", switcher, press(U'q'), PopupKey::Close},
      {"switcher: Enter on a paper account switches and closes", switcher, press(term::Key::Enter),
       PopupKey::Close},
      {"help: any key closes", help, press(U'x'), PopupKey::Close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    t.app.state.accounts = {paper_account("P1"), paper_account("P2")};
    c.open(t.app);
    const OpenPopup before = t.app.popup;
    EXPECT_EQ(t.app.popup.key(t.app, c.key), c.answer);
    EXPECT_EQ(t.app.popup.is_open(), c.answer != PopupKey::Close);
    if (c.answer == PopupKey::Ignored) {
      EXPECT_TRUE(t.app.popup == before) << "an ignored key changed the popup";
    }
  }
}

TEST(OpenPopupTest, AnOpenPopupTakesEveryKeyAndNoneIsDrawnWhenClosed) {
  ConnectedApp t;
  // q would quit from the main screen; inside the form it is a letter.
  t.app.popup.open(OrderEntry{});
  EXPECT_EQ(handle_key(t.app, press(U'q')), KeyOutcome::Continue);
  ASSERT_TRUE(t.app.popup.is<OrderEntry>());
  EXPECT_EQ(t.app.popup.as<OrderEntry>()->symbol.text(), "Q");
  EXPECT_EQ(t.app.popup.as<ConfigEditor>(), nullptr);

  // Opening another popup replaces the open one.
  t.app.popup.open(HelpOverlay{});
  EXPECT_FALSE(t.app.popup.is<OrderEntry>());
  EXPECT_TRUE(t.app.popup.is<HelpOverlay>());

  // With none open, keys go to the main screen and nothing is drawn over it.
  t.app.popup.close();
  EXPECT_EQ(t.app.popup.key(t.app, press(U'x')), PopupKey::Ignored);
  term::Buffer buf(term::Rect{0, 0, 10, 3});
  t.app.popup.draw(buf, buf.area(), t.app);
  EXPECT_EQ(term::buffer_lines(buf),
            (std::vector<std::string>{"          ", "          ", "          "}));
  EXPECT_EQ(handle_key(t.app, press(U'q')), KeyOutcome::Quit);
}

}  // namespace
}  // namespace quorell::tui
