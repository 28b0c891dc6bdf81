#include "cli/Usage.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace Usage {
namespace {

// Texts may mark a literal (an option, a command, a path) with backquotes: --help prints it as
// it is, the manual page sets it in bold.
struct Option {
    // Goes unchanged into the help and the completion script, where it also serves as a case
    // pattern, so it must hold no blanks or shell pattern characters.
    const char* name;
    const char* value;       // nullptr: a flag
    // Read only when value is set; a string other than "dir" is treated as "file".
    const char* completion;  // bash: "dir", "file", or nullptr for a value typed by hand
    const char* text;
};

constexpr Option kOptions[] = {
    {"--headless", nullptr, nullptr,
     "run without a desktop: status lines go to stderr (to the journal, with their priority, when "
     "stderr is the journal); SIGINT and SIGTERM stop the node cleanly"},
    {"--gateway-url", "URL", nullptr,
     "the gateway to use (`wss://host[:port]/path`, port 1 to 65535) instead of the built-in one"},
    {"--app-dir", "DIR", "dir",
     "the application folder (default: `$XDG_CONFIG_HOME/Quillmere`, where the desktop client "
     "writes "
     "`recent_login.json`)"},
    {"--log-file", "PATH", "file",
     "append every diagnostic line, of every level, to PATH (secrets are masked); without it, "
     "errors "
     "and warnings go to stderr (notices too when stderr is the journal)"},
    {"--verbose", nullptr, nullptr,
     "show every diagnostic line on stderr or in the journal, down to debug"},
    {"--version", nullptr, nullptr, "print the version and exit"},
    {"--help", nullptr, nullptr, "print this text and exit"},
};

// The options of `quillmere-node sign-in`.
constexpr Option kSignInOptions[] = {
    {"--ccode", "CC", nullptr,
     "the account's country calling code, digits (a leading `+` is dropped)"},
    {"--mobile", "NUMBER", nullptr, "the account's mobile number, digits only"},
    {"--name", "NAME", nullptr,
     "the name the phones show for this node (default: a node already listed keeps its name, a new "
     "one "
     "takes the host name)"},
    {"--collections-dir", "DIR", "dir",
     "where collections created from the phone go (default: the registry's folder, else "
     "`Quillmere` in the documents folder); made when missing"},
    {"--app-dir", "DIR", "dir",
     "the application folder to sign in (default: `$XDG_CONFIG_HOME/Quillmere`)"},
};

constexpr const char* kSignInText =
    "`quillmere-node sign-in` signs a home server in where no desktop client runs: it writes the "
    "sign-in "
    "record `recent_login.json` and the account's `host.json` with this node's entry and the "
    "collections "
    "folder, then exits. A record of another account, or a file it cannot read, is left as it is "
    "and "
    "sign-in refuses (exit 1); run again for the same account it keeps what is there and adds what "
    "is "
    "missing.";

// One entry of a list. The manual page treats the whole term as a literal, so terms need no
// backquotes of their own.
struct Item {
    const char* term;
    const char* text;
};

// The help lists just the terms; the texts appear in the manual page. HelpText does not strip
// backquotes from terms, so they must hold none.
constexpr Item kCommands[] = {
    {"dnd on", "ask the gateway to turn do-not-disturb on"},
    {"dnd off", "ask the gateway to turn do-not-disturb off"},
    {"status", "ask the gateway for this node's registration status"},
    {"stop", "stop the node cleanly, as SIGTERM does"},
};

// The commands to the node that runs in this session, over its D-Bus interface.
constexpr Option kNodeCommands[] = {
    {"status", nullptr, nullptr,
     "print the running node's state, registration status, do-not-disturb, user name and "
     "version, and \"Managed by: systemd\" for a node that a systemd unit runs"},
    {"dnd on|off", nullptr, nullptr,
     "turn do-not-disturb on or off, and wait up to 15 s for the gateway to confirm it"},
    {"stop", nullptr, nullptr, "stop the running node cleanly (it signs off) and end it"},
    {"log", nullptr, nullptr, "print the running node's recent progress lines (the last 1000)"},
};

constexpr const char* kNodeCommandsText =
    "`quillmere-node status`, `dnd on|off`, `stop` and `log` reach the node that runs in this "
    "session (the systemd user service, or `--headless`) over D-Bus on the session bus; they "
    "never start one, though another client's call to the node's bus name does (D-Bus "
    "activation).";

constexpr Item kExitCodes[] = {
    {"0", "clean stop, or a command done"},
    {"1", "sign-in refused or not written, or a command refused (reason printed)"},
    {"2", "no gateway configured"},
    {"3", "not signed in"},
    {"5", "rejected from the phone"},
    {"6", "deleted from the phone"},
    {"7", "account switched to another number"},
    {"8", "account deleted"},
    {"9", "the gateway asked the node to exit"},
    {"10", "another node runs in this session (it owns the bus name)"},
    {"64", "bad arguments"},
    {"69", "a command found no running node, or no session bus"},
    {"75", "a command's node is stopped or not online, or no confirmation in time"},
};

// The D-Bus interface, for the manual page.
constexpr const char* kBus[] = {
    "The headless node owns the name `com.bramblecove.QuillmereNode` on the session bus "
    "(`DBUS_SESSION_BUS_ADDRESS`, else `$XDG_RUNTIME_DIR/bus`) and exports the interface "
    "`com.bramblecove.QuillmereNode1` at `/com/bramblecove/QuillmereNode` (introspectable). "
    "Without a session bus it runs without the interface and says so once; when another process "
    "owns the name it exits with 10. The name is activatable: a call to it while no node runs, "
    "from a client that allows auto-start, starts the systemd user service (or `quillmere-node "
    "--headless` where the bus does not start services through systemd).",
    "Properties, read-only, each change announced with `PropertiesChanged`: `State` (s: "
    "`connecting`, `online`, `offline` while it reconnects, `stopped`), `RegistrationStatus` (s: "
    "the gateway's last word, such as `pending` or `registered`), `Dnd` (b), `UserName` (s), "
    "`Version` (s); and `ManagedBy` (s: `systemd` when a systemd unit runs the node, else empty; "
    "fixed, never announced).",
    "Methods: `Start()` starts a stopped service, and replaces an `offline` one with a fresh one "
    "that signs in at once; `Stop()` stops it (it signs off, `host.json` "
    "reads `udp_port_svc` 0) and the node waits; `SetDnd(b)` asks the gateway, and `Dnd` follows "
    "its answer; `Quit()` stops cleanly and ends the node; `Progress()` returns the recent "
    "progress lines (as), `ProgressEntries()` the same lines with the user each concerns and "
    "its kind (a(ssu)). Errors: `com.bramblecove.QuillmereNode1.Error.NotRunning`, "
    "`AlreadyRunning`, `NotOnline` and `Failed` in the same namespace.",
    "Signal `StatusEvent(u type, u subtype, s kind, s status, s message, a{ss} details)`, one a "
    "status event: its family (1 state and notices, 2 progress), its subtype and the name of its "
    "kind (such as `registration`, `dnd`, `network-off`, `gateway-lookup`, `sending-file`), its "
    "status word and message, and its further fields (`ip`, `port`, `version`, `remote`, `size`, "
    "`fname`).",
};

constexpr const char* kSummary =
    "Turns this computer into the home server of the signed-in Quillmere account.";

// The manual page's own sections.
constexpr const char* kDescription[] = {
    "`quillmere-node` turns this computer into the home server of the Quillmere account that the "
    "desktop client, or `quillmere-node sign-in`, signed in. It keeps one secure WebSocket to the "
    "cloud gateway and serves the account's shared folders (collections) to the account's phones "
    "and permitted contacts over WebRTC data channels.",
    "Without `--headless` it becomes the tray application of the desktop "
    "(`/usr/libexec/quillmere-node/quillmere-tray`): a status item whose menu opens Quillmere, "
    "starts or stops the node, switches do-not-disturb and shows the progress log, and desktop "
    "notifications. The tray is a client of the node's D-Bus interface: it shows the node that "
    "runs in the session (the systemd user service) or, when none does, starts its own "
    "`quillmere-node --headless` with the same options, which ends with it. Quit stops only a "
    "node the tray started. It registers itself to start at login and, until the desktop client "
    "has signed in, waits for the sign-in record.",
    "With `--headless` it runs without a desktop, for a home server: status lines go to standard "
    "error with a time stamp or, when standard error is the systemd journal, to the journal with "
    "their priority. Commands are read from standard input. SIGINT and SIGTERM stop it cleanly: it "
    "signs off, and `host.json` reads `udp_port_svc` 0.",
};

constexpr Item kEnvironment[] = {
    {"XDG_CONFIG_HOME",
     "where the application folder lies (`Quillmere` below it); `~/.config` when unset"},
    {"SSL_CERT_FILE",
     "a file of CA certificates to trust for the gateway instead of the system's store"},
    {"QUILLMERE_NETWORK_STATUS_FILE",
     "read network availability from this file (`up`, `down`, anything else: unknown) instead of "
     "the "
     "network monitor"},
    {"QUILLMERE_INDEX_SETTLE_MS",
     "the quiet time in milliseconds (0 to 60000, default 2000) after a change in a collection "
     "before its listing follows"},
    {"QUILLMERE_INDEX_MAX_WATCHES",
     "the folders watched at most across the collections (default 65536; 0: none, every "
     "collection is scanned when a phone asks)"},
    {"JOURNAL_STREAM",
     "set by systemd; when it names standard error, `--headless` writes its status lines to the "
     "journal"},
    {"INVOCATION_ID",
     "set by systemd for a unit's processes; when it is set and `SYSTEMD_EXEC_PID`, where set, is "
     "the node's own process, the node's `ManagedBy` property reads `systemd`"},
};

constexpr Item kFiles[] = {
    {"$XDG_CONFIG_HOME/Quillmere/recent_login.json",
     "the sign-in record, written by the desktop client or by `quillmere-node sign-in`; the node "
     "starts "
     "only when it exists"},
    {"$XDG_CONFIG_HOME/Quillmere/<account>/host.json",
     "the account's host registry, shared with the desktop client (written by `sign-in`, or by the "
     "node "
     "at its first registration, where there is none); it keeps the node's device id; beside it "
     "the "
     "collections metadata, the activity logs and the node's work folders"},
    {"$XDG_CONFIG_HOME/autostart/com.bramblecove.QuillmereNode.desktop",
     "written by the tray application at launch so that it starts at login, removed at Quit"},
    {"/usr/lib/systemd/user/quillmere-node.service",
     "the systemd user service of the headless node"},
    {"/usr/share/dbus-1/services/com.bramblecove.QuillmereNode.service",
     "the D-Bus activation of the node's bus name, which starts the user service"},
    {"/usr/share/quillmere-node/com.bramblecove.QuillmereNode.desktop",
     "a copy of the login entry, for starting the tray at login without launching it once"},
};

constexpr const char* kService[] = {
    "On a home server, sign the node in first (`quillmere-node sign-in --ccode CC --mobile "
    "NUMBER`), "
    "as the user the service runs as. The headless node runs as a systemd user service: `systemctl "
    "--user enable --now quillmere-node` starts it now and at every start of the user's manager, "
    "and `journalctl "
    "--user -u quillmere-node` shows its status lines. To keep it running without a login session, "
    "`loginctl enable-linger` the user.",
    "The service is restarted after a crash, after 10 seconds, up to 5 times in 5 minutes; the "
    "exit "
    "codes above are final answers and are not restarted. It may write only below the home folder, "
    "`/media`, `/mnt` and `/run/media`, where the collections lie; the rest of the file system is "
    "read-only to it. A build without a built-in gateway needs `--gateway-url`: add it with "
    "`systemctl --user edit quillmere-node`.",
};

constexpr const char* kSeeAlso = "systemctl(1), journalctl(1), systemd.exec(5), loginctl(1)";

// One less than the usual 80 columns, so a full line does not touch the terminal's edge.
constexpr size_t kWidth = 79;
// The column where option descriptions start; continuation lines are indented to it as well.
constexpr size_t kTermColumn = 22;

// Backquotes dropped.
std::string Plain(std::string_view text) {
    // Runs before the wrapping, so that widths count only the characters that are printed.
    std::string out;
    for (char c : text)
        if (c != '`') out += c;
    return out;
}

// Words of text, wrapped to lines that start with indent and end before kWidth; the first line
// continues after `first` characters already written.
std::string Wrap(const std::string& text, size_t indent, size_t first) {
    // The column counts what already stands on the current line, including text the caller wrote
    // before this call, which is why first is passed in.
    std::string out;
    size_t column = first;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view word(text.data() + pos, end - pos);
        // The 1 is the blank before the word. At column 70 a word of 8 characters still fits,
        // ending at 79, and one of 9 moves down. A word too long for any line is not split: it
        // stands on its own line and runs over, as a line holding nothing but its indent is not
        // broken again.
        if (column > indent && column + 1 + word.size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            // Only the first word can find the column short of the indent. After "  --headless",
            // 12 characters, it is padded by 10 blanks to reach column 22. When the column equals
            // the indent, no branch applies and the word follows directly.
            ++column;
        } else if (column < indent) {
            out += std::string(indent - column, ' ');
            column = indent;
        }
        out += word;
        column += word.size();
        // Steps over the blank; after the last word this lies past the end, which stops the loop.
        pos = end + 1;
    }
    return out + "\n";
}

// A roff text line: backslashes and minus signs escaped in literals, which become bold; a line
// that would start with a control character is guarded.
std::string Roff(std::string_view text, bool literal = false) {
    // Each backquote switches between bold and roman, so `--app-dir` becomes \fB\-\-app\-dir\fR.
    // Starting with literal set escapes the minus signs but writes no font change, for callers
    // whose macro already sets the font.
    std::string out;
    for (char c : text) {
        if (c == '`') {
            literal = !literal;
            out += literal ? "\\fB" : "\\fR";
        } else if (c == '\\') {
            // A backslash starts a roff escape, so one in the text has to be written as \e to be
            // printed.
            out += "\\e";
        } else if (c == '-' && literal) {
            // An unescaped minus may be set as a hyphen, which breaks an option copied from the
            // page. In running text it is left alone, where a hyphen is wanted.
            out += "\\-";
        } else {
            out += c;
        }
    }
    // A leading dot or apostrophe would make roff read the line as a request; \& prints nothing
    // but moves it from the first place. Checking only the start is enough because the table texts
    // contain no line breaks.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string Paragraphs(const char* const* begin, const char* const* end) {
    std::string out;
    // The separator goes between paragraphs and not before the first, since the section heading
    // already starts one.
    for (auto p = begin; p != end; ++p) out += (p == begin ? "" : ".PP\n") + Roff(*p) + "\n";
    return out;
}

std::string RoffItems(const char* section, const Item* begin, const Item* end, const char* font) {
    std::string out = std::string(".SH ") + section + "\n";
    for (const Item* i = begin; i != end; ++i)
        out +=
            std::string(".TP\n") + font + " " + Roff(i->term, true) + "\n" + Roff(i->text) + "\n";
    return out;
}

}  // namespace

std::string HelpText() {
    std::string out =
        "Usage: quillmere-node [--headless] [options]\n"
        "       quillmere-node sign-in --ccode CC --mobile NUMBER [sign-in options]\n"
        "       quillmere-node status | dnd on|off | stop | log\n\n";
    out += std::string(kSummary) + "\n\n";
    auto options = [&](const Option* begin, const Option* end) {
        for (const Option* o = begin; o != end; ++o) {
            std::string term =
                std::string("  ") + o->name + (o->value ? std::string(" ") + o->value : "");
            if (term.size() + 1 > kTermColumn) term += "\n" + std::string(kTermColumn, ' ');
            out += term + Wrap(Plain(o->text), kTermColumn,
                               term.size() > kTermColumn ? kTermColumn : term.size());
        }
    };
    options(std::begin(kOptions), std::end(kOptions));
    out += "\n" + Wrap(Plain(kSignInText), 0, 0) + "\nSign-in options:\n";
    options(std::begin(kSignInOptions), std::end(kSignInOptions));
    out += "\n" + Wrap(Plain(kNodeCommandsText), 0, 0) + "\nCommands:\n";
    options(std::begin(kNodeCommands), std::end(kNodeCommands));
    // A list item stays on one line: its blanks are kept from the wrapping until it is done.
    constexpr char kKeep = '\x1f';
    auto list = [&](std::string text, const Item* begin, const Item* end, bool withText,
                    char separator) {
        for (const Item* i = begin; i != end; ++i) {
            std::string item = std::string(i->term) + (withText ? std::string(" ") + i->text : "");
            std::replace(item.begin(), item.end(), ' ', kKeep);
            text += " " + item + (i == end - 1 ? '.' : separator);
        }
        std::string wrapped = Wrap(text, 0, 0);
        std::replace(wrapped.begin(), wrapped.end(), kKeep, ' ');
        return wrapped;
    };
    out += "\n" + list("Headless commands on standard input, one a line:", std::begin(kCommands),
                       std::end(kCommands), false, ',');
    out += "\n" + list("Exit codes:", std::begin(kExitCodes), std::end(kExitCodes), true, ';');
    out += "\n" + Wrap(
                      "The manual page quillmere-node(1) describes the files, the environment and "
                      "the systemd user "
                      "service.",
                      0, 0);
    return out;
}

std::string ManPage(const std::string& version) {
    std::string out = ".TH QUILLMERE\\-NODE 1 \"\" \"quillmere\\-node " + Roff(version) +
                      "\" \"User Commands\"\n";
    out += ".SH NAME\nquillmere\\-node \\- home server of a Quillmere account\n";
    out +=
        ".SH SYNOPSIS\n.B quillmere\\-node\n[\\fB\\-\\-headless\\fR] [\\fIoptions\\fR]\n.br\n"
        ".B quillmere\\-node\n\\fB\\-\\-version\\fR | \\fB\\-\\-help\\fR\n.br\n"
        ".B quillmere\\-node sign\\-in\n\\fB\\-\\-ccode\\fR \\fICC\\fR \\fB\\-\\-mobile\\fR "
        "\\fINUMBER\\fR "
        "[\\fIsign\\-in options\\fR]\n.br\n"
        ".B quillmere\\-node\n\\fBstatus\\fR | \\fBdnd on\\fR|\\fBoff\\fR | \\fBstop\\fR | "
        "\\fBlog\\fR\n";
    out += ".SH DESCRIPTION\n" + Paragraphs(std::begin(kDescription), std::end(kDescription));
    auto options = [&](const Option* begin, const Option* end) {
        for (const Option* o = begin; o != end; ++o) {
            const std::string name = Roff(o->name, true);
            out += ".TP\n" + (o->value ? ".BI " + name + " \" " + o->value + "\"" : ".B " + name) +
                   "\n" + Roff(o->text) + "\n";
        }
    };
    out += ".SH OPTIONS\n";
    options(std::begin(kOptions), std::end(kOptions));
    out += ".SH SIGN-IN\n" + Roff(kSignInText) + "\n";
    options(std::begin(kSignInOptions), std::end(kSignInOptions));
    out += ".SH COMMANDS\n" + Roff(kNodeCommandsText) + "\n";
    options(std::begin(kNodeCommands), std::end(kNodeCommands));
    out += ".SH D-BUS INTERFACE\n" + Paragraphs(std::begin(kBus), std::end(kBus));
    out += RoffItems("HEADLESS COMMANDS", std::begin(kCommands), std::end(kCommands), ".B");
    out += RoffItems("EXIT STATUS", std::begin(kExitCodes), std::end(kExitCodes), ".B");
    out += RoffItems("ENVIRONMENT", std::begin(kEnvironment), std::end(kEnvironment), ".B");
    out += RoffItems("FILES", std::begin(kFiles), std::end(kFiles), ".I");
    out += ".SH SYSTEMD USER SERVICE\n" + Paragraphs(std::begin(kService), std::end(kService));
    out += ".SH SEE ALSO\n" + Roff(kSeeAlso) + "\n";
    return out;
}

std::string BashCompletion() {
    std::string words, signInWords, dirs, files, typed;
    auto collect = [&](const Option* begin, const Option* end, std::string& into) {
        for (const Option* o = begin; o != end; ++o) {
            into += (into.empty() ? "" : " ") + std::string(o->name);
            if (!o->value) continue;
            std::string& list = !o->completion                             ? typed
                                : std::string_view(o->completion) == "dir" ? dirs
                                                                           : files;
            // An option of both lists is completed once.
            if (("|" + list + "|").find("|" + std::string(o->name) + "|") == std::string::npos)
                list += (list.empty() ? "" : "|") + std::string(o->name);
        }
    };
    collect(std::begin(kOptions), std::end(kOptions), words);
    collect(std::begin(kSignInOptions), std::end(kSignInOptions), signInWords);
    std::string out =
        "# bash completion for quillmere-node\n_quillmere_node() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    case $prev in\n";
    if (!dirs.empty())
        out += "        " + dirs +
               ") compopt -o filenames; COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
    if (!files.empty())
        out += "        " + files +
               ") compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    if (!typed.empty()) out += "        " + typed + ") COMPREPLY=(); return ;;\n";
    // The commands' first words; "dnd" takes "on" or "off", the others nothing.
    std::string commands;
    for (const Option& c : kNodeCommands) {
        const std::string_view name(c.name);
        commands += " " + std::string(name.substr(0, name.find(' ')));
    }
    out +=
        "    esac\n    if [[ ${COMP_WORDS[1]} == sign-in && $COMP_CWORD -gt 1 ]]; then\n"
        "        COMPREPLY=($(compgen -W '" +
        signInWords +
        "' -- \"$cur\"))\n"
        "    elif [[ ${COMP_WORDS[1]} == dnd && $COMP_CWORD -eq 2 ]]; then\n"
        "        COMPREPLY=($(compgen -W 'on off' -- \"$cur\"))\n"
        "    elif [[ $COMP_CWORD -gt 1 && ' " +
        commands.substr(1) +
        " ' == *\" ${COMP_WORDS[1]} \"* ]]; then\n"
        "        COMPREPLY=()\n"
        "    else\n        COMPREPLY=($(compgen -W '" +
        words + " sign-in" + commands +
        "' -- \"$cur\"))\n    fi\n}\n"
        "complete -F _quillmere_node quillmere-node\n";
    return out;
}

}  // namespace Usage
