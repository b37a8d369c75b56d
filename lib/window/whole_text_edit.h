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
// then; the wheel and the keys reach every line and column. A shorter text
// takes the bars away again. Its minimum size is not its hint, so a layout
// may give it less.
//
// The user may select, copy, paste and type (Tab types a tab, Shift+Tab
// leaves backwards); the size hint follows every change. A paste or drop
// takes plain text only, read once from its source; a source with no text
// pastes nothing.
//
// A long text, set or pasted, is taken in by slices between events, so the
// field never holds the GUI thread for long: the first slice is there when
// the call returns, the rest follows as the event loop turns, and a new
// text cancels whatever of the old one (and of pastes) is still to come.
// A slice ends at a line feed: a line longer than a slice goes in whole and
// is laid out once, never again for every piece of it. Once a long text is
// replaced, the memory it held is handed back to the system (but for its
// bytes, while a copy of the whole of it is on the clipboard).
#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QSize>
#include <QString>
#include <QTextCursor>
#include <QTimer>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class WholeTextEdit : public QPlainTextEdit {
    Q_OBJECT

  public:
    explicit WholeTextEdit(QWidget *parent = nullptr);

    // Replaces the whole text. Qt's text fields also start a line at a
    // carriage return, U+2028 and U+2029, and treat U+FDD0/U+FDD1 as frame
    // marks; those are shown as visible stand-ins (U+240D, U+2424, U+00B6,
    // U+FFFD) so that only line feeds break lines. Should memory run out
    // while the text is taken in, or be too short to lay out one of its
    // lines, the field shows "cannot allocate memory" (the wording of
    // ENOMEM) in its place.
    void setWholeText(const QString &text);

    // The same for bytes read as UTF-8, as Qt decodes them: every byte that
    // is not part of a well-formed sequence shows as one U+FFFD.
    void setWholeUtf8(std::string_view bytes);

    // True while part of the last text set is still to come.
    bool isTakingIn() const { return takingIn_; }
    // For tests and the benchmark: true while a paste is still coming in,
    // and while a replaced long text is still giving its memory back.
    bool isPasting() const { return !pastes_.empty(); }
    bool isRetiring() const { return !retiring_.empty(); }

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
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

  private:
    // Text pasted at a place of the document, still to go in.
    struct Paste {
        QString text;
        qsizetype at = 0;
        QTextCursor cursor;
        bool begun = false;  // its first slice opened its undo step
    };

    void showAgain();
    // Starts over with the source now in sourceText_ or sourceBytes_.
    void replaceWithSource();
    // Takes in pastes, then the text set, until the slice's time is up.
    void takeInSlice();
    void takeInNextSlice();
    void pasteSlice(qsizetype &budget, const QElapsedTimer &spent);
    // False when memory ran out, or is too short to lay out a line.
    bool sourceSlice(qsizetype &budget, const QElapsedTimer &spent);
    // False when the slice's time ran out first.
    bool layTailOut(const QElapsedTimer &spent);
    void startOnFreshDocument();
    void retireSlice();
    void showOutOfMemory();
    // The next piece of the source, of about `want` characters.
    QString nextPiece(qsizetype want);
    qsizetype sourceSize() const;
    void onContentsChanged();
    // Which scroll bars the text needs at the field's present size.
    void followOverflow();
    QSize naturalSize() const;
    QSize measureLimit() const;

    mutable QSize cachedSize_;  // invalid when the text has changed
    mutable QSize cachedLimit_;
    // The last text set, as given: bytes when set as UTF-8, else the text;
    // and how far it is in. The bytes are shared with copies of them.
    QString sourceText_;
    std::shared_ptr<const std::string> sourceBytes_;
    qsizetype at_ = 0;
    bool takingIn_ = false;
    qsizetype documentChars_ = 0;  // of the text last set, for giving memory back
    std::deque<Paste> pastes_;
    // Set while lines go in below the screen's height, unseen by the view;
    // it learns of them once at the end, when the last screenful (from
    // tailBlock_ up) has been laid out by slices.
    bool viewBehind_ = false;
    int tailBlock_ = -1;
    qreal tailHeight_ = 0;
    QTimer nextSlice_;
    std::vector<QTextDocument *> retiring_;  // replaced long texts, emptied by slices
    QTimer nextRetirement_;
};
