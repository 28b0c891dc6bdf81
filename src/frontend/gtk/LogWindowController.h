// The progress log window: 600 x 400, not resizable, titled "Log", the Clear and Save buttons
// across the top and a read-only monospace text view below. It shows the text it is handed (the
// status menu's progress store); Clear empties only what it shows, Save writes it as UTF-8
// through a file chooser (in the documents folder, as "Progress.txt"), atomically. The chooser
// runs without a nested main loop, so a Quit meanwhile still ends the node. A menu button at the
// end of the bar carries the status menu's Start, Stop, DND, About and Quit (the application's
// actions), so a desktop without a tray host still reaches them.
//
// Threads: the GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

class LogWindowController {
public:
    // app: the application whose actions the menu button offers (none when null); saveFolder:
    // where Save proposes to write.
    LogWindowController(GtkApplication* app, std::string saveFolder);
    ~LogWindowController();
    LogWindowController(const LogWindowController&) = delete;
    LogWindowController& operator=(const LogWindowController&) = delete;

    // Replaces the whole text and scrolls to its end.
    void ShowText(const std::string& text);
    void Clear();
    // Shows the window and brings it to the front (one window however often it is asked for).
    void Present();
    std::string Text() const;

private:
    static void OnClear(GtkButton*, gpointer self);
    static void OnSave(GtkButton*, gpointer self);
    static void OnSaveResponse(GtkNativeDialog*, gint response, gpointer self);
    void Save();

    GtkWidget* mWindow = nullptr;
    GtkWidget* mTextView = nullptr;
    std::string mSaveFolder;
    GtkFileChooserNative* mChooser = nullptr;  // while Save asks where
    std::string mSaveText;                     // the text as it was when Save was pressed
};
