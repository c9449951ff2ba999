// Switch entry points for the agent-integration sheets: the connect sheet,
// the terminal skill card, the Pair-iPhone sheet and its pairing files, the
// Gemini key sheet and its secret-store item.
#include "app/composition/composition_root.h"
#include "core/bridge_keychain.h"
#include "core/check_recorder.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "integrations/connect_sheet.h"
#include "integrations/gemini_key_sheet.h"
#include "integrations/model/bridge_pairing.h"
#include "integrations/model/connect_sheet_model.h"
#include "integrations/model/terminal_skill_card.h"
#include "integrations/pair_iphone_sheet.h"
#include "platform/paths.h"
#include "ports/defaults_store.h"
#include "platform/secret_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace murla::selftest {

using namespace integrations;

namespace {

Recorder formC(Counts& c) { return Recorder::failOnly(c, "", Recorder::Detail::Spaced); }

// The separator goes in front of each item but the first, so "a" and "b" with "," give "a,b", and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// [connect-sheet]: the sheet's constants, the first-run flag, the four
// showcase states built (not shown).

int runConnectSheetSelfTest(const std::string&) {
  Counts c;
  const auto check = formC(c);
  // The key is compared with a literal because it is a stored name: changing it would orphan the
  // flag already saved under the old one.
  check("firstRunKey value", std::string(ClaudeCodeFirstRun::firstRunKey) == "murla.firstRun.connectShown", "");
  const std::string& t = ClaudeCodeConnectSheetModel::installCommandsText();
  check("install command marketplace add", holds(t, "claude plugin marketplace add brindlecot/murla-plugin"), t);
  check("install command install tts@murla", holds(t, "claude plugin install tts@murla"), t);

  const std::shared_ptr<ports::DefaultsStore> store = app::makeDefaultsStore();
  ports::DefaultsStore& defaults = *store;
  // Both facts are read before the first setBoolean, which would overwrite them. The optional
  // holds the earlier value, and contains() tells whether the key was there at all.
  const std::optional<bool> remembered = defaults.boolean(ClaudeCodeFirstRun::firstRunKey);
  const bool present = defaults.contains(ClaudeCodeFirstRun::firstRunKey);
  defaults.setBoolean(ClaudeCodeFirstRun::firstRunKey, false);
  check("flag starts false", defaults.boolean(ClaudeCodeFirstRun::firstRunKey) == false, "");
  defaults.setBoolean(ClaudeCodeFirstRun::firstRunKey, true);
  check("flag flips to true", defaults.boolean(ClaudeCodeFirstRun::firstRunKey) == true, "");
  // A remembered value goes back and a key that was absent is removed; otherwise the true written
  // just above would stay in the store after the suite.
  if (remembered)
    defaults.setBoolean(ClaudeCodeFirstRun::firstRunKey, *remembered);
  else if (!present)
    defaults.remove(ClaudeCodeFirstRun::firstRunKey);
  (void)defaults.flush();

  // Building the sheet is the whole test: each one is destroyed at the end of its pass through the
  // loop. The setups share the store opened above.
  for (const ClaudeCodeStatus& status : {ClaudeCodeStatus::notInstalled(), ClaudeCodeStatus::pluginMissing(),
                                         ClaudeCodeStatus::pluginPresent(), ClaudeCodeStatus::unknown("test")}) {
    ConnectSheetSetup setup;
    setup.defaults = store;
    ClaudeCodeConnectSheet sheet(ClaudeCodeConnectSheetModel::forShowcase(status, std::move(setup)));
  }
  // One pass stands for the four builds together, and it is reached when none of them threw.
  c.passed += 1;
  return finish("[connect-sheet]", c);
}

// ---------------------------------------------------------------------------
// [terminal-skill-card]: the card's install text, documentation page and
// usage rows.

int runTerminalSkillCardSelfTest(const std::string&) {
  Counts c;
  const auto check = formC(c);
  const std::string& install = TerminalSkillCard::installCommands();
  // Comparing the whole text keeps the card and the connect sheet from drifting apart; the two
  // checks after it then pin the commands themselves.
  check("install string is the shared sheet source", install == ClaudeCodeConnectSheetModel::installCommandsText(),
        install);
  check("install string carries marketplace add", holds(install, "claude plugin marketplace add brindlecot/murla-plugin"),
        "");
  check("install string carries plugin install", holds(install, "claude plugin install tts@murla"), "");
  const std::string& docs = TerminalSkillCard::docsURL();
  const bool canonical = docs.rfind("https://", 0) == 0 && docs.size() > 8 &&
                         docs.substr(docs.find('/', 8)) == "/claude-code";
  check("docs URL is canonical /claude-code", canonical, docs);
  const auto& rows = TerminalSkillCard::usageRows();
  check("four usage rows present", rows.size() == 4, std::to_string(rows.size()));

  std::vector<std::string> commands;
  std::transform(rows.begin(), rows.end(), std::back_inserter(commands),
                 [](const TerminalSkillCard::Usage& row) { return row.command; });
  // The joined list serves as the failure detail of the command checks, showing what the rows held
  // instead.
  const std::string listed = joined(commands, ",");
  auto contains = [&](const char* command) { return std::find(commands.begin(), commands.end(), command) != commands.end(); };
  check("usage has /tts --on", contains("/tts --on"), listed);
  check("usage has /tts --status", contains("/tts --status"), listed);
  // Just the start "/tts ./" is matched, so the example's file name can change without breaking
  // the check.
  check("usage has a file/URL read example",
        std::any_of(commands.begin(), commands.end(), [](const std::string& cmd) { return cmd.rfind("/tts ./", 0) == 0; }),
        listed);
  check("usage has a plain-English example", contains("read this to me"), listed);
  // A note of blanks counts as missing. all_of also holds for an empty list, which the row count
  // check above rules out.
  check("every usage row has a note",
        std::all_of(rows.begin(), rows.end(),
                    [](const TerminalSkillCard::Usage& row) { return !text::trimSpacesAndTabs(row.note).empty(); }),
        "");
  return finish("[terminal-skill-card]", c);
}

// ---------------------------------------------------------------------------
// [pair-iphone-sheet]: the pairing files' places, a minted code and the file
// it writes, the six showcase states built (not shown).

int runPairIPhoneSheetSelfTest(const std::string&) {
  Counts c;
  const auto check = formC(c);
  const BridgePairing& pairing = BridgePairing::shared();
  const std::string h = platform::homeDir();
  check("activeCodeURL path", pairing.activeCodePath() == h + "/.claude/tts/active-pair-code.json",
        pairing.activeCodePath());
  check("tokensURL path", pairing.tokensPath() == h + "/.claude/tts/bridge-tokens.json", pairing.tokensPath());
  check("pidURL path", pairing.pidPath() == h + "/.claude/tts/daemon.pid", pairing.pidPath());
  check("codeTTLSeconds == 300", BridgePairing::codeTTLSeconds == 300, "");

  // The user's code file is put back as it was; when there was none, the one
  // this suite wrote goes again.
  const std::optional<std::string> kept = files::read(pairing.activeCodePath());
  // A fixed time makes the expiry predictable down to the millisecond, whatever the machine's
  // clock says.
  const auto now = BridgePairing::Clock::time_point(std::chrono::seconds(1700000000));
  std::string failure;
  // The checks run inside a lambda so that an early return leaves the steps that depend on each
  // other but still reaches the restore below. The reason travels out in failure.
  [&] {
    // The number source is replaced by one that yields 42, which has to come out as "000042" and
    // so exercises the zero padding.
    const Result<BridgePairing::ActiveCode> minted = pairing.mintCode(now, [] { return 42; });
    if (!minted.ok()) {
      failure = minted.message();
      return;
    }
    check("code is 6 digits", minted->code.size() == 6, minted->code);
    check("code is zero-padded", minted->code == "000042", minted->code);
    const double interval = std::chrono::duration<double>(minted->expiresAt - now).count();
    check("expiresAt = now + 300s", std::fabs(interval - 300.0) < 0.5, text::shortestDecimal(interval));
    const Result<std::string> bytes = files::readAll(pairing.activeCodePath());
    if (!bytes.ok()) {
      failure = bytes.message();
      return;
    }
    const std::optional<Json> parsed = json::parseObject(*bytes);
    if (!parsed) {
      failure = "the code file is not a JSON object";
      return;
    }
    check("on-disk code matches", json::getString(*parsed, "code") == "000042", "");
    // The file holds milliseconds: 1700000000 * 1000 + 300000 = 1700000300000. The LL suffix makes
    // the multiplication at least 64 bits wide, as the product doesn't fit in 32.
    const std::int64_t expected = 1700000000LL * 1000 + 300000;
    const auto found = parsed->find("expiresAt");
    // A missing field or one that isn't an integer becomes -1, which can't equal the expected
    // time, so the check fails with a visible value and no exception from get.
    const std::int64_t got = found != parsed->end() && found->is_number_integer() ? found->get<std::int64_t>() : -1;
    check("on-disk expiresAt is ms epoch", got == expected,
          "expected " + std::to_string(expected) + ", got " + std::to_string(got));
    struct stat st {};
    if (::stat(pairing.activeCodePath().c_str(), &st) != 0) {
      failure = Status::fromErrno(errno, "stat", pairing.activeCodePath()).message();
      return;
    }
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must be
    // exactly 0600. The failure detail is decimal: 0600 would read as 384.
    const int mode = static_cast<int>(st.st_mode & 07777);
    check("active-pair-code.json mode 0600", mode == 0600, "got " + std::to_string(mode));
  }();
  // Recorded just on failure, so a round trip that completes adds no pass of its own here.
  if (!failure.empty()) check("mintCode round-trip", false, failure);
  // This runs after every exit from the lambda. The earlier content is written back with mode 0600
  // and synced, since it is the user's file and not scratch data.
  if (kept)
    files::writeAtomically(pairing.activeCodePath(), *kept, {0600, files::Sync::File});
  else
    ::unlink(pairing.activeCodePath().c_str());

  (void)pairing.daemonAlive();
  // The pass means daemonAlive() returned. Its answer is dropped because a daemon may or may not
  // be running on the machine under test.
  c.passed += 1;

  using S = PairIPhoneModel::Status;
  // The showcase models are given their status directly, so states such as paired or codeExpired
  // need no phone and no waiting.
  for (S status : {S::checking, S::daemonNotRunning, S::showingCode, S::codeExpired, S::paired, S::error}) {
    PairIPhoneSheet sheet(PairIPhoneModel::forShowcase(status));
  }
  c.passed += 1;
  return finish("[pair-iphone-sheet]", c);
}

// ---------------------------------------------------------------------------
// [gemini-key-sheet]: the key's item names, the five showcase phases built,
// and the write path on a stub item of its own in the Secret Service. The
// Keychain facts become their Secret Service counterparts: the "legacy" item
// is one an older version stored under another schema and label, and the
// access class is where the item lives: the default collection, unlocked,
// under the store's own schema and label, one item.

namespace {

// Service and account both differ from the names BridgeKeychain uses for the real key, so the
// writes and deletes below address a separate item.
constexpr const char* kStubService = "dev.murla.gemini.selftest";
constexpr const char* kStubAccount = "TTS_GEMINI_KEY_SHEET_SELFTEST";
constexpr const char* kOlderSchema = "dev.murla.gemini.v0";

// The suite calls this before its writes as well as at the end: an item left by an interrupted run
// would turn the first write into an update.
void deleteStub() { platform::SecretStore::clear(kStubService, kStubAccount); }
std::optional<std::string> readStub() { return BridgeKeychain::readFrom(kStubService, kStubAccount); }
std::string got(const std::optional<std::string>& value) { return "got: " + value.value_or("nil"); }

// An error replaces the list, since the items mean little then. Otherwise a single item reads
// like: 1 item(s): schema "label" default unlocked.
std::string describeShapes(const platform::SecretStore::Shapes& shapes) {
  if (!shapes.error.empty()) return shapes.error;
  std::vector<std::string> items;
  for (const auto& item : shapes.items)
    items.push_back(item.schema + " \"" + item.label + "\"" + (item.inDefaultCollection ? " default" : " elsewhere") +
                    (item.locked ? " locked" : " unlocked"));
  return std::to_string(shapes.items.size()) + " item(s): " + joined(items, "; ");
}

}  // namespace

int runGeminiKeySheetSelfTest(const std::string&) {
  Counts c;
  const auto check = formC(c);
  check("BridgeKeychain.service == dev.murla.gemini", std::string(BridgeKeychain::service) == "dev.murla.gemini",
        BridgeKeychain::service);
  check("BridgeKeychain.account == GOOGLE_API_KEY", std::string(BridgeKeychain::account) == "GOOGLE_API_KEY",
        BridgeKeychain::account);

  using P = GeminiKeyModel::Phase;
  const std::string dummy = "AIza-0000-1111-222";  // 18 characters, no real key
  // The models are held by unique_ptr because each sheet takes its model over; after the loop
  // below the vector holds empty pointers.
  std::vector<std::unique_ptr<GeminiKeyModel>> phases;
  phases.push_back(GeminiKeyModel::forShowcase(P::loaded));
  phases.push_back(GeminiKeyModel::forShowcase(P::loaded, dummy));
  phases.push_back(GeminiKeyModel::forShowcase(P::saving));
  phases.push_back(GeminiKeyModel::forShowcase(P::saved));
  phases.push_back(GeminiKeyModel::forShowcase(P::error, std::nullopt, "test"));
  for (auto& model : phases) GeminiKeySheet sheet(std::move(model));
  c.passed += 1;

  // Four different values let each read prove which write it sees; a write that reported success
  // but changed nothing would show the previous value.
  const std::string add = "stub-add-1", update = "stub-upd-2", legacy = "stub-legacy", ratchet = "stub-ratchet";
  deleteStub();
  // A success is counted directly, while a failure goes through check so that the store's message
  // is printed. The read that follows tests the stored value separately.
  if (Status s = BridgeKeychain::writeTo(kStubService, kStubAccount, add); s.ok())
    c.passed += 1;
  else
    check("writeTo (Add path) succeeded", false, s.message());
  check("readStub returns Add value", readStub() == add, got(readStub()));
  // The item from the first write is still there on purpose, so this call has to replace a value
  // and not create one.
  if (Status s = BridgeKeychain::writeTo(kStubService, kStubAccount, update); s.ok())
    c.passed += 1;
  else
    check("writeTo (Update path) succeeded", false, s.message());
  check("readStub returns Update value", readStub() == update, got(readStub()));

  // The stub is cleared first so that the item planted next, under the older schema, is the one
  // the following write meets.
  deleteStub();
  // addForeignItem reports by text: empty means success, shown as status 0 in the detail, and
  // anything else is the error.
  const std::string added = platform::SecretStore::addForeignItem(kOlderSchema, "Gemini key (older version)",
                                                                  kStubService, kStubAccount, legacy);
  check("legacy SecItemAdd setup succeeded", added.empty(), "status " + (added.empty() ? std::string("0") : added));
  if (Status s = BridgeKeychain::writeTo(kStubService, kStubAccount, ratchet); s.ok())
    c.passed += 1;
  else
    check("writeTo over legacy entry succeeded (Update path ratchets)", false, s.message());
  check("readStub returns ratcheted value", readStub() == ratchet, got(readStub()));

  // The value alone can't show where or how the item is stored, so its shape is read too, before
  // the stub is deleted.
  const platform::SecretStore::Shapes shapes = platform::SecretStore::describe(kStubService, kStubAccount);
  // The size test comes before items[0] is used, so an empty list ends the chain early. Exactly
  // one item means the write left no older copy beside the new one. The expected label is service,
  // space, account: "dev.murla.gemini.selftest TTS_GEMINI_KEY_SHEET_SELFTEST".
  const bool ratcheted = shapes.error.empty() && shapes.items.size() == 1 && shapes.items[0].inDefaultCollection &&
                         !shapes.items[0].locked && shapes.items[0].schema == platform::SecretStore::schemaName() &&
                         shapes.items[0].label == std::string(kStubService) + " " + kStubAccount;
  check("BridgeKeychain.accessible == default collection, the ratcheted item unlocked under our schema",
        std::string(BridgeKeychain::accessible) == "default" && ratcheted,
        std::string("accessible ") + BridgeKeychain::accessible + ", " + describeShapes(shapes));
  // The shapes were already copied into a local, so the failure detail above doesn't depend on the
  // item, and the suite leaves no stub behind when the delete succeeds.
  deleteStub();
  return finish("[gemini-key-sheet]", c);
}

}  // namespace murla::selftest
