#include "window/maximize_refusal.h"

#include <dlfcn.h>
#include <qpa/qplatformnativeinterface.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdint>

#include "xdg-shell-client-protocol.h"

namespace {

// The Wayland client library comes with Qt's Wayland plugin and is taken
// from there: linked into the program, it would be loaded on X11 too, at
// every start. Null where it is not loaded.
struct WaylandCalls {
    decltype(&wl_proxy_marshal_flags) marshal = nullptr;
    decltype(&wl_proxy_get_version) version = nullptr;
};

WaylandCalls waylandCalls() {
    static const WaylandCalls calls = [] {
        WaylandCalls found;
        void *library = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!library) return found;
        found.marshal = reinterpret_cast<decltype(&wl_proxy_marshal_flags)>(
            dlsym(library, "wl_proxy_marshal_flags"));
        found.version = reinterpret_cast<decltype(&wl_proxy_get_version)>(
            dlsym(library, "wl_proxy_get_version"));
        if (!found.marshal || !found.version) found = {};
        return found;  // the handle stays: the plugin keeps the library anyway
    }();
    return calls;
}

// The request the protocol header's inline function makes.
void sendToToplevel(xdg_toplevel *toplevel, std::uint32_t opcode) {
    const WaylandCalls calls = waylandCalls();
    if (!calls.marshal) return;
    auto *proxy = reinterpret_cast<wl_proxy *>(toplevel);
    calls.marshal(proxy, opcode, nullptr, calls.version(proxy), 0);
}

}  // namespace

void refuseMaximize(QWindow *window, Qt::WindowState state) {
    if (QGuiApplication::platformName() == QLatin1String("wayland")) {
        QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
        auto *toplevel = static_cast<xdg_toplevel *>(
            native ? native->nativeResourceForWindow("xdg_toplevel", window) : nullptr);
        if (toplevel)
            sendToToplevel(toplevel, state == Qt::WindowFullScreen ? XDG_TOPLEVEL_UNSET_FULLSCREEN
                                                                   : XDG_TOPLEVEL_UNSET_MAXIMIZED);
    }
    // Qt's own idea of the state, and on X11 the request itself.
    window->setWindowStates(Qt::WindowNoState);
}
