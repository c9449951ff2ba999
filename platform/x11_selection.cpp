#include "platform/x11_selection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <cstring>
#include <mutex>
#include <set>

namespace murla::platform {

namespace {

// More than any text or screenshot worth speaking; a larger transfer is
// abandoned rather than held in memory.
constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

int remainingMs(X11SelectionReader::Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// An owner may name atoms that do not exist; Xlib's default handler would
// end the process over the error. Errors on our own connections are
// ignored (the reply then simply lacks the item); others go on to the
// handler that was there before.
std::mutex gDisplaysLock;
std::set<Display*> gDisplays;
XErrorHandler gPrevious = nullptr;

int onXError(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(gDisplaysLock);
    if (gDisplays.count(display)) return 0;
  }
  return gPrevious ? gPrevious(display, error) : 0;
}

void watchErrors(Display* display, bool on) {
  static std::once_flag installed;
  std::call_once(installed, [] { gPrevious = XSetErrorHandler(onXError); });
  std::lock_guard lock(gDisplaysLock);
  if (on) {
    gDisplays.insert(display);
  } else {
    gDisplays.erase(display);
  }
}

}  // namespace

struct X11SelectionReader::Transfer {
  unsigned long type = None;
  int format = 8;
  std::string bytes;  // format 32 items are longs, as Xlib hands them over
};

std::unique_ptr<X11SelectionReader> X11SelectionReader::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  watchErrors(display, true);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  return std::unique_ptr<X11SelectionReader>(new X11SelectionReader(display, window));
}

X11SelectionReader::X11SelectionReader(_XDisplay* display, unsigned long window)
    : display_(display), window_(window) {}

X11SelectionReader::~X11SelectionReader() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
  watchErrors(display_, false);
}

unsigned long X11SelectionReader::atom(const std::string& name) { return XInternAtom(display_, name.c_str(), False); }

bool X11SelectionReader::hasOwner(X11Selection selection) {
  const Atom sel = selection == X11Selection::primary ? XA_PRIMARY : atom("CLIPBOARD");
  return XGetSelectionOwner(display_, sel) != None;
}

bool X11SelectionReader::waitForEvent(int type, Deadline deadline, void* out) {
  auto* event = static_cast<XEvent*>(out);
  for (;;) {
    if (XCheckTypedWindowEvent(display_, window_, type, event)) return true;
    const int wait = remainingMs(deadline);
    if (wait <= 0) return false;
    pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) return false;
  }
}

std::optional<X11ReadFailure> X11SelectionReader::requestConversion(Atom sel, Atom wanted, Atom property,
                                                                    Deadline deadline) {
  XDeleteProperty(display_, window_, property);
  // Answers to earlier requests that came too late must not pass for this one.
  XEvent stale;
  while (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &stale)) {
  }
  XConvertSelection(display_, sel, wanted, property, window_, CurrentTime);
  XFlush(display_);
  XEvent event;
  for (;;) {
    if (!waitForEvent(SelectionNotify, deadline, &event)) return X11ReadFailure::noAnswer;
    // A late answer to an earlier request is not this one's.
    if (event.xselection.selection == sel && event.xselection.target == wanted) break;
  }
  if (event.xselection.property == None) return X11ReadFailure::refused;
  return std::nullopt;
}

bool X11SelectionReader::takeProperty(Atom property, Transfer& t) {
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property, offset, 1 << 16, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
      return false;
    }
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (data) {
      t.bytes.append(reinterpret_cast<const char*>(data), items * unit);
      XFree(data);
    }
    t.type = type;
    t.format = format;
    // Offsets count 32-bit units of the property, whatever its format.
    offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
    if (after == 0 || t.bytes.size() > kMaxBytes) break;
  }
  return t.bytes.size() <= kMaxBytes;
}

void X11SelectionReader::releaseProperty(Atom property) {
  XDeleteProperty(display_, window_, property);
  XFlush(display_);
}

std::optional<X11SelectionReader::Transfer> X11SelectionReader::takeIncrements(Atom property, const Transfer& first,
                                                                                Deadline deadline,
                                                                                X11ReadFailure* why) {
  const auto fail = [why](X11ReadFailure f) -> std::optional<Transfer> {
    if (why) *why = f;
    return std::nullopt;
  };
  // The INCR value is the owner's lower bound of the size: past the cap,
  // there is no point in taking the pieces.
  if (first.format == 32 && first.bytes.size() >= sizeof(long)) {
    long announced = 0;
    std::memcpy(&announced, first.bytes.data(), sizeof(long));
    if (announced > 0 && static_cast<unsigned long>(announced) > kMaxBytes) {
      releaseProperty(property);
      return fail(X11ReadFailure::tooLarge);
    }
  }
  // Notices of the property so far (the owner setting INCR) are no pieces:
  // drop them before the delete that asks for the first piece.
  XSync(display_, False);
  XEvent old;
  while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &old)) {
  }
  releaseProperty(property);

  // The owner writes one piece at a time, each after we deleted the
  // previous one; an empty piece ends it.
  Transfer all;
  for (;;) {
    XEvent notify;
    if (!waitForEvent(PropertyNotify, deadline, &notify)) return fail(X11ReadFailure::unfinished);
    if (notify.xproperty.atom != property || notify.xproperty.state != PropertyNewValue) continue;
    Transfer piece;
    const bool taken = takeProperty(property, piece);
    releaseProperty(property);
    if (!taken) return fail(piece.bytes.size() > kMaxBytes ? X11ReadFailure::tooLarge : X11ReadFailure::refused);
    if (piece.bytes.empty()) return all;
    all.type = piece.type;
    all.format = piece.format;
    all.bytes += piece.bytes;
    if (all.bytes.size() > kMaxBytes) return fail(X11ReadFailure::tooLarge);
  }
}

std::optional<X11SelectionReader::Transfer> X11SelectionReader::convert(X11Selection selection,
                                                                         const std::string& target,
                                                                         Deadline deadline,
                                                                         X11ReadFailure* why) {
  const auto fail = [why](X11ReadFailure f) -> std::optional<Transfer> {
    if (why) *why = f;
    return std::nullopt;
  };
  const Atom sel = selection == X11Selection::primary ? XA_PRIMARY : atom("CLIPBOARD");
  if (XGetSelectionOwner(display_, sel) == None) return fail(X11ReadFailure::noOwner);
  const Atom property = atom("MURLA_SELECTION");
  const Atom incr = atom("INCR");
  if (const auto refused = requestConversion(sel, atom(target), property, deadline)) return fail(*refused);

  Transfer first;
  const bool whole = takeProperty(property, first);
  if (whole && first.type == incr) return takeIncrements(property, first, deadline, why);
  releaseProperty(property);
  if (!whole) return fail(first.bytes.size() > kMaxBytes ? X11ReadFailure::tooLarge : X11ReadFailure::refused);
  return first;
}

std::vector<std::string> X11SelectionReader::targets(X11Selection selection, Deadline deadline,
                                                     X11ReadFailure* why) {
  std::vector<std::string> names;
  const auto t = convert(selection, "TARGETS", deadline, why);
  if (!t) return names;
  if (t->format != 32) {
    if (why) *why = X11ReadFailure::refused;
    return names;
  }
  const std::size_t count = t->bytes.size() / sizeof(long);
  std::vector<Atom> atoms(count);
  for (std::size_t i = 0; i < count; ++i) {
    long value = 0;
    std::memcpy(&value, t->bytes.data() + i * sizeof(long), sizeof(long));
    atoms[i] = static_cast<Atom>(value);
  }
  std::vector<char*> raw(count, nullptr);
  if (count && XGetAtomNames(display_, atoms.data(), static_cast<int>(count), raw.data())) {
    for (char* name : raw) {
      if (!name) continue;
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

std::optional<std::string> X11SelectionReader::read(X11Selection selection, const std::string& target,
                                                    Deadline deadline, X11ReadFailure* why) {
  auto t = convert(selection, target, deadline, why);
  if (!t) return std::nullopt;
  if (t->format != 8) {
    if (why) *why = X11ReadFailure::refused;
    return std::nullopt;
  }
  return std::move(t->bytes);
}

}  // namespace murla::platform
