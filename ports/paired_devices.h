#pragma once
// The iPhones paired with the bridge daemon, as the settings window's Devices
// pane reads them. The daemon writes the list; the pane only reads it, again
// on every refresh. The composition root names the reader. Main queue only.

#include <optional>
#include <string>
#include <vector>

namespace murla::ports {

struct PairedDevice {
  std::string label;                  // the name the daemon stored
  double createdAtMs = 0;             // milliseconds since 1970
  std::optional<double> lastSeenAtMs;
  std::string fingerprint;            // the first 8 characters of its token
  bool operator==(const PairedDevice&) const = default;
};

class PairedDevices {
 public:
  virtual ~PairedDevices() = default;
  // The list in the daemon's order; empty when none is paired; nothing when
  // the file is caught half-written (the pane keeps what it shows).
  virtual std::optional<std::vector<PairedDevice>> list() = 0;
};

}  // namespace murla::ports
