/*
 * Checks how raw terminal input becomes input events. decode_input takes one RawInput (a character
 * or a terminfo key-code name) and an optional follower, and returns a KeyEvent, ResizeEvent or
 * OtherEvent. A table of Case rows is run through it and each result is compared with the expected
 * event. A second test checks that is_escape marks only the escape character and that a follower
 * after other input is ignored.
 */
#include <gtest/gtest.h>

#include "tui/keys.h"

namespace tui {
namespace {

// One table row. follow is passed as decode_input's second argument and is set only in rows whose
// first input is escape.
struct Case {
  RawInput first;
  std::optional<RawInput> follow;
  InputEvent want;
};

// Names the decoded event for a failure message, so that a mismatch shows what came back as well
// as what was wanted.
std::string text_of(const InputEvent& e) {
  if (const auto* k = std::get_if<KeyEvent>(&e)) return describe(*k);
  return std::holds_alternative<ResizeEvent>(e) ? "resize" : "other";
}

TEST(DecodeInput, TurnsTerminalInputIntoKeyEvents) {
  using R = RawInput;
  // Worked values from the rows below. A control code is the letter at that place in the alphabet,
  // so 0x03 gives Ctrl+c and 0x18 gives Ctrl+x. In the extended names the digit less one is a mask
  // of 1 Shift, 2 Alt and 4 Ctrl: kUP5 is Ctrl and kDC8 is all three. kUP9 gives plain Other.
  const std::vector<Case> cases{
      {R::character('a'), {}, KeyEvent::character('a')},
      {R::character('C'), {}, KeyEvent::character('C')},
      {R::character('!'), {}, KeyEvent::character('!')},
      {R::character(U'é'), {}, KeyEvent::character(U'é')},
      {R::character('\r'), {}, KeyEvent::named(KeyCode::Enter)},
      {R::character('\n'), {}, KeyEvent::named(KeyCode::Enter)},
      {R::character('\t'), {}, KeyEvent::named(KeyCode::Tab)},
      {R::character(0x7f), {}, KeyEvent::named(KeyCode::Backspace)},
      {R::character(0x08), {}, KeyEvent::named(KeyCode::Backspace)},
      // Control codes are Ctrl with a letter.
      {R::character(0x03), {}, KeyEvent::character('c', kCtrl)},
      {R::character(0x18), {}, KeyEvent::character('x', kCtrl)},
      {R::character(0x00), {}, KeyEvent::character(' ', kCtrl)},
      // A lone escape is Esc; followed within the delay it is the Alt prefix.
      {R::character(0x1b), {}, KeyEvent::named(KeyCode::Esc)},
      {R::character(0x1b), R::character('1'), KeyEvent::character('1', kAlt)},
      {R::character(0x1b), R::character('!'), KeyEvent::character('!', kAlt)},
      {R::character(0x1b), R::character(0x02), KeyEvent::character('b', kCtrl | kAlt)},
      {R::character(0x1b), R::character(0x1b), KeyEvent::named(KeyCode::Esc, kAlt)},
      {R::character(0x1b), R::key_code("KEY_UP"), KeyEvent::named(KeyCode::Up, kAlt)},
      // Key codes by their terminfo names.
      {R::key_code("KEY_UP"), {}, KeyEvent::named(KeyCode::Up)},
      {R::key_code("KEY_DOWN"), {}, KeyEvent::named(KeyCode::Down)},
      {R::key_code("KEY_BACKSPACE"), {}, KeyEvent::named(KeyCode::Backspace)},
      {R::key_code("KEY_ENTER"), {}, KeyEvent::named(KeyCode::Enter)},
      {R::key_code("KEY_BTAB"), {}, KeyEvent::named(KeyCode::Tab, kShift)},
      {R::key_code("KEY_SR"), {}, KeyEvent::named(KeyCode::Up, kShift)},
      {R::key_code("KEY_SLEFT"), {}, KeyEvent::named(KeyCode::Left, kShift)},
      {R::key_code("KEY_F(5)"), {}, KeyEvent{KeyCode::F, 5, 0}},
      {R::key_code("KEY_HOME"), {}, KeyEvent::named(KeyCode::Home)},
      // Extended names carry the xterm modifier number.
      {R::key_code("kUP5"), {}, KeyEvent::named(KeyCode::Up, kCtrl)},
      {R::key_code("kDN3"), {}, KeyEvent::named(KeyCode::Down, kAlt)},
      {R::key_code("kLFT2"), {}, KeyEvent::named(KeyCode::Left, kShift)},
      {R::key_code("kRIT6"), {}, KeyEvent::named(KeyCode::Right, kCtrl | kShift)},
      {R::key_code("kDC8"), {}, KeyEvent::named(KeyCode::Delete, kCtrl | kAlt | kShift)},
      {R::key_code("kUP9"), {}, KeyEvent::named(KeyCode::Other)},
      {R::key_code("KEY_FIND"), {}, KeyEvent::named(KeyCode::Other)},
      {R::key_code("KEY_RESIZE"), {}, ResizeEvent{}},
      {R::key_code("KEY_MOUSE"), {}, OtherEvent{}},
  };
  // Characters are printed by code-point number and key codes by name, so control characters stay
  // readable in the output.
  for (const auto& c : cases) {
    const auto got = decode_input(c.first, c.follow);
    EXPECT_EQ(got, c.want) << "input " << (c.first.is_key_code ? c.first.name : std::to_string(c.first.ch))
                           << " got " << text_of(got);
  }
}

TEST(DecodeInput, OnlyALoneEscapeWaitsForAFollower) {
  EXPECT_TRUE(is_escape(RawInput::character(0x1b)));
  EXPECT_FALSE(is_escape(RawInput::character('a')));
  // A key code that escape can prefix still decodes at once when it comes alone.
  EXPECT_FALSE(is_escape(RawInput::key_code("KEY_UP")));
  // A follower given to a non-escape is not looked at.
  EXPECT_EQ(decode_input(RawInput::character('a'), RawInput::character('b')), InputEvent{KeyEvent::character('a')});
}

}  // namespace
}  // namespace tui
