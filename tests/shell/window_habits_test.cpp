// The main window's habits apart from a display: which key presses are its shortcuts, the zoom's
// steps, the size and zoom kept in the settings folder between runs, and the icon's sizes.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "shell/gtk/gtk_internal.h"
#include "support/temp_dir.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using gtk::MainWindowPlace;
using gtk::WindowShortcut;
using testing::ScopedEnv;
using testing::TempDir;

// One key press and the shortcut it should give. first_layout_keyval is what the same key would
// give on the keyboard's first layout, and pressed is the name shown when a case fails.
struct ShortcutCase {
  const char* pressed;
  unsigned keyval;
  unsigned modifiers;
  unsigned first_layout_keyval;
  WindowShortcut shortcut;
};

constexpr unsigned kCtrl = GDK_CONTROL_MASK;
constexpr unsigned kShift = GDK_SHIFT_MASK;

TEST(WindowShortcuts, EachKeyPressIsItsShortcutOrNone) {
  // Caps Lock and Num Lock (GDK_MOD2_MASK) must not get in the way of a shortcut, while Alt added
  // to Ctrl does. Shift turns Ctrl+Q and Ctrl+W into nothing but is allowed for plus and minus,
  // which need it on some keyboards. The first layout's key is used for the Cyrillic letters, but
  // not for the apostrophe, which counts as typed.
  const std::vector<ShortcutCase> cases = {
      {"Ctrl+Q", GDK_KEY_q, kCtrl, GDK_KEY_q, WindowShortcut::Quit},
      {"Ctrl+Q with Caps Lock", GDK_KEY_Q, kCtrl | GDK_LOCK_MASK, GDK_KEY_q, WindowShortcut::Quit},
      {"Ctrl+Q with Num Lock", GDK_KEY_q, kCtrl | GDK_MOD2_MASK, GDK_KEY_q, WindowShortcut::Quit},
      {"Q alone", GDK_KEY_q, 0, GDK_KEY_q, WindowShortcut::None},
      {"Ctrl+Shift+Q", GDK_KEY_Q, kCtrl | kShift, GDK_KEY_q, WindowShortcut::None},
      {"Ctrl+Alt+Q", GDK_KEY_q, kCtrl | GDK_MOD1_MASK, GDK_KEY_q, WindowShortcut::None},
      {"Super+Q", GDK_KEY_q, GDK_SUPER_MASK, GDK_KEY_q, WindowShortcut::None},
      {"Ctrl+W", GDK_KEY_w, kCtrl, GDK_KEY_w, WindowShortcut::CloseWindow},
      {"Ctrl+Shift+W", GDK_KEY_W, kCtrl | kShift, GDK_KEY_w, WindowShortcut::None},
      {"Ctrl+plus", GDK_KEY_plus, kCtrl | kShift, GDK_KEY_plus, WindowShortcut::ZoomIn},
      {"Ctrl+= (the plus key unshifted)", GDK_KEY_equal, kCtrl, GDK_KEY_equal, WindowShortcut::ZoomIn},
      {"Ctrl+keypad plus", GDK_KEY_KP_Add, kCtrl | GDK_MOD2_MASK, GDK_KEY_KP_Add, WindowShortcut::ZoomIn},
      {"plus alone", GDK_KEY_plus, kShift, GDK_KEY_plus, WindowShortcut::None},
      {"Ctrl+minus", GDK_KEY_minus, kCtrl, GDK_KEY_minus, WindowShortcut::ZoomOut},
      {"Ctrl+Shift+minus", GDK_KEY_underscore, kCtrl | kShift, GDK_KEY_underscore, WindowShortcut::ZoomOut},
      {"Ctrl+keypad minus", GDK_KEY_KP_Subtract, kCtrl, GDK_KEY_KP_Subtract, WindowShortcut::ZoomOut},
      {"Ctrl+0", GDK_KEY_0, kCtrl, GDK_KEY_0, WindowShortcut::ZoomReset},
      {"Ctrl+keypad 0", GDK_KEY_KP_0, kCtrl | GDK_MOD2_MASK, GDK_KEY_KP_0, WindowShortcut::ZoomReset},
      {"Ctrl+Shift+0", GDK_KEY_parenright, kCtrl | kShift, GDK_KEY_parenright, WindowShortcut::None},
      {"Ctrl+A", GDK_KEY_a, kCtrl, GDK_KEY_a, WindowShortcut::None},
      // A Cyrillic layout: the keys where Q and W are on the first layout.
      {"Ctrl+Q on a Cyrillic layout", GDK_KEY_Cyrillic_shorti, kCtrl, GDK_KEY_q, WindowShortcut::Quit},
      {"Ctrl+W on a Cyrillic layout", GDK_KEY_Cyrillic_tse, kCtrl, GDK_KEY_w, WindowShortcut::CloseWindow},
      // A Latin layout of its own (Dvorak): the letter typed counts, not the key's place.
      {"Ctrl+' where Q is on QWERTY", GDK_KEY_apostrophe, kCtrl, GDK_KEY_q, WindowShortcut::None},
      {"Ctrl+Q where ' is on QWERTY", GDK_KEY_q, kCtrl, GDK_KEY_apostrophe, WindowShortcut::Quit},
  };
  for (const ShortcutCase& c : cases) {
    // The modifiers go in raw, lock bits included, so leaving those out is the work of
    // window_shortcut.
    EXPECT_EQ(gtk::window_shortcut(c.keyval, c.modifiers, c.first_layout_keyval), c.shortcut) << c.pressed;
  }
}

TEST(WindowZoom, StepsInAndOutBetweenHalfAndThreeTimes) {
  struct Case {
    uint32_t from;
    int direction;
    uint32_t to;
  };
  // Direction 1 is in, -1 out and 0 back to 100. For 123 the nearest step is 125, and the move
  // starts there: in gives 150 and out gives 110, not the neighbours of 123 itself. Values past
  // either end count as that end, so 1000 stays at 300 and 0 at 50.
  const std::vector<Case> cases = {{100, 1, 110},
                                   {110, 1, 125},
                                   {250, 1, 300},
                                   {300, 1, 300},
                                   {100, -1, 90},
                                   {67, -1, 50},
                                   {50, -1, 50},
                                   // A zoom between the steps goes on from the nearest one.
                                   {123, 1, 150},
                                   {123, -1, 110},
                                   {1000, 1, 300},
                                   {0, -1, 50},
                                   // 0 is back to the normal size from anywhere.
                                   {300, 0, 100},
                                   {50, 0, 100},
                                   {100, 0, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(gtk::next_zoom_percent(c.from, c.direction), c.to) << c.from << " " << c.direction;
  }
}

TEST(WindowPlace, TheFileIsReadWithinTheWindowsLimits) {
  const MainWindowPlace defaults;
  // Pins the defaults as numbers, since later cases compare with the defaults object and would
  // follow a change in it unnoticed.
  EXPECT_EQ(defaults, (MainWindowPlace{980, 720, false, 100}));
  struct Case {
    const char* text;
    MainWindowPlace place;
  };
  // A number out of range is corrected by itself and the other fields are kept: 300 by 100 becomes
  // 720 by 520, and a zoom of 120 goes to 125, which is 5 away where 110 is 10 away. A field of
  // the wrong kind drops the whole file instead, so a width of -5 also loses the good height of
  // 800. Unknown members such as "monitor" are passed over.
  const std::vector<Case> cases = {
      {R"({"width":1100,"height":800,"maximized":true,"zoom_percent":125})", {1100, 800, true, 125}},
      {R"({"height":800})", {980, 800, false, 100}},
      {R"({"width":1100,"height":800,"maximized":false,"zoom_percent":125,"monitor":"HDMI-1"})",
       {1100, 800, false, 125}},
      // Below the window's minimum, beyond what X11 draws, between the zoom's steps and beyond them.
      {R"({"width":300,"height":100})", {720, 520, false, 100}},
      {R"({"width":100000,"height":40000})", {32767, 32767, false, 100}},
      {R"({"zoom_percent":120})", {980, 720, false, 125}},
      {R"({"zoom_percent":0})", {980, 720, false, 50}},
      {R"({"zoom_percent":900})", {980, 720, false, 300}},
      // What it cannot read gives the defaults, whole.
      {R"({"width":-5,"height":800})", defaults},
      {R"({"width":1100.5,"height":800})", defaults},
      {R"({"width":"1100","height":800})", defaults},
      {R"({"width":1100,"height":800)", defaults},
      {"", defaults},
      {"[]", defaults},
  };
  for (const Case& c : cases) EXPECT_EQ(gtk::main_window_place_from_json(c.text), c.place) << c.text;

  // Each field differs from its default, so one lost on the way shows up. The zoom has to be one
  // of the steps, or reading it back would round it.
  const MainWindowPlace left{1234, 777, true, 175};
  // The text is compared exactly, with its indentation, the order of its members and the line
  // break at the end.
  EXPECT_EQ(gtk::main_window_place_to_json(left),
            "{\n  \"width\": 1234,\n  \"height\": 777,\n  \"maximized\": true,\n  \"zoom_percent\": 175\n}\n");
  EXPECT_EQ(gtk::main_window_place_from_json(gtk::main_window_place_to_json(left)), left);
}

TEST(WindowIcon, DecodesToEverySizeTheIconThemeHas) {
  // The caller owns the list and a reference to each image in it, and gives both back below.
  GList* icons = gtk::window_icons();
  std::vector<std::pair<int, int>> sizes;
  for (GList* icon = icons; icon != nullptr; icon = icon->next) {
    auto* image = static_cast<GdkPixbuf*>(icon->data);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    sizes.emplace_back(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image));
  }
  // Frees the list's nodes and drops one reference per image. The sizes were copied out before, so
  // the check after it no longer needs the images.
  g_list_free_full(icons, g_object_unref);
  // The order counts as well, from the smallest image to the largest.
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{32, 32}, {128, 128}, {256, 256}}));
}

// The file sits in the settings folder, wherever XDG_CONFIG_HOME puts it, made when it is missing.
TEST(WindowPlace, IsKeptInTheSettingsFolderFromOneRunToTheNext) {
  TempDir tmp;
  // Points the default folder, .config under HOME, into the temporary folder, so that the test
  // does not touch the settings of whoever runs it.
  ScopedEnv home("HOME", tmp.path().string());
  // Both passes run in one process, so a settings path remembered from the first would make the
  // second fail.
  for (const bool config_home : {false, true}) {
    SCOPED_TRACE(config_home ? "XDG_CONFIG_HOME set" : "the default folder");
    const fs::path config = tmp.path() / (config_home ? "elsewhere" : ".config");
    ScopedEnv variable("XDG_CONFIG_HOME",
                       config_home ? std::optional<std::string>(config.string()) : std::optional<std::string>());
    // Nothing has been written in this pass's folder yet, and a missing file gives the defaults.
    // In the second pass this also shows that the first folder's file is not read.
    EXPECT_EQ(gtk::read_main_window_place(), MainWindowPlace{});
    const MainWindowPlace left{1100, 800, false, 90};
    // Neither the settings folder nor the app's folder in it exists in the first pass before this
    // call, which has to make both.
    gtk::keep_main_window_place(left);
    const fs::path file = config / "com.kelvorsmods.app" / "window.json";
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(gtk::read_main_window_place(), left);
    // Spoiling this very file and getting the defaults back shows that the place is read from it
    // each time and not from memory, and that broken text is no error to the caller.
    ASSERT_TRUE(write_file(file, "not a window").ok());
    EXPECT_EQ(gtk::read_main_window_place(), MainWindowPlace{});
  }
}

}  // namespace
}  // namespace km
