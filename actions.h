// The six actions behind the buttons. Each names itself in lbl_msg, runs one
// command against nginx and writes the outcome into txtoutput. They run on
// the action thread; their widget writes are handed to the GUI thread.
#pragma once

#include <string>

class QPushButton;

void action_btnStart();
void action_btnStop();
void action_btnQuit();
void action_btnReopen();
void action_btnReload();
void action_btnKill();

// The six actions, one row each, in the order chargeButtons makes their
// buttons: the button variable and its caption, the action, the text the
// action first puts into lbl_msg, and what comes before its failure text in
// txtoutput.
struct PanelAction {
    QPushButton **button;
    const char *caption;
    void (*action)();
    const char *lastAction;
    const char *failurePrefix;
};
extern const PanelAction panelActions[6];

// The row of `action`, one of the six.
const PanelAction &panelActionOf(void (*action)());

// For a press whose action cannot start yet (no thread to run it): the
// text the action first puts into lbl_msg, and how it shows a failure in
// txtoutput ("Error: " first for KILL, the failure text alone otherwise).
const char *lastActionText(void (*action)());
std::string failureOutput(void (*action)(), const std::string &failure);
