// Prints where each button of the control window sits, in pixels from the
// window's top-left corner, as the program builds it on the display given by
// the environment. The robustness tests click the real binary there.
//
// Only the y extent is stable: the buttons widen with the window but keep
// their left edge, top and height.
#include <QApplication>
#include <QPushButton>
#include <QWidget>
#include <cstdio>

#include "window.h"

int main() {
    static int argc = 1;
    static char name[] = "button_probe";
    static char *argv[] = {name, nullptr};
    QApplication application(argc, argv);
    useApplicationSettings();
    useDefaultLook(application);
    labels();
    chargeButtons();
    QWidget *window = buildWindow();
    window->show();
    QApplication::processEvents();
    const std::pair<const char *, QPushButton *> buttons[] = {
        {"start", btnstart},   {"stop", btnstop},     {"quit", btnquit},
        {"reopen", btnreopen}, {"reload", btnreload}, {"kill", btnkill},
    };
    std::printf("{");
    bool first = true;
    for (const auto &[word, button] : buttons) {
        const QRect r(button->mapTo(window, QPoint(0, 0)), button->size());
        std::printf("%s\"%s\": [%d, %d, %d, %d]", first ? "" : ", ", word, r.x(), r.y(), r.width(),
                    r.height());
        first = false;
    }
    std::printf("}\n");
    std::fflush(stdout);
    _exit(0);
}
