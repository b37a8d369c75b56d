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
constexpr int retirePiece = 16 * 1024;
// What costs is the lines: a few long ones go at once.
constexpr int fewLines = 1024;
// glibc's own first threshold for a block to get a mapping of its own.
constexpr int ownMappingFrom = 128 * 1024;

}  // namespace

DocumentRetirement::DocumentRetirement(QObject *parent)
    : QObject(parent), freeing_(std::make_shared<std::atomic<int>>(0)) {
    nextSlice_.setSingleShot(true);
    nextSlice_.setInterval(0);
    connect(&nextSlice_, &QTimer::timeout, this, &DocumentRetirement::onSliceDue);
    mallopt(M_MMAP_THRESHOLD, ownMappingFrom);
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
            retiring_.pop_back();
            letGo(old);
            continue;
        }
        // Whole lines at a time: cutting into a long line costs as much as
        // the line.
        const int from = old->findBlock(std::max(0, end - retirePiece)).position();
        cut.setPosition(from, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    if (!retiring_.empty()) nextSlice_.start();
}

// What is left still holds the arrays sized for every line the text had,
// and a long line's layout: freed at once, each is one long free. A thread
// of its own frees them and then trims the heap (a walk over all of it),
// unless no thread can be had. The document belongs to no thread then, so
// nothing of the GUI thread's reaches it.
void DocumentRetirement::letGo(QTextDocument *document) {
    document->moveToThread(nullptr);
    ++*freeing_;
    std::function<void()> free = [document, freeing = freeing_] {
        delete document;
        malloc_trim(0);
        --*freeing;
    };
    if (startDetachedThread(free)) free();
}
