// Keyboard and focus rules for the panel's push buttons.
//
// Space fires the focused button as the key goes down, and again at every
// auto-repeat (Qt's buttons fire on release and ignore auto-repeat); the
// button shows pressed until the key comes up. Return and Enter do nothing,
// whatever the platform theme says (some themes make them press buttons).
// Tab reaches the button, a click does not focus it. Mouse handling is Qt's:
// the button fires on a release over the button that took the press.
#pragma once

class QAbstractButton;

void useTapKeys(QAbstractButton *button);
