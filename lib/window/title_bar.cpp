/*
 * Puts a window's content beneath a bar of its own when the platform is Wayland and the compositor
 * does not advertise the decoration global; otherwise the content becomes the window's plain
 * layout. Pointer events set two pieces of state, the button under the pointer and the button a
 * press began on: painting reads both to shade the buttons, and a release reads the second to
 * decide on a click. Painting and hit testing share one button geometry, so what is drawn is what
 * can be clicked.
 */
#include "window/title_bar.h"

#include <qpa/qplatformnativeinterface.h>

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>

#include "window/wayland_client.h"

namespace {

constexpr int titleIndent = 10;
constexpr qreal glyphSide = 9;

}  // namespace

bool windowDrawsItsTitleBar() {
    if (QGuiApplication::platformName() != QLatin1String("wayland")) return false;
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    auto *display = static_cast<wl_display *>(
        native ? native->nativeResourceForIntegration("wl_display") : nullptr);
    // With no display the answer is false and the window keeps its ordinary layout.
    // compositorOffers() also returns false when it cannot ask, which counts here as nothing
    // offered, so the bar is drawn.
    return display && !compositorOffers(display, "zxdg_decoration_manager_v1");
}

int layOutUnderTitleBar(QWidget *window, QLayout *content) {
    if (!windowDrawsItsTitleBar()) {
        window->setLayout(content);
        return 0;
    }
    // A widget holds one top-level layout, and the window's is taken by the column of bar and
    // panel, so the content's layout needs a widget of its own.
    auto *panel = new QWidget;
    panel->setLayout(content);
    auto *whole = new QVBoxLayout(window);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->setSpacing(0);
    auto *bar = new TitleBar(window);
    whole->addWidget(bar);
    whole->addWidget(panel, 1);
    // This replaces all the window's flags, and Qt hides a window already shown when they change.
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    return bar->sizeHint().height();
}

TitleBar::TitleBar(QWidget *window) : QWidget(window), window_(window) {
    setMouseTracking(true);  // the button under the pointer is lit
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);
    // Named as the window: its title is all a screen reader could read of
    // it (the window's frame already gives it).
    setAccessibleName(window->windowTitle());
    // Title changes are sent to the window, not to the bar, so the bar watches the window's
    // events.
    window->installEventFilter(this);
}

QSize TitleBar::sizeHint() const {
    // A font 18 pixels high gives a hint of 60 by 30: the two square buttons, and no width set
    // aside for the title.
    const int height = fontMetrics().height() + 12;
    return QSize(2 * height, height);
}

QSize TitleBar::minimumSizeHint() const { return sizeHint(); }

bool TitleBar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && event->type() == QEvent::WindowTitleChange) {
        setAccessibleName(window_->windowTitle());
        update();
    }
    return false;
}

void TitleBar::changeEvent(QEvent *event) {
    if (event->type() == QEvent::ActivationChange) update();
    QWidget::changeEvent(event);
}

QRect TitleBar::buttonRect(Button button) const {
    // In a bar 300 wide and 30 high, close starts at x 270 and minimize at 240. Button::None would
    // get minimize's square, so callers pass only the two real buttons.
    const int side = height();
    const int fromRight = button == Button::Close ? 1 : 2;
    return QRect(width() - fromRight * side, 0, side, side);
}

TitleBar::Button TitleBar::buttonAt(QPoint point) const {
    for (Button button : {Button::Minimize, Button::Close})
        if (buttonRect(button).contains(point)) return button;
    return Button::None;
}

void TitleBar::setHovered(Button button) {
    if (button == hovered_) return;
    hovered_ = button;
    update();
}

void TitleBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QColor ground = palette().color(QPalette::Window).darker(106);
    painter.fillRect(rect(), ground);

    // An inactive window's bar is drawn fainter, half way to the ground.
    QColor ink = palette().color(QPalette::WindowText);
    if (!isActiveWindow())
        ink = QColor((ink.red() + ground.red()) / 2, (ink.green() + ground.green()) / 2,
                     (ink.blue() + ground.blue()) / 2);
    for (Button button : {Button::Minimize, Button::Close}) {
        const QRect area = buttonRect(button);
        // The darker shade of a press needs the pointer on the pressed button; once it slides off,
        // the fill goes.
        if (button == hovered_)
            painter.fillRect(area, ground.darker(button == pressed_ ? 130 : 115));
        drawGlyph(painter, button, area, ink);
    }

    // With minimize at 240 the title is 220 wide from x 10, which keeps the indent on both sides.
    const QRect title(titleIndent, 0, buttonRect(Button::Minimize).left() - 2 * titleIndent,
                      height());
    painter.setPen(ink);
    painter.drawText(
        title, Qt::AlignLeft | Qt::AlignVCenter,
        fontMetrics().elidedText(window_->windowTitle(), Qt::ElideRight, title.width()));
}

void TitleBar::drawGlyph(QPainter &painter, Button button, QRect area, const QColor &ink) {
    // Drawn, not taken from the style: Qt's own title bar glyphs are
    // bitmaps that do not scale.
    const QRectF glyph(QPointF(area.center()) - QPointF(glyphSide, glyphSide) / 2,
                       QSizeF(glyphSide, glyphSide));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
    if (button == Button::Minimize) {
        painter.drawLine(glyph.bottomLeft(), glyph.bottomRight());
    } else {
        painter.drawLine(glyph.topLeft(), glyph.bottomRight());
        painter.drawLine(glyph.topRight(), glyph.bottomLeft());
    }
    painter.restore();
}

void TitleBar::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = buttonAt(event->position().toPoint());
    if (pressed_ == Button::None) {
        // The compositor moves the window; the pointer is its own till the
        // button goes up.
        if (QWindow *handle = window_->windowHandle()) handle->startSystemMove();
        return;
    }
    update();
}

void TitleBar::mouseMoveEvent(QMouseEvent *event) {
    setHovered(buttonAt(event->position().toPoint()));
}

void TitleBar::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return;
    // A button is clicked where the press began on it and the release ends.
    const Button clicked =
        buttonAt(event->position().toPoint()) == pressed_ ? pressed_ : Button::None;
    // Cleared before the window is minimized or closed, so no press is left over whatever those
    // calls set off.
    pressed_ = Button::None;
    update();
    if (clicked == Button::Minimize)
        window_->showMinimized();
    else if (clicked == Button::Close)
        window_->close();
}

void TitleBar::leaveEvent(QEvent *) { setHovered(Button::None); }
