// The largest side, in pixels, that an X11 window can have. The window
// neither grows past it nor has text measured beyond it: nothing there
// could be seen.
#pragma once

constexpr int largestWindowSide = 32767;
