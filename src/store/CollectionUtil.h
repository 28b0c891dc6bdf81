// The collections this account shares, with a snapshot of each hosted folder tree and a digest
// that tells peers whether it changed: metadata.json and its in-memory copy.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "store/JsonUtil.h"

class CollectionUtil {
public:
    using Fields = std::map<std::string, std::string>;

    static void UpdateCollection(const std::string& action, const Fields& fields, bool withHost);
    static void UpdateCollectionInfo(const json& message);
    static void UpdateHostInfo();
    static bool LoadMetaData();
    static void GenerateFullMetaData();
    static bool Generate(const json& collection, json& out);
    static std::string GenerateMd5(const std::string& cid, const std::string& dirPath, std::string& newestTime,
                                   bool top = true);
    static bool Update(const std::string& cid, const json& collection);
    static bool Get(const std::string& cid, json& out);
    static bool GetFileInfo(const json& collection, const std::string& fileId, json& out);
    static void GetSourceChild(const json& node, const std::string& fileId, bool foldersOnly, json& found);
    static void Size(const json& node, int& count);
    static bool IsFileMetadataMatched(const json& a, const json& b);

    static json GetCollections();
    static void Reset();

private:
    static void Bookkeep(const std::string& action);
    static bool WriteLocked();
    static void Md5Walk(const std::string& dirPath, int64_t& newest, int64_t& lastSeen, std::string& sizes);

    // One lock across each read-modify-write of metadata.json and each digest computation
    // (the digest's scratch state is shared).
    static std::recursive_mutex sLock;
    static json mCollections;
    static json mTmpCollectionMd5;
};
