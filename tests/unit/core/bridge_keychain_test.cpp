// The Gemini key store on the desktop's secret store. Three settings:
//  - KeyStoreNoBus: no session bus at all (the unit tests' own scratch home);
//  - KeyStoreBusOnly: a bus on which a Secret Service could be started but
//    none runs (tests/e2e/keyring-session.sh, before the keyring starts);
//  - KeyStoreKeyring: a real, unlocked gnome-keyring (the same script);
//  - KeyStoreLocked: the same keyring once its default collection is locked
//    (the script runs it last).
// The later groups are left out of the plain unit run.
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

// The counterpart of an item an older version stored with a weaker access
// class: an item of another schema and label. Writing brings it to the
// store's own schema and label in the default collection, in place, and
// leaves one item where there were several.
TEST_F(KeyStoreKeyring, AnOlderItemIsBroughtUpToDateAndDuplicatesGo) {
  using platform::SecretStore;
  // (An item of the same schema and attributes would be replaced: the two
  // differ in their schema.)
  ASSERT_EQ(SecretStore::addForeignItem("dev.murla.Gemini.v0", "old label", kSelftestService, BridgeKeychain::account,
                                        "legacy-1"),
            "");
  ASSERT_EQ(SecretStore::addForeignItem("org.freedesktop.Secret.Generic", "other tool", kSelftestService,
                                        BridgeKeychain::account, "legacy-2"),
            "");
  SecretStore::Shapes before = SecretStore::describe(kSelftestService, BridgeKeychain::account);
  ASSERT_EQ(before.error, "");
  ASSERT_EQ(before.items.size(), 2u);
  for (const auto& item : before.items) EXPECT_NE(item.schema, SecretStore::schemaName());

  ASSERT_TRUE(BridgeKeychain::writeTo(kSelftestService, BridgeKeychain::account, "current").ok());
  EXPECT_EQ(BridgeKeychain::readFrom(kSelftestService, BridgeKeychain::account), "current");
  SecretStore::Shapes after = SecretStore::describe(kSelftestService, BridgeKeychain::account);
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0].schema, SecretStore::schemaName());
  EXPECT_EQ(after.items[0].label, std::string(kSelftestService) + " " + BridgeKeychain::account);
  EXPECT_TRUE(after.items[0].inDefaultCollection);
  EXPECT_FALSE(after.items[0].locked);
  EXPECT_EQ(itemsFor(kSelftestService, BridgeKeychain::account), 1);
}

TEST_F(KeyStoreKeyring, RefusesAKeyThatCannotBeStoredWhole) {
  const Status saved = BridgeKeychain::write(std::string("ab\0cd", 5));
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(BridgeKeychain::read(), std::nullopt) << "a cut key was stored";
}

// The counterpart of an item that is only readable while the device is
// unlocked: an item of a locked collection. It reads as absent at once (no
// unlock prompt is ever raised by a read) and a write fails with its reason
// within the store's time limit instead of hanging.
TEST(KeyStoreLocked, ALockedCollectionReadsAsAbsentAndRefusesWritesQuickly) {
  ASSERT_EQ(platform::SecretStore::unavailableReason(), std::nullopt) << "run through tests/e2e/keyring-session.sh";
  ASSERT_TRUE(BridgeKeychain::writeTo(kSelftestService, BridgeKeychain::account, "kept").ok());
  platform::ChildOptions o;
  o.program = "/usr/bin/dbus-send";
  o.args = {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/aliases/default"};
  o.errors = platform::ChildStdio::SameAsStdout;
  platform::RunOptions bounded;
  bounded.timeout = 10s;
  const platform::ChildResult locked = platform::runChild(o, bounded);
  ASSERT_EQ(locked.exit.code, 0) << locked.output;

  const platform::SecretStore::Shapes shapes = platform::SecretStore::describe(kSelftestService, BridgeKeychain::account);
  ASSERT_EQ(shapes.items.size(), 1u) << shapes.error;
  EXPECT_TRUE(shapes.items[0].locked);
  // The store answers (no error, so no time limit ran out): the item is
  // simply not readable.
  const platform::SecretStore::Lookup found = platform::SecretStore::lookup(kSelftestService, BridgeKeychain::account);
  EXPECT_EQ(found.value, std::nullopt);
  EXPECT_EQ(found.error, "") << "the read waited on a locked collection";
  EXPECT_EQ(BridgeKeychain::readFrom(kSelftestService, BridgeKeychain::account), std::nullopt);
  const Status refused = BridgeKeychain::writeTo(kSelftestService, BridgeKeychain::account, "new");
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.message().empty());
}

}  // namespace
}  // namespace murla
