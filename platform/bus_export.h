#pragma once
// One object offered on the session bus under a well-known name: publish()
// registers the object and takes the name once the session bus is known to
// answer (platform/bus_check.h); destroying the export gives both back. The
// object itself stays its owner's and must outlive the export. Main thread
// only.

#include <memory>
#include <string>

class QObject;

namespace murla::platform {

class BusExport {
 public:
  // With `interface`, the object's slots are offered under that interface;
  // without, its adaptors are. Nothing, with the reason in `error`, when no
  // session bus is configured, or when the bus already answered and the
  // path or the name is taken. While the bus is still being checked the
  // export comes back at once and registers when the check answers; a bus
  // that does not answer is reported by the check, and a name found taken
  // then is reported as unavailable (see setDispatchReporter).
  static std::unique_ptr<BusExport> publish(QObject* object, const char* path, const char* service,
                                            const char* interface, std::string* error);
  ~BusExport();
  BusExport(const BusExport&) = delete;
  BusExport& operator=(const BusExport&) = delete;

  // Whether the object is on the bus under its name.
  bool registered() const;

  struct State;

 private:
  explicit BusExport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace murla::platform
