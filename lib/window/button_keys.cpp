/*
 * Filters a button's key events before the button itself sees them. Return and Enter are
 * swallowed, Space is turned into clicks, and other keys pass through.
 */
#include "window/button_keys.h"

#include <QAbstractButton>
#include <QKeyEvent>

namespace {

class TapKeys : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        auto *button = static_cast<QAbstractButton *>(watched);
        const auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
            case Qt::Key_Space:
                if (event->type() == QEvent::KeyPress) {
                    button->click();
                    // click() leaves the button up again, so the pressed look must be set after
                    // it.
                    button->setDown(true);
                } else if (!key->isAutoRepeat()) {
                    // Auto-repeat sends releases too; only the real one lifts the button.
                    button->setDown(false);
                }
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                return true;
            default:
                return false;
        }
    }
};

}  // namespace

void useTapKeys(QAbstractButton *button) {
    button->setFocusPolicy(Qt::TabFocus);
    button->installEventFilter(new TapKeys(button));
}
