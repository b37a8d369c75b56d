// Has a screen reader speak texts that appear away from the focus, without
// showing anything or moving the focus.
//
// Orca 43, Debian 12's reader, speaks neither a label's new name nor text
// inserted into a field that has no focus, and has no listener for AT-SPI's
// Announcement. What it speaks wherever the focus is: an object of role
// notification that becomes showing, by its name (after its own word
// "notification"). So each announce call names one such object with the
// text and tells the reader it is showing.
//
// The objects are plain QObjects, never widgets: they are never drawn, take
// no focus and are no window's child, so the accessible tree of the windows
// stays as it is; they are reached only through the events. They are found
// as notifications by an accessible factory that matches their class name
// (Qt asks the factories by class name, not object name). Every text gets
// an object of its own: a reader reads the name when it takes the event,
// after later texts may have come (a reader handed two texts on one object
// back to back speaks only the second), and readers that cache names never
// learn a new one, as Qt 6.4 sends no usable name change. The last
// keptAnnouncements objects are kept for the reader to read; an older one
// goes, so a flood of held presses costs no more. A reader queues what it
// is told behind its own speech (the echo of the key), and the next key
// press cuts it short, as it does all speech. While no assistive tool has
// turned accessibility on, nothing is made or sent.
//
// Make it on the GUI thread once the QApplication exists; call it there.
#pragma once

#include <QObject>
#include <QString>
#include <string_view>

class Announcer {
  public:
    Announcer();
    Announcer(const Announcer &) = delete;
    Announcer &operator=(const Announcer &) = delete;

    // The action just pressed, in its label's words.
    void announceLastAction(const QString &text) noexcept;
    // What came of it, as bytes the output area reads as UTF-8: spoken as
    // spokenPart() gives it. Without memory to say it, nothing is said.
    void announceOutcome(std::string_view utf8) noexcept;

    // The part of an outcome a listener hears: the whole text while it has
    // at most spokenLines lines and spokenLength UTF-16 units; else as many
    // whole first lines as fit, cut before a line feed; a first line longer
    // than that alone is cut before the first character (grapheme) that
    // does not fit, never inside one. Bytes that are not well-formed UTF-8
    // read as U+FFFD, as the output area shows them. Reads only the first
    // few kilobytes, however long the text.
    static QString spokenPart(std::string_view utf8);
    static constexpr int spokenLines = 5;
    static constexpr int spokenLength = 400;

    static constexpr int keptAnnouncements = 16;

  private:
    void announce(const QString &text);

    QObject holder_;  // the announcements still kept
};
