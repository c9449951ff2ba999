#include "dictation/model/hotkey_recorder.h"

#include "core/text.h"
#include "keys/key_table.h"

namespace murla::dictation {

using keys::Binding;
using keys::FunctionKey;
using keys::FunctionKeyRow;

namespace {

constexpr std::uint32_t kF13Sym = 0xffca;  // F13 to F19 follow in order

bool isModifierSym(std::uint32_t sym) {
  return (sym >= 0xffe1 && sym <= 0xffee) || sym == 0xfe03 /* ISO level 3 */ || sym == 0xff7e /* mode switch */;
}

std::optional<FunctionKey> functionKeyOf(const RecordedKey& key) {
  for (const FunctionKeyRow& r : keys::functionKeys()) {
    if (!key.xkbName.empty() && key.xkbName == r.xkbName) return r.key;
    if (key.keysym == kF13Sym + static_cast<std::uint32_t>(r.key)) return r.key;
  }
  return std::nullopt;
}

// The key as its chord label ends: "Space", a printable character upper-cased,
// else the key's name ("F5", "Return").
std::string keyText(std::uint32_t keysym, std::uint32_t keyCode) {
  if (keysym == 0x20) return "Space";
  if ((keysym > 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
    return text::uppercased(text::toUtf8(std::u16string(1, static_cast<char16_t>(keysym))));
  for (const keys::KeyRow& r : keys::keyTable())
    if (r.keyCode == keyCode) return std::string(r.name);
  return {};
}

}  // namespace

std::optional<Binding> bindingForKey(const RecordedKey& key) {
  if (isModifierSym(key.keysym)) return std::nullopt;
  const bool anyModifier = key.shift || key.control || key.alt || key.super;
  const std::optional<FunctionKey> fkey = functionKeyOf(key);
  if (fkey && !anyModifier) return Binding::function(*fkey);
  if (!anyModifier) return std::nullopt;

  const std::optional<std::uint32_t> keyCode = fkey ? std::optional<std::uint32_t>(keys::row(*fkey).keyCode)
                                                    : keys::keyCodeForKeysym(key.keysym);
  if (!keyCode) return std::nullopt;  // a key no stored chord can name
  // The modifiers in the order the stored label names them.
  const struct {
    bool held;
    std::uint32_t carbon;
    const char* glyph;
  } modifiers[] = {
      {key.control, keys::kCarbonControl, "\u2303"},
      {key.alt, keys::kCarbonOption, "\u2325"},
      {key.shift, keys::kCarbonShift, "\u21e7"},
      {key.super, keys::kCarbonCommand, "\u2318"},
  };
  std::uint32_t mask = 0;
  std::string label;
  for (const auto& m : modifiers) {
    if (!m.held) continue;
    mask |= m.carbon;
    label += m.glyph;
  }
  const std::uint32_t sym = fkey ? kF13Sym + static_cast<std::uint32_t>(*fkey) : key.keysym;
  return Binding::chord(*keyCode, mask, label + keyText(sym, *keyCode));
}

}  // namespace murla::dictation
