#include "window.h"

#include <dlfcn.h>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformintegration.h>
#include <qpa/qplatformtheme.h>

#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <typeinfo>

#include "accessibility/announcer.h"
#include "actions.h"
#include "input/action_queue.h"
#include "window/button_keys.h"
#include "window/close_between_frames.h"
#include "window/equal_columns.h"
#include "window/growing_window.h"
#include "window/title_bar.h"
#include "window/whole_text_edit.h"

QPushButton *btnstart;
QPushButton *btnstop;
QPushButton *btnkill;
QPushButton *btnquit;
QPushButton *btnreopen;
QPushButton *btnreload;
QLabel *lbl_msg;
QLabel *lbl_ver;
WholeTextEdit *txtoutput;
ActionQueue *actionQueue;

namespace {

// Speaks what the window shows; made with the widgets it speaks for.
Announcer *announcer;

constexpr int standardSpacing = 6;
constexpr int textSize = 13;

QPushButton *makeButton(const PanelAction &row) {
    auto *button = new QPushButton(QString::fromLatin1(row.caption));
    useTapKeys(button);
    QObject::connect(button, &QPushButton::clicked, actionQueue,
                     [&row] { actionQueue->run(&row); });
    return button;
}

// Qt presents a plain top-level QWidget as a filler; screen readers name a
// window by its frame, so the window is presented as one.
QAccessibleInterface *accessibleWindow(const QString &className, QObject *object) {
    if (className != QLatin1String("QWidget") || !object->isWidgetType()) return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    return widget->isWindow() ? new QAccessibleWidget(widget, QAccessible::Window) : nullptr;
}

QLabel *makeLabel(const char *text) {
    auto *label = new QLabel(QString::fromLatin1(text));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The loaded library holding `address`; null if none does. Asked of the
// loader's own table, not dladdr(), which also searches the library's
// symbols for the nearest one: a start-up cost for nothing used here.
const void *libraryHolding(const void *address) {
    dl_find_object found{};
    return _dl_find_object(const_cast<void *>(address), &found) == 0 ? found.dlfo_link_map
                                                                     : nullptr;
}

// Whether the platform theme comes from a theme plugin
// (QT_QPA_PLATFORMTHEME=gtk3, say) and hands over the desktop's font, which
// then stays as it is. Qt's own themes, in its GUI library or in the
// platform plugin (offscreen's), give fixed defaults. A class's type_info
// lies in the library that holds its table of virtual functions, so the
// theme's own type tells where its code came from.
bool themeSetsTheFont() {
    const QPlatformTheme *theme = QGuiApplicationPrivate::platformTheme();
    if (!theme || !theme->font(QPlatformTheme::SystemFont)) return false;
    QString (*const ofQtGui)() = &QGuiApplication::platformName;
    const void *const qtLibraries[] = {
        libraryHolding(reinterpret_cast<const void *>(ofQtGui)),
        libraryHolding(&typeid(*QGuiApplicationPrivate::platformIntegration())),
    };
    const void *const themeLibrary = libraryHolding(&typeid(*theme));
    return themeLibrary && std::find(std::begin(qtLibraries), std::end(qtLibraries),
                                     themeLibrary) == std::end(qtLibraries);
}

}  // namespace

void useApplicationSettings() {
    // Ties the window to its menu entry (on Wayland, its app_id).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolmeran.Tolmeran"));
    QAccessible::installFactory(accessibleWindow);
}

void useDefaultLook(QApplication &application) {
    if (themeSetsTheFont()) return;
    QFont font = QApplication::font();
    font.setPixelSize(textSize);
    application.setFont(font);
}

void labels() {
    if (!announcer) announcer = new Announcer;
    lbl_msg = makeLabel("order:");
    lbl_ver = makeLabel("version: 1.0 Alpha");
    txtoutput = new WholeTextEdit;
    // What a screen reader calls the area; the visible text stays its own.
    txtoutput->setAccessibleName(QStringLiteral("Output"));
    txtoutput->setWholeText(
        QStringLiteral("Bienvenido a esta GUI para Nginx \n creada por Quenlivo"));
}

namespace {

// A press whose action cannot have its thread yet is named in lbl_msg at
// once, as the action would; if it never gets one, the reason is its outcome.
void showStalledPresses() {
    QObject::connect(actionQueue, &ActionQueue::stalled, lbl_msg, [](ActionQueue::Action action) {
        showLastActionText(panelActionOf(*action).lastAction);
    });
    QObject::connect(actionQueue, &ActionQueue::failed, txtoutput,
                     [](ActionQueue::Action action, const QString &failure) {
                         std::string shown;
                         try {
                             shown = failureOutput(panelActionOf(*action), failure.toStdString());
                         } catch (const std::bad_alloc &) {
                             return;  // the field keeps what it shows
                         }
                         showOutcome(std::move(shown));
                     });
}

}  // namespace

void showLastActionText(const char *text) {
    const QString shown = QString::fromLatin1(text);
    lbl_msg->setText(shown);
    announcer->announceLastAction(shown);
}

void showOutcome(std::string utf8) {
    // Spoken first: the field takes the bytes over.
    announcer->announceOutcome(utf8);
    txtoutput->setWholeUtf8(std::move(utf8));
}

void chargeButtons() {
    if (!actionQueue) actionQueue = new ActionQueue;
    for (const PanelAction &row : panelActions) *row.button = makeButton(row);
    showStalledPresses();
}

QWidget *buildWindow() {
    auto *window = new QWidget;
    window->setWindowTitle(QStringLiteral("TOLMERAN - Quenlivo"));

    auto *leftColumn = new QWidget;
    auto *box = new QVBoxLayout(leftColumn);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(standardSpacing);
    for (QWidget *widget : std::initializer_list<QWidget *>{btnstart, btnstop, btnquit, btnreopen,
                                                            btnreload, btnkill, lbl_msg, lbl_ver})
        box->addWidget(widget);
    box->addStretch(1);  // spare height stays empty below the labels

    auto *rightColumn = new QWidget;
    auto *fill = new QVBoxLayout(rightColumn);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(txtoutput);

    auto *grid = new EqualColumns(leftColumn, rightColumn);
    grid->setContentsMargins(standardSpacing, standardSpacing, standardSpacing, standardSpacing);
    grid->setSpacing(standardSpacing);
    const int titleBar = layOutUnderTitleBar(window, grid);

    const std::initializer_list<QWidget *> tabOrder = {btnstart,  btnstop, btnquit,  btnreopen,
                                                       btnreload, btnkill, txtoutput};
    for (auto it = tabOrder.begin(); it + 1 != tabOrder.end(); ++it)
        QWidget::setTabOrder(*it, *(it + 1));

    // Nothing is focused at start: the window itself holds the focus, so
    // activation does not hand it to the first button.
    window->setFocus(Qt::OtherFocusReason);
    // The panel is 400 units square at first; a title bar it draws itself
    // comes on top, as a frame would.
    new GrowingWindow(window, QSize(400, 400 + titleBar));
    closeBetweenFrames(window);
    // While presses wait, the pointer says so everywhere in the window,
    // over the output area's own I-beam too.
    QObject::connect(actionQueue, &ActionQueue::busyChanged, window, [](bool busy) {
        if (busy)
            QGuiApplication::setOverrideCursor(Qt::BusyCursor);
        else
            QGuiApplication::restoreOverrideCursor();
    });
    return window;
}
