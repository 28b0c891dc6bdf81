// What the tray's status menu shows and what each status event does to it, without a toolkit:
// the three flags the events drive (quitting, online, do-not-disturb), the visibility rules of the
// ten items, the user item, the notification of each event, the progress store behind the log
// window, and the About text. The GTK front end draws it; the tests read it.
//
// Threads: the front end's main thread only.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class StatusMenuModel {
public:
    // The menu's items, in menu order, by their tags; separators are not items.
    enum Item {
        OpenApp = 0,
        User = 1,
        Start = 2,
        Stop = 3,
        Dnd = 4,
        ShowLog = 5,
        About = 6,
        Quit = 7
    };
    static constexpr int kItems = 8;

    // The user item's status picture.
    enum class UserIcon {
        Online,        // the person, in amber
        Offline,       // the person, in grey
        DoNotDisturb,  // the do-not-disturb sign
    };

    struct View {
        std::array<bool, kItems> visible{};
        std::string userName;  // "" when the host registry has none
        UserIcon userIcon = UserIcon::Offline;
        bool dndChecked = false;
    };

    // What a status event asks of the front end.
    struct Reaction {
        std::optional<std::string> notification;  // the body to post (may be empty)
        bool exit = false;                        // end the process now
    };

    // lookupName: the user's display name ("" while the node has none).
    explicit StatusMenuModel(std::function<std::string()> lookupName);

    // The menu as it must look now: recomputed after every change, as an exported menu has no
    // reliable "about to open" signal.
    View Compute();

    // A client-info event (type: its subtype).
    Reaction OnStatus(std::string message, int type, const std::string& status);
    void OnDndStatus(const std::string& status);
    // The front end came to a node that ran already: its state (a NodeInterface::kState* value),
    // the status of its last registration and its do-not-disturb, as it reports them. Nothing is
    // posted: the events behind them were the node's, not news.
    void OnAttached(const std::string& state, const std::string& registration, bool dnd);
    // The node's process ended on its own (not at Quit): offline, and Start offered, which
    // starts it again.
    void OnNodeGone();
    // The status the DND item asks the service for: "dnd-off" while on, else "dnd-on".
    std::string DndRequest() const;
    // Quit chosen: true when the service must be stopped first (the process then ends on the
    // disconnect event), false when the process may end at once.
    bool OnQuit();

    bool Online() const { return mIsLoggedIn; }
    bool Quitting() const { return mIsExitService; }

    // The user's display name: looked up until found, then never refreshed.
    std::string SelfUserName();

    // A progress line: filed under its user, or "" without one; gateway and relay-server lines
    // (debug-info types 1 and 3) without a user under the user's own name.
    void OnProgress(const std::string& user, const std::string& line, int type);
    // The log window's text: per key in order of first appearance, the key, its lines, and a
    // separator; nothing while the store is empty (the window then keeps its text).
    std::optional<std::string> RenderProgress() const;

    // "Version: <client version>\n Build: <build>", the About box's text.
    static std::string AboutText();
    // Each "%" and two hexadecimal digits replaced by its byte; false for a "%" without two
    // digits after it or bytes that are not UTF-8.
    static bool PercentDecode(const std::string& text, std::string& out);

private:
    std::function<std::string()> mLookupName;
    bool mIsExitService = false;
    bool mIsLoggedIn = false;
    bool mIsDNDEnabled = false;
    bool mNodeGone = false;
    std::string mSelfUserName;
    std::optional<std::string> mStatus;  // of the last registration event
    std::map<std::string, std::vector<std::string>> mProgress;
    std::vector<std::string> mProgressKeys;  // in order of first appearance
};
