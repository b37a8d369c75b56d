#include "window/maximize_refusal.h"

#include <qpa/qplatformnativeinterface.h>

#include <QGuiApplication>
#include <QWindow>

#include "xdg-shell-client-protocol.h"

void refuseMaximize(QWindow *window, Qt::WindowState state) {
    if (QGuiApplication::platformName() == QLatin1String("wayland")) {
        QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
        auto *toplevel = static_cast<xdg_toplevel *>(
            native ? native->nativeResourceForWindow("xdg_toplevel", window) : nullptr);
        if (toplevel && state == Qt::WindowFullScreen)
            xdg_toplevel_unset_fullscreen(toplevel);
        else if (toplevel)
            xdg_toplevel_unset_maximized(toplevel);
    }
    // Qt's own idea of the state, and on X11 the request itself.
    window->setWindowStates(Qt::WindowNoState);
}
