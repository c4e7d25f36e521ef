// Handing keys to the open popup and drawing it.
#include "popup.hpp"

namespace quorell::tui {

namespace {

// Every alternative but "none" must be a whole component.
template <typename Variant>
struct AllComponents;
// Matches only a variant whose first alternative is monostate, which also makes a
// default-constructed holder start closed. The fold then tests each remaining type.
template <typename... P>
struct AllComponents<std::variant<std::monostate, P...>>
    : std::bool_constant<(PopupComponent<P> && ...)> {};
static_assert(AllComponents<OpenPopup::Any>::value,
              "every popup needs key(App&, const KeyEvent&) -> PopupKey and a const draw");

}  // namespace

PopupKey OpenPopup::key(App& app, const term::KeyEvent& key) {
  // The answer is kept until the visit has returned: close() destroys the popup, whose own key
  // handler would otherwise still be running.
  const PopupKey answer = std::visit(
      [&app, &key](auto& popup) -> PopupKey {
        // The branch must be decided at compile time, since monostate has no key() to call.
        if constexpr (std::is_same_v<std::decay_t<decltype(popup)>, std::monostate>) {
          return PopupKey::Ignored;
        } else {
          return popup.key(app, key);
        }
      },
      popup_);
  if (answer == PopupKey::Close) close();
  return answer;
}

void OpenPopup::draw(term::Buffer& buf, term::Rect area, const App& app) const {
  std::visit(
      [&](const auto& popup) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(popup)>, std::monostate>) {
          popup.draw(buf, area, app);
        }
      },
      popup_);
}

}  // namespace quorell::tui
