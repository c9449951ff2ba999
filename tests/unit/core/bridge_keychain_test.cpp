// The Gemini key store on the desktop's secret store. Three settings:
//  - KeyStoreNoBus: no session bus at all (the unit tests' own scratch home);
//  - KeyStoreBusOnly: a bus on which a Secret Service could be started but
//    none runs (tests/e2e/keyring-session.sh, before the keyring starts);
//  - KeyStoreKeyring: a real, unlocked gnome-keyring (the same script).
// Both later groups are left out of the plain unit run.
#include "core/bridge_keychain.h"
#include "platform/child_process.h"
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <chrono>

namespace murla {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSelftestService = "dev.murla.gemini.selftest";

// The store's answers when it cannot be had: without a wait on the absent
// service (D-Bus gives up only after 25 s, far beyond the bound here, which
// holds on any loaded machine), and clear about why.
void expectNoStore() {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(BridgeKeychain::read(), std::nullopt);
  const Status saved = BridgeKeychain::writeTo(kSelftestService, BridgeKeychain::account, "k");
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(saved.message().rfind("no secret store", 0), 0u) << saved.message();
  BridgeKeychain::remove();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a call waited on an absent store";
}

TEST(KeyStoreNoBus, ReadsNothingAndRefusesToSave) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  expectNoStore();
}

TEST(KeyStoreBusOnly, NeverStartsASecretServiceAndRefusesToSave) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/e2e/keyring-session.sh";
  expectNoStore();
  // Asking did not start one either.
  EXPECT_TRUE(platform::SecretStore::unavailableReason().has_value());
}

// How many items carry these attributes, as another client of the store sees them.
int itemsFor(const std::string& service, const std::string& account) {
  platform::ChildOptions o;
  o.program = "/usr/bin/secret-tool";
  o.args = {"search", "--all", "service", service, "account", account};
  o.errors = platform::ChildStdio::SameAsStdout;
  platform::RunOptions bounded;
  bounded.timeout = 10s;
  const platform::ChildResult r = platform::runChild(o, bounded);
  int count = 0;
  for (std::size_t at = r.output.find("secret = "); at != std::string::npos; at = r.output.find("secret = ", at + 1))
    ++count;
  return count;
}

class KeyStoreKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::SecretStore::unavailableReason(), std::nullopt) << "run through tests/e2e/keyring-session.sh";
    BridgeKeychain::removeFrom(kSelftestService, BridgeKeychain::account);
    BridgeKeychain::remove();
  }
  void TearDown() override {
    BridgeKeychain::removeFrom(kSelftestService, BridgeKeychain::account);
    BridgeKeychain::remove();
  }
};

TEST_F(KeyStoreKeyring, AddThenUpdateKeepsOneItem) {
  EXPECT_EQ(BridgeKeychain::readFrom(kSelftestService, BridgeKeychain::account), std::nullopt);
  ASSERT_TRUE(BridgeKeychain::writeTo(kSelftestService, BridgeKeychain::account, "first").ok());
  EXPECT_EQ(BridgeKeychain::readFrom(kSelftestService, BridgeKeychain::account), "first");
  ASSERT_TRUE(BridgeKeychain::writeTo(kSelftestService, BridgeKeychain::account, "second").ok());
  EXPECT_EQ(BridgeKeychain::readFrom(kSelftestService, BridgeKeychain::account), "second");
  EXPECT_EQ(itemsFor(kSelftestService, BridgeKeychain::account), 1);
  // The user's own item is a different one.
  EXPECT_EQ(BridgeKeychain::read(), std::nullopt);
}

TEST_F(KeyStoreKeyring, DefaultItemRoundTripsAnyUtf8AndRemovesQuietly) {
  const std::string key = "Schl\xC3\xBCssel-\xE2\x9C\x93-\xF0\x9F\x94\x91";
  ASSERT_TRUE(BridgeKeychain::write(key).ok());
  EXPECT_EQ(BridgeKeychain::read(), key);
  BridgeKeychain::remove();
  EXPECT_EQ(BridgeKeychain::read(), std::nullopt);
  BridgeKeychain::remove();  // nothing there: still quiet
  EXPECT_EQ(itemsFor(BridgeKeychain::service, BridgeKeychain::account), 0);
}

TEST_F(KeyStoreKeyring, AnItemAnotherToolMadeIsUpdatedInPlace) {
  platform::ChildOptions o;
  o.program = "/usr/bin/secret-tool";
  o.args = {"store", "--label=made elsewhere", "service", BridgeKeychain::service, "account", BridgeKeychain::account};
  platform::RunOptions run;
  run.input = "older";
  run.timeout = 10s;
  ASSERT_EQ(platform::runChild(o, run).exit.code, 0);
  EXPECT_EQ(BridgeKeychain::read(), "older");
  ASSERT_TRUE(BridgeKeychain::write("newer").ok());
  EXPECT_EQ(BridgeKeychain::read(), "newer");
  EXPECT_EQ(itemsFor(BridgeKeychain::service, BridgeKeychain::account), 1);
}

TEST_F(KeyStoreKeyring, RefusesAKeyThatCannotBeStoredWhole) {
  const Status saved = BridgeKeychain::write(std::string("ab\0cd", 5));
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(BridgeKeychain::read(), std::nullopt) << "a cut key was stored";
}

}  // namespace
}  // namespace murla
