#pragma once
// Whether the D-Bus buses this process would use are really there.
//
// An address in the environment can outlive its bus: a login that has ended
// leaves DBUS_SESSION_BUS_ADDRESS (or AT_SPI_BUS_ADDRESS) behind in a tmux
// server or an ssh shell, naming a socket nobody listens on. Handed such an
// address, libraries range from a warning to ending the process (AT-SPI
// makes libdbus abort). So every user of a bus asks here first: the check
// connects, authenticates and says Hello, each step with a short time-out,
// on a thread of its own, once per process and bus, and answers on the main
// queue. A bus that cannot be reached is reported once (through the dispatch
// reporter, as Kind::unavailable) and the features behind it stay off.
//
// With no address to try at all, the answer is known at once: no thread is
// started and nothing of D-Bus is touched.

#include "platform/dispatch.h"

#include <functional>
#include <optional>
#include <string>

namespace murla::platform {

// What the lookups read, so that they can be tried over a table of cases.
struct BusEnvironment {
  std::optional<std::string> sessionAddress;  // DBUS_SESSION_BUS_ADDRESS
  std::optional<std::string> a11yAddress;     // AT_SPI_BUS_ADDRESS
  std::optional<std::string> runtimeDir;      // XDG_RUNTIME_DIR
  std::optional<std::string> display;         // DISPLAY
  std::optional<std::string> a11yDisplay;     // AT_SPI_DISPLAY
  std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
  static BusEnvironment current();
};

// The address libdbus would connect to for the session bus: the one in the
// environment, else the bus socket in the user's runtime folder, else
// "autolaunch:" (a bus started for the X display); empty when there is none.
std::string sessionBusAddress(const BusEnvironment& env);

// Where AT-SPI takes its bus from, in its own order.
struct AccessibilityLookup {
  enum class From { environment, x11, sessionBus, nowhere };
  From from = From::nowhere;
  std::string address;  // environment and x11: the address found there
  std::string display;  // x11: the display whose root window holds it
};

// AT_SPI_BUS_ADDRESS when set; else, under X11 without Wayland, the root
// window's AT_SPI_BUS property, read through `x11Property` (nothing when
// the display has none); else the session bus, when there is one to ask.
AccessibilityLookup accessibilityBusLookup(
    const BusEnvironment& env, const std::function<std::optional<std::string>(const std::string& display)>& x11Property);

// The AT_SPI_BUS property of the display's root window; nothing when the
// display cannot be opened or has no such property. Blocks briefly.
std::optional<std::string> readX11AccessibilityProperty(const std::string& display);

struct BusAnswer {
  bool reachable = false;
  std::string address;  // the address tried (empty when there was none)
  std::string cause;    // why not, when not
};

// Connects to `address`, authenticates and says Hello, each step bounded by
// `timeout`. Blocks: never call it on the main queue.
BusAnswer probeBus(const std::string& address, Millis timeout);

// Asks the session bus at `sessionAddress` where the accessibility bus is
// (org.a11y.Bus.GetAddress), each step bounded by `timeout`; the address,
// or nothing with the reason in `why`. Blocks: never on the main queue.
std::optional<std::string> askAccessibilityBusAddress(const std::string& sessionAddress, Millis timeout,
                                                      std::string* why);

class BusCheck {
 public:
  enum class Bus { session, accessibility };

  // Hands the answer for `bus` to `done` on the main queue (never inside
  // this call), checking first when nobody has asked yet. Main thread.
  static void whenKnown(Bus bus, std::function<void(const BusAnswer&)> done);
  // The answer for `bus`, checking first when nobody has asked yet, waiting
  // at most the check's own time-out. Blocks: never on the main queue.
  static BusAnswer await(Bus bus);
  // The answer, when it is already known. Any thread.
  static std::optional<BusAnswer> known(Bus bus);

  // Whether there is a session bus to try at all (no connection is made).
  // Any thread.
  static bool sessionBusConfigured();

  // Starts the check of `bus` when nobody has asked yet; returns at once.
  static void startChecking(Bus bus);

  // Qt's own parts (the tray icon, the accessibility bridge behind every
  // window) open the session bus by themselves the first time they need it,
  // on the main thread, and Qt keeps that first connection, failed or not,
  // for the rest of the process. A bus that accepts and never answers holds
  // that first open, and the main thread with it, for good.
  //
  // So this is called once the application object exists and before any
  // window does: it waits for the session bus's answer (at most the check's
  // own time-out) and, when the bus cannot be used, has Qt's connection fail
  // at once without going near it, so that Qt's parts take their forms
  // without D-Bus (the tray its X11 one). With no bus to try at all, Qt's
  // own attempt fails at once as well and is left to its parts. The
  // environment stays as it was for the programs the service starts. Main
  // thread.
  static BusAnswer settleQtSessionBus();

  // Test hooks: forgets every answer (a check still running is ignored when
  // it ends), and sets the time-out of each step and of a whole check.
  static void _test_reset();
  static void _test_setTimeouts(Millis step, Millis whole);
};

}  // namespace murla::platform
