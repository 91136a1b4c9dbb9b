/*
 * Drives the input field through keys and direct calls and checks text, cursor, history and
 * callbacks. A small recorder owns an editor and logs what its change and submit callbacks
 * receive, so tests can also count calls. Some tests set the public cursor directly to reach a
 * position without key presses. Steps within a test build on the state left by the earlier ones,
 * so their order matters.
 */
#include "internal/tui/editor.hpp"

#include <gtest/gtest.h>

namespace internal::tui {
namespace {

using K = keys::Name;

// The callbacks capture `this`, so a Recorder must stay where it was built: a copy's editor would
// still log into the original.
struct Recorder {
  Editor e = Editor::with_prompt("> ");
  std::vector<std::u16string> changes, submits;
  Recorder() {
    e.on_change = [this](const std::u16string& t) { changes.push_back(t); };
    e.on_submit = [this](const std::u16string& t) { submits.push_back(t); };
  }
  // Inserts unit by unit, so each unit causes its own change call. Characters outside the 16-bit
  // range go through insert_char directly in these tests.
  void type(std::u16string_view s) {
    for (char16_t c : s) e.insert_char(c);
  }
};

TEST(TuiEditor, SupplementaryCharactersMoveAsOne) {
  Recorder r;
  r.e.insert_char(U'a');
  r.e.insert_char(U'\U0001F600');
  // One unit for the letter and two for the pair.
  EXPECT_EQ(r.e.cursor, 3);
  r.e.handle_key(Key::of(K::Left));
  EXPECT_EQ(r.e.cursor, 1);
  r.e.handle_key(Key::of(K::Right));
  EXPECT_EQ(r.e.cursor, 3);
  r.e.handle_key(Key::of(K::Backspace));
  EXPECT_EQ(r.e.text, u"a");
  r.e.insert_char(U'\U0001F600');
  r.e.cursor = 1;
  r.e.handle_key(Key::of(K::Delete));
  EXPECT_EQ(r.e.text, u"a");
  EXPECT_EQ(r.e.cursor, 1);
}

TEST(TuiEditor, NoOpEditsCallNoCallback) {
  Recorder r;
  r.e.handle_key(Key::of(K::Backspace));
  r.type(u"ab");
  // Drops the two calls made by typing, so that the final check sees the keys below only.
  r.changes.clear();
  r.e.handle_key(Key::of(K::Delete));  // at the end
  r.e.handle_key(Key::of(K::Home));
  r.e.handle_key(Key::of(K::Backspace));  // at 0
  r.e.handle_key(Key::ctrl('e'));
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(r.e.cursor, 2);
}

TEST(TuiEditor, DeleteWordLeft) {
  Recorder r;
  r.type(u"hello world  ");
  r.e.handle_key(Key::ctrl('w'));
  EXPECT_EQ(r.e.text, u"hello ");
  Recorder s;
  s.type(u"hello ");
  s.e.insert_char(U'\U0001F600');
  s.e.handle_key(Key::ctrl('w'));
  // The pair before the cursor stops the deletion at once, so the space and the word before it
  // stay too.
  EXPECT_EQ(s.e.text, u"hello \U0001F600");
  // Six calls for "hello ", one for the pair and one for Ctrl-W.
  EXPECT_EQ(s.changes.size(), 8u);  // called also when nothing was removed
}

TEST(TuiEditor, ControlKeys) {
  Recorder r;
  r.type(u"abc");
  EXPECT_TRUE(r.e.handle_key(Key::ctrl('d')));  // non-empty: nothing, but used
  EXPECT_EQ(r.e.text, u"abc");
  r.e.handle_key(Key::ctrl('c'));  // no handler: clears
  EXPECT_EQ(r.e.text, u"");
  EXPECT_TRUE(r.e.handle_key(Key::ctrl('d')));  // empty without handler: nothing
  int ctrl_d = 0;
  r.e.set_on_ctrl_d([&] { ++ctrl_d; });
  r.e.handle_key(Key::ctrl('d'));
  EXPECT_EQ(ctrl_d, 1);
  r.type(u"abcd");
  // With the cursor between "ab" and "cd", Ctrl-K removes what follows it. Typing "cd" then
  // restores four letters, and Ctrl-U from position 1 removes just the "a".
  r.e.cursor = 2;
  r.e.handle_key(Key::ctrl('k'));
  EXPECT_EQ(r.e.text, u"ab");
  r.type(u"cd");
  r.e.cursor = 1;
  r.e.handle_key(Key::ctrl('u'));
  EXPECT_EQ(r.e.text, u"bcd");
  EXPECT_EQ(r.e.cursor, 0);
  // Keys the editor does not handle must give false, so that the caller can tell they were not
  // used.
  for (Key k : {Key::ctrl('x'), Key::alt('b'), Key::of(K::Tab), Key::of(K::PageUp), Key::of(K::F5),
                Key::of(K::PasteStart), Key::of(K::Unrecognized)})
    EXPECT_FALSE(r.e.handle_key(k));
}

TEST(TuiEditor, History) {
  Recorder r;
  r.type(u" hi ");
  r.e.handle_key(Key::of(K::Enter));
  r.type(u" hi ");
  r.e.submit();
  r.type(u"   ");
  r.e.submit();
  // The second " hi " repeats the newest entry and the third text is blank, so one entry remains,
  // with its spaces, although all three were submitted.
  EXPECT_EQ(r.e.history, std::vector<std::u16string>{u" hi "});
  EXPECT_EQ(r.submits.size(), 3u);
  EXPECT_EQ(r.e.history_index, 1);
  r.e.add_to_history(u"two");
  r.e.handle_key(Key::of(K::Up));
  EXPECT_EQ(r.e.text, u"two");
  // Typing into a recalled entry leaves the index alone, so the next Up goes on to the older entry
  // and the edit is lost.
  r.type(u"x");
  r.e.handle_key(Key::of(K::Up));
  EXPECT_EQ(r.e.text, u" hi ");
  EXPECT_EQ(r.e.cursor, 4);
  r.e.handle_key(Key::of(K::Up));  // at the oldest: nothing
  EXPECT_EQ(r.e.text, u" hi ");
  r.e.handle_key(Key::of(K::Down));
  r.e.handle_key(Key::of(K::Down));
  EXPECT_EQ(r.e.text, u"");
  // Two entries plus 1001 make 1003, so the limit of 1000 drops three. The last character differs
  // for each entry, and the digit after the "e" shows which one is now the oldest.
  for (int i = 0; i < 1001; ++i)
    r.e.add_to_history(std::u16string(u"e") + static_cast<char16_t>(u'0' + i % 10) +
                       static_cast<char16_t>(i));
  EXPECT_EQ(r.e.history.size(), 1000u);
  EXPECT_EQ(r.e.history.front()[1], u'1');  // " hi " and "two" and the first added are gone
}

TEST(TuiEditor, NewEditorDownEmptiesAndUpDoesNothing) {
  Recorder r;
  r.type(u"x");
  // The index of a new editor is -1, so Up returns before it touches the text.
  r.e.handle_key(Key::of(K::Up));
  EXPECT_EQ(r.e.text, u"x");
  r.e.handle_key(Key::of(K::Down));
  EXPECT_EQ(r.e.text, u"");
  EXPECT_EQ(r.e.history_index, 0);
}

TEST(TuiEditor, CharOffsets) {
  std::u16string t = u"a\U0001F600b";
  EXPECT_EQ(next_char_offset(t, 0), 1);
  EXPECT_EQ(next_char_offset(t, 1), 3);
  // Offset 2 lies inside the pair and gives the pair's end; offset 9 lies past the text and gives
  // its size.
  EXPECT_EQ(next_char_offset(t, 2), 3);
  EXPECT_EQ(next_char_offset(t, 9), 4);
  EXPECT_EQ(previous_char_offset(t, 0), 0);
  EXPECT_EQ(previous_char_offset(t, 3), 1);
  EXPECT_EQ(previous_char_offset(t, 4), 3);
  std::u16string lone = u"a";
  // A first half at the end of the text has no partner and counts as one unit.
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(next_char_offset(lone, 1), 2);
}

}  // namespace
}  // namespace internal::tui
