// The Secret Service calls behind SecretStore, in a module of their own that
// the program loads on first use (platform/secret_store.cpp): libsecret and
// the GIO libraries it needs then cost a start nothing.

#include "platform/secret_service_calls.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

// libsecret's headers use names that Qt's keywords would clash with; the
// build defines QT_NO_KEYWORDS.
#include <libsecret/secret.h>

namespace murla::platform {

namespace {

// The well-known bus name that unavailableReason asks about; whichever keyring program is running
// owns it.
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Built on the first call and kept for the life of the process, so the pointer may be handed to
// asynchronous libsecret calls and its name returned by schemaName. Searches, stores and clears
// for this program's own items go through it; addForeignItem builds another.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "dev.murla.Password";
    // Items written by other tools with the same two attributes count too.
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // libsecret reads the attributes up to the first null name, so this entry ends the list.
    out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Takes ownership of `error`: the text is copied before the error is freed, and the caller must
// not touch the pointer afterwards. `fallback` is used when there is no error or it has no
// message, so callers that have already seen an error pass an empty one.
std::string takeMessage(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// runBounded's timer ends a call by cancelling it, so a cancelled error is read as the time having
// run out. It must be asked before takeMessage, which frees the error. A null error gives false.
bool timedOut(const GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// Runs one asynchronous libsecret call on a main context of this call's own,
// cancelling it when `timeout` passes, and hands its result to `finish`.
// No thread and no shared loop: any thread may call this at any time.
void runBounded(Millis timeout, const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
                const std::function<void(GAsyncResult*)>& finish) {
  GMainContext* context = g_main_context_new();
  // An asynchronous GIO call delivers its callback to the context that is the thread's default
  // when it starts, so the push has to come before `start`. Otherwise the callback would go to
  // another context and the loop below would wait in vain.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  // Set by the callback and polled by the loop. The callback writes through a pointer to this
  // local, which holds because the function does not return before the callback has run.
  GAsyncResult* result = nullptr;
  // The result is only lent to the callback, so a reference is taken to keep it until `finish` has
  // read it.
  start(
      cancellable,
      [](GObject*, GAsyncResult* res, gpointer data) {
        *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(res));
      },
      &result);
  // The interval is unsigned: a negative count would wrap to a very long wait, -5 ms becoming
  // 4294967291 ms, or about 49 days. StoreRun::remaining and describe therefore never pass less
  // than 1.
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  // Attached to the private context, since that is the one the loop iterates. When the timer fires
  // it only cancels; the loop goes on until the cancelled call reports back, so `result` is set on
  // either path.
  g_source_attach(timer, context);
  while (!result) g_main_context_iteration(context, TRUE);
  // The timer holds a bare pointer to the cancellable, so it is destroyed before that reference is
  // dropped and before the context is iterated again.
  g_source_destroy(timer);
  g_source_unref(timer);
  // Runs once per call, on the calling thread and after a timeout too, where the matching _finish
  // function gives the cancelled error. The lambdas can therefore capture the caller's locals by
  // reference.
  finish(result);
  g_object_unref(result);
  g_object_unref(cancellable);
  // Let what the call left behind (idle callbacks, unrefs) run before the
  // context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  // The pop must happen on the thread that pushed, and while the context is still referenced here.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// Goes from the cheapest check to the dearest: the environment, the socket, the connection, then
// the name's owner. The first that fails gives the reason. `timeout` is applied to the
// NameHasOwner call.
std::optional<std::string> unavailableReason(Millis timeout) {
  // With no bus address GIO would try to start a bus through X11: there is
  // no session bus to speak of, so say so at once.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as unset. The usual socket is then tried:
  // XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/bus, and only its existence is checked
  // here, not that anything listens on it.
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string socket = runtime && *runtime ? std::string(runtime) + "/bus" : std::string();
    if (socket.empty() || ::access(socket.c_str(), F_OK) != 0) return "no secret store: no session bus";
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return "no secret store: session bus: " + takeMessage(error, "cannot connect");
  // The shared connection would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // NameHasOwner is answered by the bus itself, so asking does not start a Secret Service, as a
  // call addressed to the service's own name could.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeout.count()), nullptr, &error);
  g_object_unref(bus);
  if (!reply) return "no secret store: session bus: " + takeMessage(error, "no answer");
  // g_variant_get writes a gboolean, which is as wide as an int; a C++ bool here would be overrun.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return std::string("no secret store: no Secret Service (") + kSecretsName + ") is running";
  return std::nullopt;
}

// The value and the error can both be empty: nothing matched, or what matched is locked. A failed
// probe or search sets the error instead. The probe uses kProbeTimeout, so `timeout` is left whole
// for the search.
SecretStore::Lookup lookup(const std::string& service, const std::string& account, Millis timeout) {
  SecretStore::Lookup out;
  if (auto reason = unavailableReason(SecretStore::kProbeTimeout)) {
    out.error = *reason;
    return out;
  }
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  runBounded(
      timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        // No SECRET_SEARCH_UNLOCK: a locked keyring is never prompted for here.
        secret_service_search(nullptr, schema(), attributes, SECRET_SEARCH_LOAD_SECRETS, c, cb, data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, result, &error);
        if (error) {
          // Decided first because takeMessage frees the error. The line after then replaces the
          // general cancellation text with one that speaks of time.
          const bool late = timedOut(error);
          out.error = "secret store: " + takeMessage(error, "");
          if (late) out.error = "secret store: no answer in time";
        }
        for (GList* i = items; i && !out.value; i = i->next) {
          SecretValue* value = secret_item_get_secret(SECRET_ITEM(i->data));
          // A locked item comes back without its secret loaded, so it is passed over rather than
          // reported as an error.
          if (!value) continue;
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          // Built from pointer and length, so a secret containing a zero byte is not cut short
          // there.
          out.value = std::string(bytes, length);
          secret_value_unref(value);
        }
        g_list_free_full(items, g_object_unref);
      });
  g_hash_table_unref(attributes);
  return out;
}

// One store's calls, each bounded by what is left of its time; the first
// failure is kept and the calls after it are not made.
struct StoreRun {
  std::chrono::steady_clock::time_point deadline;
  std::string failure;

  // Measured anew for each call: if a search waits 12 s for an unlock out of 30 s, the next call
  // gets 18 s. Once the deadline has passed the difference is zero or negative, and the floor of 1
  // ms lets the call start and be cancelled at once.
  Millis remaining() const {
    return std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()));
  }
  // Consumes the error. It overwrites any earlier text, so keeping the first failure depends on
  // the callers testing `failure` before they make another call.
  void fail(GError* error, const char* fallback) {
    const bool late = timedOut(error);
    failure = "secret store: " + takeMessage(error, fallback);
    if (late) failure = "secret store: no answer in time (is the keyring locked?)";
  }
};

// Items with these attributes, whoever made them (another tool's schema
// name differs).
GList* searchItems(StoreRun& run, const std::string& service, const std::string& account) {
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  // Stays null both when nothing matches and when the search fails, so the caller has to look at
  // run.failure to tell the two apart. Otherwise the caller owns the list and the reference on
  // each item.
  GList* items = nullptr;
  runBounded(
      run.remaining(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        // Unlike lookup, this may prompt for an unlock, and it asks for every match so that store
        // can remove the duplicates. The secrets are not loaded, since they are about to be
        // replaced.
        secret_service_search(nullptr, schema(), attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), c, cb, data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        items = secret_service_search_finish(nullptr, result, &error);
        if (error) run.fail(error, "");
      });
  g_hash_table_unref(attributes);
  return items;
}

// Leaves the caller's reference alone: the item goes from the keyring, while the local object
// lives until store frees its list.
void deleteItem(StoreRun& run, SecretItem* item) {
  runBounded(
      run.remaining(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { secret_item_delete(item, c, cb, data); },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        if (!secret_item_delete_finish(item, result, &error)) run.fail(error, "a second item was not deleted");
      });
}

// The item gets the new secret and takes this store's label and schema (an
// item another program or an older version made is thereby brought up to
// date).
void updateItem(StoreRun& run, SecretItem* item, SecretValue* secret, const std::string& label,
                const std::string& service, const std::string& account) {
  // The secret goes first, then the label, then the schema. If a later step fails, the new secret
  // is already in place although store reports a failure.
  runBounded(
      run.remaining(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { secret_item_set_secret(item, secret, c, cb, data); },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        if (!secret_item_set_secret_finish(item, result, &error)) run.fail(error, "not updated");
      });
  gchar* oldLabel = secret_item_get_label(item);
  // Writes only what differs, which spares a round trip over the bus when the item already has
  // this label. An item with no readable label is relabelled.
  const bool relabel = !oldLabel || label != oldLabel;
  g_free(oldLabel);
  if (relabel && run.failure.empty()) {
    runBounded(
        run.remaining(),
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_item_set_label(item, label.c_str(), c, cb, data);
        },
        [&](GAsyncResult* result) {
          GError* error = nullptr;
          if (!secret_item_set_label_finish(item, result, &error)) run.fail(error, "the label was not updated");
        });
  }
  GHashTable* current = secret_item_get_attributes(item);
  // libsecret keeps the schema's name as an ordinary attribute called "xdg:schema". An item
  // without it, or with another name, is given this store's.
  const char* schemaNow = current ? static_cast<const char*>(g_hash_table_lookup(current, "xdg:schema")) : nullptr;
  const bool reschema = !schemaNow || std::string(schemaNow) != schema()->name;
  if (current) g_hash_table_unref(current);
  if (!reschema || !run.failure.empty()) return;
  // Made without free functions, so the table only borrows its strings. They belong to the caller
  // and to the static schema, and outlive the call because runBounded waits for it to end.
  GHashTable* wanted = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(wanted, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(wanted, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  g_hash_table_insert(wanted, const_cast<char*>("xdg:schema"), const_cast<char*>(schema()->name));
  runBounded(
      run.remaining(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        // With a null schema nothing adds the name, which is why the table carries "xdg:schema"
        // itself. The table replaces the item's attributes as a whole, so it must hold service and
        // account as well.
        secret_item_set_attributes(item, nullptr, wanted, c, cb, data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        if (!secret_item_set_attributes_finish(item, result, &error)) run.fail(error, "the schema was not updated");
      });
  g_hash_table_unref(wanted);
}

void addItem(StoreRun& run, const std::string& label, const std::string& service, const std::string& account,
             const std::string& value) {
  runBounded(
      run.remaining(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, cb, data,
                              "service", service.c_str(), "account", account.c_str(), nullptr);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        if (!secret_password_store_finish(result, &error)) run.fail(error, "the item was not stored");
      });
}

// Items already there get the new secret in place, the first of them
// kept and any further one with the same attributes deleted; only with none
// is one added.
std::string store(const std::string& label, const std::string& service, const std::string& account,
                  const std::string& value, Millis timeout) {
  if (auto reason = unavailableReason(SecretStore::kProbeTimeout)) return *reason;
  // The clock starts after the probe, so the search, update and deletions share the whole of
  // `timeout`.
  StoreRun run{std::chrono::steady_clock::now() + timeout, {}};
  GList* items = searchItems(run, service, account);
  // Copies the bytes, with their length given, so zero bytes are kept. The one value serves the
  // update and is released below.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  // The first item is updated before any other is deleted, and a failure ends the loop. With three
  // matches, a failed update deletes nothing, so no duplicate is lost before the new secret is
  // stored.
  for (GList* i = items; i && run.failure.empty(); i = i->next) {
    if (i != items)
      deleteItem(run, SECRET_ITEM(i->data));
    else
      updateItem(run, SECRET_ITEM(i->data), secret, label, service, account);
  }
  // An empty list may also mean that the search failed. Adding then could create a duplicate of an
  // item that was not seen, hence the second test.
  if (!items && run.failure.empty()) addItem(run, label, service, account, value);
  secret_value_unref(secret);
  g_list_free_full(items, g_object_unref);
  return run.failure;
}

// An empty string means success, also when there was nothing to delete. Only an error set by the
// finish call counts as failure, not its false return.
std::string clear(const std::string& service, const std::string& account, Millis timeout) {
  if (auto reason = unavailableReason(SecretStore::kProbeTimeout)) return *reason;
  std::string failure;
  runBounded(
      timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_clear(schema(), c, cb, data, "service", service.c_str(), "account", account.c_str(),
                              nullptr);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);  // false without an error: nothing matched
        if (error) {
          const bool late = timedOut(error);
          failure = "secret store: " + takeMessage(error, "");
          if (late) failure = "secret store: no answer in time";
        }
      });
  return failure;
}

const char* schemaName() { return schema()->name; }

// Makes two calls against one deadline: first the default collection's path, then the items, which
// are compared with it. A failure in the first returns before the search.
SecretStore::Shapes describe(const std::string& service, const std::string& account, Millis timeout) {
  SecretStore::Shapes out;
  if (auto reason = unavailableReason(SecretStore::kProbeTimeout)) {
    out.error = *reason;
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining = [&] {
    return std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()));
  };
  auto fail = [&](GError* error) {
    const bool late = timedOut(error);
    out.error = late ? "secret store: no answer in time" : "secret store: " + takeMessage(error, "");
  };
  // Stays empty when the alias names no collection, which is not an error; every item is then
  // reported as outside the default collection.
  std::string defaultPath;
  runBounded(
      remaining(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_finish(result, &error);
        if (error) fail(error);
        if (collection) {
          defaultPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
          g_object_unref(collection);
        }
      });
  if (!out.error.empty()) return out;
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  runBounded(
      remaining(),
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        // Neither unlocks nor loads secrets, so locked items are listed without a prompt.
        secret_service_search(nullptr, schema(), attributes, SECRET_SEARCH_ALL, c, cb, data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, result, &error);
        if (error) fail(error);
        for (GList* i = items; i; i = i->next) {
          SecretItem* item = SECRET_ITEM(i->data);
          SecretStore::ItemShape shape;
          gchar* label = secret_item_get_label(item);
          shape.label = label ? label : "";
          g_free(label);
          if (GHashTable* attrs = secret_item_get_attributes(item)) {
            if (auto* name = static_cast<const char*>(g_hash_table_lookup(attrs, "xdg:schema"))) shape.schema = name;
            g_hash_table_unref(attrs);
          }
          const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
          // An item's path lies below its collection's. The added slash keeps a longer name from
          // matching: with .../collection/login as the default, .../collection/login/7 is inside
          // and .../collection/login2/7 is not.
          shape.inDefaultCollection = !defaultPath.empty() && path.rfind(defaultPath + "/", 0) == 0;
          shape.locked = secret_item_get_locked(item);
          out.items.push_back(std::move(shape));
        }
        g_list_free_full(items, g_object_unref);
      });
  g_hash_table_unref(attributes);
  return out;
}

std::string addForeignItem(const std::string& schemaName, const std::string& label,
                           const std::string& service, const std::string& account,
                           const std::string& value, Millis timeout) {
  if (auto reason = unavailableReason(SecretStore::kProbeTimeout)) return *reason;
  // Lives on the stack and borrows schemaName's characters. That is enough because runBounded does
  // not return before the store call has finished.
  SecretSchema foreign{};
  foreign.name = schemaName.c_str();
  // Without the DONT_MATCH_NAME flag that schema() sets, this schema's name takes part in
  // matching.
  foreign.flags = SECRET_SCHEMA_NONE;
  foreign.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  foreign.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  foreign.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  std::string failure;
  runBounded(
      timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_store(&foreign, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, cb, data,
                              "service", service.c_str(), "account", account.c_str(), nullptr);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        if (!secret_password_store_finish(result, &error))
          failure = "secret store: " + takeMessage(error, "the item was not stored");
      });
  return failure;
}

}  // namespace

}  // namespace murla::platform

// The unmangled name must stay equal to kSecretServiceEntry, by which the program looks it up. The
// table is static, so the returned pointer stays good while the module is loaded; its entries
// follow the order of SecretServiceCalls' members.
extern "C" __attribute__((visibility("default"))) const void* murla_secret_service_calls() {
  static const murla::platform::SecretServiceCalls calls{murla::platform::SecretServiceCalls::kVersion,
                                                         &murla::platform::unavailableReason,
                                                         &murla::platform::lookup, &murla::platform::store,
                                                         &murla::platform::clear,
                                                         &murla::platform::schemaName,
                                                         &murla::platform::describe,
                                                         &murla::platform::addForeignItem};
  return &calls;
}
