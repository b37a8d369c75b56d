// The announcer: which part of an outcome is spoken, and what a screen
// reader is told (a showing notification, named with the text) without any
// window's accessible tree changing.
#include "accessibility/announcer.h"

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSet>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>
#include <string>
#include <vector>

namespace {

// What the accessibility bridge would have been handed.
struct Told {
    QAccessible::Event type;
    QAccessible::Role role;
    QString name;
    QPointer<QObject> object;
};
std::vector<Told> told;

void keep(QAccessibleEvent *event) {
    QAccessibleInterface *iface = event->accessibleInterface();
    told.push_back({event->type(), iface ? iface->role() : QAccessible::NoRole,
                    iface ? iface->text(QAccessible::Name) : QString(), event->object()});
}

std::string repeated(const std::string &piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += piece;
    return all;
}

// Whether `text` could be a piece of valid UTF-16 cut at a character's end.
bool endsWhole(const QString &text) { return text.isEmpty() || !text.back().isHighSurrogate(); }

}  // namespace

class AnnouncerTest : public QObject {
    Q_OBJECT

  private slots:
    // As when a screen reader runs: Qt tells of changes only then.
    void initTestCase() {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    }
    void init() { told.clear(); }

    void spokenPart_data() {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("spoken");
        const std::string quit =
            "Quitting server plese whait this take 2 seconds or more.\n"
            "check in your browser if server has stopped,\n"
            "  if this server cant stop you allways can kill the nginx service\n"
            "command executed:\n"
            "systemctl quit nginx";
        const std::string line79 = repeated("x", 79) + "\n";  // 80 units a line
        QTest::newRow("a line, blanks kept")
            << QByteArray(" All nginx tasks Killed") << QStringLiteral(" All nginx tasks Killed");
        QTest::newRow("five lines, whole")
            << QByteArray::fromStdString(quit) << QString::fromStdString(quit);
        QTest::newRow("a line feed at the end stays while short")
            << QByteArray("first line\nsecond line\n")
            << QStringLiteral("first line\nsecond line\n");
        QTest::newRow("empty") << QByteArray("") << QString();
        QTest::newRow("six lines: the first five")
            << QByteArray("1\n2\n3\n4\n5\n6") << QStringLiteral("1\n2\n3\n4\n5");
        QTest::newRow("five lines and a line feed: the five")
            << QByteArray("1\n2\n3\n4\n5\n") << QStringLiteral("1\n2\n3\n4\n5");
        // Five lines of 80 units make 399 with their line feeds: the fifth
        // line would end past the limit only with one more unit.
        QTest::newRow("whole lines that fit the length")
            << QByteArray::fromStdString(repeated(line79, 4) + repeated("y", 81) + "\n")
            << QString::fromStdString(repeated(line79, 4).substr(0, 4 * 80 - 1));
        QTest::newRow("malformed bytes as U+FFFD")
            << QByteArray("bad \xff\xfe byte") << QStringLiteral("bad \uFFFD\uFFFD byte");
        QTest::newRow("a long line of two-byte characters, cut between them")
            << QByteArray::fromStdString(repeated("\xc3\xa9", 1000))
            << QString(Announcer::spokenLength, QChar(0xe9));
        QTest::newRow("a megabyte of short lines: the first five")
            << QByteArray::fromStdString(repeated("line\n", 200000))
            << QStringLiteral("line\nline\nline\nline\nline");
        QTest::newRow("a megabyte in one line: its start")
            << QByteArray::fromStdString(repeated("a", 1 << 20))
            << QString(Announcer::spokenLength, QLatin1Char('a'));
    }

    void spokenPart() {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, spoken);
        QCOMPARE(Announcer::spokenPart(std::string_view(utf8.constData(), size_t(utf8.size()))),
                 spoken);
    }

    // Four-byte characters (two UTF-16 units each) and characters made of a
    // letter and a combining accent: the cut falls between characters, at
    // or before the limit, wherever the limit falls in one.
    void longLineCutBetweenCharacters_data() {
        QTest::addColumn<QByteArray>("character");
        QTest::addColumn<int>("units");
        QTest::newRow("U+1F600 after one letter") << QByteArray("\xf0\x9f\x98\x80") << 2;
        QTest::newRow("e and U+0301") << QByteArray("e\xcc\x81") << 2;
        QTest::newRow("three combining marks") << QByteArray("a\xcc\x81\xcc\x82\xcc\x83") << 4;
    }

    void longLineCutBetweenCharacters() {
        QFETCH(QByteArray, character);
        QFETCH(int, units);
        const std::string line = "z" + repeated(character.toStdString(), 1000);
        const QString spoken = Announcer::spokenPart(line);
        QVERIFY(spoken.size() <= Announcer::spokenLength);
        QVERIFY(spoken.size() > Announcer::spokenLength - units);
        QCOMPARE((spoken.size() - 1) % units, 0);  // whole characters after the "z"
        QVERIFY(endsWhole(spoken));
        QCOMPARE(spoken, QString::fromUtf8(line).left(spoken.size()));
    }

    void eachTextIsShownOnANotificationOfItsOwn() {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("order:")));
        QAccessibleInterface *windowIface = QAccessible::queryAccessibleInterface(&window);
        const int children = windowIface->childCount();
        QAccessibleInterface *app = QAccessible::queryAccessibleInterface(qApp);
        const int topLevels = app->childCount();

        Announcer announcer;
        QAccessible::installUpdateHandler(keep);
        announcer.announceLastAction(QStringLiteral("Last Action: stop Server"));
        announcer.announceOutcome("exit status 3");
        announcer.announceLastAction(QStringLiteral("Last Action: start Server"));
        announcer.announceOutcome("server is running");
        QAccessible::installUpdateHandler(nullptr);

        QCOMPARE(told.size(), size_t(4));
        const QString names[] = {"Last Action: stop Server", "exit status 3",
                                 "Last Action: start Server", "server is running"};
        for (size_t i = 0; i < told.size(); ++i) {
            QCOMPARE(told[i].type, QAccessible::ObjectShow);
            QCOMPARE(told[i].role, QAccessible::Notification);
            QCOMPARE(told[i].name, names[i]);
        }
        // Each text on an object of its own, which keeps it.
        const QSet<QObject *> objects{told[0].object.data(), told[1].object.data(),
                                      told[2].object.data(), told[3].object.data()};
        QCOMPARE(objects.size(), 4);
        for (size_t i = 0; i < told.size(); ++i)
            QCOMPARE(QAccessible::queryAccessibleInterface(told[i].object)->text(QAccessible::Name),
                     names[i]);

        // Never visible, and in no window's tree, nor among the top levels.
        QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(told[1].object);
        QVERIFY(shown->state().invisible);
        QCOMPARE(shown->parent(), app);
        QCOMPARE(app->indexOfChild(shown), -1);
        QCOMPARE(app->childCount(), topLevels);
        QCOMPARE(windowIface->childCount(), children);
        QVERIFY(QApplication::topLevelWidgets().contains(&window));
        QCOMPARE(QApplication::topLevelWidgets().size(), 1);
    }

    // However many texts come, only the latest few objects stay, each
    // with its own text.
    void onlyTheLatestAnnouncementsAreKept() {
        Announcer announcer;
        QAccessible::installUpdateHandler(keep);
        const int many = 3 * Announcer::keptAnnouncements;
        for (int i = 0; i < many; ++i) announcer.announceOutcome(std::to_string(i));
        QAccessible::installUpdateHandler(nullptr);
        QCOMPARE(told.size(), size_t(many));
        for (int i = 0; i < many; ++i) {
            const bool kept = i >= many - Announcer::keptAnnouncements;
            QCOMPARE(told[size_t(i)].object.isNull(), !kept);
            if (kept)
                QCOMPARE(QAccessible::queryAccessibleInterface(told[size_t(i)].object)
                             ->text(QAccessible::Name),
                         QString::number(i));
        }
    }

    // Announcements go with their announcer.
    void announcementsGoWithTheAnnouncer() {
        QAccessible::installUpdateHandler(keep);
        {
            Announcer announcer;
            announcer.announceOutcome("exit status 1");
        }
        QAccessible::installUpdateHandler(nullptr);
        QCOMPARE(told.size(), size_t(1));
        QVERIFY(told[0].object.isNull());
    }
};

QTEST_MAIN(AnnouncerTest)
#include "announcer_test.moc"
