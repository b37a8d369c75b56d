// Which sessions get X11 first: GNOME on Wayland with an X display and no
// platform of the user's; every other session keeps the toolkit's choice.
#include "startup/platform_choice.h"

#include <QtTest>
#include <cstdlib>
#include <string>

namespace {

// One session and the platform list expected for it. `what` only labels the row in a failure
// message.
struct Case {
    const char *what;
    SessionSettings settings;
    const char *platform;  // nullptr: the toolkit's own choice
};

// Qt tries the entries of such a list in order, so X11 comes first and Wayland is the fallback.
// Both tests compare against this exact text.
constexpr const char *both = "xcb;wayland";

// QT_QPA_PLATFORM, XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, XDG_SESSION_DESKTOP,
// WAYLAND_DISPLAY, DISPLAY.
const Case cases[] = {
    {"GNOME Wayland", {nullptr, "wayland", "GNOME", "gnome", "wayland-0", ":0"}, both},
    {"Ubuntu's GNOME", {nullptr, "wayland", "ubuntu:GNOME", "ubuntu", "wayland-0", ":0"}, both},
    {"desktop named by the session only",
     {nullptr, "wayland", nullptr, "gnome", "wayland-0", ":0"},
     both},
    {"no session type, a Wayland display",
     {nullptr, nullptr, "GNOME", nullptr, "wayland-0", ":0"},
     both},
    {"session type, no Wayland display",
     {nullptr, "wayland", "GNOME", nullptr, nullptr, ":1"},
     both},
    {"empty platform counts as unset", {"", "wayland", "GNOME", "gnome", "wayland-0", ":0"}, both},
    {"user's platform", {"wayland", "wayland", "GNOME", "gnome", "wayland-0", ":0"}, nullptr},
    {"user's X11", {"xcb", "wayland", "GNOME", "gnome", "wayland-0", ":0"}, nullptr},
    {"no X display", {nullptr, "wayland", "GNOME", "gnome", "wayland-0", nullptr}, nullptr},
    {"empty X display", {nullptr, "wayland", "GNOME", "gnome", "wayland-0", ""}, nullptr},
    {"KDE Wayland", {nullptr, "wayland", "KDE", "plasmawayland", "wayland-0", ":0"}, nullptr},
    {"no desktop named", {nullptr, "wayland", nullptr, nullptr, "wayland-0", ":0"}, nullptr},
    {"GNOME on X11", {nullptr, "x11", "GNOME", "gnome-xorg", nullptr, ":0"}, nullptr},
    {"X11 session, a stray Wayland display", {nullptr, "x11", "GNOME", "gnome", "", ":0"}, nullptr},
    {"tty session", {nullptr, "tty", "GNOME", nullptr, nullptr, ":0"}, nullptr},
};

// Turns the null case into text, so that results compare by content and no std::string is built
// from a null pointer.
std::string shown(const char *platform) { return platform ? platform : "(toolkit's)"; }

}  // namespace

class PlatformChoiceTest : public QObject {
    Q_OBJECT

  private slots:
    void sessions() {
        // QVERIFY2 returns from the slot on a failure, so the first wrong row hides the rows after
        // it.
        for (const Case &c : cases)
            QVERIFY2(
                shown(platformFor(c.settings)) == shown(c.platform),
                qPrintable(QString("%1: %2").arg(c.what, shown(platformFor(c.settings)).c_str())));
    }

    // Set only where chosen, in the environment Qt reads.
    void setsTheEnvironment() {
        // Whatever the launching session had set, such as its own DISPLAY, would otherwise decide
        // the result. Nothing is put back: a slot added after this one starts with what is left
        // here.
        clearenv();
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        setenv("WAYLAND_DISPLAY", "wayland-0", 1);
        QVERIFY(!choosePlatform());  // no X display
        QVERIFY(!std::getenv("QT_QPA_PLATFORM"));
        // DISPLAY is the only change between the two calls, so the switch from false to true hangs
        // on it alone.
        setenv("DISPLAY", ":5", 1);
        QVERIFY(choosePlatform());
        // QByteArray compares the characters, not the pointers, and takes a null from getenv as
        // empty: an unset variable fails the comparison instead of crashing.
        QCOMPARE(QByteArray(std::getenv("QT_QPA_PLATFORM")), QByteArray(both));
    }
};

// No application object is made, so the test needs no display.
QTEST_APPLESS_MAIN(PlatformChoiceTest)
#include "platform_choice_test.moc"
