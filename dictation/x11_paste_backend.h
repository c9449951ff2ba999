#pragma once
// The Paster's X11 backend: the clipboard through Qt, the keys through
// XTest. Every format the clipboard held (up to kSnapshotLimit bytes) is
// kept and put back once the paste was served, or kRestoreWait after the
// keys went out when nobody asked. A clipboard too large to keep is not
// replaced, and the paste is dropped with a line on standard error.
// Main queue only.

#include "dictation/model/input_sinks.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace murla::dictation {

class X11PasteBackend : public PasteBackend, public std::enable_shared_from_this<X11PasteBackend> {
 public:
  static constexpr std::size_t kSnapshotLimit = 32u << 20;
  static constexpr std::chrono::milliseconds kRestoreWait{120};
  // How long the user's own modifiers may stay held before a paste gives up.
  static constexpr std::chrono::milliseconds kModifierPatience{1500};

  static std::shared_ptr<X11PasteBackend> create();
  ~X11PasteBackend() override;

  bool canPostKeys() override;
  void paste(const std::string& text, PasteKeys keys) override;
  void pressReturn() override;

 private:
  X11PasteBackend();
  struct Pending;
  void finish(bool served);
  void runAfterPaste(std::function<void(bool served)> then);

  std::unique_ptr<Pending> pending_;
  bool lastServed_ = false;
};

}  // namespace murla::dictation
