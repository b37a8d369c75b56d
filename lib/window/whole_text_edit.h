// A multi-line text field that always shows its whole text.
//
// It never wraps and never scrolls: its size hint (and minimum) is the whole
// text, the widest line by the number of lines plus its margins, so a layout
// that honours it shows everything. Lines break only at line feeds; a text
// ending in a line feed has an empty last line. The user may select, copy,
// paste and type (Tab types a tab, Shift+Tab leaves backwards); the size
// hint follows every change. Text past the largest window side (see
// largest_side.h) is not measured: no window could show it.
#pragma once

#include <QPlainTextEdit>
#include <QSize>
#include <string_view>

class WholeTextEdit : public QPlainTextEdit {
    Q_OBJECT

  public:
    explicit WholeTextEdit(QWidget *parent = nullptr);

    // Replaces the whole text. Qt's text fields also start a line at a
    // carriage return, U+2028 and U+2029, and treat U+FDD0/U+FDD1 as frame
    // marks; those are shown as visible stand-ins (U+240D, U+2424, U+00B6,
    // U+FFFD) so that only line feeds break lines.
    void setWholeText(const QString &text);

    // The same for bytes read as UTF-8, as Qt decodes them: every byte that
    // is not part of a well-formed sequence shows as one U+FFFD.
    void setWholeUtf8(std::string_view bytes);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

  private:
    void onContentsChanged();
    QSize naturalSize() const;

    mutable QSize cachedSize_;  // invalid when the text has changed
    QString lastText_;          // as last set by setWholeText
};
