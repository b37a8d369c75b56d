/*
 * Splits the choice in two: one function reads the environment and writes it, the other decides
 * from the values alone. The pointers come straight from getenv, so they are used up before setenv
 * replaces the variable.
 */
#include "startup/platform_choice.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "process/process.h"

namespace {

bool set(const char *value) { return value && *value; }

// ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `value` names the desktop `word` (lower case), as Qt 5 judged it:
// anywhere in the value, in any case.
bool names(const char *value, std::string_view word) {
    if (!value) return false;
    const std::string_view text(value);
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [](char a, char b) { return lower(a) == b; }) != text.end();
}

}  // namespace

const char *platformFor(const SessionSettings &s) {
    // The type must match exactly: "Wayland" counts only if WAYLAND_DISPLAY is set too.
    const bool wayland =
        (s.sessionType && std::string_view(s.sessionType) == "wayland") || set(s.waylandDisplay);
    const bool gnome = names(s.currentDesktop, "gnome") || names(s.sessionDesktop, "gnome");
    if (set(s.platform) || !wayland || !gnome || !set(s.x11Display)) return nullptr;
    return "xcb;wayland";
}

bool choosePlatform() {
    const SessionSettings settings{
        std::getenv("QT_QPA_PLATFORM"),     std::getenv("XDG_SESSION_TYPE"),
        std::getenv("XDG_CURRENT_DESKTOP"), std::getenv("XDG_SESSION_DESKTOP"),
        std::getenv("WAYLAND_DISPLAY"),     std::getenv("DISPLAY")};
    const char *platform = platformFor(settings);
    if (!platform) return false;
    proc::keep_launcher_setting("QT_QPA_PLATFORM");
    // Overwrites, since the variable may exist but be empty; a failed setenv reports false, as if
    // nothing were chosen.
    return setenv("QT_QPA_PLATFORM", platform, 1) == 0;
}
