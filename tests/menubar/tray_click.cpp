// A desktop panel's side of the tray for the end-to-end tests: this program
// is the StatusNotifierWatcher on the session bus, waits for the service's
// item to register, then opens the attach submenu (AboutToShow, GetLayout,
// as a panel does) until a row whose title holds the given text is there,
// and clicks it (Event "clicked"). With --top the row is looked for in the
// menu itself ("Quit Murla"). It writes what it did to a file and exits.
// With --each it clicks one row per line of its standard input, each line
// "<submenu>\t<row text>" (the submenu named by the start of its title, or
// empty for the menu itself), writes "clicked <title>" for each, and exits
// at the input's end.
//
//   murla-tray-click [--top] <row text> <report file>  (under dbus-run-session and X)
//   murla-tray-click --each <report file>
// Exit status: 0 clicked, 1 not found in a minute, 77 no session bus.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>

#include "tray_host.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <functional>

namespace {

using namespace tray_host;

void report(const QString& file, const QString& line) {
  QFile f(file);
  if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write((line + "\n").toUtf8());
  std::fprintf(stderr, "tray-click: %s\n", qPrintable(line));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString mode = argc >= 2 ? QString::fromUtf8(argv[1]) : QString();
  const bool each = argc == 3 && mode == QStringLiteral("--each");
  const bool top = argc == 4 && mode == QStringLiteral("--top");
  if (argc != 3 && !top) {
    std::fprintf(stderr, "usage: murla-tray-click [--top] <row text> <report file> | --each <report file>\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[argc - 1]);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    report(out, "SKIP no session bus");
    return 77;
  }
  Watcher watcher;
  bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                     QDBusConnection::ExportScriptableContents | QDBusConnection::ExportAllProperties);
  if (!bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
    report(out, "FAIL cannot own org.kde.StatusNotifierWatcher");
    return 1;
  }
  report(out, "watching");
  if (!waitFor(60, [&] { return !watcher.service.isEmpty(); })) {
    report(out, "FAIL no tray item registered");
    return 1;
  }
  QDBusInterface item(watcher.service, watcher.path, QStringLiteral("org.kde.StatusNotifierItem"), bus);
  const QString menuPath = item.property("Menu").value<QDBusObjectPath>().path();
  QDBusInterface menu(watcher.service, menuPath, QStringLiteral("com.canonical.dbusmenu"), bus);
  auto layout = [&](int parent) {
    const QDBusMessage reply = menu.call(QStringLiteral("GetLayout"), parent, -1, QStringList());
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return Node{};
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
  };
  // Clicks the row holding `wanted` in the submenu whose title starts with
  // `submenu` (empty: the menu itself).
  auto click = [&](const QString& submenu, const QString& wanted) {
    int rowId = -1;
    QString rowLabel, seen;
    const bool found = waitFor(60, [&] {
      const Node root = layout(0);
      const Node* parentNode =
          submenu.isEmpty() ? &root : find(root, [&](const Node& n) {
            return n.props.value(QStringLiteral("children-display")).toString() == QStringLiteral("submenu") &&
                   n.label().startsWith(submenu);
          });
      if (!parentNode) return false;
      const int parent = parentNode->id;
      menu.call(QStringLiteral("AboutToShow"), parent);
      const Node rows = submenu.isEmpty() ? root : layout(parent);
      seen.clear();
      for (const Node& n : rows.children) seen += n.label() + " | ";
      const Node* row = find(rows, [&](const Node& n) { return n.children.isEmpty() && n.label().contains(wanted); });
      if (!row) return false;
      rowId = row->id;
      rowLabel = row->label();
      return true;
    });
    if (!found) {
      report(out, "FAIL no row holds \"" + wanted + "\": " + seen);
      return false;
    }
    menu.call(QStringLiteral("Event"), rowId, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u);
    report(out, "clicked " + rowLabel);
    return true;
  };
  if (!each) {
    const QString submenu = top ? QString() : QString::fromUtf8("Attach session\u2026");
    return click(submenu, QString::fromUtf8(argv[argc - 2])) ? 0 : 1;
  }
  // The watcher answers the bus between lines: the item may register again
  // (a restarted service) while the next line is awaited.
  const auto lineReady = [] {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    return ::poll(&in, 1, 0) > 0;
  };
  for (std::string line; waitFor(600, lineReady) && std::getline(std::cin, line);) {
    const QString request = QString::fromStdString(line);
    const qsizetype tab = request.indexOf(QLatin1Char('\t'));
    if (tab < 0 || !click(request.left(tab), request.mid(tab + 1))) return 1;
  }
  return 0;
}
