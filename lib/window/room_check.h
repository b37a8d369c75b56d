// Whether the output area's text document may grow by a given text.
//
// Qt does not check every allocation of its text document and layout: a
// failing one is a crash, not an exception. So what they may need is asked
// of the system first, and text goes in only where it can be had: the
// document's characters and lines with room for one more doubling of its
// arrays, and for a line longer than 64 KiB its layout too (a line is laid
// out whole: some 43 bytes a character here for glyphs, advances, offsets
// and attributes).
//
// The question itself is a probe: by default a block of that size mapped
// of the system and unmapped at once, past the C library, whose heap the
// question would otherwise change. Tests hand in their own.
#pragma once

#include <QtGlobal>
#include <cstddef>
#include <functional>

class QTextDocument;

// True when `bytes` can be had of the system now.
bool systemHasRoomFor(std::size_t bytes);

class RoomCheck {
  public:
    using Probe = std::function<bool(std::size_t bytes)>;

    explicit RoomCheck(Probe probe = systemHasRoomFor) : probe_(std::move(probe)) {}

    // Room in `document` for `chars` more characters whose longest line has
    // `longest` of them.
    bool toGrow(const QTextDocument &document, qsizetype chars, qsizetype longest) const;

    // Lines longer than this are let in only where their layout fits too.
    static constexpr qsizetype longLine = 64 * 1024;

  private:
    Probe probe_;
};
