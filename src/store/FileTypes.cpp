/*
 * Sorts file and folder names by matching them, without regard to ASCII case, against fixed tables
 * of lower-case entries. The exclusion test runs on views of the name, while MediaKind lowers a
 * copy and compares its ending. MIME lookups keep the case and share one table, which Mimes builds
 * on the first call; LoadMimes makes that call ahead of need. New table entries for names must be
 * lower case, since only the tested name is lowered.
 */
#include "store/FileTypes.h"

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/MimeTable.h"

const std::vector<std::string> FileTypes::EXCLUDE_FILE_EXTS = {
    ".ds_store", ".tmp", ".exe", ".dll", ".com", ".lnk", ".dex", ".msi", ".sh",
    ".bin",      ".bat", ".ps",  ".ps1", ".jar", ".pl",  ".vbs", ".ini"};
// Matched at the start of a file's name, not its end: "._photo.jpg" is left out.
const std::vector<std::string> FileTypes::EXCLUDE_FILE_EXTS2 = {"._"};
const std::vector<std::string> FileTypes::EXCLUDE_FILES = {"thumbs.db"};
const std::vector<std::string> FileTypes::EXCLUDE_DIRS = {".xcodeproj", ".xcworkspace"};
const std::vector<std::string> FileTypes::IMAGE_FILE_EXTS = {".jpg", ".png", ".jpeg", ".gif"};
const std::vector<std::string> FileTypes::AUDIO_FILE_EXTS = {".mp3"};
const std::vector<std::string> FileTypes::VIDEO_FILE_EXTS = {".mp4", ".mpeg", ".webm", ".mkv",
                                                             ".mov", ".ogg",  ".f4v",  ".3gp"};
const std::vector<std::string> FileTypes::SUPPORTED_FILE_EXTS = {
    ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".txt", ".log", ".htm", ".html"};

namespace {

constexpr const char* kTag = "FileTypes::";

// ASCII-only lower case, as StringUtil::Lower: names are compared byte for byte otherwise.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// text, lower-cased, equals / starts with / ends with the given lower-case table entry.
bool equalsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (lowerAscii(text[i]) != lower[i]) return false;
    return true;
}
bool startsWithLower(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() && equalsLower(text.substr(0, lower.size()), lower);
}
bool endsWithLower(std::string_view text, std::string_view lower) {
    // The size test must come first: with a shorter text the subtraction would wrap, and substr
    // throws for a start past the end.
    return text.size() >= lower.size() &&
           equalsLower(text.substr(text.size() - lower.size()), lower);
}

// The exclusion rules on views of the entry's extension and name, without copies: a listing asks
// once per entry.
bool excluded(bool isFolder, std::string_view ext, std::string_view name) {
    // Folders are held only against EXCLUDE_DIRS, so a folder called "thumbs.db" stays in the
    // listing.
    if (isFolder) {
        for (const auto& d : FileTypes::EXCLUDE_DIRS)
            if (endsWithLower(name, d)) return true;
        return false;
    }
    for (const auto& e : FileTypes::EXCLUDE_FILE_EXTS)
        if (equalsLower(ext, e) || (ext.empty() && equalsLower(name, e))) return true;
    for (const auto& p : FileTypes::EXCLUDE_FILE_EXTS2)
        if (startsWithLower(name, p)) return true;
    for (const auto& f : FileTypes::EXCLUDE_FILES)
        if (equalsLower(name, f)) return true;
    return false;
}

}  // namespace

bool FileTypes::IsExcluded(bool isFolder, std::string_view ext, std::string_view name) {
    return excluded(isFolder, ext, name);
}

// A local static is initialised by one thread while others wait, so concurrent first calls get the
// same finished table.
const FileTypes::MimeMap& FileTypes::Mimes() {
    // Built once, on first use, then only read: a listing looks it up for every file.
    static const MimeMap table = [] {
        MimeMap built;
        for (const auto& [ext, mime] : MimeTablePairs())
            built.emplace(ext, mime);  // first one wins
        return built;
    }();
    return table;
}

const std::string* FileTypes::MimeIn(const MimeMap& table, std::string_view ext) {
    // "..jpg" is looked up as "jpg"; an empty extension, or one of dots alone, has no start and
    // gives null.
    const size_t start = ext.find_first_not_of('.');
    if (start == std::string_view::npos) return nullptr;
    auto it = table.find(ext.substr(start));
    // The pointer leads into the table, so it is good only as long as the table is.
    return it == table.end() ? nullptr : &it->second;
}

std::string FileTypes::Mime(const std::string& ext) {
    const std::string* mime = MimeIn(Mimes(), ext);
    return mime ? *mime : "";
}

std::string FileTypes::Extension(const std::string& name) {
    // "a.tar.gz" gives "gz", ".profile" gives "profile", and a name ending in a dot gives "".
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

int FileTypes::MediaKind(const std::string& name) {
    Log::Debug(kTag, "MediaKind: filename: %s", name);
    const std::string lower = StringUtil::ToLower(name);
    const std::vector<std::string>* lists[] = {&IMAGE_FILE_EXTS, &AUDIO_FILE_EXTS, &VIDEO_FILE_EXTS,
                                               &SUPPORTED_FILE_EXTS};
    // The position in lists is the result less one, so their order is fixed: "Clip.MP4" matches at
    // index 2 and returns 3.
    for (int i = 0; i < 4; ++i)
        for (const auto& e : *lists[i])
            if (StringUtil::EndsWith(lower, e)) return i + 1;
    return 0;
}

void FileTypes::LoadMimes() {
    Mimes();
}
