/*
 * Registers system-wide key chords with the X server over Qt's own connection, and can ask for a
 * window to be given the focus. GlobalHotkey::create reads the keyboard map, turns the chord into
 * a key code and modifier mask, grabs that on the root window and enters it in a process-wide
 * registry under a fresh id. A native event filter matches key events against the registered grabs
 * and posts the action to the main queue by id. The registry only points at grabs that
 * GlobalHotkey objects own, and it has no lock, so it must stay on the main thread.
 */
#include "platform/global_hotkey.h"
#include "platform/qt_x11.h"

#include "platform/dispatch.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace murla::platform {

namespace {

// Key symbols the modifier map is searched for.
constexpr std::uint32_t kNumLockSym = 0xff7f;
constexpr std::array<std::uint32_t, 2> kSuperSyms = {0xffeb, 0xffec};
constexpr std::array<std::uint32_t, 2> kAltSyms = {0xffe9, 0xffea};
// The X error code for a grab that clashes with one another client holds; create() picks its
// failure text by it.
constexpr std::uint8_t kBadAccess = 10;

xcb_connection_t* connection() { return qtXcbConnection(); }

// Takes the first screen's root, or none when the setup lists no screens.
xcb_window_t rootWindow(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  return it.rem ? it.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

// The keyboard as the server maps it now: key codes to symbols, and the
// modifier bits that hold Num Lock, Super and Alt.
struct KeyboardMap {
  std::uint8_t minKeycode = 0;
  std::uint8_t perKeycode = 0;
  // One flat table, perKeycode symbols to a key, starting at minKeycode: with a minimum of 8 and 7
  // symbols per key, key code 38 begins at (38 - 8) * 7 = 210.
  std::vector<xcb_keysym_t> syms;
  // Zero means no modifier carries Num Lock. The Super and Alt defaults stand when the modifier
  // map cannot be read or lacks those keys.
  std::uint16_t numLock = 0;
  std::uint16_t super = XCB_MOD_MASK_4;
  std::uint16_t alt = XCB_MOD_MASK_1;

  static std::optional<KeyboardMap> read(xcb_connection_t* c) {
    KeyboardMap map;
    const xcb_setup_t* setup = xcb_get_setup(c);
    map.minKeycode = setup->min_keycode;
    // X key codes start no lower than 8, so even the full range, 8 to 255, gives 248 and fits the
    // byte.
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* keys = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    if (!keys) return std::nullopt;
    map.perKeycode = keys->keysyms_per_keycode;
    const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(keys);
    // The symbols lie inside the reply, so they are copied out before it is freed.
    map.syms.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(keys));
    std::free(keys);

    auto* mods = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (mods) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      const int perMod = mods->keycodes_per_modifier;
      // The reply has one row of key codes per modifier, in bit order, with 0 in unused slots. The
      // lowest row holding a key with one of the symbols wins: Num Lock found in row 4 gives 1 <<
      // 4 = 16, the Mod2 bit.
      auto bitHolding = [&](auto syms) -> std::optional<std::uint16_t> {
        for (int mod = 0; mod < 8; ++mod)
          for (int k = 0; k < perMod; ++k)
            for (std::uint32_t sym : syms)
              if (codes[mod * perMod + k] && map.symbolsOf(codes[mod * perMod + k], sym))
                return static_cast<std::uint16_t>(1u << mod);
        return std::nullopt;
      };
      map.numLock = bitHolding(std::array<std::uint32_t, 1>{kNumLockSym}).value_or(0);
      map.super = bitHolding(kSuperSyms).value_or(XCB_MOD_MASK_4);
      map.alt = bitHolding(kAltSyms).value_or(XCB_MOD_MASK_1);
      std::free(mods);
    }
    return map;
  }

  bool symbolsOf(xcb_keycode_t code, std::uint32_t sym) const {
    // A code below the minimum would turn into a huge index in the unsigned conversion below.
    if (code < minKeycode || perKeycode == 0) return false;
    const std::size_t at = static_cast<std::size_t>(code - minKeycode) * perKeycode;
    for (std::size_t i = 0; i < perKeycode && at + i < syms.size(); ++i)
      if (syms[at + i] == sym) return true;
    return false;
  }

  // The first key code whose first symbol is `sym`, else the first that
  // yields it at any level.
  std::optional<xcb_keycode_t> keycodeFor(std::uint32_t sym) const {
    if (perKeycode == 0) return std::nullopt;
    const std::size_t keys = syms.size() / perKeycode;
    // Levels are the outer loop, so a later key that gives the symbol unshifted beats an earlier
    // one that gives it only at a higher level.
    for (int level = 0; level < perKeycode; ++level)
      for (std::size_t k = 0; k < keys; ++k)
        if (syms[k * perKeycode + static_cast<std::size_t>(level)] == sym)
          return static_cast<xcb_keycode_t>(minKeycode + k);
    return std::nullopt;
  }

  // Shift and Control have fixed bits in X; Alt and Super sit wherever this keyboard's modifier
  // map puts them.
  std::uint16_t maskOf(std::uint32_t modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & kChordShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kChordControl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kChordAlt) mask |= alt;
    if (modifiers & kChordSuper) mask |= super;
    return mask;
  }
};

}  // namespace

// What one registration holds on the server. Destroying it ungrabs nothing, so release() has to
// run first; variants lists just the masks the server granted.
struct GlobalHotkey::Grab {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_keycode_t keycode = 0;
  std::uint16_t mask = 0;
  std::uint16_t ignored = 0;  // lock bits a press may carry
  std::vector<std::uint16_t> variants;
  bool down = false;  // between a press and its release: repeats are not presses

  // Ungrabs every variant held and waits until the server has done so, so
  // the chord is free for others when this returns.
  void release() {
    for (std::uint16_t v : variants) xcb_ungrab_key(connection, keycode, root, v);
    variants.clear();
    // Ungrabs have no reply. The server handles a client's requests in order, so the answer to
    // this later query, itself discarded, shows they are done.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
};

namespace {

// Both maps use the same id. Ids count up instead of being recycled on release, so a press still
// queued for a dropped registration does not reach a newer one.
struct Registry {
  std::uint32_t nextId = 1;
  std::map<std::uint32_t, GlobalHotkey::Action> handlers;
  std::map<std::uint32_t, GlobalHotkey::Grab*> grabs;
};

Registry& registry() {
  static Registry* r = new Registry();  // main thread; lives as long as the process
  return *r;
}

// Reads the key events of every grab off Qt's X connection.
class PressFilter final : public QAbstractNativeEventFilter {
 public:
  // Returning true keeps the event from Qt; events that match no grab go on as usual.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only flags events sent by another client, so it is masked off to get the kind.
    const std::uint8_t kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    for (auto& [id, grab] : registry().grabs) {
      if (key->event != grab->root || key->detail != grab->keycode) continue;
      // The key comes up whatever modifiers are still held (a modifier may
      // be let go first): the press is over.
      if (kind == XCB_KEY_RELEASE) {
        grab->down = false;
        return true;
      }
      // Drops the lock bits and everything above the eight modifier bits, such as mouse buttons.
      // Control+Alt (4 + 8 = 12) pressed with Caps Lock (2) and Num Lock (16) arrives as 30 and
      // compares as 12.
      if ((key->state & ~grab->ignored & 0xff) != grab->mask) continue;
      if (grab->down) return true;
      grab->down = true;
      const HotkeyPress press{key->time};
      // Looked up when it runs: a registration dropped meanwhile runs nothing.
      postMain([id = id, press] {
        auto it = registry().handlers.find(id);
        if (it != registry().handlers.end() && it->second) it->second(press);
      });
      return true;
    }
    return false;
  }
};

// Needs the application object to exist; create() gets here only once a chord has been granted.
void installFilterOnce() {
  static PressFilter* filter = nullptr;
  if (filter) return;
  filter = new PressFilter();  // lives as long as the application
  QCoreApplication::instance()->installNativeEventFilter(filter);
}

}  // namespace

bool hasX11Display() { return connection() != nullptr; }

// Returns null on failure and then writes the reason to whyNot, if given. The id is taken first,
// so a failed attempt uses one up.
std::unique_ptr<GlobalHotkey> GlobalHotkey::create(KeyChord chord, Action onPress, std::string* whyNot) {
  MURLA_ASSERT_MAIN_THREAD();
  const std::uint32_t id = registry().nextId++;
  auto fail = [&](std::string why) -> std::unique_ptr<GlobalHotkey> {
    if (whyNot) *whyNot = std::move(why);
    return nullptr;
  };
  xcb_connection_t* c = connection();
  if (!c) return fail("no X11 display");
  const auto map = KeyboardMap::read(c);
  if (!map) return fail("the keyboard map cannot be read");
  const auto keycode = map->keycodeFor(chord.keysym);
  if (!keycode) return fail("no key on this keyboard gives that symbol");

  auto grab = std::make_unique<Grab>();
  grab->connection = c;
  grab->root = rootWindow(c);
  grab->keycode = *keycode;
  // Key code and mask identify the chord from here on, so two symbols on the same key clash in the
  // check below.
  grab->mask = map->maskOf(chord.modifiers);
  // The server lets a client grab its own chord again, and the release of
  // either grab would end both: a chord this process holds is in use.
  for (const auto& [other, held] : registry().grabs)
    if (held->keycode == grab->keycode && held->mask == grab->mask) return fail("already in use");
  grab->ignored = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | map->numLock);
  // A grab matches modifiers exactly, so each lock state needs its own. For mask 12 with Num Lock
  // at 16 these are 12, 14, 28 and 30.
  std::vector<std::uint16_t> variants = {grab->mask, static_cast<std::uint16_t>(grab->mask | XCB_MOD_MASK_LOCK)};
  if (map->numLock) {
    variants.push_back(static_cast<std::uint16_t>(grab->mask | map->numLock));
    variants.push_back(static_cast<std::uint16_t>(grab->mask | map->numLock | XCB_MOD_MASK_LOCK));
  }
  std::vector<xcb_void_cookie_t> cookies;
  // All requests go out before any is checked, which saves waiting on the server for each. Passing
  // 0 for owner events makes key events name the root as their window, which the filter compares.
  for (std::uint16_t v : variants)
    cookies.push_back(
        xcb_grab_key_checked(c, 0, grab->root, v, *keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  bool refused = false;
  bool inUse = false;
  // Goes on after a refusal, since later variants may have been granted and must then be released.
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
      refused = true;
      inUse = inUse || error->error_code == kBadAccess;
      std::free(error);
    } else {
      grab->variants.push_back(variants[i]);
    }
  }
  // All or nothing: a chord that worked only with some lock states is given back whole.
  if (refused) {
    grab->release();
    return fail(inUse ? "already in use" : "refused by the X server");
  }

  installFilterOnce();
  registry().handlers[id] = std::move(onPress);
  // The pointer stays valid when the unique_ptr moves into the object below, as the Grab itself
  // does not move.
  registry().grabs[id] = grab.get();
  return std::unique_ptr<GlobalHotkey>(new GlobalHotkey(id, std::move(grab)));
}

GlobalHotkey::GlobalHotkey(std::uint32_t id, std::unique_ptr<Grab> grab) : id_(id), grab_(std::move(grab)) {}

GlobalHotkey::~GlobalHotkey() { unregister(); }

// Can be called again: the second time there is no grab to release and nothing to erase. The
// destructor relies on it to clear the registry's pointer before the Grab is freed.
void GlobalHotkey::unregister() {
  if (registered_ && grab_) grab_->release();
  registered_ = false;
  registry().handlers.erase(id_);
  registry().grabs.erase(id_);
}

std::uint32_t GlobalHotkey::nextId() { return registry().nextId; }

bool GlobalHotkey::hasHandler(std::uint32_t id) { return registry().handlers.count(id) > 0; }

void activateX11Window(std::uint64_t window, std::uint32_t time) {
  xcb_connection_t* c = connection();
  if (!c || !window) return;
  const auto win = static_cast<xcb_window_t>(window);
  const xcb_window_t root = rootWindow(c);
  // Creates the atom if the server lacks it, so none comes back only when the request fails. Each
  // call waits for a reply.
  auto atom = [c](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  };
  const xcb_atom_t userTime = atom("_NET_WM_USER_TIME");
  const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
  const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  // Without a press time the window's recorded user time is left alone.
  if (time != 0 && userTime != XCB_ATOM_NONE)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, userTime, XCB_ATOM_CARDINAL, 32, 1, &time);

  // A window manager that keeps the EWMH check window decides the focus.
  bool managed = false;
  if (check != XCB_ATOM_NONE) {
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    // One window id is 32 bits, so a set property has at least 4 bytes and an absent one has 0.
    managed = reply && xcb_get_property_value_length(reply) >= 4;
    std::free(reply);
  }
  if (managed && active != XCB_ATOM_NONE) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = win;
    message.type = active;
    message.data.data32[0] = 1;  // from an application
    message.data.data32[1] = time;
    // Window managers listen on the root with these two masks, so the request reaches them there
    // and not the window itself.
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  } else {
    // With no manager to ask, the focus is set directly; it falls back to the window's parent if
    // the window stops being viewable.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, win, time ? time : XCB_CURRENT_TIME);
  }
  // xcb buffers requests, and nothing after this waits for a reply that would push them out.
  xcb_flush(c);
}

}  // namespace murla::platform
