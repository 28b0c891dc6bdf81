// What kind of file a name is: the rules that keep files and folders out of a listing, the MIME
// table, and the media kinds the phones show.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class FileTypes {
public:
    // Whether a listing leaves the entry out, by its extension (without the dot) and its name.
    static bool IsExcluded(bool isFolder, std::string_view ext, std::string_view name);

    // The MIME table, by extension as the table spells it: built on first use, then only read.
    using MimeMap = std::map<std::string, std::string, std::less<>>;
    static const MimeMap& Mimes();
    static void LoadMimes();
    // The MIME type of an extension (leading dots ignored, case kept): null, or "" from Mime,
    // for one the table does not know.
    static const std::string* MimeIn(const MimeMap& table, std::string_view ext);
    static std::string Mime(const std::string& ext);

    // The text after the last dot of a name, "" without one.
    static std::string Extension(const std::string& name);
    // 1 image, 2 audio, 3 video, 4 document, 0 anything else, by the name's ending.
    static int MediaKind(const std::string& name);

    static const std::vector<std::string> EXCLUDE_FILE_EXTS;
    static const std::vector<std::string> EXCLUDE_FILE_EXTS2;
    static const std::vector<std::string> EXCLUDE_FILES;
    static const std::vector<std::string> EXCLUDE_DIRS;
    static const std::vector<std::string> IMAGE_FILE_EXTS;
    static const std::vector<std::string> AUDIO_FILE_EXTS;
    static const std::vector<std::string> VIDEO_FILE_EXTS;
    static const std::vector<std::string> SUPPORTED_FILE_EXTS;
};
