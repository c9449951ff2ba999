/*
 * Offers an object on the session bus, at once when the bus is known to answer, otherwise from a
 * callback when the check ends. The export owns the shared State while the waiting callback holds
 * it only weakly, so destroying the export first cancels the registration. Both routes go through
 * registerNow(), whose two steps the destructor undoes.
 */
#include "platform/bus_export.h"

#include "platform/bus_check.h"
#include "platform/dispatch.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QPointer>
#include <QString>

namespace murla::platform {

struct BusExport::State {
  QPointer<QObject> object;
  std::string path;
  std::string service;
  std::string interface;  // empty: the object's adaptors
  bool registered = false;

  // Registers the object and takes the name; the reason when it cannot.
  std::optional<std::string> registerNow() {
    // Qt opens its connection on first use, so both callers come here only after the check found
    // the bus reachable.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return "no session bus: " + bus.lastError().message().toStdString();
    // The QPointer turns null if the object is destroyed while the check is still running.
    if (!object) return std::string("the object has gone");
    const QString where = QString::fromStdString(path);
    const bool done = interface.empty()
                          ? bus.registerObject(where, object)
                          : bus.registerObject(where, QString::fromStdString(interface), object,
                                               QDBusConnection::ExportAllSlots);
    if (!done) return "cannot register " + path;
    if (!bus.registerService(QString::fromStdString(service))) {
      // Both or neither: when the name is refused the path is freed again, and registered stays
      // false.
      bus.unregisterObject(where);
      return service + " is taken: " + bus.lastError().message().toStdString();
    }
    registered = true;
    return std::nullopt;
  }
};

std::unique_ptr<BusExport> BusExport::publish(QObject* object, const char* path, const char* service,
                                              const char* interface, std::string* error) {
  MURLA_ASSERT_MAIN_THREAD();
  auto fail = [&](const std::string& why) -> std::unique_ptr<BusExport> {
    if (error) *error = why;
    return nullptr;
  };
  // Without any address Qt is never asked: it would start its connection
  // thread only to learn that there is no bus.
  if (!BusCheck::sessionBusConfigured()) return fail("no session bus");
  auto state = std::make_shared<State>();
  state->object = object;
  state->path = path;
  state->service = service;
  state->interface = interface ? interface : "";
  // A known but unreachable answer falls through to whenKnown(), so the caller gets an export that
  // stays unregistered, not an error.
  if (const auto answer = BusCheck::known(BusCheck::Bus::session); answer && answer->reachable) {
    if (const auto why = state->registerNow()) return fail(*why);
    return std::unique_ptr<BusExport>(new BusExport(std::move(state)));
  }
  std::weak_ptr<State> weak = state;
  BusCheck::whenKnown(BusCheck::Bus::session, [weak](const BusAnswer& answer) {
    auto state = weak.lock();
    if (!state || !answer.reachable) return;  // gone, or the check has said why
    // publish() has returned by now and its error pointer may dangle, so the reason goes to the
    // reporter.
    if (const auto why = state->registerNow()) report({DispatchReport::Kind::unavailable, state->service, *why, 0});
  });
  return std::unique_ptr<BusExport>(new BusExport(std::move(state)));
}

bool BusExport::registered() const { return state_->registered; }

BusExport::~BusExport() {
  // Nothing was taken, so there is nothing to give back and no reason to make Qt open a
  // connection.
  if (!state_->registered) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(QString::fromStdString(state_->service));
  bus.unregisterObject(QString::fromStdString(state_->path));
}

}  // namespace murla::platform
