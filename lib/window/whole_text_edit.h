// A multi-line text field that shows its whole text while it fits on the
// screen, and scrolls past that.
//
// It never wraps: lines break only at line feeds, and a text ending in a
// line feed has an empty last line. Its size hint is the whole text, the
// widest line by the number of lines plus its margins, so a layout that
// honours it shows everything with no scroll bar. The text is measured only
// as far as the available area of the field's screen: no window there
// could show more. Lines below the screen's height are not measured for
// their width either; should one of them be wider than the field, its
// horizontal scroll bar shows once that line has been drawn.
//
// Given less room than its hint (a window that stopped at the screen's
// edge), the field shows a scroll bar on each axis that overflows, and only
// then (a bar on one axis takes room from the other, so it may make the
// other needed); the wheel and the keys reach every line and column. A
// shorter text takes the bars away again. Its minimum size is not its
// hint, so a layout may give it less.
//
// The user may select, copy, paste and type (Tab types a tab, Shift+Tab
// leaves backwards); the size hint follows every change. A paste or drop
// takes plain text only, read once from its source; a source with no text
// pastes nothing. Keys pressed while a paste comes in wait for it, so that
// the paste stays whole and one step to undo.
//
// Its frame is one line in the style's frame colour, whole at every scale.
// Texts and pastes come in by slices (see TextIntake), long lines are
// drawn only where they show (see LongLinePainter).
#pragma once

#include <QPlainTextEdit>
#include <QSize>
#include <QString>
#include <QTimer>
#include <deque>
#include <memory>
#include <string>

#include "window/long_lines.h"
#include "window/room_check.h"

class TextIntake;

class WholeTextEdit : public QPlainTextEdit {
    Q_OBJECT

  public:
    explicit WholeTextEdit(QWidget *parent = nullptr);
    ~WholeTextEdit() override;

    // Replaces the whole text, shown with the stand-ins of GivenText.
    // Should memory run out while the text is taken in, or be too short to
    // lay out one of its lines, the field shows "cannot allocate memory"
    // (the wording of ENOMEM) in its place.
    void setWholeText(const QString &text);
    // The same for bytes read as UTF-8, taken over: a long text is not
    // copied on the GUI thread, nor held twice.
    void setWholeUtf8(std::string bytes);
    // Drops the text and shows "cannot allocate memory" in its place: for
    // a text that could not be had at all.
    void showOutOfMemory();

    // True while part of the last text set is still to come.
    bool isTakingIn() const;
    // For tests and the benchmark: true while a paste is still coming in,
    // and while a replaced long text is still giving its memory back; the
    // question asked before the document grows; what drawing long lines
    // has laid out.
    bool isPasting() const;
    bool isRetiring() const;
    void setRoomCheck(RoomCheck room);
    const LongLinePainter &longLines() const { return longLines_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    // The whole of the last text set is in the document.
    void takenIn();

  protected:
    // A copy is the selected text as it stands, plain text only. One that
    // reaches the end while the text is still coming in holds the rest of it
    // too: what the user copies is the whole text. A copy of the whole text
    // as it was set is made only when it is pasted.
    QMimeData *createMimeDataFromSelection() const override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

  private:
    void onPastesDone();
    void onPreparationDue();
    void onTextChanged();
    // Tells the long lines' painter of each change to the document shown.
    void followDocument();
    // Which scroll bars the text needs at the field's present size.
    void followOverflow();
    QSize naturalSize() const;
    QSize measureLimit() const;

    TextIntake *intake_;
    LongLinePainter longLines_;
    QTimer nextPreparation_;
    QMetaObject::Connection changes_;
    // Input that came while a paste came in, in order.
    std::deque<std::unique_ptr<QEvent>> held_;
    mutable QSize cachedSize_;  // invalid when the text has changed
    mutable QSize cachedLimit_;
};
