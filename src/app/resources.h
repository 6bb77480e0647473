// Registers the compiled-in pictures (":/res/logo.ico", ":/res/bk.png") of the static library.
#pragma once

void initResources();
