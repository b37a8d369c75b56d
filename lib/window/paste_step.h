// One paste as one step to undo, for a paste made while the document keeps
// no undo steps of its own (a text is still coming in): what it pasted and
// what it replaced, at a place that follows the document's edits.
#pragma once

#include <QAbstractUndoItem>
#include <QString>
#include <QTextCursor>
#include <memory>

class PasteStep {
  public:
    // A paste about to go in at `at`, over its selection.
    explicit PasteStep(const QTextCursor &at);

    // What is pasted now ends at `position`.
    void grownTo(int position);
    void undo() { putBack(replaced_, pasted_); }
    void redo() { putBack(pasted_, replaced_); }

  private:
    // Puts `in` where the step's text stands, keeping what stood there in
    // `out`.
    void putBack(const QString &in, QString &out);

    QTextCursor start_;
    QTextCursor end_;
    QString replaced_;
    QString pasted_;
};

// A PasteStep on a document's undo stack.
class PasteUndoItem : public QAbstractUndoItem {
  public:
    explicit PasteUndoItem(std::unique_ptr<PasteStep> step) : step_(std::move(step)) {}
    void undo() override { step_->undo(); }
    void redo() override { step_->redo(); }

  private:
    std::unique_ptr<PasteStep> step_;
};
