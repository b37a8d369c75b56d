// Pastes into the output area: every road a paste takes, plain text only,
// one step to undo whatever happens meanwhile, and "cannot allocate
// memory" where a paste runs out of room; the room check itself.
#include <malloc.h>
#include <qpa/qplatformdrag.h>
#include <qpa/qwindowsysteminterface.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QTextDocument>
#include <QWindow>
#include <QtTest>
#include <atomic>
#include <memory>
#include <vector>

#include "window/room_check.h"
#include "window/whole_text_edit.h"

namespace {

const QString outOfMemory = QStringLiteral("cannot allocate memory");
// Set in a process this test starts for a check of its own.
constexpr char freshProcess[] = "PASTE_TEST_FRESH_PROCESS";

// A source that offers the same words as plain text and as HTML.
QMimeData *plainAndRich() {
    auto *data = new QMimeData;
    data->setHtml(QStringLiteral("<b>rich</b>"));
    data->setText(QStringLiteral("plain"));
    return data;
}

// 100,000 numbered lines: many slices.
QString longPaste() {
    QString text;
    for (int i = 0; i < 100000; ++i) text += "pasted line " + QString::number(i) + "\n";
    return text;
}

QByteArray longGiven() {
    QByteArray text;
    for (int i = 0; i < 60000; ++i) text += "given line " + QByteArray::number(i) + "\n";
    return text;
}

// A field shown in its own window, with the keyboard's focus.
struct ShownField {
    WholeTextEdit edit;
    ShownField() {
        edit.resize(400, 300);
        edit.show();
        edit.setFocus();
    }
    QWindow *window() { return edit.windowHandle(); }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(window(), key, modifiers);
    }
    void paste(QMimeData *data) {
        QGuiApplication::clipboard()->setMimeData(data);
        key(Qt::Key_V, Qt::ControlModifier);
    }
    void undo() { key(Qt::Key_Z, Qt::ControlModifier); }
    void redo() { key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); }
    void setText(const QString &text) {
        edit.setWholeText(text);
        edit.moveCursor(QTextCursor::End);
    }
};

// Through the field's context menu, as a user picks its Paste.
bool pasteFromContextMenu(ShownField &field) {
    const QPoint inside = field.edit.viewport()->mapTo(&field.edit, QPoint(20, 10));
    QTest::mouseClick(field.window(), Qt::RightButton, {}, inside);
    QMenu *menu = nullptr;
    if (!QTest::qWaitFor([&] {
            menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        }))
        return false;
    QAction *paste = menu->findChild<QAction *>(QStringLiteral("edit-paste"));
    if (!paste || !QTest::qWaitForWindowExposed(menu)) return false;
    QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {},
                      menu->actionGeometry(paste).center());
    return true;
}

// Dragged over the field and dropped, as the window system hands it on.
void drop(ShownField &field, const QMimeData *data) {
    const QPoint inside = field.edit.viewport()->mapTo(&field.edit, QPoint(20, 10));
    QWindowSystemInterface::handleDrag(field.window(), data, inside, Qt::CopyAction, Qt::LeftButton,
                                       {});
    QWindowSystemInterface::handleDrop(field.window(), data, inside, Qt::CopyAction, Qt::LeftButton,
                                       {});
    QWindowSystemInterface::handleDrag(field.window(), nullptr, QPoint(), Qt::IgnoreAction, {}, {});
}

}  // namespace

class PasteTest : public QObject {
    Q_OBJECT

  private slots:
    // Keyboard, context menu and drop each take the plain text of a source
    // that also offers HTML.
    void everyRoadTakesPlainText_data() {
        QTest::addColumn<QString>("road");
        QTest::newRow("Ctrl+V") << "key";
        QTest::newRow("context menu") << "menu";
        QTest::newRow("drop") << "drop";
    }
    void everyRoadTakesPlainText() {
        QFETCH(QString, road);
        ShownField field;
        QVERIFY(QTest::qWaitForWindowActive(&field.edit));
        if (road == "key") {
            field.paste(plainAndRich());
        } else if (road == "menu") {
            QGuiApplication::clipboard()->setMimeData(plainAndRich());
            QVERIFY(pasteFromContextMenu(field));
        } else {
            const std::unique_ptr<QMimeData> data(plainAndRich());
            drop(field, data.get());
        }
        QTRY_COMPARE(field.edit.toPlainText(), "plain");
    }

    // A key typed while a long paste comes in waits for it: the paste is
    // whole, the key after it, and each is one step to undo and to redo.
    void keyTypedDuringAPasteLeavesItWhole() {
        ShownField field;
        QVERIFY(QTest::qWaitForWindowActive(&field.edit));
        field.setText("abc");
        const QString pasted = longPaste();
        auto *data = new QMimeData;
        data->setText(pasted);
        field.paste(data);
        QVERIFY(field.edit.isPasting());
        field.key(Qt::Key_K);
        QTRY_VERIFY_WITH_TIMEOUT(!field.edit.isPasting(), 60000);
        QCOMPARE(field.edit.toPlainText(), "abc" + pasted + "k");
        field.undo();
        QCOMPARE(field.edit.toPlainText(), "abc" + pasted);
        field.undo();
        QCOMPARE(field.edit.toPlainText(), "abc");
        field.redo();
        QCOMPARE(field.edit.toPlainText(), "abc" + pasted);
    }

    // A paste made while a long text still comes in is one step to undo,
    // taken back before the text is all in or after, and redone whole.
    void pasteDuringIntakeIsUndoneWhole_data() {
        QTest::addColumn<bool>("undoWhileComingIn");
        QTest::addColumn<bool>("longOne");
        QTest::newRow("short, undone once the text is in") << false << false;
        QTest::newRow("long, undone once the text is in") << false << true;
        QTest::newRow("short, undone while the text comes in") << true << false;
    }
    void pasteDuringIntakeIsUndoneWhole() {
        QFETCH(bool, undoWhileComingIn);
        QFETCH(bool, longOne);
        ShownField field;
        QVERIFY(QTest::qWaitForWindowActive(&field.edit));
        const QByteArray given = longGiven();
        const QString shown = QString::fromUtf8(given);
        QSignalSpy takenIn(&field.edit, &WholeTextEdit::takenIn);
        field.edit.setWholeUtf8(std::string(given.constData(), std::size_t(given.size())));
        QVERIFY(field.edit.isTakingIn());
        const QString pasted = longOne ? longPaste() : QStringLiteral("pasted");
        auto *data = new QMimeData;
        data->setText(pasted);
        field.paste(data);
        if (undoWhileComingIn) {
            QTRY_VERIFY_WITH_TIMEOUT(!field.edit.isPasting(), 60000);
            QVERIFY(field.edit.isTakingIn());
            field.undo();
        }
        // The keys' turns of the loop may have let the text all in.
        QVERIFY(!takenIn.isEmpty() || takenIn.wait(60000));
        if (undoWhileComingIn) {
            QCOMPARE(field.edit.toPlainText(), shown);
            return;
        }
        QCOMPARE(field.edit.toPlainText(), pasted + shown);
        field.undo();
        QCOMPARE(field.edit.toPlainText(), shown);
        QVERIFY(!field.edit.document()->isUndoAvailable());
        field.redo();
        QCOMPARE(field.edit.toPlainText(), pasted + shown);
    }

    // A paste over a selection, made while a text comes in, gives the
    // selection back when undone.
    void pasteOverASelectionDuringIntake() {
        ShownField field;
        QVERIFY(QTest::qWaitForWindowActive(&field.edit));
        const QByteArray given = longGiven();
        QSignalSpy takenIn(&field.edit, &WholeTextEdit::takenIn);
        field.edit.setWholeUtf8(std::string(given.constData(), std::size_t(given.size())));
        field.key(Qt::Key_Right, Qt::ShiftModifier);
        field.key(Qt::Key_Right, Qt::ShiftModifier);
        auto *data = new QMimeData;
        data->setText("XY\nZ");
        field.paste(data);
        QVERIFY(!takenIn.isEmpty() || takenIn.wait(60000));
        QCOMPARE(field.edit.toPlainText(), "XY\nZ" + QString::fromUtf8(given).mid(2));
        field.undo();
        QCOMPARE(field.edit.toPlainText(), QString::fromUtf8(given));
    }

    // Out of room part way through, a paste ends with why, and the whole
    // of it (why included) is one step to undo; out of room at its start,
    // the words are all it gives. A text set says them alone.
    void pasteOutOfRoomSaysSo_data() {
        QTest::addColumn<int>("questionsAnswered");
        QTest::newRow("at the start") << 0;
        QTest::newRow("part way") << 20;
    }
    void pasteOutOfRoomSaysSo() {
        QFETCH(int, questionsAnswered);
        ShownField field;
        QVERIFY(QTest::qWaitForWindowActive(&field.edit));
        field.setText("abc");
        field.key(Qt::Key_Left);
        auto asked = std::make_shared<int>(0);
        field.edit.setRoomCheck(RoomCheck(
            [asked, questionsAnswered](std::size_t) { return (*asked)++ < questionsAnswered; }));
        const QString pasted = longPaste();
        auto *data = new QMimeData;
        data->setText(pasted);
        field.paste(data);
        QTRY_VERIFY_WITH_TIMEOUT(!field.edit.isPasting(), 60000);
        const QString shown = field.edit.toPlainText();
        QVERIFY2(shown.startsWith("ab") && shown.endsWith(outOfMemory + "c"),
                 qPrintable(shown.right(80)));
        const QString part = shown.mid(2, shown.size() - 3 - outOfMemory.size());
        QVERIFY(pasted.startsWith(part));
        QVERIFY(part.size() < pasted.size());
        if (questionsAnswered == 0) QCOMPARE(part, QString());
        if (questionsAnswered > 0) QVERIFY(part.endsWith('\n'));
        field.undo();
        QCOMPARE(field.edit.toPlainText(), "abc");

        field.edit.setWholeText("a text set");
        QCOMPARE(field.edit.toPlainText(), outOfMemory);
    }

    // The system's own answer: room that is there, and room that cannot be
    // had under a limit on the address space (in a child, so that the
    // limit binds nothing else).
    void roomIsAskedOfTheSystem() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("a sanitizer's allocator reserves address space of its own");
#endif
        QVERIFY(systemHasRoomFor(1 << 20));
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            QFile status("/proc/self/statm");
            long pages = 0;
            if (status.open(QIODevice::ReadOnly)) pages = status.readAll().split(' ')[0].toLong();
            const rlim_t limit = rlim_t(pages) * rlim_t(getpagesize()) + (64u << 20);
            const rlimit bound{limit, limit};
            const bool bounded = setrlimit(RLIMIT_AS, &bound) == 0;
            const bool small = systemHasRoomFor(1 << 20);
            const bool large = systemHasRoomFor(std::size_t(256) << 20);
            _exit(bounded && small && !large ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // Asking leaves the C library as it was: a block it maps on its own
    // before the question, it maps on its own after it too. (A question
    // put through malloc raised glibc's threshold to the size asked, and
    // the document's growing arrays then stayed in the heap, copied at
    // every doubling.) Checked in a process of its own, started afresh:
    // what ran before in this one may have raised the threshold already.
    void askingForRoomLeavesTheHeapAlone() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("a sanitizer's allocator is not glibc's");
#endif
        if (qEnvironmentVariableIsSet(freshProcess)) {
            const auto mappedOnItsOwn = [](std::size_t bytes) {
                const std::size_t before = mallinfo2().hblks;
                void *volatile block = std::malloc(bytes);
                const bool mapped = block && mallinfo2().hblks == before + 1;
                std::free(block);
                return mapped;
            };
            // Freeing a mapped block raises the threshold to its size: the
            // second block is larger than the first, smaller than the
            // question.
            QVERIFY(mappedOnItsOwn(std::size_t(20) << 20));
            QVERIFY(systemHasRoomFor(std::size_t(24) << 20));
            QVERIFY(mappedOnItsOwn(std::size_t(22) << 20));
            return;
        }
        std::vector<char *> environment;
        for (char **variable = environ; *variable; ++variable) environment.push_back(*variable);
        QByteArray marker = QByteArray(freshProcess) + "=1";
        environment.push_back(marker.data());
        environment.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char function[] = "askingForRoomLeavesTheHeapAlone";
        char silent[] = "-silent";
        char *arguments[] = {self, function, silent, nullptr};
        pid_t child = -1;
        QCOMPARE(posix_spawn(&child, self, nullptr, nullptr, arguments, environment.data()), 0);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // What is asked: the document's characters and lines with room to
    // grow, and for a long line its layout too.
    void roomAskedForGrowth() {
        QTextDocument document;
        document.setPlainText(QString("line\n").repeated(1000));
        std::vector<std::size_t> asked;
        const RoomCheck check([&](std::size_t bytes) {
            asked.push_back(bytes);
            return true;
        });
        QVERIFY(check.toGrow(document, 100, 100));
        QCOMPARE(asked.size(), std::size_t(1));
        QVERIFY(asked[0] >= std::size_t(document.characterCount() + 100) * sizeof(QChar));
        asked.clear();
        const qsizetype longLine = 1 << 20;
        QVERIFY(check.toGrow(document, longLine, longLine));
        QCOMPARE(asked.size(), std::size_t(2));
        QVERIFY(asked[1] >= std::size_t(longLine) * 40);

        const RoomCheck none([](std::size_t) { return false; });
        QVERIFY(!none.toGrow(document, 1, 1));
        const RoomCheck onlySmall([](std::size_t bytes) { return bytes < (16u << 20); });
        QVERIFY(onlySmall.toGrow(document, 100, 100));
        QVERIFY(!onlySmall.toGrow(document, longLine, longLine));
    }
};

QTEST_MAIN(PasteTest)
#include "paste_test.moc"
