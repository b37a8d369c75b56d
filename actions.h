// The six actions behind the buttons. Each names itself in lbl_msg, runs one
// command against nginx and writes the outcome into txtoutput. They run on
// the action thread; their widget writes are handed to the GUI thread.
#pragma once

#include <string>

void action_btnStart();
void action_btnStop();
void action_btnQuit();
void action_btnReopen();
void action_btnReload();
void action_btnKill();

// For a press whose action cannot start yet (no thread to run it): the
// text the action first puts into lbl_msg, and how it shows a failure in
// txtoutput ("Error: " first for KILL, the failure text alone otherwise).
const char *lastActionText(void (*action)());
std::string failureOutput(void (*action)(), const std::string &failure);
