#include "window/document_retirement.h"

#include <malloc.h>

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <functional>

#include "thread/start_thread.h"

namespace {

constexpr qint64 sliceBudgetMs = 8;
constexpr int retirePiece = 64 * 1024;
// What costs is the lines: a few long ones go at once.
constexpr int fewLines = 1024;

}  // namespace

DocumentRetirement::DocumentRetirement(QObject *parent) : QObject(parent) {
    nextSlice_.setSingleShot(true);
    nextSlice_.setInterval(0);
    connect(&nextSlice_, &QTimer::timeout, this, &DocumentRetirement::onSliceDue);
}

DocumentRetirement::~DocumentRetirement() {
    for (QTextDocument *old : retiring_) delete old;
}

void DocumentRetirement::retire(QTextDocument *document) {
    document->setParent(nullptr);
    document->setUndoRedoEnabled(false);
    retiring_.push_back(document);
    nextSlice_.start();
}

void DocumentRetirement::onSliceDue() {
    QElapsedTimer spent;
    spent.start();
    while (!retiring_.empty() && spent.elapsed() < sliceBudgetMs) {
        QTextDocument *old = retiring_.back();
        QTextCursor cut(old);
        cut.movePosition(QTextCursor::End);
        const int end = cut.position();
        if (end == 0 || old->blockCount() <= fewLines) {
            delete old;
            retiring_.pop_back();
            continue;
        }
        // Whole lines at a time: cutting into a long line costs as much as
        // the line.
        const int from = old->findBlock(std::max(0, end - retirePiece)).position();
        cut.setPosition(from, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    if (!retiring_.empty()) {
        nextSlice_.start();
        return;
    }
    // Trimming walks the whole heap; the GUI thread need not wait for it.
    std::function<void()> trim = [] { malloc_trim(0); };
    if (startDetachedThread(trim)) trim();
}
