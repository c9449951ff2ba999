#include "platform/bus_export.h"

#include "platform/dispatch.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QString>

#include <sys/stat.h>

#include <cstdlib>

namespace murla::platform {

bool sessionBusReachable() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if (set("DBUS_SESSION_BUS_ADDRESS") || set("DISPLAY")) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<BusExport> BusExport::publish(QObject* object, const char* path, const char* service,
                                              const char* interface, std::string* error) {
  MURLA_ASSERT_MAIN_THREAD();
  auto fail = [&](const std::string& why) -> std::unique_ptr<BusExport> {
    if (error) *error = why;
    return nullptr;
  };
  if (!sessionBusReachable()) return fail("no session bus");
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
