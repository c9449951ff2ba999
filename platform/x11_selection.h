#pragma once
// Reading the X11 selections (PRIMARY: what is selected; CLIPBOARD: what was
// copied) on a private Xlib connection, every wait bounded by a deadline, so
// an owner that never answers costs the caller that much and no more (Qt's
// own clipboard waits five seconds). Reads only: nothing is owned, written
// or sent to the owner but the conversion requests. One thread at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace murla::platform {

enum class X11Selection { primary, clipboard };

// Why a read came back empty, for callers that must tell a refusal from
// silence (an empty answer is not a lost one). `unfinished`: a transfer in
// pieces was still under way at the deadline; `tooLarge`: the data passed
// the read cap (or the owner announced that it would).
enum class X11ReadFailure { noOwner, refused, noAnswer, tooLarge, unfinished };

class X11SelectionReader {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Null when no X display can be opened ($DISPLAY unset or unreachable).
  static std::unique_ptr<X11SelectionReader> open();
  ~X11SelectionReader();
  X11SelectionReader(const X11SelectionReader&) = delete;
  X11SelectionReader& operator=(const X11SelectionReader&) = delete;

  // Whether some client owns the selection now.
  bool hasOwner(X11Selection selection);
  // The target names the owner offers ("UTF8_STRING", "text/uri-list",
  // "image/png", ...); empty when there is no owner or no answer in time
  // (`why`, when given, is set on failure and left alone otherwise).
  std::vector<std::string> targets(X11Selection selection, Deadline deadline, X11ReadFailure* why = nullptr);
  // The owner's bytes for `target` (large transfers included), or nothing:
  // no owner, a refusal, or no complete answer before the deadline.
  std::optional<std::string> read(X11Selection selection, const std::string& target, Deadline deadline,
                                  X11ReadFailure* why = nullptr);

 private:
  X11SelectionReader(_XDisplay* display, unsigned long window);
  struct Transfer;
  std::optional<Transfer> convert(X11Selection selection, const std::string& target, Deadline deadline,
                                  X11ReadFailure* why);
  // convert()'s steps. Asks the owner of `selection` (an atom) for `target`
  // into `property`; nothing once it answers, else why not.
  std::optional<X11ReadFailure> requestConversion(unsigned long selection, unsigned long target,
                                                  unsigned long property, Deadline deadline);
  // Reads and deletes `property` whole; false when it is gone or too large.
  bool takeProperty(unsigned long property, Transfer& into);
  void releaseProperty(unsigned long property);
  // The pieces of an incremental transfer, which `first` announced.
  std::optional<Transfer> takeIncrements(unsigned long property, const Transfer& first, Deadline deadline,
                                         X11ReadFailure* why);
  bool waitForEvent(int type, Deadline deadline, void* event);
  unsigned long atom(const std::string& name);

  _XDisplay* display_;
  unsigned long window_;
};

}  // namespace murla::platform
