/*
 * Takes a window back to its normal state in two steps: on Wayland an unset request goes directly
 * to the window's toplevel, then on every platform Qt's own state is reset.
 */
#include "window/maximize_refusal.h"

#include <qpa/qplatformnativeinterface.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdint>

#include "window/wayland_client.h"
#include "xdg-shell-client-protocol.h"

namespace {

// The request the protocol header's inline function makes.
void sendToToplevel(xdg_toplevel *toplevel, std::uint32_t opcode) {
    const WaylandClient *wl = waylandClient();
    if (!wl) return;
    auto *proxy = reinterpret_cast<wl_proxy *>(toplevel);
    // Neither unset request carries arguments or creates an object, hence the null interface and
    // nothing after the flags; an opcode that takes arguments cannot go through here.
    wl->marshalFlags(proxy, opcode, nullptr, wl->version(proxy), 0);
}

}  // namespace

void refuseMaximize(QWindow *window, Qt::WindowState state) {
    if (QGuiApplication::platformName() == QLatin1String("wayland")) {
        QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
        auto *toplevel = static_cast<xdg_toplevel *>(
            native ? native->nativeResourceForWindow("xdg_toplevel", window) : nullptr);
        // Without a toplevel only Qt's state is reset below; any state but full screen counts as
        // maximized.
        if (toplevel)
            sendToToplevel(toplevel, state == Qt::WindowFullScreen ? XDG_TOPLEVEL_UNSET_FULLSCREEN
                                                                   : XDG_TOPLEVEL_UNSET_MAXIMIZED);
    }
    // Qt's own idea of the state, and on X11 the request itself.
    window->setWindowStates(Qt::WindowNoState);
}
