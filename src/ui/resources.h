// Registers the compiled-in pictures (":/res/logo.ico", ":/res/bk.png") of the static library.
#pragma once

void initResources();

class QWidget;

// Paints the background picture ":/res/bk.png" stretched over the whole window; both update windows use it.
void paintWindowBackground(QWidget *window);
