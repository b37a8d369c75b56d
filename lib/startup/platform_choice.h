// Which display platform the toolkit opens the window through, where the
// session leaves it to the program.
//
// In a GNOME Wayland session the compositor (mutter) draws no frame for
// Wayland clients, so Qt draws its own title bar, which always offers a
// maximize button and knows nothing of the top bar. GNOME runs an X server
// for X11 clients (XWayland): there mutter frames the window itself, offers
// no maximize for a window the user cannot resize, and tells the work area
// and the frame, so the window keeps within the free area. Qt 5 made the
// same choice for the same reason.
//
// So where the session is Wayland (XDG_SESSION_TYPE=wayland, or
// WAYLAND_DISPLAY set), the desktop is GNOME (XDG_CURRENT_DESKTOP or
// XDG_SESSION_DESKTOP holds "gnome", in any case: "GNOME", "ubuntu:GNOME",
// "gnome"), an X display is set (DISPLAY), and the user chose no platform
// (QT_QPA_PLATFORM unset or empty), the program sets
// QT_QPA_PLATFORM="xcb;wayland": X11 first, and Wayland where the X server
// cannot be reached (Qt tries the list in order). Anywhere else the
// toolkit's own choice stands. The commands get QT_QPA_PLATFORM as the
// launcher set it.
#pragma once

struct SessionSettings {
    // The variables' values, nullptr where unset.
    const char *platform;        // QT_QPA_PLATFORM
    const char *sessionType;     // XDG_SESSION_TYPE
    const char *currentDesktop;  // XDG_CURRENT_DESKTOP
    const char *sessionDesktop;  // XDG_SESSION_DESKTOP
    const char *waylandDisplay;  // WAYLAND_DISPLAY
    const char *x11Display;      // DISPLAY
};

// The platform to set for a session with `settings`, or nullptr where the
// toolkit's own choice stands.
const char *platformFor(const SessionSettings &settings);

// Call at start-up before the application object is made, while no other
// thread reads the environment. Returns whether it set QT_QPA_PLATFORM.
bool choosePlatform();
