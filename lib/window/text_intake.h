// Takes texts and pastes into an output area's document by slices.
//
// A long text, set or pasted, goes in by slices between events, so the GUI
// thread is never held for long: the first slice is there when the call
// returns, the rest follows as the event loop turns, and a new text
// cancels whatever of the old one (and of pastes) is still to come. A
// slice ends at a line feed: a line longer than a slice goes in whole and
// is laid out once, never again for every piece of it. Lines below the
// screen's height go in unseen by the view, which learns of them once, at
// the end. A replaced long text is handed to a DocumentRetirement.
//
// A text set keeps no undo step. Pastes go in before the rest of a text
// (the user made them where he is looking), each at the place and over the
// selection it was made on, the caret moving along, and each is exactly
// one step to undo, even when made while a text is still coming in: such a
// paste's step joins the document's undo stack once the text is in, and
// until then undoLastPaste() takes it back. A paste that cannot get the
// room it needs stops with "cannot allocate memory" where the rest would
// have gone; a text set that cannot shows those words alone.
#pragma once

#include <QObject>
#include <QString>
#include <QTextCursor>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window/document_retirement.h"
#include "window/given_text.h"
#include "window/room_check.h"

class QElapsedTimer;
class QMimeData;
class QPlainTextEdit;
class PasteStep;

class TextIntake : public QObject {
    Q_OBJECT

  public:
    // `belowTheScreen` tells whether the view's text is already taller than
    // its screen, so that more lines cannot show.
    TextIntake(QPlainTextEdit &view, std::function<bool()> belowTheScreen);
    ~TextIntake() override;

    void setText(const QString &text);
    // Bytes read as UTF-8, taken over.
    void setUtf8(std::string bytes);
    // Pastes `text` at the view's caret, over its selection.
    void paste(QString text);
    // Drops the text and shows "cannot allocate memory" in its place, as
    // when memory runs out taking one in.
    void showOutOfMemory();
    // Takes back the last paste made while a text is still coming in;
    // false when there is none.
    bool undoLastPaste();

    bool isTakingIn() const { return takingIn_; }
    bool isPasting() const { return !pastes_.empty(); }
    bool isRetiring() const { return retirement_.isBusy(); }

    // The given text from where the intake stands on, as shown: what is
    // still to come.
    QString rest() const { return given_.shownFrom(at_); }
    // A copy of the whole text as given (see GivenText::copy()).
    QMimeData *copyOfWhole() const { return given_.copy(); }

    void setRoomCheck(RoomCheck room) { room_ = std::move(room); }

  signals:
    // The whole of the last text set is in the document.
    void takenIn();
    // No paste is left to come in.
    void pastesDone();
    // The view shows a fresh document.
    void documentReplaced();

  private:
    struct Paste;

    // The same text again, untouched since: the field is left as any
    // replacement leaves it.
    void showAgain();
    void replaceWithGiven();
    void takeInSlice();
    void onSliceDue();
    void pasteSlice(qsizetype &budget, const QElapsedTimer &spent);
    void insertPastePiece(Paste &paste, const QString &piece);
    void finishPaste();
    bool givenSlice(qsizetype &budget, const QElapsedTimer &spent);
    bool layTailOut(const QElapsedTimer &spent);
    void startOnFreshDocument();
    void cancelPastes();

    QPlainTextEdit &view_;
    std::function<bool()> belowTheScreen_;
    RoomCheck room_;
    GivenText given_;
    qsizetype at_ = 0;
    bool takingIn_ = false;
    qsizetype documentChars_ = 0;  // of the text last set, for giving memory back
    std::deque<Paste> pastes_;
    // Pastes made while a text comes in, still to join the undo stack.
    std::vector<std::unique_ptr<PasteStep>> unrecorded_;
    // Set while lines go in below the screen's height, unseen by the view;
    // it learns of them once at the end, when the last screenful (from
    // tailBlock_ up) has been laid out by slices.
    bool viewBehind_ = false;
    int tailBlock_ = -1;
    qreal tailHeight_ = 0;
    QTimer nextSlice_;
    DocumentRetirement retirement_;
};
