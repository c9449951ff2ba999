#pragma once
// The desktop's secret store: the Secret Service on the session bus (GNOME
// Keyring, KWallet), through libsecret. Items are generic passwords found by
// two attributes, service and account. Secrets never go to a file.
//
// Every call is bounded in time and safe from any thread. Before anything
// else it checks, with a short time-out, that a Secret Service already owns
// its name on the bus: with none running, D-Bus would try to start one, which
// can hang for about 25 s when no keyring can be unlocked. Lookups never ask
// the user to unlock a keyring; a locked item reads as absent.

#include "platform/dispatch.h"

#include <optional>
#include <string>
#include <vector>

namespace murla::platform {

struct SecretStore {
  struct Lookup {
    std::optional<std::string> value;  // the secret's bytes, when an unlocked item matched
    std::string error;                 // why the store could not be asked; empty otherwise
  };

  static constexpr Millis kProbeTimeout{500};
  static constexpr Millis kLookupTimeout{3000};
  // Writing may show the desktop's unlock prompt: leave the user time for it.
  static constexpr Millis kChangeTimeout{30000};

  // Nothing when a Secret Service is there now; otherwise a sentence that
  // begins "no secret store".
  static std::optional<std::string> unavailableReason(Millis timeout = kProbeTimeout);

  static Lookup lookup(const std::string& service, const std::string& account, Millis timeout = kLookupTimeout);
  // Stores `value` as the secret of the item with these attributes. With
  // none, a new item goes to the default collection. An existing one, also
  // one another program or an older version made (another schema, another
  // label), gets the secret in place and is brought to this store's own
  // schema and `label`; further items with the same attributes are deleted,
  // so one item remains. Empty on success, else why it failed.
  static std::string store(const std::string& label, const std::string& service, const std::string& account,
                           const std::string& value, Millis timeout = kChangeTimeout);
  // Deletes every item with these attributes; none is not an error. Empty on
  // success, else why it failed.
  static std::string clear(const std::string& service, const std::string& account,
                           Millis timeout = kChangeTimeout);

  // The name under which items are kept (the "xdg:schema" attribute).
  static const char* schemaName();

  // What the items with these attributes look like, as any client of the
  // store sees them (for checks; no secret is read).
  struct ItemShape {
    std::string label;
    std::string schema;  // its "xdg:schema" attribute; empty when it has none
    bool inDefaultCollection = false;
    bool locked = false;
  };
  struct Shapes {
    std::vector<ItemShape> items;
    std::string error;  // why the store could not be asked; empty otherwise
  };
  static Shapes describe(const std::string& service, const std::string& account, Millis timeout = kLookupTimeout);

  // Adds an item to the default collection under the schema `schema`,
  // without looking for one that is there: how another program, or an
  // older version of this one, would have stored it. Empty on success.
  static std::string addForeignItem(const std::string& schema, const std::string& label, const std::string& service,
                                    const std::string& account, const std::string& value,
                                    Millis timeout = kChangeTimeout);
};

}  // namespace murla::platform
