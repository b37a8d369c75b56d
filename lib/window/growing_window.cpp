#include "window/growing_window.h"

#include <private/qhighdpiscaling_p.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformwindow.h>

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cmath>

#include "window/largest_side.h"
#include "window/maximize_refusal.h"
#include "window/x11_frame.h"

namespace {

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }
bool onWayland() { return QGuiApplication::platformName() == QLatin1String("wayland"); }

// What a Wayland client is not told before its frame is drawn, or ever, in
// the compositor's pixels: the borders on either side (Qt's own are 3 px
// each), a title bar the compositor draws (KWin's is 41 px, mutter's 37) and
// a panel or top bar (Plasma's 44, GNOME's and weston's 32). Reserved where
// the window cannot take the free area instead.
constexpr int unknownBorders = 16;
constexpr int unknownTitleBar = 48;
constexpr int unknownPanel = 48;

// The largest number of units that `pixels` hold, so that a size in units
// never passes the screen once scaled.
int unitsWithin(int pixels, qreal ratio) {
    return static_cast<int>(std::floor(static_cast<qreal>(pixels) / ratio + 1e-9));
}

}  // namespace

GrowingWindow::GrowingWindow(QWidget *window, QSize asked) : QObject(window), window_(window) {
    // Our fixed size, not the layout's minimum, decides the window's size.
    window->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    // A window the user cannot resize has nothing to maximize to. The rest
    // stay. A window that goes without a frame stays so: Qt would take any
    // button named here for a frame asked for.
    if (!(window->windowFlags() & Qt::FramelessWindowHint))
        window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                               Qt::WindowCloseButtonHint);
    window->ensurePolished();
    window->setFixedSize(asked.boundedTo(room()));
    fit();
    window->installEventFilter(this);
}

bool GrowingWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched != window_) return false;
    if (event->type() == QEvent::LayoutRequest)
        fit();
    else if (event->type() == QEvent::Show) {
        // The platform window exists from the first show on, not yet mapped.
        QWindow *handle = window_->windowHandle();
        connect(handle, &QWindow::windowStateChanged, this, &GrowingWindow::onWindowStateChanged,
                Qt::UniqueConnection);
        connect(handle, &QWindow::screenChanged, this, &GrowingWindow::fit, Qt::UniqueConnection);
        if (!shown_) {
            shown_ = true;
            // The first size leaves room for the frame the window will get.
            if (onX11()) askedFrame_ = askFrameExtents(handle);
            const QSize first = window_->size().boundedTo(room());
            if (first != window_->size()) window_->setFixedSize(first);
            firstSize_ = first;
            fit();
        }
    } else if (event->type() == QEvent::Resize && placedByCompositor_) {
        // The compositor's size for the free area is the window's from now
        // on, and again not the user's to change; in units rounded down, so
        // that at any scale it stays within what the compositor gave.
        if (window_->isMaximized()) {
            const QWindow *handle = window_->windowHandle();
            const qreal ratio = QHighDpiScaling::factor(handle);
            const QSize given = handle->handle()->geometry().size();
            window_->setFixedSize(window_->size().boundedTo(
                QSize(unitsWithin(given.width(), ratio), unitsWithin(given.height(), ratio))));
        }
    } else if (event->type() == QEvent::Resize &&
               window_->minimumSize() == window_->maximumSize() &&
               window_->size() != window_->minimumSize()) {
        // Sized by the window manager all the same (a full screen it gave
        // before the refusal came): back to the window's own size.
        window_->resize(window_->minimumSize());
    } else if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        keepOnScreen();
    return false;
}

void GrowingWindow::onWindowStateChanged(Qt::WindowState state) {
    if (state == Qt::WindowMaximized && placedByCompositor_) return;
    if (state == Qt::WindowMaximized || state == Qt::WindowFullScreen)
        refuseMaximize(window_->windowHandle(), state);
}

void GrowingWindow::fit() {
    if (placedByCompositor_) return;
    const QSize hint = window_->layout()->totalSizeHint();
    if (onWayland() && shown_ && canTakeTheFreeArea() &&
        needsTheFreeArea(window_->size().expandedTo(hint))) {
        takeTheFreeArea();
        return;
    }
    QSize needed = hint.boundedTo(room());
    // A window that cannot take the free area, placed where the compositor
    // chose (weston: anywhere inside), keeps its frame on the screen only at
    // the size it was placed with.
    if (onWayland() && shown_ && !canTakeTheFreeArea()) needed = needed.boundedTo(window_->size());
    const QSize grown = window_->size().expandedTo(needed);
    if (grown != window_->size()) window_->setFixedSize(grown);
    keepOnScreen();
}

bool GrowingWindow::needsTheFreeArea(QSize wanted) const {
    // A size the room cuts short needs all of it: the frame, which the
    // session may not tell (a compositor's own title bar), comes on top.
    const QSize full = room();
    const QSize bound = growthBound();
    return wanted.width() > bound.width() || wanted.height() > bound.height() ||
           wanted.width() >= full.width() || wanted.height() >= full.height();
}

QSize GrowingWindow::growthBound() const {
    // A Wayland client never learns where it stands. Compositors put a new
    // window inside the free area, most in its middle; from there it can
    // grow by half the room left on each side and stay on the screen.
    const QSize full = room();
    return QSize((full.width() + firstSize_.width()) / 2,
                 (full.height() + firstSize_.height()) / 2);
}

bool GrowingWindow::canTakeTheFreeArea() const {
    // A maximized window must be exactly the size the compositor gave, or
    // some compositors (weston) end the client. Qt sizes a window in whole
    // units: at a scale other than 1 the window plus the frame Qt draws can
    // miss that size by a pixel, and the frame is not known in time to tell.
    const QWindow *handle = window_->windowHandle();
    return handle && QHighDpiScaling::factor(handle) == 1.0;
}

void GrowingWindow::takeTheFreeArea() {
    // A window that asks to be maximized is put inside the free area, frame
    // included, by every compositor; it must be resizable to be asked, and
    // take the size it is given, smaller too where the room cut it short.
    placedByCompositor_ = true;
    window_->setMinimumSize(0, 0);
    window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window_->setWindowState(Qt::WindowMaximized);
}

QMargins GrowingWindow::frame() const {
    QWindow *handle = window_->windowHandle();
    if (onX11() && handle) {
        const QMargins known = frameExtents(handle);
        return known.isNull() ? askedFrame_ : known;
    }
    if (!handle) return {};
    // Elsewhere only Qt's own idea of the frame, in units, is to be had.
    const qreal ratio = QHighDpiScaling::factor(handle);
    const QMargins m = handle->frameMargins();
    return QMargins(qCeil(m.left() * ratio), qCeil(m.top() * ratio), qCeil(m.right() * ratio),
                    qCeil(m.bottom() * ratio));
}

QSize GrowingWindow::room() const {
    QSize room(largestWindowSide, largestWindowSide);
    if (const QScreen *screen = window_->screen()) {
        // In the screen's own pixels, so that rounding to units never lets
        // the window, frame included, pass the free area.
        const qreal ratio = QHighDpiScaling::factor(screen);
        const QMargins m = frame();
        QSize frameSize(m.left() + m.right(), m.top() + m.bottom());
        // Where the free area cannot be taken, the compositor must be able to
        // place the whole window inside what it keeps free; the frame it draws
        // and its panels are not told.
        if (onWayland() && ratio != 1.0)
            frameSize = QSize(qMax(frameSize.width(), unknownBorders),
                              qMax(frameSize.height(), unknownTitleBar) + unknownPanel);
        // At a scale other than 1 a window stands on whole units, and Qt
        // asks the window manager for sizes in steps of whole pixels per
        // unit (mutter makes 731 px into 732 at 1.5): each may take up to
        // that step less one pixel more than the size in units says.
        const int rounding = ratio == 1.0 ? 0 : 2 * (qCeil(ratio) - 1);
        const QSize free =
            screen->handle()->availableGeometry().size() - frameSize - QSize(rounding, rounding);
        room = room.boundedTo(
            QSize(unitsWithin(free.width(), ratio), unitsWithin(free.height(), ratio)));
    }
    return room;
}

void GrowingWindow::keepOnScreen() {
    // Only X11 tells a window where it stands; there it may be moved.
    const QScreen *screen = window_->screen();
    if (!onX11() || !screen || !window_->isVisible()) return;
    const qreal ratio = QHighDpiScaling::factor(screen);
    const QMargins m = frame();
    const QRect free = screen->handle()->availableGeometry();
    const QPoint client = window_->geometry().topLeft() * ratio;
    const QSize size = window_->size() * ratio;
    // The frame's rectangle in pixels, and where it must go to lie inside.
    const QRect outer(client - QPoint(m.left(), m.top()),
                      size + QSize(m.left() + m.right(), m.top() + m.bottom()));
    if (free.contains(outer)) return;
    // A window manager that would not say its frame before framing the
    // window (KWin) has now: the first size gives way to it, once.
    const QSize fitting = window_->size().boundedTo(room());
    if (fitting != window_->size()) {
        window_->setFixedSize(fitting);
        return;  // its resize event brings it back here
    }
    QPoint inside = outer.topLeft();
    inside.setX(qMax(free.left(), qMin(inside.x(), free.right() + 1 - outer.width())));
    inside.setY(qMax(free.top(), qMin(inside.y(), free.bottom() + 1 - outer.height())));
    if (inside == outer.topLeft()) return;
    // A top-level widget's position is its frame's.
    window_->move(QPoint(qFloor(inside.x() / ratio), qFloor(inside.y() / ratio)));
}
