#include "platform/bus_check.h"

#include "platform/dispatch.h"

#include <QDBusConnection>

#include <dbus/dbus.h>
#include <xcb/xcb.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murla::platform {

namespace {

bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// libdbus's own escaping, so that a runtime folder with odd bytes still
// makes a valid address.
std::string escapedAddressValue(const std::string& value) {
  char* escaped = dbus_address_escape_value(value.c_str());
  if (!escaped) return value;
  std::string out(escaped);
  dbus_free(escaped);
  return out;
}

// "DISPLAY=:0.1" names screen 1 of display :0; AT-SPI keys its property by
// the display alone.
std::string withoutScreen(std::string display) {
  const auto colon = display.rfind(':');
  const auto dot = display.rfind('.');
  if (colon != std::string::npos && dot != std::string::npos && dot > colon) display.erase(dot);
  return display;
}

// libdbus bounds a call's wait for its reply, but not the authentication
// before it: a peer that accepts the connection and never speaks holds the
// caller in poll() for good. Shutting the socket down ends that wait.
class SocketDeadline {
 public:
  SocketDeadline(int fd, Millis timeout) {
    if (fd < 0) return;
    watch_ = std::thread([this, fd, timeout] {
      pthread_setname_np(pthread_self(), "murla.bus.limit");
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, timeout, [this] { return done_; })) return;
      fired_ = true;
      ::shutdown(fd, SHUT_RDWR);
    });
  }
  ~SocketDeadline() { finish(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Whether the time ran out first.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (watch_.joinable()) watch_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread watch_;
};

class PrivateConnection {
 public:
  explicit PrivateConnection(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (!connection_) why_ = takeMessage(error, "cannot connect");
  }
  ~PrivateConnection() {
    if (!connection_) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  PrivateConnection(const PrivateConnection&) = delete;
  PrivateConnection& operator=(const PrivateConnection&) = delete;

  const std::string& why() const { return why_; }

  // Sends a method call without arguments and waits at most `timeout` for
  // its reply; null with the reason in why() on failure. Authenticating
  // happens inside the first call, under the same bound.
  DBusMessage* call(const char* destination, const char* path, const char* interface, const char* method,
                    Millis timeout) {
    if (!connection_) return nullptr;
    DBusMessage* message = dbus_message_new_method_call(destination, path, interface, method);
    if (!message) {
      why_ = "out of memory";
      return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    int fd = -1;
    if (!dbus_connection_get_socket(connection_, &fd)) fd = -1;
    SocketDeadline deadline(fd, timeout);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection_, message, static_cast<int>(timeout.count()), &error);
    const bool late = deadline.finish();
    dbus_message_unref(message);
    if (!reply) {
      why_ = takeMessage(error, "no reply");
      if (late) why_ = "no answer within " + std::to_string(timeout.count()) + " ms";
    }
    return reply;
  }

  // A message bus wants Hello before anything else.
  bool hello(Millis timeout) {
    DBusMessage* reply =
        call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello", timeout);
    if (!reply) return false;
    dbus_message_unref(reply);
    return true;
  }

 private:
  static std::string takeMessage(DBusError& error, const char* fallback) {
    std::string message = dbus_error_is_set(&error) && error.message ? error.message : fallback;
    dbus_error_free(&error);
    return message;
  }

  DBusConnection* connection_ = nullptr;
  std::string why_;
};

// ---------------------------------------------------------------- the checks

std::atomic<long long> stepMillis{5000};
std::atomic<long long> wholeMillis{15000};

Millis stepTimeout() { return Millis(stepMillis.load()); }
Millis wholeTimeout(BusCheck::Bus bus) {
  // The accessibility check may first wait for the session bus's.
  return Millis(wholeMillis.load() * (bus == BusCheck::Bus::session ? 1 : 2));
}

struct CheckState {
  std::mutex mutex;
  std::condition_variable settled;
  int generation = 0;
  bool started = false;
  std::optional<BusAnswer> answer;
  std::vector<std::function<void(const BusAnswer&)>> waiters;  // answered on the main queue
};

CheckState& stateOf(BusCheck::Bus bus) {
  static auto* states = new CheckState[2];  // used by detached threads until exit
  return states[bus == BusCheck::Bus::session ? 0 : 1];
}

const char* nameOf(BusCheck::Bus bus) { return bus == BusCheck::Bus::session ? "session bus" : "accessibility bus"; }

std::string whatGoesWithout(BusCheck::Bus bus) {
  return bus == BusCheck::Bus::session
             ? "running without the speak method, desktop search, media keys and caret following"
             : "the dictation pill is placed near the pointer instead of the text caret";
}

// Records the answer (the first one wins within a generation), reports a
// bus that is configured but cannot be reached, and answers the waiters.
void settle(BusCheck::Bus bus, int generation, const BusAnswer& answer, bool reportable) {
  CheckState& state = stateOf(bus);
  std::vector<std::function<void(const BusAnswer&)>> waiters;
  {
    std::lock_guard lock(state.mutex);
    if (state.generation != generation || state.answer) return;
    state.answer = answer;
    waiters.swap(state.waiters);
  }
  state.settled.notify_all();
  if (reportable && !answer.reachable) {
    std::string detail = answer.address.empty() ? answer.cause : answer.address + ": " + answer.cause;
    report({DispatchReport::Kind::unavailable, nameOf(bus), detail + "; " + whatGoesWithout(bus), 0});
  }
  for (auto& waiter : waiters) postMain([waiter = std::move(waiter), answer] { waiter(answer); });
}

// The answer that needs no connection: there is nothing to try.
std::optional<BusAnswer> answerWithoutConnecting(BusCheck::Bus bus, const BusEnvironment& env) {
  if (bus == BusCheck::Bus::session) {
    if (sessionBusAddress(env).empty()) return BusAnswer{false, "", "no session bus"};
    return std::nullopt;
  }
  // With a display there may be a property to read, which takes a thread.
  const auto lookup = accessibilityBusLookup(env, [](const std::string&) { return std::nullopt; });
  if (lookup.from == AccessibilityLookup::From::nowhere) return BusAnswer{false, "", "no accessibility bus"};
  return std::nullopt;
}

// The check itself, on its own thread. `reportable` is cleared when the
// failure has been reported already (by the session bus's check).
BusAnswer runCheck(BusCheck::Bus bus, bool* reportable) {
  const BusEnvironment env = BusEnvironment::current();
  if (bus == BusCheck::Bus::session) return probeBus(sessionBusAddress(env), stepTimeout());

  const auto lookup = accessibilityBusLookup(env, &readX11AccessibilityProperty);
  switch (lookup.from) {
    case AccessibilityLookup::From::environment: {
      BusAnswer answer = probeBus(lookup.address, stepTimeout());
      if (!answer.reachable) answer.cause = "from AT_SPI_BUS_ADDRESS, " + answer.cause;
      return answer;
    }
    case AccessibilityLookup::From::x11: {
      BusAnswer answer = probeBus(lookup.address, stepTimeout());
      if (!answer.reachable) answer.cause = "from the AT_SPI_BUS property of " + lookup.display + ", " + answer.cause;
      return answer;
    }
    case AccessibilityLookup::From::sessionBus: {
      const BusAnswer session = BusCheck::await(BusCheck::Bus::session);
      if (!session.reachable) {
        *reportable = false;  // the session bus's line already says so
        return {false, "", "no session bus to ask for it (" + session.cause + ")"};
      }
      std::string why;
      const auto address = askAccessibilityBusAddress(session.address, stepTimeout(), &why);
      if (!address) return {false, "", "the session bus did not tell where it is: " + why};
      return probeBus(*address, stepTimeout());
    }
    case AccessibilityLookup::From::nowhere: break;
  }
  *reportable = false;
  return {false, "", "no accessibility bus"};
}

// Starts the check of `bus` unless it has started; its generation.
int begin(BusCheck::Bus bus) {
  CheckState& state = stateOf(bus);
  int generation;
  {
    std::lock_guard lock(state.mutex);
    generation = state.generation;
    if (state.started) return generation;
    state.started = true;
  }
  if (auto quick = answerWithoutConnecting(bus, BusEnvironment::current())) {
    settle(bus, generation, *quick, false);
    return generation;
  }
  // Connecting can take long (a peer that never answers, a TCP address
  // that goes nowhere): a queue of its own, whose threads end once idle;
  // checks of both buses (and a check begun again while an earlier one
  // hangs) run side by side.
  static auto* checks = new WorkerQueue("murla.bus.check", 4);  // checks may outlive any owner
  checks->async([bus, generation] {
    bool reportable = true;
    const BusAnswer answer = runCheck(bus, &reportable);
    settle(bus, generation, answer, reportable);
  });
  return generation;
}

BusAnswer unanswered(BusCheck::Bus bus) {
  const std::string address =
      bus == BusCheck::Bus::session ? sessionBusAddress(BusEnvironment::current()) : std::string();
  return {false, address, "no answer within " + std::to_string(wholeTimeout(bus).count() / 1000) + " s"};
}

}  // namespace

BusEnvironment BusEnvironment::current() {
  return {variable("DBUS_SESSION_BUS_ADDRESS"), variable("AT_SPI_BUS_ADDRESS"), variable("XDG_RUNTIME_DIR"),
          variable("DISPLAY"),                  variable("AT_SPI_DISPLAY"),     variable("WAYLAND_DISPLAY")};
}

std::string sessionBusAddress(const BusEnvironment& env) {
  if (nonEmpty(env.sessionAddress)) return *env.sessionAddress;
  // libdbus takes the runtime folder's socket only when it is ours.
  if (nonEmpty(env.runtimeDir)) {
    const std::string socket = *env.runtimeDir + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid())
      return "unix:path=" + escapedAddressValue(socket);
  }
  if (nonEmpty(env.display)) return "autolaunch:";
  return "";
}

AccessibilityLookup accessibilityBusLookup(
    const BusEnvironment& env, const std::function<std::optional<std::string>(const std::string& display)>& x11Property) {
  if (nonEmpty(env.a11yAddress)) return {AccessibilityLookup::From::environment, *env.a11yAddress, ""};
  if (env.display && !env.waylandDisplay) {
    const std::string display = nonEmpty(env.a11yDisplay) ? *env.a11yDisplay : withoutScreen(*env.display);
    if (!display.empty()) {
      if (auto address = x11Property(display)) return {AccessibilityLookup::From::x11, *address, display};
    }
  }
  if (!sessionBusAddress(env).empty()) return {AccessibilityLookup::From::sessionBus, "", ""};
  return {};
}

std::optional<std::string> readX11AccessibilityProperty(const std::string& display) {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return std::nullopt;
  }
  std::optional<std::string> value;
  xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
  static constexpr char kName[] = "AT_SPI_BUS";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr);
  if (roots.rem && atom && atom->atom != XCB_ATOM_NONE) {
    // As AT-SPI reads it: a string of at most 8192 32-bit units.
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, roots.data->root, atom->atom, XCB_ATOM_STRING, 0, 8192), nullptr);
    if (property && property->type == XCB_ATOM_STRING) {
      const char* bytes = static_cast<const char*>(xcb_get_property_value(property));
      const auto length = static_cast<std::size_t>(xcb_get_property_value_length(property));
      value = std::string(bytes, ::strnlen(bytes, length));
    }
    std::free(property);
  }
  std::free(atom);
  xcb_disconnect(connection);
  return value;
}

BusAnswer probeBus(const std::string& address, Millis timeout) {
  BusAnswer answer{false, address, ""};
  if (address.empty()) {
    answer.cause = "no address";
    return answer;
  }
  PrivateConnection bus(address);
  answer.reachable = bus.hello(timeout);
  if (!answer.reachable) answer.cause = bus.why();
  return answer;
}

std::optional<std::string> askAccessibilityBusAddress(const std::string& sessionAddress, Millis timeout,
                                                      std::string* why) {
  PrivateConnection bus(sessionAddress);
  DBusMessage* reply = bus.hello(timeout) ? bus.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", timeout)
                                          : nullptr;
  if (!reply) {
    if (why) *why = bus.why();
    return std::nullopt;
  }
  const char* address = nullptr;
  DBusError error;
  dbus_error_init(&error);
  std::optional<std::string> out;
  if (dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address && *address) {
    out = address;
  } else if (why) {
    *why = dbus_error_is_set(&error) && error.message ? error.message : "an empty address";
  }
  dbus_error_free(&error);
  dbus_message_unref(reply);
  return out;
}

void BusCheck::whenKnown(Bus bus, std::function<void(const BusAnswer&)> done) {
  MURLA_ASSERT_MAIN_THREAD();
  CheckState& state = stateOf(bus);
  {
    std::lock_guard lock(state.mutex);
    if (state.answer) {
      postMain([done = std::move(done), answer = *state.answer] { done(answer); });
      return;
    }
    state.waiters.push_back(std::move(done));
  }
  const int generation = begin(bus);
  if (known(bus)) return;  // answered without connecting
  // A check that hangs is given up, so that nobody waits on it for ever.
  postMainAfter(wholeTimeout(bus), [bus, generation] { settle(bus, generation, unanswered(bus), true); });
}

BusAnswer BusCheck::await(Bus bus) {
  const int generation = begin(bus);
  CheckState& state = stateOf(bus);
  {
    std::unique_lock lock(state.mutex);
    if (state.settled.wait_for(lock, wholeTimeout(bus), [&] { return state.answer.has_value(); }))
      return *state.answer;
  }
  const BusAnswer late = unanswered(bus);
  settle(bus, generation, late, true);
  return known(bus).value_or(late);
}

std::optional<BusAnswer> BusCheck::known(Bus bus) {
  CheckState& state = stateOf(bus);
  std::lock_guard lock(state.mutex);
  return state.answer;
}

bool BusCheck::sessionBusConfigured() { return !sessionBusAddress(BusEnvironment::current()).empty(); }

void BusCheck::startChecking(Bus bus) { begin(bus); }

BusAnswer BusCheck::settleQtSessionBus() {
  MURLA_ASSERT_MAIN_THREAD();
  const BusAnswer answer = await(Bus::session);
  // With no address to try, libdbus finds none either when Qt first asks and
  // fails there and then: nothing to pin, and no connection thread started.
  if (answer.reachable || answer.address.empty()) return answer;
  // libdbus takes the session bus's address from the environment when Qt
  // first connects: an address of no known kind fails there and then, and Qt
  // keeps that failed connection. The user's own value goes back at once.
  static constexpr char kVariable[] = "DBUS_SESSION_BUS_ADDRESS";
  const std::optional<std::string> users = variable(kVariable);
  ::setenv(kVariable, "disabled:", 1);
  (void)QDBusConnection::sessionBus();
  if (users) {
    ::setenv(kVariable, users->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
  return answer;
}

void BusCheck::_test_reset() {
  for (Bus bus : {Bus::session, Bus::accessibility}) {
    CheckState& state = stateOf(bus);
    std::lock_guard lock(state.mutex);
    ++state.generation;
    state.started = false;
    state.answer.reset();
    state.waiters.clear();
  }
}

void BusCheck::_test_setTimeouts(Millis step, Millis whole) {
  stepMillis = step.count();
  wholeMillis = whole.count();
}

}  // namespace murla::platform
