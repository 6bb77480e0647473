// The question both update windows ask before they cancel a download, and the seam that answers it in tests.
#pragma once

#include <functional>

class QMessageBox;
class QWidget;

// A modal question box, a child of parent, with "确认" (yes) and "取消" (no, the default). On the heap, so that
// it dies with its window should the window go while the box is open: hold it in a QPointer.
QMessageBox *createCancelQuestion(QWidget *parent);

// Shows the box modally. When a next answer is set, it is taken (it answers one box only) and called from inside
// the box's own loop, once the box is open; a box it leaves open is closed as not confirmed.
void execCancelQuestion(QMessageBox &box);

// Whether the user answered the box with "确认".
bool isCancelConfirmed(const QMessageBox &box);

// Asks the question over window and waits for the answer; false when declined or when the window went meanwhile.
bool askCancelQuestion(QWidget *window);

// Stands in for the user at the next cancel question (tests); an empty answer clears a pending one.
using CancelAnswer = std::function<void(QMessageBox &box)>;
void setNextCancelAnswer(CancelAnswer answer);
