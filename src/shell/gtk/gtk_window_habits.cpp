// What a Linux player expects of the main window besides its page: it comes back at the size and
// zoom it was left at, it answers the usual shortcuts, and it carries the program's icon.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/core_texts.h"
#include "core/data_dir.h"
#include "core/field_list.h"
#include "core/files.h"
#include "core/json_read.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/page_files.h"

namespace km::gtk {
namespace {

using jr::Source;

constexpr std::string_view kPlaceFile = "window.json";
// No window is wider or taller than X11 can draw.
constexpr uint32_t kLargestSide = 32767;
// The page's zoom steps, in percent, as browsers have them.
constexpr std::array<uint32_t, 13> kZoomSteps = {50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200, 250, 300};

constexpr auto kPlaceFields = [] {
  using namespace record_fields;
  return record("MainWindowPlace", field("width", jr::Presence::Defaulted, &MainWindowPlace::width),
                field("height", jr::Presence::Defaulted, &MainWindowPlace::height),
                field("maximized", jr::Presence::Defaulted, &MainWindowPlace::maximized),
                field("zoom_percent", jr::Presence::Defaulted, &MainWindowPlace::zoom_percent));
}();

Status read_value(Source& src, uint32_t& target) { return jr::into(target, jr::read_u32)(src); }
Status read_value(Source& src, bool& target) { return jr::into(target, jr::read_bool)(src); }

// The step nearest to `percent` (the smaller of two as near).
uint32_t nearest_zoom_step(uint32_t percent) {
  uint32_t best = kZoomSteps.front();
  for (uint32_t step : kZoomSteps) {
    const auto distance = [percent](uint32_t s) { return s > percent ? s - percent : percent - s; };
    if (distance(step) < distance(best)) best = step;
  }
  return best;
}

std::filesystem::path place_file() {
  auto folder = resolve_settings_dir();
  return folder.ok() ? *folder / kPlaceFile : std::filesystem::path();
}

// The key a shortcut is read from: the one pressed, or, when that types a letter of a script other
// than Latin (a Cyrillic or Greek layout), the same key on the first layout, as GTK's own shortcuts
// do.
unsigned shortcut_key(unsigned keyval, unsigned first_layout_keyval) {
  const uint32_t typed = gdk_keyval_to_unicode(keyval);
  return typed >= 0x80 && first_layout_keyval != 0 ? first_layout_keyval : keyval;
}

GdkPixbuf* decode_png(const unsigned char* bytes, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* image = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    if (image != nullptr) g_object_ref(image);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

}  // namespace

MainWindowPlace main_window_place_from_json(std::string_view text) {
  MainWindowPlace place;
  const Status read = jr::read_document(text, [&](Source& src) {
    return record_fields::read_fields(src, place, kPlaceFields,
                                      [](Source& s, auto& target) { return read_value(s, target); });
  });
  if (!read.ok()) return MainWindowPlace{};
  place.width = std::clamp<uint32_t>(place.width, config::kMainWindowMinWidth, kLargestSide);
  place.height = std::clamp<uint32_t>(place.height, config::kMainWindowMinHeight, kLargestSide);
  place.zoom_percent = nearest_zoom_step(place.zoom_percent);
  return place;
}

std::string main_window_place_to_json(const MainWindowPlace& place) {
  const ordered_json doc =
      record_fields::fields_to_json(place, kPlaceFields, [](auto value) { return ordered_json(value); });
  return doc.dump(2) + "\n";
}

MainWindowPlace read_main_window_place() {
  const std::filesystem::path file = place_file();
  if (file.empty()) return MainWindowPlace{};
  auto bytes = read_file_bytes(file);
  return bytes.ok() ? main_window_place_from_json(*bytes) : MainWindowPlace{};
}

void keep_main_window_place(const MainWindowPlace& place) {
  const std::filesystem::path file = place_file();
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const Status written = write_file_replacing(file, main_window_place_to_json(place));
  // The window opens at its default size next time; nothing else depends on the file.
  if (!written.ok())
    std::fprintf(stderr, "%s: could not keep the window's size in %s: %s\n", std::string(texts::kProductName).c_str(),
                 file.c_str(), written.error().c_str());
}

uint32_t next_zoom_percent(uint32_t percent, int direction) {
  if (direction == 0) return 100;
  const uint32_t at = nearest_zoom_step(percent);
  const auto* step = std::find(kZoomSteps.begin(), kZoomSteps.end(), at);
  if (direction > 0) return step + 1 == kZoomSteps.end() ? at : *(step + 1);
  return step == kZoomSteps.begin() ? at : *(step - 1);
}

WindowShortcut window_shortcut(unsigned keyval, unsigned modifiers, unsigned first_layout_keyval) {
  const unsigned held =
      modifiers & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK);
  const bool control = held == GDK_CONTROL_MASK;
  const bool control_shift = held == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (!control && !control_shift) return WindowShortcut::None;
  switch (gdk_keyval_to_lower(shortcut_key(keyval, first_layout_keyval))) {
    case GDK_KEY_q: return control ? WindowShortcut::Quit : WindowShortcut::None;
    case GDK_KEY_w: return control ? WindowShortcut::CloseWindow : WindowShortcut::None;
    // Ctrl and the key that has + on it, shifted or not, as on a US keyboard (=) and the keypad.
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add: return WindowShortcut::ZoomIn;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract: return WindowShortcut::ZoomOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: return control ? WindowShortcut::ZoomReset : WindowShortcut::None;
    default: return WindowShortcut::None;
  }
}

WindowShortcut window_shortcut_of(const GdkEventKey* event) {
  guint first_layout = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  if (keymap != nullptr)
    gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, static_cast<GdkModifierType>(event->state), 0,
                                        &first_layout, nullptr, nullptr, nullptr);
  return window_shortcut(event->keyval, event->state, first_layout);
}

GList* window_icons() {
  const std::array<std::pair<const unsigned char*, size_t>, 3> pngs = {{{kWindowIcon32Png, kWindowIcon32Png_size},
                                                                        {kWindowIcon128Png, kWindowIcon128Png_size},
                                                                        {kWindowIcon256Png, kWindowIcon256Png_size}}};
  GList* icons = nullptr;
  for (const auto& [bytes, size] : pngs) {
    if (GdkPixbuf* image = decode_png(bytes, size)) icons = g_list_append(icons, image);
  }
  return icons;
}

}  // namespace km::gtk
