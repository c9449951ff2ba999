#pragma once
// A desktop panel's side of the tray for the tests that drive it over D-Bus:
// the StatusNotifierWatcher an item registers with, the dbusmenu layout as
// nodes (GetLayout's reply read into a tree), and waiting on the event loop.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace tray_host {

// Runs the event loop until `until` holds or `seconds` pass.
inline bool waitFor(double seconds, const std::function<bool()>& until) {
  QElapsedTimer timer;
  timer.start();
  while (!until()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// The watcher: records the item that registers.
class Watcher final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
 public:
  QString service;
  QString path;
  QStringList items() const { return service.isEmpty() ? QStringList() : QStringList{service + path}; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public Q_SLOTS:
  Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
    if (serviceOrPath.startsWith('/')) {
      service = message.service();
      path = serviceOrPath;
    } else {
      service = serviceOrPath;
      path = QStringLiteral("/StatusNotifierItem");
    }
    Q_EMIT StatusNotifierItemRegistered(service + path);
  }
  Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  Q_SCRIPTABLE void StatusNotifierItemRegistered(const QString& item);
  Q_SCRIPTABLE void StatusNotifierItemUnregistered(const QString& item);
  Q_SCRIPTABLE void StatusNotifierHostRegistered();
};

// One node of a dbusmenu layout.
struct Node {
  int id = 0;
  QVariantMap props;
  QList<Node> children;
  QString label() const { return props.value(QStringLiteral("label")).toString(); }
};

inline Node readNode(const QDBusArgument& arg) {
  Node node;
  arg.beginStructure();
  arg >> node.id >> node.props;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    node.children.push_back(readNode(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return node;
}

inline const Node* find(const Node& node, const std::function<bool(const Node&)>& match) {
  if (match(node)) return &node;
  for (const Node& child : node.children)
    if (const Node* hit = find(child, match)) return hit;
  return nullptr;
}

inline QStringList labels(const Node& node) {
  QStringList out;
  for (const Node& child : node.children) out << child.label();
  return out;
}

}  // namespace tray_host
