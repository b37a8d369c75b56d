// The control window: its nine widgets and how they are made and arranged.
#pragma once

#include <string>

class QApplication;
class QLabel;
class QPushButton;
class QWidget;
class ActionQueue;
class WholeTextEdit;

extern QPushButton *btnstart;
extern QPushButton *btnstop;
extern QPushButton *btnkill;
extern QPushButton *btnquit;
extern QPushButton *btnreopen;
extern QPushButton *btnreload;
extern QLabel *lbl_msg;
extern QLabel *lbl_ver;
extern WholeTextEdit *txtoutput;

// Runs the buttons' actions, holding the window's input meanwhile.
extern ActionQueue *actionQueue;

// What the application as a whole shows of itself: its desktop entry's
// name, and the control window presented to screen readers as a frame.
// Call once, after the application object exists.
void useApplicationSettings();

// The look the window is measured in. Where a platform theme plugin hands
// over the desktop's font (QT_QPA_PLATFORMTHEME=gtk3, say), that font at its
// size; under Qt's own themes (those of its GUI library and of the platform
// plugin, offscreen's too) or none, whose fonts are the toolkit's fixed
// defaults, the default family at 13 units. A theme is told by the library
// its code lies in, not by its name.
void useDefaultLook(QApplication &application);

// Creates lbl_msg, lbl_ver and txtoutput with their first texts.
void labels();

// Creates the six buttons and binds each to its action; a press that must
// wait for its thread is named in lbl_msg meanwhile, and its failure shown.
void chargeButtons();

// The one road by which an action's texts reach the window, on the GUI
// thread: the last-action text into lbl_msg, the outcome (UTF-8, taken
// over) into txtoutput, each also spoken by a screen reader as it appears.
void showLastActionText(const char *text);
void showOutcome(std::string utf8);

// Builds the window round the widgets, at its final size, not yet shown.
QWidget *buildWindow();
