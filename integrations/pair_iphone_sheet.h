#pragma once
// The Pair-iPhone sheet: one window over PairIPhoneModel, ticking once a
// second while it is on screen.

#include "integrations/brand_kit.h"
#include "integrations/model/pair_iphone_model.h"

#include <memory>
#include <optional>
#include <string>
#include <tuple>

class QTimer;

namespace murla::integrations {

class PairIPhoneSheet : public ModelSheet<PairIPhoneModel> {
 public:
  explicit PairIPhoneSheet(std::unique_ptr<PairIPhoneModel> model);

  // A new sheet in a window of its own; the flow starts as it appears.
  static PairIPhoneSheet* presentNow(PairIPhoneSetup setup = {});

  // The command the Node.js hint offers (Linux packages).
  static constexpr const char* kInstallNodeCommand = "sudo apt install nodejs";

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh() override;
  void build();

  QTimer* ticker_;
  // What the body shows: its status, code and message.
  std::optional<std::tuple<PairIPhoneModel::Status, std::optional<std::string>, std::string>> shown_;
  QLabel* countdown_ = nullptr;
};

}  // namespace murla::integrations
