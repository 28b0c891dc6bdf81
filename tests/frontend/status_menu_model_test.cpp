/*
 * Drives the model behind a status menu without a desktop: events go in, and the tests check the
 * computed view, the notification and the progress text that come out. The events change the
 * model's state, and Compute turns that state into visible items, an icon and a check mark, so the
 * order of the events decides what is seen. The model gets the user's name through a function
 * given to its constructor, which lets each test choose the answer. Each test builds its own
 * models and shares none with the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/StatusMenuModel.h"

using M = StatusMenuModel;

namespace {
// The visible items by tag, in menu order, as text: "open user stop dnd log about quit".
std::string Visible(const M::View& v) {
    // Indexed by the item's value in the model, so this order has to follow the enumeration; the
    // order of the output comes from the loop below.
    static const char* names[] = {"open", "user", "start", "stop", "dnd", "log", "about", "quit"};
    std::string out;
    for (int i : {M::OpenApp, M::User, M::Start, M::Stop, M::Dnd, M::ShowLog, M::About, M::Quit})
        if (v.visible[i]) {
            out += (out.empty() ? "" : " ") + std::string(names[i]);
        }
    return out;
}
}  // namespace

TEST(StatusMenuModel, ARunDrivesTheMenuAndItsNotifications) {
    M model([] { return "Asha R."; });
    // The rows are one continuous run: each starts from the state the row before it left, so a row
    // cannot be moved or removed alone. The same event 25 shows why: it gives the signed-out
    // notice while online and the plain message when it comes again.
    struct Step {
        const char* what;
        int type;  // 0: no event
        const char* status;
        const char* message;
        const char* visible;
        M::UserIcon icon;
        // No notification and an empty one differ: event 21 posts none although it has a message,
        // while event 42 with an empty text gives an empty one.
        const char* notification;  // nullptr: none
    };
    const Step run[] = {
        {"before any event", 0, "", "", "open user about quit", M::UserIcon::Offline, nullptr},
        {"session started", 21, "", "started", "open user about quit", M::UserIcon::Offline,
         nullptr},
        {"signing in", 23, "", "Signing in...", "open user about quit", M::UserIcon::Offline,
         "Signing in..."},
        {"registration pending", 2, "pending", "Waiting", "open user about quit",
         M::UserIcon::Offline, "Waiting"},
        {"registered", 2, "registered", "You are Online!!", "open user stop dnd log about quit",
         M::UserIcon::Online, "You are Online!!"},
        {"a notice without text", 42, "", "", "open user stop dnd log about quit",
         M::UserIcon::Online, ""},
        {"network lost", 24, "", "Network lost", "open user start about quit", M::UserIcon::Offline,
         "Network lost"},
        {"registered again", 2, "registered", "You are Online!!",
         "open user stop dnd log about quit", M::UserIcon::Online, "You are Online!!"},
        {"gateway certificate refused", 32, "", "Cannot verify", "open user start about quit",
         M::UserIcon::Offline, "Cannot verify"},
        {"registered once more", 2, "registered", "You are Online!!",
         "open user stop dnd log about quit", M::UserIcon::Online, "You are Online!!"},
        {"stopped while online", 25, "", "Disconnected", "open user start about quit",
         M::UserIcon::Offline, "You have signed out successfully!!"},
        {"disconnected again", 25, "", "Disconnected", "open user start about quit",
         M::UserIcon::Offline, "Disconnected"},
        {"registration failed", 2, "failure", "Failed", "open user about quit",
         M::UserIcon::Offline, "Failed"},
    };
    for (const auto& s : run) {
        SCOPED_TRACE(s.what);
        // The first row sends nothing and checks the menu of a fresh model.
        if (s.type != 0) {
            const auto r = model.OnStatus(s.message, s.type, s.status);
            EXPECT_FALSE(r.exit);
            // ASSERT, since the notification is dereferenced below and must be there.
            ASSERT_EQ(r.notification.has_value(), s.notification != nullptr);
            if (s.notification) {
                EXPECT_EQ(*r.notification, s.notification);
            }
        }
        const auto v = model.Compute();
        EXPECT_EQ(Visible(v), s.visible);
        EXPECT_EQ(v.userIcon, s.icon);
        EXPECT_EQ(v.userName, "Asha R.");
    }
}

// A node that ran before the tray came, or whose process ended: the menu follows, and nothing is
// posted.
TEST(StatusMenuModel, ANodeFoundRunningOrGoneSetsTheMenuQuietly) {
    struct Case {
        const char* what;
        const char* state;  // nullptr: the node's process ended
        const char* registration;
        bool dnd;
        const char* visible;
        M::UserIcon icon;
    };
    const Case cases[] = {
        {"online", "online", "registered", false, "open stop dnd log about quit",
         M::UserIcon::Online},
        {"online, do not disturb", "online", "registered", true, "open stop dnd log about quit",
         M::UserIcon::DoNotDisturb},
        {"offline after a registration", "offline", "registered", false, "open start about quit",
         M::UserIcon::Offline},
        {"stopped before any registration", "stopped", "", false, "open about quit",
         M::UserIcon::Offline},
        {"the process ended", nullptr, "", false, "open start about quit", M::UserIcon::Offline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        M model([] { return ""; });
        // A failed registration leaves a menu without Start, so a Start seen afterwards comes from
        // the attach or from the end of the process.
        model.OnStatus("Failed", 2, "failure");  // no Start of its own
        // A null state stands for the ended process and picks the other call; registration is not
        // used then.
        if (c.state)
            model.OnAttached(c.state, c.registration, c.dnd);
        else
            model.OnNodeGone();
        const auto v = model.Compute();
        EXPECT_EQ(Visible(v), c.visible);
        EXPECT_EQ(v.userIcon, c.icon);
        EXPECT_EQ(v.dndChecked, c.dnd);
    }
    // Once the node speaks again, its events rule: a failed registration offers no Start.
    M model([] { return ""; });
    // The end of the process alone would offer Start; the failure after it takes that away.
    model.OnNodeGone();
    model.OnStatus("Failed", 2, "failure");
    EXPECT_EQ(Visible(model.Compute()), "open about quit");
}

TEST(StatusMenuModel, DoNotDisturbFollowsTheServiceNotTheClick) {
    M model([] { return ""; });
    model.OnStatus("You are Online!!", 2, "registered");
    // Asking only returns the text to send, the opposite of the confirmed state, and leaves the
    // view as it was.
    EXPECT_EQ(model.DndRequest(), "dnd-on");
    EXPECT_FALSE(model.Compute().dndChecked);  // asked for, not yet confirmed
    model.OnDndStatus("dnd-on");
    auto v = model.Compute();
    EXPECT_TRUE(v.dndChecked);
    EXPECT_EQ(v.userIcon, M::UserIcon::DoNotDisturb);
    EXPECT_EQ(model.DndRequest(), "dnd-off");
    // An unknown status is ignored and the last confirmed state stays.
    model.OnDndStatus("something else");
    EXPECT_TRUE(model.Compute().dndChecked);
    model.OnDndStatus("dnd-off");
    EXPECT_FALSE(model.Compute().dndChecked);
    EXPECT_EQ(Visible(model.Compute()), "open stop dnd log about quit");  // no name: no user item
}

TEST(StatusMenuModel, QuitWhileOnlineEndsOnTheDisconnectWithoutTheSignedOutNotice) {
    M online([] { return ""; });
    online.OnStatus("You are Online!!", 2, "registered");
    // True tells the caller to stop the node and wait: the exit comes only with the disconnect
    // that follows.
    EXPECT_TRUE(online.OnQuit());  // stop first
    // Without the quit, the same event while online would give the signed-out notice and no exit,
    // as in the run above.
    const auto r = online.OnStatus("Disconnected", 25, "");
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.notification, "Disconnected");
    EXPECT_FALSE(online.Online());

    M offline([] { return ""; });
    EXPECT_FALSE(offline.OnQuit());  // nothing to stop: exit at once
    EXPECT_TRUE(offline.Quitting());
}

TEST(StatusMenuModel, TheUserNameIsLookedUpUntilFoundThenKept) {
    // The first answer is empty, so the model has to ask again, and the third would show up if it
    // asked once too often. The literal of the second is split because the hex escape would
    // otherwise take the following "e" as one more digit.
    std::vector<std::string> answers = {"",
                                        "Ren\xC3\xA9"
                                        "e",
                                        "Other"};
    size_t asked = 0;
    // The index stops at the last answer, so too many questions fail the count below and do not
    // read past the end.
    M model([&] { return answers[std::min(asked++, answers.size() - 1)]; });
    EXPECT_EQ(model.SelfUserName(), "");
    EXPECT_EQ(model.SelfUserName(),
              "Ren\xC3\xA9"
              "e");
    EXPECT_EQ(model.SelfUserName(),
              "Ren\xC3\xA9"
              "e");  // never refreshed
    // Three calls, two questions: the empty answer was not kept, the found name was.
    EXPECT_EQ(asked, 2u);

    // Decoding can fail in two ways: an escape that is cut short or not hexadecimal, and bytes
    // that are not valid UTF-8 once decoded. "%C3" is a proper escape but only half a character,
    // and "%C0%80" is an overlong form.
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    };
    const Case cases[] = {
        {"plain", true, "plain"}, {"a%20b", true, "a b"},   {"%41%6a", true, "Aj"},
        {"100%", false, ""},      {"%zz", false, ""},       {"%C3", false, ""},  // cut character
        {"%C0%80", false, ""},    {"%ED%A0%80", false, ""}, {"", true, ""},
    };
    for (const auto& c : cases) {
        // The marker shows that a refused text leaves the output untouched, with no half-decoded
        // part in it.
        std::string out = "unchanged";
        EXPECT_EQ(M::PercentDecode(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, c.ok ? c.out : "unchanged") << c.in;
    }
}

TEST(StatusMenuModel, ProgressIsFiledPerUserAndRenderedInBlocks) {
    M model([] { return "Asha"; });
    // Before any progress there is no value at all, which is not the same as an empty text.
    EXPECT_FALSE(model.RenderProgress().has_value());  // the window keeps its text
    model.OnProgress("", "10:00: gateway", 1);         // the node's own lines: the user's name
    model.OnProgress("+4477", "10:01: a.jpg", 28);
    model.OnProgress("", "10:02: stray", 28);  // no user, not the node's own: ""
    model.OnProgress("+4477", "10:03: b.jpg", 28);
    model.OnProgress("", "10:04: relay", 3);
    // Blocks stand in the order in which their users first appeared, and lines within a block in
    // order of arrival. The relay line came last but joins the first block, because type 3 without
    // a user is filed under the node's own name, as type 1 is.
    EXPECT_EQ(*model.RenderProgress(),
              "Asha\n10:00: gateway\n10:04: relay\n--------------------\n"
              "+4477\n10:01: a.jpg\n10:03: b.jpg\n--------------------\n"
              "\n10:02: stray\n--------------------\n");
}

TEST(StatusMenuModel, TextsForTheDesktopAreUtf8) {
    M model([] { return "Asha"; });
    // Both the user and the line hold a byte that is not UTF-8, so each has to be mended, the
    // block's heading included.
    model.OnProgress("+44\xff", "Sending File [caf\xe9.jpg]", 28);
    EXPECT_EQ(*model.RenderProgress(),
              "+44\xEF\xBF\xBD\nSending File [caf\xEF\xBF\xBD.jpg]\n--------------------\n");
    // Two bad bytes give two replacement characters, in notifications as well as in the progress
    // text.
    EXPECT_EQ(*model.OnStatus("Failed: \xc0\xaf", 2, "failure").notification,
              "Failed: \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StatusMenuModel, AboutText) {
    // Compared as a whole, with the space before "Build", so a new version or build number has to
    // be entered here too.
    EXPECT_EQ(M::AboutText(), "Version: 1.0.01\n Build: 1.0.02260922-1205");
}
