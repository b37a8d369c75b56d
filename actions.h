// The six actions behind the buttons. Each names itself in lbl_msg, runs one
// command against nginx and writes the outcome into txtoutput. They run on
// the action thread; their widget writes are handed to the GUI thread.
#pragma once

void action_btnStart();
void action_btnStop();
void action_btnQuit();
void action_btnReopen();
void action_btnReload();
void action_btnKill();
