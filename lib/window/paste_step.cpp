#include "window/paste_step.h"

namespace {

QString plain(QString selected) { return selected.replace(QChar::ParagraphSeparator, u'\n'); }

}  // namespace

PasteStep::PasteStep(const QTextCursor &at)
    : start_(at.document()), end_(at.document()), replaced_(plain(at.selectedText())) {
    // Text put in at either end is not the paste's.
    start_.setPosition(at.selectionStart());
    start_.setKeepPositionOnInsert(true);
    end_.setPosition(at.selectionStart());
    end_.setKeepPositionOnInsert(true);
}

void PasteStep::grownTo(int position) { end_.setPosition(position); }

void PasteStep::putBack(const QString &in, QString &out) {
    const int from = start_.position();
    // Not a copy of start_: its anchor moved with what went in at it.
    QTextCursor stood(start_.document());
    stood.setPosition(from);
    stood.setPosition(end_.position(), QTextCursor::KeepAnchor);
    out = plain(stood.selectedText());
    if (in.isEmpty())
        stood.removeSelectedText();
    else
        stood.insertText(in);
    start_.setPosition(from);
    end_.setPosition(from + static_cast<int>(in.size()));
}
