// The question both update windows ask before they cancel a download.
#pragma once

#include <functional>

class QMessageBox;
class QWidget;

// Runs an open question box in place of exec(): the seam through which tests answer it.
using CancelQuestionRunner = std::function<void(QMessageBox &box)>;

// A modal question box, a child of parent, with "确认" (yes) and "取消" (no, the default). On the heap, so that
// it dies with its window should the window go while the box is open: hold it in a QPointer.
QMessageBox *createCancelQuestion(QWidget *parent);

// Whether the user answered the box with "确认".
bool isCancelConfirmed(const QMessageBox &box);

// Asks the question over window and waits for the answer: through runner when given, else through the runner
// set with setCancelQuestionRunner, else modally. false when declined or when the window went meanwhile.
bool askCancelQuestion(QWidget *window, const CancelQuestionRunner &runner = {});

// The runner of every later question of the process that brings none of its own; an empty one restores exec().
void setCancelQuestionRunner(CancelQuestionRunner runner);
