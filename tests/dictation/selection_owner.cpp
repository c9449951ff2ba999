// A separate X client that owns a selection, as a text editor or a file
// manager would, for the speak-selection tests:
//
//   murla-selection-owner (primary|clipboard) [--hang] [--chunk N] [--stall K] [--announce S] TYPE=FILE...
//
// Offers each TYPE with FILE's bytes (and TARGETS listing them); with
// --hang it takes the selection and never answers; with --chunk N a reply
// larger than N bytes goes out in INCR pieces of N; with --stall K such a
// transfer stops after K pieces (the owner still runs, as one busy with a
// huge transfer would seem); with --announce S the INCR start names S bytes
// as its size. Prints "ready" once it owns the selection and runs until
// killed or until it loses it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Offer {
  Atom type;
  std::string bytes;
};

struct Incr {
  Window requestor;
  Atom property;
  Atom type;
  std::string bytes;
  std::size_t sent = 0;
  bool done = false;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s (primary|clipboard) [--hang] [--chunk N] TYPE=FILE...\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const Atom selection = std::strcmp(argv[1], "primary") == 0 ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
  bool hang = false;
  std::size_t chunk = 0;
  std::size_t stall = static_cast<std::size_t>(-1);
  long announce = -1;
  std::map<Atom, Offer> offers;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hang") {
      hang = true;
    } else if (a == "--chunk" && i + 1 < argc) {
      chunk = std::stoul(argv[++i]);
    } else if (a == "--stall" && i + 1 < argc) {
      stall = std::stoul(argv[++i]);
    } else if (a == "--announce" && i + 1 < argc) {
      announce = std::stol(argv[++i]);
    } else {
      const auto eq = a.find('=');
      const Atom type = XInternAtom(d, a.substr(0, eq).c_str(), False);
      offers[type] = Offer{type, readFile(a.substr(eq + 1))};
    }
  }
  // A requestor that gave up and went (its window gone) must not end the
  // owner, as Xlib's default handler would over the error.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom incrAtom = XInternAtom(d, "INCR", False);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, w, CurrentTime);
  if (XGetSelectionOwner(d, selection) != w) {
    std::fprintf(stderr, "could not own the selection\n");
    return 1;
  }
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  if (hang) {
    for (;;) pause();
  }
  std::vector<Incr> transfers;
  std::size_t pieces = 0;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionClear) return 0;
    if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      for (Incr& t : transfers) {
        if (t.done || t.requestor != e.xproperty.window || t.property != e.xproperty.atom) continue;
        if (pieces++ >= stall) continue;
        const std::size_t n = std::min(chunk, t.bytes.size() - t.sent);
        XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.bytes.data() + t.sent), static_cast<int>(n));
        t.sent += n;
        if (n == 0) t.done = true;
        XFlush(d);
      }
      continue;
    }
    if (e.type != SelectionRequest) continue;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = r.property == None ? r.target : r.property;
    if (r.target == targets) {
      std::vector<Atom> list{targets};
      for (const auto& [type, offer] : offers) list.push_back(type);
      XChangeProperty(d, r.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    } else if (auto it = offers.find(r.target); it != offers.end()) {
      const std::string& bytes = it->second.bytes;
      if (chunk && bytes.size() > chunk) {
        XSelectInput(d, r.requestor, PropertyChangeMask);
        long size = announce >= 0 ? announce : static_cast<long>(bytes.size());
        XChangeProperty(d, r.requestor, reply.property, incrAtom, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back(Incr{r.requestor, reply.property, r.target, bytes});
      } else {
        XChangeProperty(d, r.requestor, reply.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      }
    } else {
      reply.property = None;
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
}
