/*
 * Holds the key sheet's state and moves it between phases: loaded to saving, then to saved or
 * error, with tryAgain leading back to loaded. Store calls run as jobs that hold a shared pointer
 * to the store, and their answers write state_ and call changed(). A finished save or removal
 * closes the sheet after a delay, guarded by the shared alive_ flag. Strings that hold the key go
 * through wipe() before they are replaced or dropped.
 */
#include "integrations/model/gemini_key_model.h"

#include "core/bridge_keychain.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/secret_store.h"

#include <string.h>

namespace murla::integrations {

namespace {

std::shared_ptr<const Log> keyLog(const char* method) {
  static const std::shared_ptr<const Log> base = Log::shared()->child({{"class", "GeminiKeySheet"}});
  return base->child({{"method", method}});
}

// Passes each call straight on to BridgeKeychain or SecretStore and keeps no copy of the key.
class SecretServiceKeyStore final : public GeminiKeyStore {
 public:
  std::optional<std::string> unavailableReason() override { return platform::SecretStore::unavailableReason(); }
  std::optional<std::string> read() override { return BridgeKeychain::read(); }
  Status write(const std::string& key) override {
    return BridgeKeychain::writeTo(BridgeKeychain::service, BridgeKeychain::account, key);
  }
  void remove() override { BridgeKeychain::remove(); }
};

struct Loaded {
  std::optional<std::string> unavailable;
  std::optional<std::string> key;
};

Loaded load(GeminiKeyStore& store) {
  // Availability is asked first, and read() is skipped when there is a reason. An empty `key` with
  // no reason therefore means that read() returned nothing.
  if (auto reason = store.unavailableReason()) return {reason, std::nullopt};
  return {std::nullopt, store.read()};
}

}  // namespace

std::shared_ptr<GeminiKeyStore> GeminiKeyStore::secretService() { return std::make_shared<SecretServiceKeyStore>(); }

void wipe(std::string& secret) {
  // explicit_bzero is used because a compiler may drop a plain memset on a buffer that is not read
  // again. clear() alone would leave the characters in memory.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

GeminiKeyModel::GeminiKeyModel(Setup setup, std::function<void()> onClose)
    : setup_(std::move(setup)), onClose_(std::move(onClose)) {
  if (!setup_.store) setup_.store = GeminiKeyStore::secretService();
}

// A delayed close may still be pending. It holds its own reference to the flag, so it can read
// false after the model is gone. The flag is a plain bool read on the main thread, so destroy the
// model there.
GeminiKeyModel::~GeminiKeyModel() {
  *alive_ = false;
  wipe(state_.input);
  if (state_.currentKey) wipe(*state_.currentKey);
}

std::unique_ptr<GeminiKeyModel> GeminiKeyModel::forShowcase(Phase phase, std::optional<std::string> currentKey,
                                                            std::string errorMessage, std::string prefillInput,
                                                            Setup setup) {
  auto model = std::make_unique<GeminiKeyModel>(std::move(setup), nullptr);
  model->state_.phase = phase;
  model->state_.currentKey = std::move(currentKey);
  model->state_.errorMessage = std::move(errorMessage);
  model->state_.input = std::move(prefillInput);
  return model;
}

void GeminiKeyModel::changed() {
  if (onChange) onChange();
}

void GeminiKeyModel::scheduleClose(std::chrono::milliseconds delay) {
  // alive is tested before `this` is used, since the delay can outlast the model.
  platform::postMainAfter(delay, [this, alive = alive_] {
    if (*alive) close();
  });
}

void GeminiKeyModel::appear() {
  // Reads only into an untouched editor. The answer overwrites `input`, so typed or prefilled
  // text, a known key or a read under way each prevent it.
  if (state_.phase != Phase::loaded || state_.currentKey || !state_.input.empty() || state_.loading) return;
  state_.loading = true;
  changed();
  work_.run<Loaded>([store = setup_.store](std::stop_token) { return load(*store); },
                    [this](Loaded loaded) {
                      state_.loading = false;
                      state_.storeUnavailable = std::move(loaded.unavailable);
                      state_.phase = Phase::loaded;
                      // Copied into the field before the next step moves the key out of `loaded`;
                      // the other order would leave the field empty.
                      if (loaded.key) state_.input = *loaded.key;
                      state_.currentKey = std::move(loaded.key);
                      changed();
                    });
}

void GeminiKeyModel::setInput(std::string text) {
  // Wiped before the assignment, which may free or reuse the old buffer.
  wipe(state_.input);
  state_.input = std::move(text);
  changed();
}

// The same trim as in save() is applied, so a field of spaces only does not count as a key.
bool GeminiKeyModel::canSave() const {
  return state_.phase == Phase::loaded && !state_.loading && !state_.storeUnavailable &&
         !text::trimWhitespaceAndNewlines(state_.input).empty();
}

void GeminiKeyModel::save() {
  if (!canSave()) return;
  std::string key = text::trimWhitespaceAndNewlines(state_.input);
  state_.phase = Phase::saving;
  changed();
  // Counted before the key is moved into the job, because the answer logs the length and no longer
  // has the key.
  const std::size_t length = text::graphemeCount(key);
  work_.run<Status>(
      [store = setup_.store, key = std::move(key)](std::stop_token) mutable {
        Status written = store->write(key);
        // Wiped whether or not the write succeeded. The job's lambda is mutable so that it can
        // change its captured copy.
        wipe(key);
        return written;
      },
      [this, length](Status written) {
        if (written.ok()) {
          keyLog("save")->info("key saved", {{"length", length}});
          state_.removed = false;
          state_.phase = Phase::saved;
          changed();
          scheduleClose(setup_.closeAfterSave);
          return;
        }
        keyLog("save")->error("write failed", ErrorInfo("KeyStoreError", written.message(), "secret-store", written.code()));
        // `input` is left as it is on failure, so tryAgain() returns to the same text.
        state_.errorMessage = "Couldn't save the key to your keyring: " + written.message();
        state_.phase = Phase::error;
        changed();
      });
}

void GeminiKeyModel::remove() {
  // Needs a stored key that was loaded; text that is only typed in cannot be removed this way.
  if (state_.phase != Phase::loaded || !state_.currentKey) return;
  work_.run<bool>(
      [store = setup_.store](std::stop_token) {
        store->remove();
        // The value carries no information: remove() returns void, and the answer ignores it.
        return true;
      },
      [this](bool) {
        keyLog("remove")->info("key removed");
        wipe(state_.input);
        if (state_.currentKey) wipe(*state_.currentKey);
        state_.currentKey.reset();
        // Removal shares the saved phase with save(); this flag tells the two apart, and save()
        // sets it back to false.
        state_.removed = true;
        state_.phase = Phase::saved;
        changed();
        scheduleClose(setup_.closeAfterRemove);
      });
}

void GeminiKeyModel::tryAgain() {
  work_.run<Loaded>([store = setup_.store](std::stop_token) { return load(*store); },
                    [this](Loaded loaded) {
                      // Read again, so a store that has become available since the failure lets
                      // canSave() return true. Unlike in appear(), the loaded key is not copied
                      // into `input`. The phase changes only when this answer arrives.
                      state_.storeUnavailable = std::move(loaded.unavailable);
                      if (state_.currentKey) wipe(*state_.currentKey);
                      state_.currentKey = std::move(loaded.key);
                      state_.phase = Phase::loaded;
                      changed();
                    });
}

void GeminiKeyModel::close() {
  // Work is stopped before the callback, after which no member is used.
  windowClosed();
  if (onClose_) onClose_();
}

void GeminiKeyModel::windowClosed() { work_.stop(); }

}  // namespace murla::integrations
