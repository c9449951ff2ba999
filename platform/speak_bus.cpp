/*
 * Puts an object with one slot on the session bus and turns each call into at most two questions
 * to the program, first admit on the length, then handler on the text; a message from either goes
 * back as a D-Bus error.
 */
#include "platform/speak_bus.h"

#include "platform/bus_export.h"
#include "platform/dispatch.h"

#include <QDBusContext>
#include <QObject>
#include <QString>

namespace murla::platform {

class SpeakBusObject : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "dev.murla.Speak1")

 public:
  SpeakBusObject(SpeakBus::Handler handler, SpeakBus::Admit admit)
      : handler_(std::move(handler)), admit_(std::move(admit)) {}

 public Q_SLOTS:
  void SpeakText(const QString& text) {
    std::optional<std::string> refused;
    // An empty `admit_` skips this check; `handler_` is called unchecked, so it must be set.
    if (admit_) refused = admit_(static_cast<std::size_t>(text.size()));
    if (!refused) refused = handler_(text.toStdString());
    // Without an error reply, the caller gets an ordinary empty one, meaning the text was taken.
    if (refused) sendErrorReply(SpeakBus::kRefusedError, QString::fromStdString(*refused));
  }

 private:
  SpeakBus::Handler handler_;
  SpeakBus::Admit admit_;
};

struct SpeakBus::Impl {
  std::unique_ptr<SpeakBusObject> object;
  std::unique_ptr<BusExport> exported;  // given back before the object goes
};

SpeakBus::SpeakBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying `impl_` needs the complete Impl.
SpeakBus::~SpeakBus() { MURLA_ASSERT_MAIN_THREAD(); }

std::unique_ptr<SpeakBus> SpeakBus::publish(Handler handler, Admit admit, std::string* error) {
  MURLA_ASSERT_MAIN_THREAD();
  auto impl = std::make_unique<Impl>();
  impl->object = std::make_unique<SpeakBusObject>(std::move(handler), std::move(admit));
  impl->exported = BusExport::publish(impl->object.get(), kObjectPath, kServiceName, kInterface, error);
  if (!impl->exported) return nullptr;
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<SpeakBus>(new SpeakBus(std::move(impl)));
}

}  // namespace murla::platform

#include "speak_bus.moc"
