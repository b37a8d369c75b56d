// The six actions behind the buttons. Each names itself in lbl_msg, runs one
// command against nginx and writes the outcome into txtoutput. They run on
// the action thread; their widget writes are handed to the GUI thread.
#pragma once

#include <string>

#include "input/action_queue.h"

class QPushButton;

// Call on the GUI thread before the first press: makes what Start's task
// needs to show its failure where memory has run out.
void prepareActions();

void action_btnStart();
void action_btnStop();
void action_btnQuit();
void action_btnReopen();
void action_btnReload();
void action_btnKill();

// The six actions, one row each, in the order chargeButtons makes their
// buttons: the action the queue runs, the button variable and its caption,
// the text the action first puts into lbl_msg, and what comes before its
// failure text in txtoutput.
struct PanelAction : QueuedAction {
    QPushButton **button;
    const char *caption;
    const char *lastAction;
    const char *failurePrefix;
};
extern const PanelAction panelActions[6];

// The row the action queue hands back (stalled, failed), as the
// PanelAction it was given: the window gives it only rows of panelActions.
const PanelAction &panelActionOf(const QueuedAction &queued);

// How the row's action shows a failure in txtoutput ("Error: " first for
// KILL, the failure text alone otherwise).
std::string failureOutput(const PanelAction &row, const std::string &failure);
