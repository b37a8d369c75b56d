// Gives the memory of replaced long texts back by slices.
//
// Clearing a long text in place would hold the GUI thread for a tenth of a
// second per million lines: its document is emptied from the end in
// slices between events instead, whole lines at a time; what is left (the
// arrays sized for every line it had, a long line's layout) is freed on a
// thread of its own, and then the C library's freed memory is given back
// to the system there (on the GUI thread when no thread can be had).
//
// glibc raises its threshold for giving a big block a mapping of its own
// to the size of each such block freed (up to 32 MiB): after a long text
// has gone, the next one's growing arrays would be copied inside the heap
// at every doubling, and the old copies stay resident. So making a
// retirement fixes that threshold at glibc's own first value, for the
// whole process.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <memory>
#include <vector>

class QTextDocument;

class DocumentRetirement : public QObject {
    Q_OBJECT

  public:
    explicit DocumentRetirement(QObject *parent = nullptr);
    ~DocumentRetirement() override;

    // Takes `document` over; it must be shown by no view.
    void retire(QTextDocument *document);
    bool isBusy() const { return !retiring_.empty() || *freeing_ > 0; }

  private:
    void onSliceDue();
    void letGo(QTextDocument *document);

    std::vector<QTextDocument *> retiring_;
    // Documents being freed on threads of their own; shared with them.
    std::shared_ptr<std::atomic<int>> freeing_;
    QTimer nextSlice_;
};
