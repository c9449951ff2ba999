#pragma once
// The Gemini key sheet: one window over GeminiKeyModel. The key field masks
// what it holds (no copy or cut, no input-method learning), so the key is
// never readable on the screen or in a screenshot.

#include "integrations/brand_kit.h"
#include "integrations/model/gemini_key_model.h"

#include <memory>
#include <optional>

class QLineEdit;
class QVBoxLayout;

namespace murla::integrations {

class GeminiKeySheet : public ModelSheet<GeminiKeyModel> {
 public:
  explicit GeminiKeySheet(std::unique_ptr<GeminiKeyModel> model);
  ~GeminiKeySheet() override;  // Shape is complete only in the source

  // A new sheet in a window of its own; it reads the stored key as it appears.
  static GeminiKeySheet* presentNow(GeminiKeySetup setup = {});

  QLineEdit* keyField() const { return field_; }
  QAbstractButton* saveButton() const { return save_; }

 private:
  struct Shape;
  void refresh() override;
  void build();
  // The loaded phase: where to get a key, the key field and the buttons.
  void buildForm(QVBoxLayout* body);
  QLineEdit* makeKeyField();

  std::unique_ptr<Shape> shown_;
  QLineEdit* field_ = nullptr;
  QAbstractButton* save_ = nullptr;
};

}  // namespace murla::integrations
