/*
 * Answers GNOME Shell and KRunner searches on the session bus by passing each call to one shared
 * backend and turning its answers into the shape each desktop expects. Two adaptors sit on a
 * single exported object. GNOME fetches identifiers first and their descriptions in a second call,
 * while KRunner wants complete matches at once, so its adaptor chains search and describe itself.
 * Queries return an empty placeholder straight away, and the real reply goes out from the
 * backend's callback. The wire types must be registered with Qt before the object is exported.
 */
#include "platform/desktop_search_bus.h"

#include "platform/bus_export.h"
#include "platform/dispatch.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace murla::platform {

// KRunner's wire types: a match (id, text, icon, type, relevance,
// properties) and an action (id, text, icon).
struct KRunnerMatch {
  QString id;
  QString text;
  QString iconName;
  int type = 0;
  double relevance = 0;
  QVariantMap properties;
};
struct KRunnerAction {
  QString id;
  QString text;
  QString iconName;
};
using KRunnerMatches = QList<KRunnerMatch>;
using KRunnerActions = QList<KRunnerAction>;
using ResultMetas = QList<QVariantMap>;

}  // namespace murla::platform

// Has to stand at global scope, outside the namespace, because the macro specialises a Qt
// template.
Q_DECLARE_METATYPE(murla::platform::KRunnerMatch)
Q_DECLARE_METATYPE(murla::platform::KRunnerAction)

namespace murla::platform {

// The order and C++ types streamed here are the wire format, (sssida{sv}): three strings, an int,
// a double and a property map. Changing a field's type or place changes the signature KRunner
// sees.
QDBusArgument& operator<<(QDBusArgument& arg, const KRunnerMatch& m) {
  arg.beginStructure();
  arg << m.id << m.text << m.iconName << m.type << m.relevance << m.properties;
  arg.endStructure();
  return arg;
}
// Registering a type with QtDBus needs both operators, so this one must read the fields in exactly
// the order the other writes them.
const QDBusArgument& operator>>(const QDBusArgument& arg, KRunnerMatch& m) {
  arg.beginStructure();
  arg >> m.id >> m.text >> m.iconName >> m.type >> m.relevance >> m.properties;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const KRunnerAction& a) {
  arg.beginStructure();
  arg << a.id << a.text << a.iconName;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, KRunnerAction& a) {
  arg.beginStructure();
  arg >> a.id >> a.text >> a.iconName;
  arg.endStructure();
  return arg;
}

namespace {

constexpr const char* kIconName = "murla";
// KRunner's match types: an exact match ranks above partial ones.
constexpr int kKRunnerExactMatch = 100;
constexpr int kKRunnerPossibleMatch = 30;

std::vector<std::string> toStd(const QStringList& list) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

QStringList toQt(const std::vector<std::string>& list) {
  QStringList out;
  for (const auto& s : list) out << QString::fromStdString(s);
  return out;
}

// The call's answer is sent when the backend gives it: the slot returns at
// once and the bus holds the caller's reply until then.
void answerLater(const QDBusMessage& call) { call.setDelayedReply(true); }
// Works on a copy of the call message, which carries all that is needed to address the reply, so
// it can run long after the slot has returned. Each call must be answered once.
void answer(const QDBusMessage& call, const QVariant& value) {
  QDBusConnection::sessionBus().send(call.createReply(value));
}

QVariant resultMetas(const std::vector<DesktopSearchBackend::Result>& results) {
  ResultMetas metas;
  for (const auto& r : results) {
    QVariantMap meta;
    meta["id"] = QString::fromStdString(r.identifier);
    meta["name"] = QString::fromStdString(r.title);
    meta["description"] = QString::fromStdString(r.description);
    meta["gicon"] = QString(kIconName);
    metas << meta;
  }
  return QVariant::fromValue(metas);
}

// Position decides everything here, so `described` must come best first. An empty list gives an
// empty but correctly typed reply, and the division by `n` is never reached.
QVariant krunnerMatches(const std::vector<DesktopSearchBackend::Result>& described) {
  KRunnerMatches matches;
  const double n = static_cast<double>(described.size());
  for (std::size_t i = 0; i < described.size(); ++i) {
    KRunnerMatch m;
    m.id = QString::fromStdString(described[i].identifier);
    m.text = QString::fromStdString(described[i].title);
    m.iconName = kIconName;
    // Only the first result is marked exact. With four results the types are 100, 30, 30, 30 and
    // the relevances 1.0, 0.875, 0.75, 0.625, so relevance stays above 0.5 however long the list
    // is.
    m.type = i == 0 ? kKRunnerExactMatch : kKRunnerPossibleMatch;
    // KRunner orders by relevance: keep the searcher's order.
    m.relevance = 1.0 - static_cast<double>(i) / (2.0 * n);
    m.properties["subtext"] = QString::fromStdString(described[i].description);
    matches << m;
  }
  return QVariant::fromValue(matches);
}

}  // namespace

class DesktopSearchObject : public QObject {
  Q_OBJECT
 public:
  explicit DesktopSearchObject(std::shared_ptr<DesktopSearchBackend> backend) : backend_(std::move(backend)) {}
  DesktopSearchBackend& backend() { return *backend_; }
  // Held weakly by an answer still coming, should the object go first.
  const std::shared_ptr<DesktopSearchBackend>& sharedBackend() const { return backend_; }

 private:
  std::shared_ptr<DesktopSearchBackend> backend_;
};

// The slots' signatures define the exported D-Bus methods. A trailing QDBusMessage parameter is
// filled in by QtDBus and is not part of the method the caller sees.
class GnomeSearchProviderAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.SearchProvider2")
 public:
  explicit GnomeSearchProviderAdaptor(DesktopSearchObject* parent) : QDBusAbstractAdaptor(parent), object_(parent) {}

 public Q_SLOTS:
  QStringList GetInitialResultSet(const QStringList& terms, const QDBusMessage& call) {
    answerLater(call);
    // Captures only the message, not `this`, so a late answer does not depend on the adaptor still
    // existing.
    object_->backend().search(toStd(terms), [call](std::vector<std::string> ids) { answer(call, toQt(ids)); });
    return {};
  }
  // The narrower terms are searched over every session again: a session
  // past the first answer's cut may now rank among the best.
  QStringList GetSubsearchResultSet(const QStringList& /*previous*/, const QStringList& terms,
                                    const QDBusMessage& call) {
    return GetInitialResultSet(terms, call);
  }
  murla::platform::ResultMetas GetResultMetas(const QStringList& identifiers, const QDBusMessage& call) {
    answerLater(call);
    object_->backend().describe(toStd(identifiers),
                                [call](std::vector<DesktopSearchBackend::Result> r) { answer(call, resultMetas(r)); });
    // Ignored as a reply, since the call was marked delayed, but the declared return type still
    // sets the advertised signature, which the value sent later has to match.
    return {};
  }
  void ActivateResult(const QString& identifier, const QStringList& /*terms*/, uint /*timestamp*/) {
    object_->backend().activate(identifier.toStdString());
  }
  // Opening the application on the terms has no counterpart here yet.
  void LaunchSearch(const QStringList& /*terms*/, uint /*timestamp*/) {}

 private:
  DesktopSearchObject* object_;
};

class KRunnerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.krunner1")
 public:
  explicit KRunnerAdaptor(DesktopSearchObject* parent) : QDBusAbstractAdaptor(parent), object_(parent) {}

 public Q_SLOTS:
  // No extra actions are offered, which is why Run can ignore its action id.
  murla::platform::KRunnerActions Actions() { return {}; }
  murla::platform::KRunnerMatches Match(const QString& query, const QDBusMessage& call) {
    answerLater(call);
    // The second step needs the backend again. A weak pointer keeps a pending search from
    // prolonging the backend's life, or from forming a cycle if the backend stores the callback.
    std::weak_ptr<DesktopSearchBackend> backend = object_->sharedBackend();
    // The whole query goes in as one term: typing "red fox" searches for {"red fox"}, whereas
    // GNOME passes a list of terms.
    object_->backend().search({query.toStdString()}, [call, backend](std::vector<std::string> ids) {
      auto b = backend.lock();
      // Even with the backend gone the caller gets an empty list; otherwise it would wait until
      // its call timed out.
      if (!b) return answer(call, krunnerMatches({}));
      // Identifiers no longer known drop out here, so rank and match type are worked out from the
      // results that remain.
      b->describe(ids, [call](std::vector<DesktopSearchBackend::Result> r) { answer(call, krunnerMatches(r)); });
    });
    return {};
  }
  void Run(const QString& matchId, const QString& /*actionId*/) { object_->backend().activate(matchId.toStdString()); }

 private:
  DesktopSearchObject* object_;
};

struct DesktopSearchBus::Impl {
  std::unique_ptr<DesktopSearchObject> object;
  std::unique_ptr<BusExport> exported;  // given back before the object goes
};

DesktopSearchBus::DesktopSearchBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the header only declares it and unique_ptr needs
// the full type to delete it.
DesktopSearchBus::~DesktopSearchBus() = default;

std::unique_ptr<DesktopSearchBus> DesktopSearchBus::publish(std::shared_ptr<DesktopSearchBackend> backend,
                                                            std::string* error) {
  MURLA_ASSERT_MAIN_THREAD();
  // Element types come before the lists made of them, since a list's D-Bus signature is built from
  // its element's. Registering again on a later publish is harmless.
  qDBusRegisterMetaType<KRunnerMatch>();
  qDBusRegisterMetaType<KRunnerMatches>();
  qDBusRegisterMetaType<KRunnerAction>();
  qDBusRegisterMetaType<KRunnerActions>();
  qDBusRegisterMetaType<ResultMetas>();

  auto impl = std::make_unique<Impl>();
  impl->object = std::make_unique<DesktopSearchObject>(std::move(backend));
  // Not leaked: the parent object owns both adaptors and deletes them with itself, so their raw
  // `object_` pointers stay valid for their whole life.
  new GnomeSearchProviderAdaptor(impl->object.get());
  new KRunnerAdaptor(impl->object.get());
  impl->exported = BusExport::publish(impl->object.get(), kObjectPath, kServiceName, nullptr, error);
  // On failure `impl` goes out of scope, taking the object and its adaptors along and releasing
  // this reference to the backend.
  if (!impl->exported) return nullptr;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<DesktopSearchBus>(new DesktopSearchBus(std::move(impl)));
}

}  // namespace murla::platform

#include "desktop_search_bus.moc"
