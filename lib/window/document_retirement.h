// Gives the memory of replaced long texts back by slices.
//
// Clearing a long text in place would hold the GUI thread for a tenth of a
// second per million lines: its document is emptied from the end in
// slices between events instead, whole lines at a time, then the C
// library's freed memory is given back to the system (on a thread of its
// own, unless none can be had).
#pragma once

#include <QObject>
#include <QTimer>
#include <vector>

class QTextDocument;

class DocumentRetirement : public QObject {
    Q_OBJECT

  public:
    explicit DocumentRetirement(QObject *parent = nullptr);
    ~DocumentRetirement() override;

    // Takes `document` over; it must be shown by no view.
    void retire(QTextDocument *document);
    bool isBusy() const { return !retiring_.empty(); }

  private:
    void onSliceDue();

    std::vector<QTextDocument *> retiring_;
    QTimer nextSlice_;
};
