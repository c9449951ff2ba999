// The Gemini key sheet's flow over a key store of the test's own: loading,
// saving the trimmed key (its length alone in the log), a store that is not
// there, a refused write and trying again, removing.
#include "core/file_sink.h"
#include "core/log.h"
#include "integrations/model/gemini_key_model.h"
#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <mutex>

namespace murla::integrations {
namespace {

using namespace std::chrono_literals;
using P = GeminiKeyModel::Phase;

// Drives a GeminiKeyModel against an in-memory key store and checks both the state it shows and
// what reached the store. A fixture shares one store with the model and counts the calls to its
// close callback. Loading, saving and removing finish only once the main loop runs, so tests start
// an action, wait with settle() for the state to change, and only then look at the results. What
// the store answers has to be set before the model asks for it.
class FakeStore : public GeminiKeyStore {
 public:
  std::optional<std::string> unavailableReason() override {
    std::lock_guard lock(mutex);
    ++calls;
    return unavailable;
  }
  std::optional<std::string> read() override {
    std::lock_guard lock(mutex);
    ++calls;
    return stored;
  }
  // The attempt is recorded before the refusal is decided, so writes also holds refused keys while
  // stored keeps its old value.
  Status write(const std::string& key) override {
    std::lock_guard lock(mutex);
    ++calls;
    writes.push_back(key);
    if (refuse) return Status::failure(EIO, "secret store: the collection is locked");
    stored = key;
    return {};
  }
  void remove() override {
    std::lock_guard lock(mutex);
    ++calls;
    ++removes;
    stored.reset();
  }
  // Guards the fields during the model's calls. The tests touch the fields without it, so they do
  // that before the model starts work or after they have waited for its outcome.
  std::mutex mutex;
  std::optional<std::string> unavailable;
  std::optional<std::string> stored;
  std::vector<std::string> writes;
  bool refuse = false;
  int removes = 0;
  int calls = 0;
};

class GeminiKeyModelTest : public ::testing::Test {
 protected:
  // The short delays let tests wait for the sheet to close without slowing the run. The close
  // callback captures the fixture, so a model must not outlive it; each one is a local of its test
  // body.
  std::unique_ptr<GeminiKeyModel> make() {
    GeminiKeyModel::Setup setup;
    setup.store = store;
    setup.closeAfterSave = 30ms;
    setup.closeAfterRemove = 20ms;
    return std::make_unique<GeminiKeyModel>(setup, [this] { ++closed; });
  }
  bool settle(const std::function<bool()>& until) { return platform::runMainLoopFor(10, until); }

  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  int closed = 0;
};

TEST_F(GeminiKeyModelTest, AppearingLoadsTheStoredKey) {
  store->stored = "AIza-stored-key";
  auto model = make();
  model->appear();
  // Checked before the main loop has run, while the read's answer cannot have arrived yet.
  EXPECT_TRUE(model->state().loading);
  EXPECT_FALSE(model->canSave()) << "not while loading";
  ASSERT_TRUE(settle([&] { return !model->state().loading; }));
  EXPECT_EQ(model->state().currentKey, "AIza-stored-key");
  EXPECT_EQ(model->state().input, "AIza-stored-key");
  EXPECT_TRUE(model->canSave());

  // With no stored key, currentKey is nullopt while the input field is an empty string.
  store->stored.reset();
  auto empty = make();
  empty->appear();
  ASSERT_TRUE(settle([&] { return !empty->state().loading; }));
  EXPECT_EQ(empty->state().currentKey, std::nullopt);
  EXPECT_EQ(empty->state().input, "");
}

TEST_F(GeminiKeyModelTest, SavingStoresTheTrimmedKeyAndLogsOnlyItsLength) {
  const std::string secret = "AIzaSyD-secret-value-123";
  auto model = make();
  model->appear();
  ASSERT_TRUE(settle([&] { return !model->state().loading; }));
  model->setInput(" \n\t ");
  EXPECT_FALSE(model->canSave());
  // Calls save() although canSave() is false: the method has to hold back by itself and not rely
  // on a disabled button.
  model->save();
  EXPECT_EQ(model->state().phase, P::loaded) << "blank input saves nothing";
  // The text is 27 characters long with its two leading spaces and the newline. The store must get
  // the 24 in between, and the log must say 24.
  model->setInput("  " + secret + "\n");
  ASSERT_TRUE(model->canSave());
  model->save();
  EXPECT_EQ(model->state().phase, P::saving);
  ASSERT_TRUE(settle([&] { return model->state().phase == P::saved; }));
  EXPECT_EQ(store->writes, std::vector<std::string>{secret});
  ASSERT_TRUE(settle([&] { return closed == 1; }));

  const auto& sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  // The log is read back from disk, so the lines of this save have to be written out first.
  sink->flush();
  const std::string log = test_support::readFile(sink->filePath());
  EXPECT_NE(log.find("\"length\":" + std::to_string(secret.size())), std::string::npos);
  EXPECT_NE(log.find("key saved"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos) << "the key reached the log";
}

TEST_F(GeminiKeyModelTest, WithoutAStoreNothingIsStored) {
  store->unavailable = "no secret store: no Secret Service (org.freedesktop.secrets) is running";
  auto model = make();
  model->appear();
  ASSERT_TRUE(settle([&] { return !model->state().loading; }));
  EXPECT_EQ(model->state().storeUnavailable, store->unavailable);
  model->setInput("AIza-typed");
  EXPECT_FALSE(model->canSave());
  model->save();
  // A blocked save changes no state that could be waited for. Running the loop briefly gives a
  // stray write the time to show up.
  platform::runMainLoopFor(0.05);
  EXPECT_TRUE(store->writes.empty());
  EXPECT_EQ(model->state().phase, P::loaded);
}

TEST_F(GeminiKeyModelTest, ARefusedWriteShowsWhyAndTryAgainKeepsTheText) {
  store->refuse = true;
  auto model = make();
  model->appear();
  ASSERT_TRUE(settle([&] { return !model->state().loading; }));
  model->setInput("AIza-typed");
  model->save();
  ASSERT_TRUE(settle([&] { return model->state().phase == P::error; }));
  // The model puts its own words in front of the store's failure text, which it passes on
  // unchanged.
  EXPECT_EQ(model->state().errorMessage,
            "Couldn't save the key to your keyring: secret store: the collection is locked");
  EXPECT_EQ(model->state().errorMessage.find("AIza-typed"), std::string::npos);
  model->tryAgain();
  ASSERT_TRUE(settle([&] { return model->state().phase == P::loaded; }));
  EXPECT_EQ(model->state().input, "AIza-typed");
  EXPECT_EQ(closed, 0);
}

TEST_F(GeminiKeyModelTest, RemovingEmptiesTheFieldAndCloses) {
  store->stored = "AIza-old";
  auto model = make();
  model->appear();
  // Waits for the key itself rather than the end of loading, so the removal starts from a known
  // stored key.
  ASSERT_TRUE(settle([&] { return model->state().currentKey.has_value(); }));
  model->remove();
  // A removal ends in the same phase as a save; only the removed flag tells them apart.
  ASSERT_TRUE(settle([&] { return model->state().phase == P::saved; }));
  EXPECT_TRUE(model->state().removed);
  EXPECT_EQ(model->state().input, "");
  EXPECT_EQ(store->removes, 1);
  ASSERT_TRUE(settle([&] { return closed == 1; }));
}

TEST_F(GeminiKeyModelTest, ShowcasePhasesTouchNoStore) {
  struct Case {
    P phase;
    std::optional<std::string> key;
    std::string prefill;
    // Whether appear() may ask the store. Only the loaded phase with neither a key nor a prefilled
    // text does.
    bool reads;
  };
  const Case cases[] = {
      {P::loaded, std::nullopt, "", true},          {P::loaded, std::string(18, 'k'), "", false},
      {P::loaded, std::nullopt, "typed", false},    {P::saving, std::nullopt, "", false},
      {P::saved, std::nullopt, "", false},          {P::error, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps the call count to that case. The count includes
    // unavailableReason(), so zero means the store was not even asked whether it is there.
    store = std::make_shared<FakeStore>();
    GeminiKeyModel::Setup setup;
    setup.store = store;
    auto model = GeminiKeyModel::forShowcase(c.phase, c.key, c.phase == P::error ? "test" : "", c.prefill, setup);
    model->appear();
    // The read, where there is one, ends the loading; a loaded machine may
    // be slow to get there.
    EXPECT_TRUE(settle([&] { return !model->state().loading; })) << static_cast<int>(c.phase);
    EXPECT_EQ(store->calls > 0, c.reads) << static_cast<int>(c.phase);
    EXPECT_EQ(model->state().phase, c.phase);
  }
  std::string secret = "wipe me";
  wipe(secret);
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace murla::integrations
