#include "accessibility/announcer.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <new>

// What a reader meets: one text.
class Announcement : public QObject {
    Q_OBJECT

  public:
    Announcement(const QString &announced, QObject *holder) : QObject(holder), text(announced) {}

    const QString text;
};

namespace {

// An announcement as a reader sees it: a notification named with its text,
// a leaf below the application, never visible itself.
class AccessibleAnnouncement : public QAccessibleObject {
  public:
    explicit AccessibleAnnouncement(Announcement *announcement) : QAccessibleObject(announcement) {}

    QAccessibleInterface *parent() const override {
        return QAccessible::queryAccessibleInterface(QCoreApplication::instance());
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? static_cast<Announcement *>(object())->text : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = true;
        return state;
    }
};

QAccessibleInterface *accessibleAnnouncement(const QString &className, QObject *object) {
    if (className != QLatin1String(Announcement::staticMetaObject.className())) return nullptr;
    return new AccessibleAnnouncement(static_cast<Announcement *>(object));
}

}  // namespace

Announcer::Announcer() {
    QAccessible::installFactory(accessibleAnnouncement);  // once, however many are made
}

void Announcer::announce(const QString &text) {
    const QObjectList &kept = holder_.children();  // oldest first
    if (kept.size() >= keptAnnouncements) delete kept.front();
    auto *announcement = new Announcement(text, &holder_);
    QAccessibleEvent shown(announcement, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

// Without memory the reader misses a text; the window still shows it.
void Announcer::announceLastAction(const QString &text) noexcept {
    if (!QAccessible::isActive()) return;
    try {
        announce(text);
    } catch (const std::bad_alloc &) {
    }
}

void Announcer::announceOutcome(std::string_view utf8) noexcept {
    if (!QAccessible::isActive()) return;
    try {
        announce(spokenPart(utf8));
    } catch (const std::bad_alloc &) {
    }
}

QString Announcer::spokenPart(std::string_view utf8) {
    // A character takes at most four bytes and a malformed byte reads as one
    // U+FFFD: this many bytes hold more than spokenLength units, so a
    // sequence cut at their end lies past the cut below.
    constexpr std::size_t readBytes = 4 * spokenLength + 4;
    const std::string_view head = utf8.substr(0, readBytes);
    const QString text = QString::fromUtf8(head.data(), static_cast<qsizetype>(head.size()));
    const bool whole = head.size() == utf8.size();
    if (whole && text.size() <= spokenLength && text.count(QLatin1Char('\n')) < spokenLines)
        return text;

    qsizetype cut = -1;
    qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    for (int lines = 1; lineEnd >= 0 && lineEnd <= spokenLength && lines <= spokenLines; ++lines) {
        cut = lineEnd;
        lineEnd = text.indexOf(QLatin1Char('\n'), lineEnd + 1);
    }
    if (cut >= 0) return text.left(cut);

    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(std::min<qsizetype>(spokenLength, text.size()));
    if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
    return text.left(std::max<qsizetype>(graphemes.position(), 0));
}

#include "announcer.moc"
