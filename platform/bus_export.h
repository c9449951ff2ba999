#pragma once
// One object offered on the session bus under a well-known name: publish()
// registers the object and takes the name; destroying the export gives both
// back. The object itself stays its owner's and must outlive the export.
// Main thread only.

#include <memory>
#include <string>

class QObject;

namespace murla::platform {

// Whether libdbus would find a session bus: an address in the environment,
// the bus socket in the user's runtime folder, or an X display to start one
// for. Without any, asking Qt for the bus only starts its connection thread
// to learn that there is none. Any thread.
bool sessionBusReachable();

class BusExport {
 public:
  // With `interface`, the object's slots are offered under that interface;
  // without, its adaptors are. Nothing, with the reason in `error`, when
  // there is no session bus, the path is taken or the name is.
  static std::unique_ptr<BusExport> publish(QObject* object, const char* path, const char* service,
                                            const char* interface, std::string* error);
  ~BusExport();
  BusExport(const BusExport&) = delete;
  BusExport& operator=(const BusExport&) = delete;

 private:
  BusExport(std::string path, std::string service) : path_(std::move(path)), service_(std::move(service)) {}
  std::string path_;
  std::string service_;
};

}  // namespace murla::platform
