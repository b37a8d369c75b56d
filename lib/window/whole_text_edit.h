// A multi-line text field that always shows its whole text.
//
// It never wraps and never scrolls: its size hint (and minimum) is the whole
// text, the widest line by the number of lines plus its margins, so a layout
// that honours it shows everything. Lines break only at line feeds; a text
// ending in a line feed has an empty last line. The user may select, copy,
// paste and type (Tab types a tab, Shift+Tab leaves backwards); the size
// hint follows every change. Text past the largest window side (see
// largest_side.h) is not measured: no window could show it.
//
// A long text is taken in by slices between events, so the field never
// holds the GUI thread for long: the first slice is there when the call
// returns, the rest follows as the event loop turns, and a new text cancels
// whatever of the old one is still to come. Once a long text is replaced,
// the memory it held is handed back to the system (but for its bytes, while
// a copy of the whole of it is on the clipboard).
#pragma once

#include <QPlainTextEdit>
#include <QSize>
#include <QString>
#include <QTimer>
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
    // while the text is taken in, the field shows "cannot allocate memory"
    // (the wording of ENOMEM) in its place.
    void setWholeText(const QString &text);

    // The same for bytes read as UTF-8, as Qt decodes them: every byte that
    // is not part of a well-formed sequence shows as one U+FFFD.
    void setWholeUtf8(std::string_view bytes);

    // True while part of the last text set is still to come.
    bool isTakingIn() const { return at_ < sourceSize(); }
    // True while a replaced long text is still giving its memory back.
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
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

  private:
    void showAgain();
    // Starts over with the source now in sourceText_ or sourceBytes_.
    void replaceWithSource();
    // Appends source pieces until the slice's time is up.
    void takeInSlice();
    void takeInNextSlice();
    void startOnFreshDocument();
    void retireSlice();
    void showOutOfMemory();
    QString nextPiece();
    qsizetype sourceSize() const;
    void onContentsChanged();
    QSize naturalSize() const;

    mutable QSize cachedSize_;  // invalid when the text has changed
    // The last text set, as given: bytes when set as UTF-8, else the text;
    // and how far it is in. The bytes are shared with copies of them.
    QString sourceText_;
    std::shared_ptr<const std::string> sourceBytes_;
    qsizetype at_ = 0;
    qsizetype documentChars_ = 0;  // of the text last set, for giving memory back
    QTimer nextSlice_;
    std::vector<QTextDocument *> retiring_;  // replaced long texts, emptied by slices
    QTimer nextRetirement_;
};
