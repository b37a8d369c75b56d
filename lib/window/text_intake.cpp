#include "window/text_intake.h"

#include <malloc.h>

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <cerrno>
#include <new>

#include "process/texts.h"
#include "window/paste_step.h"

namespace {

// Source taken in per insertion, and per slice: a slice stops once this
// much of the GUI thread is spent or this many characters are in, so that
// what the view then lays out of them stays within what a user does not
// notice. A line longer than a piece goes in whole.
constexpr qsizetype pieceSize = 4 * 1024;
constexpr qsizetype sliceChars = 8 * 1024;
constexpr qsizetype unseenSliceChars = 1024 * 1024;
constexpr qint64 sliceBudgetMs = 8;

// A text this long is not cleared in place when replaced, but retired.
// Below it, clearing is quick and what glibc keeps is small and soon used
// again.
constexpr qsizetype longText = 1 << 20;

QString outOfMemoryText() { return QString::fromStdString(proc::errno_text(ENOMEM)); }

}  // namespace

struct TextIntake::Paste {
    QString text;
    qsizetype at = 0;
    QTextCursor cursor;
    std::unique_ptr<PasteStep> step;  // set by its first piece
    int stepsAfter = 0;               // the undo steps right after its last piece
};

TextIntake::TextIntake(QPlainTextEdit &view, std::function<bool()> belowTheScreen)
    : QObject(&view), view_(view), belowTheScreen_(std::move(belowTheScreen)) {
    nextSlice_.setSingleShot(true);
    nextSlice_.setInterval(0);
    connect(&nextSlice_, &QTimer::timeout, this, &TextIntake::onSliceDue);
}

TextIntake::~TextIntake() = default;

void TextIntake::setText(const QString &text) {
    if (given_.equals(text) && !view_.document()->isModified()) return showAgain();
    given_ = GivenText(text);
    replaceWithGiven();
}

void TextIntake::setUtf8(std::string bytes) {
    if (given_.equals(bytes) && !view_.document()->isModified()) return showAgain();
    // The old bytes go first: there may be no room for both.
    given_ = GivenText();
    try {
        given_ = GivenText(std::move(bytes));
    } catch (const std::bad_alloc &) {
        return showOutOfMemory();
    }
    replaceWithGiven();
}

// Leaves the document (and whatever of it is still to come) and puts the
// field in the state a replacement leaves: caret at the start, nothing
// selected, nothing to undo.
void TextIntake::showAgain() {
    view_.setTextCursor(QTextCursor(view_.document()));
    view_.document()->clearUndoRedoStacks();
    unrecorded_.clear();
}

void TextIntake::paste(QString text) {
    showStandIns(text);
    if (text.isEmpty()) return;
    pastes_.push_back({std::move(text), 0, view_.textCursor(), nullptr, 0});
    if (!nextSlice_.isActive()) onSliceDue();
}

bool TextIntake::undoLastPaste() {
    if (unrecorded_.empty()) return false;
    unrecorded_.back()->undo();
    unrecorded_.pop_back();
    return true;
}

void TextIntake::cancelPastes() {
    const bool were = !pastes_.empty();
    pastes_.clear();
    unrecorded_.clear();
    if (were) emit pastesDone();
}

void TextIntake::replaceWithGiven() {
    nextSlice_.stop();
    cancelPastes();
    viewBehind_ = false;
    takingIn_ = true;
    try {
        if (documentChars_ > longText || view_.document()->characterCount() > longText)
            startOnFreshDocument();
        else
            view_.setPlainText(QString());
        at_ = 0;
        documentChars_ = given_.size();
        view_.document()->setUndoRedoEnabled(false);
        // The caret stays at the start while the text goes in behind it:
        // carried along and put back, it would tell a screen reader twice.
        QTextCursor start(view_.document());
        start.setKeepPositionOnInsert(true);
        view_.setTextCursor(start);
        takeInSlice();
        // Kept so, it would stay behind what the user types.
        view_.setTextCursor(QTextCursor(view_.document()));
    } catch (const std::bad_alloc &) {
        showOutOfMemory();
    }
}

void TextIntake::onSliceDue() {
    try {
        takeInSlice();
        // The room the slice asks for is answered now, not after the loop
        // has drawn it: a window that grows is then drawn once, at its new
        // size, instead of once before growing and again after.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    } catch (const std::bad_alloc &) {
        showOutOfMemory();
    }
}

void TextIntake::takeInSlice() {
    QElapsedTimer spent;
    spent.start();
    qsizetype budget = sliceChars;
    pasteSlice(budget, spent);
    if (!pastes_.empty()) return nextSlice_.start();
    if (!takingIn_) return;
    if (at_ < given_.size() && !givenSlice(budget, spent)) return showOutOfMemory();
    if (at_ < given_.size() || (viewBehind_ && !layTailOut(spent))) return nextSlice_.start();
    takingIn_ = false;
    emit takenIn();
}

void TextIntake::pasteSlice(qsizetype &budget, const QElapsedTimer &spent) {
    while (!pastes_.empty() && budget > 0 && spent.elapsed() < sliceBudgetMs) {
        Paste &paste = pastes_.front();
        const qsizetype cut =
            lineCut(QStringView(paste.text).mid(paste.at), std::min(pieceSize, budget));
        // No room for the rest: the paste ends with why.
        const bool room = room_.toGrow(*view_.document(), cut, cut);
        insertPastePiece(paste, room ? paste.text.mid(paste.at, cut) : outOfMemoryText());
        paste.at = room ? paste.at + cut : paste.text.size();
        budget -= cut;
        if (paste.at == paste.text.size()) finishPaste();
    }
}

// Each piece joins the paste's own undo step, which nothing else can come
// between: the field holds keys while a paste comes in, and other pastes
// wait their turn. Without undo (a text still coming in), the paste keeps
// its step itself.
void TextIntake::insertPastePiece(Paste &paste, const QString &piece) {
    QTextDocument *document = view_.document();
    QTextCursor &cursor = paste.cursor;
    if (!paste.step) {
        paste.step = std::make_unique<PasteStep>(cursor);
        cursor.beginEditBlock();
        cursor.removeSelectedText();
    } else if (document->isUndoRedoEnabled() &&
               document->availableUndoSteps() == paste.stepsAfter) {
        cursor.joinPreviousEditBlock();
    } else {
        cursor.beginEditBlock();
    }
    cursor.insertText(piece);
    cursor.endEditBlock();
    paste.step->grownTo(cursor.position());
    paste.stepsAfter = document->availableUndoSteps();
}

void TextIntake::finishPaste() {
    Paste &paste = pastes_.front();
    if (view_.textCursor().position() == paste.cursor.position()) view_.ensureCursorVisible();
    if (!view_.document()->isUndoRedoEnabled()) unrecorded_.push_back(std::move(paste.step));
    pastes_.pop_front();
    if (pastes_.empty()) emit pastesDone();
}

bool TextIntake::givenSlice(qsizetype &budget, const QElapsedTimer &spent) {
    QTextDocument *document = view_.document();
    const bool wasModified = document->isModified();
    // Lines below the screen's height cannot be in view: the view hears of
    // them once, at the end, so it neither redraws for them nor walks back
    // over the last lines to set its scroll range at every slice.
    if (belowTheScreen_()) viewBehind_ = true;
    // Unseen lines cost their insertion alone: time bounds the slice.
    if (viewBehind_) budget = unseenSliceChars;
    bool noRoom = false;
    bool outOfMemory = false;
    {
        const QSignalBlocker quiet(viewBehind_ ? document->documentLayout() : nullptr);
        QTextCursor end(document);
        // One edit per slice: the layout and the size hint follow once. Set
        // inside it, the cursor's place costs no layout of its line.
        end.beginEditBlock();
        end.setPosition(document->characterCount() - 1);
        // Short lines are asked for once a slice, a long one on its own.
        noRoom = !room_.toGrow(*document, std::min(budget, given_.size() - at_), 0);
        try {
            while (!noRoom && at_ < given_.size() && budget > 0 &&
                   spent.elapsed() < sliceBudgetMs) {
                const qsizetype before = at_;
                const QString piece = given_.nextPiece(at_, std::min(pieceSize, budget));
                if (piece.size() > pieceSize &&
                    !room_.toGrow(*document, piece.size(), piece.size())) {
                    noRoom = true;
                    break;
                }
                end.insertText(piece);
                budget -= at_ - before;
            }
        } catch (const std::bad_alloc &) {
            outOfMemory = true;
        }
        end.endEditBlock();
    }
    document->setModified(wasModified);
    if (noRoom || outOfMemory) return false;
    if (at_ < given_.size()) return true;
    document->setUndoRedoEnabled(true);
    // Pastes made meanwhile become steps to undo, in the order made.
    for (std::unique_ptr<PasteStep> &step : unrecorded_)
        document->appendUndoItem(new PasteUndoItem(std::move(step)));
    unrecorded_.clear();
    tailBlock_ = document->blockCount() - 1;
    tailHeight_ = 0;
    return true;
}

// The view walks back from the last line over a screenful to set its
// scroll range; those lines, laid out here by slices first, then cost it
// nothing. Then it learns the text's final size, once.
bool TextIntake::layTailOut(const QElapsedTimer &spent) {
    QAbstractTextDocumentLayout *layout = view_.document()->documentLayout();
    {
        const QSignalBlocker quiet(layout);
        const qreal screenful = view_.viewport()->height();
        for (QTextBlock block = view_.document()->findBlockByNumber(tailBlock_);
             block.isValid() && tailHeight_ <= screenful; block = block.previous()) {
            if (spent.elapsed() >= sliceBudgetMs) return false;
            tailHeight_ += layout->blockBoundingRect(block).height();
            tailBlock_ = block.blockNumber() - 1;
        }
    }
    viewBehind_ = false;
    emit layout->documentSizeChanged(layout->documentSize());
    emit layout->update();
    return true;
}

// The old document leaves the view at once and is emptied later; the new
// one starts as the field's first did.
void TextIntake::startOnFreshDocument() {
    QTextDocument *old = view_.document();
    auto *fresh = new QTextDocument(&view_);
    fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
    fresh->setDefaultFont(old->defaultFont());
    fresh->setDocumentMargin(old->documentMargin());
    // Owned elsewhere, so the view does not delete it on the spot.
    old->setParent(this);
    view_.setDocument(fresh);
    emit documentReplaced();
    retirement_.retire(old);
}

// Whatever of the text made it in is dropped, and its memory with it: the
// field says why it shows nothing, as the process facility words ENOMEM.
void TextIntake::showOutOfMemory() {
    nextSlice_.stop();
    cancelPastes();
    viewBehind_ = false;
    takingIn_ = false;
    given_ = GivenText();
    documentChars_ = 0;
    view_.document()->setUndoRedoEnabled(true);
    view_.setPlainText(QString());
    // Here the memory is wanted at once, so the GUI thread trims it itself.
    malloc_trim(0);
    // The words shown become the given text, all of it in, as any text set.
    given_ = GivenText(outOfMemoryText());
    at_ = given_.size();
    view_.setPlainText(outOfMemoryText());
}
