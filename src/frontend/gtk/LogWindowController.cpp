#include "frontend/gtk/LogWindowController.h"

#include "foundation/Log.h"

namespace {
constexpr const char* kTag = "LogWindowController::";
}

LogWindowController::LogWindowController(GtkApplication* app, std::string saveFolder)
    : mSaveFolder(std::move(saveFolder)) {
    mWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK owns a new toplevel's first reference, so this adds one of our own: mWindow stays a
    // valid pointer until the destructor gives it back, even if the window is destroyed earlier.
    g_object_ref_sink(mWindow);
    // A window of the application resolves the "app." actions of the menu button.
    if (app) gtk_window_set_application(GTK_WINDOW(mWindow), app);
    gtk_window_set_title(GTK_WINDOW(mWindow), "Log");
    gtk_window_set_default_size(GTK_WINDOW(mWindow), 600, 400);
    // A window that cannot be resized takes the size its content requests and ignores the default
    // size, so this request is what holds 600 x 400.
    gtk_widget_set_size_request(mWindow, 600, 400);
    gtk_window_set_resizable(GTK_WINDOW(mWindow), FALSE);
    // Closing hides it: the window lives as long as the tray and is shown again by ShowLog.
    g_signal_connect(mWindow, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(bar), 5);
    GtkWidget* clear = gtk_button_new_with_label("Clear");
    GtkWidget* save = gtk_button_new_with_label("Save");
    gtk_button_set_relief(GTK_BUTTON(clear), GTK_RELIEF_NONE);
    gtk_button_set_relief(GTK_BUTTON(save), GTK_RELIEF_NONE);
    g_signal_connect(clear, "clicked", G_CALLBACK(OnClear), this);
    g_signal_connect(save, "clicked", G_CALLBACK(OnSave), this);
    gtk_box_pack_start(GTK_BOX(bar), clear, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), save, FALSE, FALSE, 0);
    if (app) {
        GMenu* service = g_menu_new();
        g_menu_append(service, "Start", "app.start");
        g_menu_append(service, "Stop", "app.stop");
        g_menu_append(service, "DND", "app.dnd");
        GMenu* menu = g_menu_new();
        GMenu* app_items = g_menu_new();
        g_menu_append(app_items, "About", "app.about");
        g_menu_append(app_items, "Quit", "app.quit");
        // Sections without a label are drawn as groups with a separator between them.
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(service));
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(app_items));
        GtkWidget* button = gtk_menu_button_new();
        gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
        gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name(
                                                     "open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
        gtk_widget_set_tooltip_text(button, "Service");
        gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
        gtk_box_pack_end(GTK_BOX(bar), button, FALSE, FALSE, 0);
        // Each section is now held by the menu and the menu by the button, so the references from
        // g_menu_new are given up here.
        g_object_unref(service);
        g_object_unref(app_items);
        g_object_unref(menu);
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE,
                       0);

    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    // Long lines scroll sideways: a text view that asked for their width would widen the window.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    mTextView = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(mTextView), FALSE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(mTextView), TRUE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "textview { font-family: monospace; font-size: 12pt; }",
                                    -1, nullptr);
    // The provider is attached to this view's own style context, so the rule leaves other text
    // views of the application alone.
    gtk_style_context_add_provider(gtk_widget_get_style_context(mTextView), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(scroll), mTextView);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(mWindow), box);
    // Shows the content but not the window itself, which stays hidden until Present.
    gtk_widget_show_all(box);
}

LogWindowController::~LogWindowController() {
    // A chooser still open goes first: it is transient for mWindow, and its response handler would
    // use this object. Nothing is written in that case.
    if (mChooser) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(mChooser));
        g_object_unref(mChooser);
    }
    // Destroying the window takes the buttons and their handlers with it; the unref then drops the
    // constructor's reference.
    gtk_widget_destroy(mWindow);
    g_object_unref(mWindow);
}

void LogWindowController::ShowText(const std::string& text) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(mTextView));
    // The length counts bytes, not characters: "é" is 2. GTK requires the text to be valid UTF-8.
    gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<gint>(text.size()));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // Line heights of newly set text are computed later, so the scroll goes to a mark, which stays
    // valid until then, rather than to an iterator. It is unnamed and deleted at once, so repeated
    // calls leave no marks in the buffer.
    GtkTextMark* mark = gtk_text_buffer_create_mark(buffer, nullptr, &end, FALSE);
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(mTextView), mark);
    gtk_text_buffer_delete_mark(buffer, mark);
}

void LogWindowController::Clear() {
    ShowText("");
}

std::string LogWindowController::Text() const {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(mTextView));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // Returns a newly allocated copy, which is freed below once it is in the string.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void LogWindowController::Present() {
    gtk_window_present(GTK_WINDOW(mWindow));
}

void LogWindowController::OnClear(GtkButton*, gpointer self) {
    static_cast<LogWindowController*>(self)->Clear();
}

void LogWindowController::OnSave(GtkButton*, gpointer self) {
    static_cast<LogWindowController*>(self)->Save();
}

void LogWindowController::Save() {
    if (mChooser) return;  // one question at a time
    mSaveText = Text();
    if (mSaveText.empty()) return;
    mChooser = gtk_file_chooser_native_new("Save", GTK_WINDOW(mWindow),
                                           GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(mChooser);
    gtk_file_chooser_set_current_name(files, "Progress.txt");
    if (!mSaveFolder.empty()) gtk_file_chooser_set_current_folder(files, mSaveFolder.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    g_signal_connect(mChooser, "response", G_CALLBACK(OnSaveResponse), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(mChooser));
}

void LogWindowController::OnSaveResponse(GtkNativeDialog*, gint response, gpointer data) {
    auto* self = static_cast<LogWindowController*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self->mChooser));
        // Written to a temporary file and renamed: a reader never sees half of it.
        GError* error = nullptr;
        if (path && !g_file_set_contents(path, self->mSaveText.data(),
                                         static_cast<gssize>(self->mSaveText.size()), &error)) {
            Log::Error(kTag, "Save: cannot write %s: %s", path, error ? error->message : "");
            if (error) g_error_free(error);
        }
        g_free(path);
    }
    // The emission holds its own reference: the chooser goes once the handler returns.
    g_object_unref(self->mChooser);
    self->mChooser = nullptr;
    self->mSaveText.clear();
}
