#pragma once
// The Paster's X11 backend: the clipboard through Qt, the keys through
// XTest. Every format the clipboard held (up to kSnapshotLimit bytes) is
// kept and put back once the paste was served, or kRestoreWait after the
// keys went out when nobody asked. Another program's clipboard is read on a
// queue of its own within kSnapshotBudget, so an owner that never answers
// does not hold the main queue. A clipboard too large to keep, or one whose
// owner did not answer in time, is not replaced, and nothing is typed. A
// paste that types nothing (for that reason or another) leaves its text in
// the PRIMARY selection, where a middle click pastes it, and tells the
// caller why. Pastes run one after another.
// Main queue only.

#include "dictation/model/input_sinks.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murla::platform {
class SerialQueue;
}

namespace murla::dictation {

class X11PasteBackend : public PasteBackend, public std::enable_shared_from_this<X11PasteBackend> {
 public:
  static constexpr std::size_t kSnapshotLimit = 32u << 20;
  // How long a paste nobody asked for keeps the clipboard. The watch puts it
  // back as soon as the target has read it; this only bounds a chord that
  // went nowhere. A busy machine can take well over 100 ms to deliver the
  // key and the target's request, and putting the clipboard back before
  // that pastes the user's old text instead of the dictation.
  static constexpr std::chrono::milliseconds kRestoreWait{3000};
  // How long the owners of the clipboard (and PRIMARY) may take, in all.
  static constexpr std::chrono::milliseconds kSnapshotBudget{300};
  // How long the user's own modifiers may stay held before a paste gives up.
  static constexpr std::chrono::milliseconds kModifierPatience{1500};
  // How long a refused claim waits for a fresh server time before the paste
  // gives up.
  static constexpr std::chrono::milliseconds kServerTimePatience{500};

  // Other programs' clipboards are read on `snapshots` (they may take
  // kSnapshotBudget), never on the main queue.
  static std::shared_ptr<X11PasteBackend> create(std::shared_ptr<platform::SerialQueue> snapshots);
  ~X11PasteBackend() override;

  bool canPostKeys() override;
  void paste(const std::string& text, PasteKeys keys, PasteRefused onRefused) override;
  void pressReturn() override;
  // Runs `then` once the last paste has settled: served, not taken, or
  // dropped (`served` false); at once when none is in flight.
  void runAfterPaste(std::function<void(bool served)> then);

  struct Snapshot;  // what one clipboard held (defined where it is taken)

 private:
  explicit X11PasteBackend(std::shared_ptr<platform::SerialQueue> snapshots);
  struct Pending;
  void saved(const std::string& text, PasteKeys keys, std::vector<Snapshot> snapshots);
  // Takes the clipboard for `text` and posts the keys; a claim the server
  // ignored is tried once more after Qt has read a fresh server time.
  void claimAndType(const std::string& text, PasteKeys keys, bool retried);
  void finish(bool served);
  // Ends the paste unserved (the clipboard put back), then leaves `text`
  // in PRIMARY and tells the paste's caller `why`.
  void refuse(const std::string& text, std::string why);

  const std::shared_ptr<platform::SerialQueue> snapshots_;
  std::unique_ptr<Pending> pending_;
  bool lastServed_ = false;
};

}  // namespace murla::dictation
