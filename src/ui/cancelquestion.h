// The question both update windows ask before they cancel a download.
#pragma once

class QMessageBox;
class QWidget;

// A modal question box, a child of parent, with "确认" (yes) and "取消" (no, the default). On the heap, so that
// it dies with its window should the window go while the box is open: hold it in a QPointer.
QMessageBox *createCancelQuestion(QWidget *parent);

// Whether the user answered the box with "确认".
bool isCancelConfirmed(const QMessageBox &box);
