#include "window/x11_frame.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How long a window manager may take to say what frame a window will get.
constexpr auto answerTime = std::chrono::milliseconds(300);
constexpr auto pollStep = std::chrono::milliseconds(10);

struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_connection_t *connectionOf(QWindow *window) {
    if (!window) return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// An atom keeps its number for the server's life: each name is asked of
// the server once per connection, and names asked together take one round
// trip. The window's fitting reads the frame at every layout step before the
// first map. GUI thread only.
struct KnownAtom {
    xcb_connection_t *connection;
    std::string_view name;
    xcb_atom_t atom;
};
std::vector<KnownAtom> knownAtoms;

const KnownAtom *known(xcb_connection_t *c, std::string_view name) {
    const auto found = std::find_if(knownAtoms.begin(), knownAtoms.end(), [&](const KnownAtom &k) {
        return k.connection == c && k.name == name;
    });
    return found == knownAtoms.end() ? nullptr : &*found;
}

void learnAtoms(xcb_connection_t *c, std::initializer_list<std::string_view> names) {
    std::vector<std::pair<std::string_view, xcb_intern_atom_cookie_t>> asked;
    for (const std::string_view name : names)
        if (!known(c, name))
            asked.emplace_back(
                name, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()));
    for (const auto &[name, cookie] : asked) {
        const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
        if (reply && reply->atom != XCB_ATOM_NONE) knownAtoms.push_back({c, name, reply->atom});
    }
}

xcb_atom_t atom(xcb_connection_t *c, std::string_view name) {
    learnAtoms(c, {name});
    const KnownAtom *k = known(c, name);
    return k ? k->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// _NET_FRAME_EXTENTS of `id` (left, right, top, bottom), if set.
bool readExtents(xcb_connection_t *c, xcb_window_t id, xcb_atom_t extents, QMargins *out) {
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, id, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 16)
        return false;
    const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
    *out = QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                    static_cast<int>(v[3]));
    return true;
}

// Whether a window manager runs that says it answers `request`: without
// one nobody would.
bool supportedByWindowManager(xcb_connection_t *c, xcb_window_t root, xcb_atom_t request) {
    const xcb_atom_t supported = atom(c, "_NET_SUPPORTED");
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
    if (!reply || reply->format != 32) return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(atoms, atoms + count, request) != atoms + count;
}

// The extents last read of each window, none where none were set, kept
// until the window manager changes them: the window's fitting reads them at
// every layout step and move, each read a round trip. GUI thread only.
struct ReadExtents {
    xcb_connection_t *connection;
    xcb_window_t window;
    QMargins extents;
};
std::vector<ReadExtents> readSoFar;

// Forgets what was read of a window once its extents change or it goes.
// Qt asks for property changes and the end of each window it makes.
class ExtentsWatch : public QAbstractNativeEventFilter {
  public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "xcb_generic_event_t") return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        switch (event->response_type & ~0x80) {
            case XCB_PROPERTY_NOTIFY: {
                const auto *change = reinterpret_cast<const xcb_property_notify_event_t *>(event);
                forget(change->window, [&](const ReadExtents &r) {
                    const KnownAtom *extents = known(r.connection, "_NET_FRAME_EXTENTS");
                    return extents && extents->atom == change->atom;
                });
                break;
            }
            case XCB_DESTROY_NOTIFY:
                forget(reinterpret_cast<const xcb_destroy_notify_event_t *>(event)->window,
                       [](const ReadExtents &) { return true; });
                break;
            default:
                break;
        }
        return false;
    }

  private:
    template <typename Matches>
    static void forget(xcb_window_t window, Matches matches) {
        std::erase_if(readSoFar,
                      [&](const ReadExtents &r) { return r.window == window && matches(r); });
    }
};

// Made at the first read, and kept for the program's life.
void watchExtents() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    qGuiApp->installNativeEventFilter(new ExtentsWatch);
}

}  // namespace

QMargins frameExtents(QWindow *window) {
    xcb_connection_t *c = connectionOf(window);
    if (!c) return {};
    watchExtents();
    const auto id = static_cast<xcb_window_t>(window->winId());
    const auto read = std::find_if(readSoFar.begin(), readSoFar.end(), [&](const ReadExtents &r) {
        return r.connection == c && r.window == id;
    });
    if (read != readSoFar.end()) return read->extents;
    QMargins extents;
    readExtents(c, id, atom(c, "_NET_FRAME_EXTENTS"), &extents);
    readSoFar.push_back({c, id, extents});
    return extents;
}

QMargins askFrameExtents(QWindow *window) {
    xcb_connection_t *c = connectionOf(window);
    if (!c) return {};
    const auto id = static_cast<xcb_window_t>(window->winId());
    learnAtoms(c, {"_NET_FRAME_EXTENTS", "_NET_REQUEST_FRAME_EXTENTS", "_NET_SUPPORTED"});
    const xcb_atom_t extents = atom(c, "_NET_FRAME_EXTENTS");
    // The root is asked along with the extents: one round trip for both.
    const xcb_query_tree_cookie_t treeAsked = xcb_query_tree(c, id);
    QMargins answer;
    if (readExtents(c, id, extents, &answer)) {
        xcb_discard_reply(c, treeAsked.sequence);
        return answer;
    }
    const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeAsked, nullptr));
    const xcb_atom_t request_type = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    if (!tree || !supportedByWindowManager(c, tree->root, request_type)) return {};

    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = id;
    request.type = request_type;
    xcb_send_event(c, 0, tree->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&request));
    xcb_flush(c);
    // Each read is a round trip: the window manager's answer, once it has
    // set it, is there to read.
    const auto deadline = std::chrono::steady_clock::now() + answerTime;
    while (!readExtents(c, id, extents, &answer)) {
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(pollStep);
    }
    return answer;
}
