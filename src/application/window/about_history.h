// The About window's lines on the shared history: where it is kept, and
// the buttons that share it through a folder or stop sharing it.
#pragma once

class Dialogs;
class HistoryShare;
class QWidget;

// Placed below the VLC section, 12 px from it.
QWidget* history_section(QWidget* about, HistoryShare& share, Dialogs& dialogs);
