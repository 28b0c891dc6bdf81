#include "transfer/ActivityLog.h"

#include <nlohmann/json.hpp>

#include "foundation/StringUtil.h"
#include "store/AppUtil.h"
#include "store/FileUtil.h"
#include "store/JsonUtil.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "WebRtcChannel::";
}

std::string ConvertFileSize(uint64_t bytes) {
    static const char* const kUnits[] = {"KB", "MB", "GB"};
    double x = static_cast<double>(bytes);
    std::string unit = "bytes";
    // Divides while the figure is above 1024, up to GB: dividing on in GB would show 2 TB as
    // "2.000000 GB".
    for (int pass = 0; pass < 3 && x > 1024; ++pass) {
        unit = kUnits[pass];
        x /= 1024;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%2f %s", x, unit.c_str());
    return text;
}

ActivityLog::ActivityLog(std::string folder) : mFolder(std::move(folder)) {}

std::string ActivityLog::FileName(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d-%02d-%02d.json", "FileProgress_", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday);
    return name;
}

bool ActivityLog::Append(const Entry& entry, int progress) {
    json record(json::value_t::object);
    for (const auto& [key, value] : entry) record[key] = value;
    record["progress"] = progress;
    const std::string name = FileName(std::time(nullptr));
    const std::string path = mFolder + name;
    std::lock_guard lock(mLock);
    if (!FileUtil::DirExists(mFolder) && !FileUtil::CreateFolder(mFolder)) {
        AppUtil::LogMe(kTag, "WriteActivityLog: unable to create [%s]", mFolder);
        return false;
    }
    std::string text;
    json doc;
    if (FileUtil::FileRead(path, text) && !text.empty())
        JsonUtil::ParseText(text, doc, "activity log");
    if (!doc.is_object()) {
        if (!text.empty())
            AppUtil::LogMe(kTag, "Update: unable to read actFile: [%s], activityInfo: [%s]", path,
                           record.dump());
        doc = json{{"fileName", name}};
    }
    if (!doc.contains("fpData") || !doc["fpData"].is_array()) doc["fpData"] = json::array();
    doc["fpData"].push_back(std::move(record));
    return FileUtil::FileWrite(path, doc.dump(2));
}
