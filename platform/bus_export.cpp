#include "platform/bus_export.h"

#include "platform/dispatch.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QString>

namespace murla::platform {

std::unique_ptr<BusExport> BusExport::publish(QObject* object, const char* path, const char* service,
                                              const char* interface, std::string* error) {
  MURLA_ASSERT_MAIN_THREAD();
  auto fail = [&](const std::string& why) -> std::unique_ptr<BusExport> {
    if (error) *error = why;
    return nullptr;
  };
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("no session bus");
  const bool registered = interface ? bus.registerObject(path, interface, object, QDBusConnection::ExportAllSlots)
                                    : bus.registerObject(path, object);
  if (!registered) return fail("cannot register " + std::string(path));
  if (!bus.registerService(service)) {
    bus.unregisterObject(path);
    return fail(std::string(service) + " is taken: " + bus.lastError().message().toStdString());
  }
  return std::unique_ptr<BusExport>(new BusExport(path, service));
}

BusExport::~BusExport() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(QString::fromStdString(service_));
  bus.unregisterObject(QString::fromStdString(path_));
}

}  // namespace murla::platform
