/*
 * Publishes what is playing as an MPRIS player on the session bus and turns the bus's player calls
 * into the program's remote commands. NowPlayingCenter holds the info and the state; each change
 * goes to MprisService::published, which signals only what differs from what clients were last
 * told. Reads arrive through the two adaptors and are answered from the centres, while Play, Next
 * and the like go to RemoteCommandCenter::fire. The connection is made on a separate queue and
 * everything else runs on the main thread, so the connect queue must be handed in before the
 * centre is first used with a session bus configured.
 */
#include "platform/mpris.h"

#include "platform/bus_check.h"
#include "platform/dispatch.h"
#include "platform/handed_queue.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace murla::platform {

namespace {
std::atomic<double (*)()> testUptimeClock{nullptr};
}  // namespace

// A steady clock, so setting the time of day does not move the playback position. Its zero point
// means nothing; only differences between two readings are used.
double uptimeSeconds() {
  if (const auto clock = testUptimeClock.load(std::memory_order_relaxed)) return clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void _test_setUptimeClock(double (*clock)()) { testUptimeClock.store(clock); }

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// A value of another type than double counts as missing, just like an absent key.
std::optional<double> number(const NowPlayingInfo& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nullopt;
}

std::optional<std::string> text(const NowPlayingInfo& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// MPRIS counts time in microseconds: 2.5 s gives 2500000. Negative, infinite and NaN input gives
// 0, and the cap of 1e12 s keeps the product at 1e18, within a signed 64-bit integer.
qlonglong micros(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  return static_cast<qlonglong>(std::min(seconds, 1.0e12) * 1.0e6);
}

}  // namespace

// The D-Bus side: one object at /org/mpris/MediaPlayer2 carrying the root and
// player interfaces. Reads come from the centres; writes go to them.
class MprisService : public QObject {
  Q_OBJECT
 public:
  explicit MprisService(NowPlayingCenter& center) : center_(center) {}
  // Without a name there is nothing to take back here: requestName has already unregistered the
  // object when it gave up.
  ~MprisService() override {
    if (!serviceName_.isEmpty()) {
      QDBusConnection bus = QDBusConnection::sessionBus();
      bus.unregisterObject(kObjectPath);
      bus.unregisterService(serviceName_);
    }
  }

  // Puts the player on the bus: the object at once, the name by a request
  // whose answer comes back to the main queue, so that nothing here waits
  // for the bus. `done` hears whether a name was had.
  void registerOnBus(std::function<void(bool)> done);
  const QString& serviceName() const { return serviceName_; }

  // MPRIS knows three states only, so an interruption shows as Paused and anything else as
  // Stopped.
  QString playbackStatus() const {
    switch (center_.playbackState()) {
      case NowPlayingPlaybackState::playing: return "Playing";
      case NowPlayingPlaybackState::paused:
      case NowPlayingPlaybackState::interrupted: return "Paused";
      default: return "Stopped";
    }
  }

  // An empty map stands for no track. Otherwise the track id is always there, and a field the info
  // lacks is left out rather than sent empty.
  QVariantMap metadata() const {
    QVariantMap map;
    const auto& info = center_.info();
    if (!info || info->empty()) return map;
    map.insert("mpris:trackid",
               QVariant::fromValue(QDBusObjectPath(
                   QString("/org/mpris/MediaPlayer2/murla/track/%1").arg(trackNumber_))));
    if (auto d = number(*info, nowplaying::kPlaybackDuration)) {
      map.insert("mpris:length", QVariant::fromValue(micros(*d)));
    }
    if (auto t = text(*info, nowplaying::kTitle)) map.insert("xesam:title", QString::fromStdString(*t));
    if (auto a = text(*info, nowplaying::kArtist)) {
      // MPRIS defines the artist as a list of strings, so even one name goes in a list.
      map.insert("xesam:artist", QStringList{QString::fromStdString(*a)});
    }
    if (auto a = text(*info, nowplaying::kAlbumTitle)) map.insert("xesam:album", QString::fromStdString(*a));
    return map;
  }

  qlonglong position() const { return micros(center_.extrapolatedPosition()); }

  // Called after every change of the centre; emits what a client must learn.
  void published(bool trackChanged, std::optional<double> seekedTo) {
    // Before the name is had nobody is told anything, and the track number stays where it is;
    // requestName takes the starting values for later comparison.
    if (serviceName_.isEmpty()) return;
    // Must come before metadata() below, which builds the track id from it: a new track then
    // differs from lastMetadata_ even if its other fields are the same.
    if (trackChanged) ++trackNumber_;
    QVariantMap changed;
    const QString status = playbackStatus();
    if (status != lastStatus_) {
      changed.insert("PlaybackStatus", status);
      lastStatus_ = status;
    }
    const QVariantMap meta = metadata();
    if (meta != lastMetadata_) {
      changed.insert("Metadata", meta);
      lastMetadata_ = meta;
    }
    if (!changed.isEmpty()) {
      QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, "org.freedesktop.DBus.Properties",
                                                       "PropertiesChanged");
      // The arguments PropertiesChanged requires: the interface, the new values by name, and the
      // names of properties invalidated without a value, here none.
      signal << QString(kPlayerInterface) << changed << QStringList();
      QDBusConnection::sessionBus().send(signal);
    }
    // PropertiesChanged never carries the position; clients carry it on by themselves and need
    // this signal when it jumps.
    if (seekedTo) {
      QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kPlayerInterface, "Seeked");
      signal << micros(*seekedTo);
      QDBusConnection::sessionBus().send(signal);
    }
  }

 private:
  void requestName(const QString& name, bool orInstance, std::function<void(bool)> done);

  NowPlayingCenter& center_;
  QString serviceName_;  // empty until the bus gave us the name
  // What clients can already know, from the moment the name was had or from the last signal;
  // published compares against these two.
  QString lastStatus_;
  QVariantMap lastMetadata_;
  qulonglong trackNumber_ = 0;
};

// Qt exports an adaptor's properties and slots under the interface named in its class info once
// the parent object is registered. The answers here are fixed: the player can be neither raised
// nor quit from the bus.
class MprisRootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ canQuit)
  Q_PROPERTY(bool CanRaise READ canRaise)
  Q_PROPERTY(bool HasTrackList READ hasTrackList)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QString DesktopEntry READ desktopEntry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
  Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
 public:
  explicit MprisRootAdaptor(MprisService* parent) : QDBusAbstractAdaptor(parent) {}
  bool canQuit() const { return false; }
  bool canRaise() const { return false; }
  bool hasTrackList() const { return false; }
  QString identity() const { return "Murla"; }
  QString desktopEntry() const { return "murla"; }
  QStringList supportedUriSchemes() const { return {}; }
  QStringList supportedMimeTypes() const { return {}; }
 public Q_SLOTS:
  void Raise() {}
  void Quit() {}
};

// Keeps no state of its own: status, metadata and position are worked out by the service at each
// read, and the Can... answers follow what RemoteCommandCenter has enabled at that moment. Those
// centres assert the main thread, so calls must be delivered there.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
  Q_PROPERTY(double Rate READ rate)
  Q_PROPERTY(double MinimumRate READ rate)
  Q_PROPERTY(double MaximumRate READ rate)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(double Volume READ volume)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(bool CanGoNext READ canGoNext)
  Q_PROPERTY(bool CanGoPrevious READ canGoPrevious)
  Q_PROPERTY(bool CanPlay READ canPlay)
  Q_PROPERTY(bool CanPause READ canPause)
  Q_PROPERTY(bool CanSeek READ canSeek)
  Q_PROPERTY(bool CanControl READ canControl)
 public:
  explicit MprisPlayerAdaptor(MprisService* parent) : QDBusAbstractAdaptor(parent), service_(parent) {}
  QString playbackStatus() const { return service_->playbackStatus(); }
  // Also read for the minimum and maximum rate, which tells clients that the speed cannot be
  // changed.
  double rate() const { return 1.0; }
  QVariantMap metadata() const { return service_->metadata(); }
  double volume() const { return 1.0; }
  qlonglong position() const { return service_->position(); }
  bool canGoNext() const { return RemoteCommandCenter::shared().isEnabled(RemoteCommand::next); }
  bool canGoPrevious() const { return RemoteCommandCenter::shared().isEnabled(RemoteCommand::previous); }
  bool canPlay() const { return RemoteCommandCenter::shared().isEnabled(RemoteCommand::play); }
  bool canPause() const { return RemoteCommandCenter::shared().isEnabled(RemoteCommand::pause); }
  bool canSeek() const { return false; }
  bool canControl() const { return true; }
 public Q_SLOTS:
  // The result of fire is dropped, so a command that is disabled or has no handler does nothing
  // and the caller is not told.
  void Play() { RemoteCommandCenter::shared().fire(RemoteCommand::play); }
  void Pause() { RemoteCommandCenter::shared().fire(RemoteCommand::pause); }
  void PlayPause() { RemoteCommandCenter::shared().fire(RemoteCommand::toggle); }
  void Next() { RemoteCommandCenter::shared().fire(RemoteCommand::next); }
  void Previous() { RemoteCommandCenter::shared().fire(RemoteCommand::previous); }
  // Stopping, seeking and opening addresses are not offered (CanSeek is false).
  void Stop() {}
  void Seek(qlonglong) {}
  void SetPosition(const QDBusObjectPath&, qlonglong) {}
  void OpenUri(const QString&) {}
 Q_SIGNALS:
  // Declared so that the interface lists the signal; published sends the message itself.
  void Seeked(qlonglong position);

 private:
  MprisService* service_;
};

void MprisService::registerOnBus(std::function<void(bool)> done) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return done(false);
  // Both adaptors are children of the service and go with it. They are made before registerObject
  // so that the object has its interfaces as soon as it can be reached, and the object comes
  // before the name so that a client that sees the name finds it.
  new MprisRootAdaptor(this);
  new MprisPlayerAdaptor(this);
  if (!bus.registerObject(kObjectPath, this)) return done(false);
  // A second process of the user takes the per-instance name MPRIS allows.
  requestName(QString(kRootInterface) + ".murla", true, std::move(done));
}

// Tries one name and, if it is refused and `orInstance` is set, one more with the process id: with
// ".murla" taken, process 4321 asks for ".murla.instance4321". The second try passes false, so the
// chain ends there.
void MprisService::requestName(const QString& name, bool orInstance, std::function<void(bool)> done) {
  constexpr uint kDoNotQueue = 4;  // a name held by another process is refused, not waited for
  constexpr uint kPrimaryOwner = 1;
  constexpr uint kAlreadyOwner = 4;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "RequestName");
  call << name << kDoNotQueue;
  // The service is both parent and context of the watcher: if the service goes first, the answer
  // is dropped and `done` is not called.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                   [this, name, orInstance, done = std::move(done)](QDBusPendingCallWatcher* answered) {
                     // Deleted later because this runs inside the watcher's own signal.
                     answered->deleteLater();
                     const QDBusPendingReply<uint> reply = *answered;
                     const bool owned =
                         !reply.isError() && (reply.value() == kPrimaryOwner || reply.value() == kAlreadyOwner);
                     if (owned) {
                       serviceName_ = name;
                       // Clients that find the name now read the current values themselves, so
                       // these become the baseline and only later changes are signalled.
                       lastStatus_ = playbackStatus();
                       lastMetadata_ = metadata();
                       return done(true);
                     }
                     if (orInstance) return requestName(name + QString(".instance%1").arg(::getpid()), false, done);
                     // The destructor unregisters only with a name, so the object is taken off the
                     // bus here.
                     QDBusConnection::sessionBus().unregisterObject(kObjectPath);
                     done(false);
                   });
}

namespace {

// Handed in by the program (before its application object exists), kept
// until exit.
HandedQueue& connectQueue() {
  static auto* held = new HandedQueue();
  return *held;
}

}  // namespace

void NowPlayingCenter::useConnectQueue(std::shared_ptr<SerialQueue> queue) { connectQueue().use(std::move(queue)); }

std::shared_ptr<SerialQueue> NowPlayingCenter::makeConnectQueue() {
  // Used once: the thread ends a while after the connection is made.
  return std::make_shared<SerialQueue>("murla.mpris.connect");
}

NowPlayingCenter& NowPlayingCenter::shared() {
  MURLA_ASSERT_MAIN_THREAD();
  static NowPlayingCenter* center = new NowPlayingCenter();  // lives for the process
  return *center;
}

// The player goes on the bus once the bus is known to answer; until then
// (and without one) the centre works the same, unpublished. The centre
// lives as long as the process, so the answer may reach it at any time.
// Qt's first use of the session bus connects to it and waits for the bus's
// hello: that happens on a queue of its own, and the main queue takes the
// connection once it is made.
NowPlayingCenter::NowPlayingCenter() {
  if (!BusCheck::sessionBusConfigured()) return;
  std::shared_ptr<SerialQueue> connecting = connectQueue().get();
  // Reached only when a session bus is configured; without one the centre needs no queue.
  if (!connecting) throw std::logic_error("the now-playing centre is used before its connect queue was handed in");
  BusCheck::whenKnown(BusCheck::Bus::session, [this, connecting](const BusAnswer& answer) {
    if (!answer.reachable || mpris_) return;
    connecting->async([this] {
      (void)QDBusConnection::sessionBus();
      // Back to the main thread, since a QObject belongs to the thread that makes it and the
      // centres may only be read there. A service made in the meantime is kept.
      postMain([this] {
        if (mpris_) return;
        mpris_ = std::make_unique<MprisService>(*this);
        mpris_->registerOnBus([this](bool named) {
          // This runs inside the service's own code, either within registerOnBus or in the answer
          // to a name request, so deleting it on the spot would destroy an object still in use.
          // Releasing it first makes mpris_ null, and later changes are no longer published.
          if (!named && mpris_) mpris_.release()->deleteLater();  // off the bus; gone once its answer is done
        });
      });
    });
  });
}

// Defined here because deleting the service needs its complete type.
NowPlayingCenter::~NowPlayingCenter() = default;

bool NowPlayingCenter::mprisActive() const {
  MURLA_ASSERT_MAIN_THREAD();
  return mpris_ && !mpris_->serviceName().isEmpty();
}

std::string NowPlayingCenter::mprisServiceName() const {
  MURLA_ASSERT_MAIN_THREAD();
  return mpris_ ? mpris_->serviceName().toStdString() : std::string();  // empty until named
}

// Elapsed time plus rate times the seconds since the info was set, kept between 0 and the
// duration: 30 s at rate 1 is 35 s five seconds later, but 33 s if the track is that long. A
// missing rate counts as 0, so the position stands still; a missing or zero duration sets no upper
// limit. The playback state plays no part.
double NowPlayingCenter::extrapolatedPosition() const {
  MURLA_ASSERT_MAIN_THREAD();
  if (!info_) return 0;
  const double elapsed = number(*info_, nowplaying::kElapsedPlaybackTime).value_or(0);
  const double rate = number(*info_, nowplaying::kPlaybackRate).value_or(0);
  double pos = elapsed + rate * std::max(0.0, uptimeSeconds() - infoSetAt_);
  if (auto d = number(*info_, nowplaying::kPlaybackDuration); d && *d > 0) pos = std::min(pos, *d);
  return std::max(pos, 0.0);
}

void NowPlayingCenter::setInfo(std::optional<NowPlayingInfo> info) {
  MURLA_ASSERT_MAIN_THREAD();
  const bool hadTrack = info_ && !info_->empty();
  // Taken from the old info and its time stamp, so it has to come before both are replaced below.
  const double expected = extrapolatedPosition();
  bool trackChanged = false;
  std::optional<double> seekedTo;
  if (info && !info->empty()) {
    const auto same = [&](const char* key) {
      return hadTrack && text(*info_, key) == text(*info, key);
    };
    // Title, artist and duration make a track; a new album alone changes the metadata but not the
    // track id. The !hadTrack test comes first because info_ may be empty, and a field missing on
    // both sides counts as equal.
    trackChanged = !hadTrack || !same(nowplaying::kTitle) || !same(nowplaying::kArtist) ||
                   number(*info_, nowplaying::kPlaybackDuration) !=
                       number(*info, nowplaying::kPlaybackDuration);
    // A jump away from where the clock would have carried the position is a
    // seek (or a restart) that clients must hear about.
    const double elapsed = number(*info, nowplaying::kElapsedPlaybackTime).value_or(0);
    // With 30 s set at rate 1 ten seconds ago, 40 s is expected: 40.3 s passes as drift, while 12
    // s is announced as a seek. A changed track needs no such signal, as its new id goes out.
    if (!trackChanged && std::fabs(elapsed - expected) > 0.5) seekedTo = elapsed;
  }
  // Stored before published is called, which reads the new info back through this centre. Clearing
  // the info announces neither a track change nor a seek, only empty metadata.
  info_ = std::move(info);
  infoSetAt_ = uptimeSeconds();
  if (mpris_) mpris_->published(trackChanged, seekedTo);
}

// Leaves the info and its time stamp alone, so a pause that should hold the position also needs
// setInfo with a rate of 0.
void NowPlayingCenter::setPlaybackState(NowPlayingPlaybackState state) {
  MURLA_ASSERT_MAIN_THREAD();
  state_ = state;
  if (mpris_) mpris_->published(false, std::nullopt);
}

RemoteCommandCenter& RemoteCommandCenter::shared() {
  MURLA_ASSERT_MAIN_THREAD();
  static RemoteCommandCenter* center = new RemoteCommandCenter();
  return *center;
}

// Setting a handler also enables the command, overriding an earlier setEnabled; an empty handler
// disables it but keeps the entry.
void RemoteCommandCenter::setHandler(RemoteCommand command, Handler handler) {
  MURLA_ASSERT_MAIN_THREAD();
  auto& entry = entries_[command];
  entry.handler = std::move(handler);
  entry.enabled = static_cast<bool>(entry.handler);
}

void RemoteCommandCenter::removeHandler(RemoteCommand command) {
  MURLA_ASSERT_MAIN_THREAD();
  entries_.erase(command);
}

bool RemoteCommandCenter::hasHandler(RemoteCommand command) const {
  MURLA_ASSERT_MAIN_THREAD();
  auto it = entries_.find(command);
  return it != entries_.end() && it->second.handler;
}

// Creates the entry if there is none, so a command can be enabled before it has a handler; fire
// still does nothing until it gets one. To have a handler but keep it disabled, call this after
// setHandler.
void RemoteCommandCenter::setEnabled(RemoteCommand command, bool enabled) {
  MURLA_ASSERT_MAIN_THREAD();
  entries_[command].enabled = enabled;
}

bool RemoteCommandCenter::isEnabled(RemoteCommand command) const {
  MURLA_ASSERT_MAIN_THREAD();
  auto it = entries_.find(command);
  return it != entries_.end() && it->second.enabled;
}

// An empty result means that no handler ran, which is different from a status the handler
// returned.
std::optional<RemoteCommandStatus> RemoteCommandCenter::fire(RemoteCommand command) {
  MURLA_ASSERT_MAIN_THREAD();
  auto it = entries_.find(command);
  if (it == entries_.end() || !it->second.enabled || !it->second.handler) return std::nullopt;
  Handler handler = it->second.handler;  // the handler may replace itself
  return handler();
}

}  // namespace murla::platform

#include "mpris.moc"
