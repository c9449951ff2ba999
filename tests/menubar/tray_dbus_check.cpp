// The tray icon as a desktop's panel sees it over D-Bus (on a private
// session bus and X server): this program is the StatusNotifierWatcher and
// host. It starts the real service, waits for its item to register, reads
// the item and its menu (com.canonical.dbusmenu GetLayout), checks that an
// idle service sends no menu or icon update, opens the attach submenu
// (AboutToShow refills it), and clicks Mute and an attach row through Event,
// which must reach the service's state file.
//
//   murla-tray-dbus-check <murla>       (under dbus-run-session and Xvfb)
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include "tray_host.h"

#include <cstdio>
#include <functional>
#include <utility>

namespace {

using namespace tray_host;

int failures = 0;

void check(const char* name, bool ok, const QString& detail = {}) {
  std::fprintf(stderr, "%s %s%s\n", ok ? "ok  " : "FAIL", name,
               ok || detail.isEmpty() ? "" : qPrintable(" (" + detail + ")"));
  if (!ok) ++failures;
}

void pause(double seconds) { waitFor(seconds, [] { return false; }); }

QJsonObject stateFile() {
  QFile f(QDir::homePath() + "/.claude/tts/state.json");
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

// Counts the signals a host would have to react to.
class Listener final : public QObject {
  Q_OBJECT
 public:
  int count = 0;
  QStringList seen;
 public Q_SLOTS:
  void layout(uint, int) { note("LayoutUpdated"); }
  void props(const QDBusMessage& message) {
    // Name what changed, so a failure says which row moved.
    QStringList changed;
    if (!message.arguments().isEmpty()) {
      const QDBusArgument updated = message.arguments().at(0).value<QDBusArgument>();
      updated.beginArray();
      while (!updated.atEnd()) {
        int id = 0;
        QVariantMap values;
        updated.beginStructure();
        updated >> id >> values;
        updated.endStructure();
        for (auto it = values.cbegin(); it != values.cend(); ++it)
          changed << QStringLiteral("%1.%2=%3").arg(id).arg(it.key(), it.value().toString());
      }
      updated.endArray();
    }
    note(qPrintable(QStringLiteral("ItemsPropertiesUpdated(%1)").arg(changed.join(' '))));
  }
  void icon() { note("NewIcon"); }
  void tip() { note("NewToolTip"); }
  void title() { note("NewTitle"); }
  void status(const QString&) { note("NewStatus"); }

 private:
  void note(const char* what) {
    ++count;
    seen << what;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: murla-tray-dbus-check <murla>\n");
    return 2;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "SKIP: no session bus\n");
    return 77;
  }
  Watcher watcher;
  bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                     QDBusConnection::ExportScriptableContents | QDBusConnection::ExportAllProperties);
  if (!bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
    std::fprintf(stderr, "FAIL cannot own org.kde.StatusNotifierWatcher\n");
    return 1;
  }

  // One Claude Code session, two hours old (too old to be attached by
  // itself), in the scratch home's projects folder.
  const QString id = QStringLiteral("7a7a0000-1111-2222-3333-444455556666");
  const QString folder = QDir::homePath() + "/.claude/projects/-tmp-demo";
  QDir().mkpath(folder);
  const QString transcript = folder + "/" + id + ".jsonl";
  {
    QFile f(transcript);
    f.open(QIODevice::WriteOnly);
    f.write(R"({"type":"user","cwd":"/tmp/demo","sessionId":"7a7a0000-1111-2222-3333-444455556666","message":{"role":"user","content":"Tidy the tray menu"}})"
            "\n"
            R"({"type":"assistant","cwd":"/tmp/demo","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"The tray menu is tidy now."}]}})"
            "\n");
    f.close();
    f.open(QIODevice::ReadWrite);
    f.setFileTime(QDateTime::currentDateTime().addSecs(-7200), QFileDevice::FileModificationTime);
  }

  // A returning user: the welcome window of a first start asks its own
  // questions (the microphone among them), and their answers would change
  // the menu in the middle of the idle watch below.
  {
    const QString config = QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_CONFIG_HOME"),
                                                                           QDir::homePath() + "/.config");
    QDir().mkpath(config + "/Murla");
    QFile defaults(config + "/Murla/defaults.json");
    defaults.open(QIODevice::WriteOnly);
    defaults.write(R"({"murla.firstRun.welcomeShown.v1": true})");
  }

  QProcess murla;
  murla.setProcessChannelMode(QProcess::ForwardedChannels);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TTS_DISABLE_CTL"), QStringLiteral("1"));
  murla.setProcessEnvironment(env);
  murla.start(QString::fromLocal8Bit(argv[1]), {});
  if (!murla.waitForStarted(10000)) {
    std::fprintf(stderr, "FAIL murla did not start\n");
    return 1;
  }
  auto finish = [&]() {
    murla.terminate();
    if (!murla.waitForFinished(5000)) murla.kill();
    std::fprintf(stderr, failures ? "tray over D-Bus: %d FAILED\n" : "tray over D-Bus: all passed\n", failures);
    return failures ? 1 : 0;
  };

  check("the item registers with the watcher", waitFor(30, [&] { return !watcher.service.isEmpty(); }));
  if (watcher.service.isEmpty()) return finish();

  QDBusInterface item(watcher.service, watcher.path, QStringLiteral("org.kde.StatusNotifierItem"), bus);
  const QString menuPath = item.property("Menu").value<QDBusObjectPath>().path();
  check("the item names its menu", !menuPath.isEmpty());
  {
    QDBusMessage get = QDBusMessage::createMethodCall(watcher.service, watcher.path,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    const QDBusMessage reply = bus.call(get);
    const QDBusArgument pixmaps = reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    int count = 0;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
      int w = 0, h = 0;
      QByteArray bytes;
      pixmaps.beginStructure();
      pixmaps >> w >> h >> bytes;
      pixmaps.endStructure();
      if (w > 0 && bytes.size() == w * h * 4) ++count;
    }
    pixmaps.endArray();
    check("the icon is painted (pixmaps, not a theme name)", count > 0);
  }

  QDBusInterface menu(watcher.service, menuPath, QStringLiteral("com.canonical.dbusmenu"), bus);
  auto layout = [&](int parent) {
    QDBusMessage reply = menu.call(QStringLiteral("GetLayout"), parent, -1, QStringList());
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return Node{};
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
  };

  // The index finds the session and a reflection of the menu shows it. The
  // menu is built reading "Attach session…" before any reflection: the sign
  // is the status row, which only a reflection fills in, read together with
  // an attach row that a reflection left without its "(none)".
  Node root;
  const bool candidates = waitFor(60, [&] {
    root = layout(0);
    const QStringList shown = labels(root);
    return shown.contains(QString::fromUtf8("Murla  \u2022  idle")) &&
           shown.contains(QString::fromUtf8("Attach session\u2026"));
  });
  check("the attach row reads \"Attach session…\" once a reflection has the indexed session", candidates,
        labels(root).join(" | "));
  for (const char* title : {"Mute", "Captions", "Search\u2026", "Settings\u2026", "About Murla", "Quit Murla",
                            "Volume: 100%", "Speed: 1.5x", "Narrating: (none)", "Murla  \u2022  idle"}) {
    check(qPrintable(QStringLiteral("row \"%1\" is exported").arg(QString::fromUtf8(title))),
          labels(root).contains(QString::fromUtf8(title)), labels(root).join(" | "));
  }
  const Node* search = find(root, [](const Node& n) { return n.label() == QString::fromUtf8("Search\u2026"); });
  check("Search… shows its chord", search && search->props.contains(QStringLiteral("shortcut")));

  // Idle: two state ticks and more, nothing sent.
  Listener listener;
  bus.connect(watcher.service, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("LayoutUpdated"),
              &listener, SLOT(layout(uint, int)));
  bus.connect(watcher.service, menuPath, QStringLiteral("com.canonical.dbusmenu"),
              QStringLiteral("ItemsPropertiesUpdated"), &listener, SLOT(props(QDBusMessage)));
  const QString sni = QStringLiteral("org.kde.StatusNotifierItem");
  bus.connect(watcher.service, watcher.path, sni, QStringLiteral("NewIcon"), &listener, SLOT(icon()));
  bus.connect(watcher.service, watcher.path, sni, QStringLiteral("NewToolTip"), &listener, SLOT(tip()));
  bus.connect(watcher.service, watcher.path, sni, QStringLiteral("NewTitle"), &listener, SLOT(title()));
  bus.connect(watcher.service, watcher.path, sni, QStringLiteral("NewStatus"), &listener, SLOT(status(QString)));
  pause(4.0);
  check("an idle service sends no menu or icon update", listener.count == 0, listener.seen.join(", "));

  // Opening the attach submenu refills it from the last reflection.
  const Node* attach = find(root, [](const Node& n) { return n.label() == QString::fromUtf8("Attach session\u2026"); });
  const Node* narrating = find(root, [](const Node& n) { return n.label() == "Narrating: (none)"; });
  check("the session rows are submenus", attach && narrating &&
                                             attach->props.value("children-display").toString() == "submenu");
  if (!attach || !narrating) return finish();
  menu.call(QStringLiteral("AboutToShow"), attach->id);
  Node rows = layout(attach->id);
  const Node* row = find(rows, [&](const Node& n) { return n.label().contains(QStringLiteral("[CC]  demo")); });
  check("AboutToShow fills the attach submenu with the indexed session", row != nullptr, labels(rows).join(" | "));
  check("the row says its age", row && row->label().endsWith(QString::fromUtf8("\u00b7 2h")),
        row ? row->label() : QString());
  menu.call(QStringLiteral("AboutToShow"), narrating->id);
  check("the narrating submenu shows its placeholder",
        labels(layout(narrating->id)) == QStringList{QStringLiteral("Nothing being narrated")},
        labels(layout(narrating->id)).join(" | "));

  // Clicks reach the service.
  const Node* mute = find(root, [](const Node& n) { return n.label() == "Mute"; });
  if (mute) menu.call(QStringLiteral("Event"), mute->id, QStringLiteral("clicked"),
                      QVariant::fromValue(QDBusVariant(0)), 0u);
  check("clicking Mute mutes the service",
        waitFor(30, [] { return stateFile().value("muted").toBool(); }));
  if (row) menu.call(QStringLiteral("Event"), row->id, QStringLiteral("clicked"),
                     QVariant::fromValue(QDBusVariant(0)), 0u);
  check("clicking the attach row attaches the session", waitFor(30, [&] {
          for (const auto& s : stateFile().value("sessions").toArray())
            if (s.toObject().value("id").toString() == id) return true;
          return false;
        }));
  const bool shows = waitFor(30, [&] {
    return labels(layout(0)).contains(QStringLiteral("Narrating: 1"));
  });
  check("the menu then counts one narrated session", shows, labels(layout(0)).join(" | "));
  return finish();
}

#include "tray_dbus_check.moc"
