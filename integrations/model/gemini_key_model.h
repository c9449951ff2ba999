#pragma once
// The Gemini key sheet's state and actions apart from its widgets: load the
// stored key, save, remove, try again. The key lives in the desktop's
// Secret Service only (core/bridge_keychain.h); with none running, the sheet
// says so and stores nothing, and there is no fallback file.
//
// The key never reaches a log line (a save logs its length), an argument
// list (the store is spoken to over D-Bus), an error text (the store's
// messages carry no secret) or the screen (the field masks it). Copies made
// to hand it to the store are wiped once used, and the model wipes its own
// on destruction. Every store call runs on the sheet's own queue.

#include "core/status.h"
#include "integrations/model/sheet_work.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::integrations {

// The sheet's way to the stored key; a test puts its own in.
class GeminiKeyStore {
 public:
  virtual ~GeminiKeyStore() = default;
  // Nothing when a store is there; else a sentence saying why not.
  virtual std::optional<std::string> unavailableReason() = 0;
  virtual std::optional<std::string> read() = 0;
  virtual Status write(const std::string& key) = 0;
  virtual void remove() = 0;
  // The Secret Service item of BridgeKeychain.
  static std::shared_ptr<GeminiKeyStore> secretService();
};

// Overwrites the bytes before letting the string go.
void wipe(std::string& secret);

struct GeminiKeySetup {
  std::shared_ptr<GeminiKeyStore> store;  // default: the Secret Service
  std::chrono::milliseconds closeAfterSave{1200};
  std::chrono::milliseconds closeAfterRemove{1000};
};

class GeminiKeyModel {
 public:
  enum class Phase { loaded, error, saving, saved };

  struct State {
    Phase phase = Phase::loaded;
    std::optional<std::string> currentKey;  // loaded: the stored key
    std::string errorMessage;               // error
    std::string input;                      // the field's text
    bool loading = false;                   // the stored key is being read
    std::optional<std::string> storeUnavailable;  // why nothing can be stored
    bool removed = false;                   // saved after a removal
  };

  using Setup = GeminiKeySetup;

  static constexpr const char* kApiKeyPage = "https://aistudio.google.com/apikey";

  GeminiKeyModel(Setup setup, std::function<void()> onClose);
  ~GeminiKeyModel();
  // Any phase; no store call unless the phase is loaded without a key and
  // the prefill is empty (then appear() reads the stored key).
  static std::unique_ptr<GeminiKeyModel> forShowcase(Phase phase, std::optional<std::string> currentKey = std::nullopt,
                                                     std::string errorMessage = {}, std::string prefillInput = {},
                                                     Setup setup = {});

  const State& state() const { return state_; }
  std::function<void()> onChange;
  // What closes the window that shows it (the window sets it).
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  void appear();
  void setInput(std::string text);
  bool canSave() const;
  void save();
  void remove();
  void tryAgain();  // back to the editor, keeping the typed text
  void close();
  void windowClosed();

 private:
  void changed();
  void scheduleClose(std::chrono::milliseconds delay);

  Setup setup_;
  std::function<void()> onClose_;
  State state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SheetWork work_{"murla.keystore"};
};

}  // namespace murla::integrations
