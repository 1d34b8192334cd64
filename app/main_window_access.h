#pragma once

#include <QString>

class rg_my_main_window;

// What a screen reader and the keyboard need of the main window beyond its
// control table: names in words, labels tied to their lists, the tab order
// of reading, Return on the buttons.
void make_accessible(rg_my_main_window& window);

// The progress bar's description: the count of periods done and the time
// left, as the statistics box shows them.
void describe_progress(rg_my_main_window& window);

// Says `text` to a screen reader: what the operator would otherwise only see
// happen (a run's end and summary, a failure's reason, a wait, a sign-in).
void announce(rg_my_main_window& window, const QString& text);
