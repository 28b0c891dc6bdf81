/*
 * Holds a listing as a tree of folder records and derives the rest from it by recursion: JSON
 * text, JSON values, the collection digest, lookups by path or id, and a new version with one
 * folder swapped. Count and newest must be summed from the leaves up before Digest reads them:
 * SumAll does so for a fresh tree, Replace for the folders it copies. Text and values are built by
 * separate routes that must agree on keys and their order. Lookups return pointers into the tree,
 * so the caller must hold on to the root while using them.
 */
#include "store/ListingTree.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/StringUtil.h"

namespace {

// The time value of an all-zero broken-down local time as mktime normalises it: the digest's
// starting point (as Collections::GenerateMd5 has it).
int64_t baseTime() {
    std::tm tm{};
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

// to_chars writes no terminator, so the pointer it returns bounds the append. The longest value,
// -9223372036854775808, takes 20 characters and fits.
void appendNumber(std::string& out, int64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void appendUnsigned(std::string& out, uint64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The code points of UTF-8 text by StringUtil::ToWide's rules (without its log lines); false
// when text is not UTF-8 as those rules read it.
bool codePoints(std::string_view s, std::vector<uint32_t>& out) {
    // Emptied first because digestFolder reuses one vector for many names. After false, out holds
    // only the characters before the bad one, so callers read it only after true.
    out.clear();
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t length = StringUtil::Utf8Char(s, i, cp);
        if (length == 0) return false;
        out.push_back(cp);
        i += length;
    }
    return true;
}

// The decimal text of each byte value: a path's characters are mostly ASCII, written from here.
struct Decimal {
    char text[3];
    unsigned char length;
};
// Leading zeros are left out: 7 gives "7", and 105 gives 1, then 10 % 10 = 0, then 5. There is no
// terminator; length bounds the text.
constexpr std::array<Decimal, 256> kDecimals = [] {
    std::array<Decimal, 256> table{};
    for (int v = 0; v < 256; ++v) {
        Decimal& d = table[static_cast<size_t>(v)];
        if (v >= 100) d.text[d.length++] = static_cast<char>('0' + v / 100);
        if (v >= 10) d.text[d.length++] = static_cast<char>('0' + v / 10 % 10);
        d.text[d.length++] = static_cast<char>('0' + v % 10);
    }
    return table;
}();

bool isAscii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Appends numbers joined by commas.
void appendCodes(std::string& out, const std::vector<uint32_t>& codes) {
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i) out += ',';
        appendUnsigned(out, codes[i]);
    }
}
void appendBytes(std::string& out, std::string_view bytes) {
    // At most four bytes a byte: room is made once.
    const size_t at = out.size();
    // Sized for three digits and a comma per byte, then cut to what was written: "a/" adds eight
    // bytes, of which "97,47" fills five. p stays valid because nothing resizes out in between.
    out.resize(at + 4 * bytes.size());
    char* p = out.data() + at;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) *p++ = ',';
        const Decimal& d = kDecimals[static_cast<unsigned char>(bytes[i])];
        for (unsigned char k = 0; k < d.length; ++k) *p++ = d.text[k];
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

// MD5 over text given in parts, buffered so that short parts cost no call each.
class Md5Stream {
public:
    Md5Stream() : mCtx(EVP_MD_CTX_new()) {
        static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        mOk = md5 != nullptr && mCtx != nullptr && EVP_DigestInit_ex(mCtx, md5, nullptr) == 1;
        mBuffer.reserve(kFlush + 4096);
    }
    ~Md5Stream() { EVP_MD_CTX_free(mCtx); }
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    std::string& Buffer() { return mBuffer; }
    // Below 64 KiB this does nothing unless forced, so it can be called after each file; Final
    // forces it, or a short text would never reach the digest. One failed update leaves mOk false,
    // and Final then gives "".
    void Flush(bool always = false) {
        if (!always && mBuffer.size() < kFlush) return;
        if (mOk && EVP_DigestUpdate(mCtx, mBuffer.data(), mBuffer.size()) != 1) mOk = false;
        mBuffer.clear();
    }
    std::string Final() {
        Flush(true);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!mOk || EVP_DigestFinal_ex(mCtx, md, &len) != 1) return "";
        return StringUtil::Hex(md, len);
    }

private:
    static constexpr size_t kFlush = 64 * 1024;
    EVP_MD_CTX* mCtx;
    bool mOk = false;
    std::string mBuffer;
};

struct DigestState {
    Md5Stream text;     // the digest's text after its head
    std::string sizes;  // "size:time;" of every file
    // Shared by the whole recursion, so it marks the first file of the tree, not of a folder.
    bool anyFile = false;
    std::vector<uint32_t> codes;
};

// Goes depth first in listing order, so the order of entries is part of the digest. For folder
// "/a" holding just file "b" of size 3 and time 10, text gains "[[47,97,47,98]" and sizes gains
// "3:10;". A sub-folder adds text only through the files below it.
void digestFolder(const ListingFolder& folder, DigestState& d) {
    // The folder's part of each of its files' paths, made once.
    const std::string prefix = folder.path + "/";
    std::vector<uint32_t> prefixCodes;
    const bool prefixValid = codePoints(prefix, prefixCodes);
    std::string prefixText;
    if (prefixValid) appendCodes(prefixText, prefixCodes);
    for (const ListingEntry& e : folder.children) {
        if (e.IsFolder()) {
            digestFolder(*e.folder, d);
            continue;
        }
        appendNumber(d.sizes, static_cast<int64_t>(e.size));
        d.sizes += ':';
        appendNumber(d.sizes, static_cast<int64_t>(e.mtime));
        d.sizes += ';';
        std::string& out = d.text.Buffer();
        out += d.anyFile ? ",[" : "[[";
        d.anyFile = true;
        // The path's code points, or its bytes where it is not UTF-8 (in ASCII the same).
        if (prefixValid && isAscii(e.name)) {
            out += prefixText;
            out += ',';
            appendBytes(out, e.name);
        } else if (prefixValid && codePoints(e.name, d.codes)) {
            out += prefixText;
            out += ',';
            appendCodes(out, d.codes);
        } else {
            // One bad part turns the whole path to bytes, even where the other part is valid
            // UTF-8. An "é" in it then gives 195,169 instead of its code point 233.
            appendBytes(out, prefix);
            out += ',';
            appendBytes(out, e.name);
        }
        out += ']';
        d.text.Flush();
    }
}

// A string without anything JSON escapes or checks: its text goes as it is.
bool plain(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

void appendHex(std::string& out, const std::array<unsigned char, 16>& bytes) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (const unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    out += '"';
}

// The keys are written in alphabetical order by hand because that is the order in which Node's
// sorted map comes out. A key added here must go in its sorted place, and into Node as well.
void appendChildrenOf(std::string& out, const ListingFolder& folder) {
    std::string path;  // the folder's path as JSON text, shared by its files
    ListingTree::AppendString(path, folder.path);
    out += '[';
    bool first = true;
    for (const ListingEntry& e : folder.children) {
        if (!first) out += ',';
        first = false;
        if (e.IsFolder()) {
            out += "{\"children\":";
            appendChildrenOf(out, *e.folder);
            out += ",\"fileId\":";
        } else {
            out += "{\"fileId\":";
        }
        appendHex(out, e.id);
        out += ",\"md5\":";
        appendHex(out, e.md5);
        if (!e.IsFolder()) {
            out += ",\"mime\":";
            ListingTree::AppendString(out, e.mime ? std::string_view(*e.mime) : std::string_view());
        }
        out += ",\"mtimems\":";
        ListingTree::AppendString(out, e.MtimeText());
        out += ",\"name\":";
        ListingTree::AppendString(out, e.name);
        out += ",\"path\":";
        if (e.IsFolder()) {
            ListingTree::AppendString(out, e.folder->path);
            out += ",\"type\":\"folder\"}";
        } else {
            out += path;
            out += ",\"size\":";
            appendUnsigned(out, e.size);
            out += ",\"type\":\"file\"}";
        }
    }
    out += ']';
}

// Takes one path component per call and rebuilds on the way back. With root "/a" and path
// "/a/b/c", at = 3 gives "b"; then at = 5 finds no slash, min turns npos into the length 6, and
// "c" is the last. A miss returns before anything is copied.
ListingPtr replaceBelow(const ListingFolder& folder, const std::string& path, size_t at,
                        const ListingPtr& sub, time_t mtime, std::string_view mtimeText) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view name(path.data() + at, slash - at);
    for (size_t i = 0; i < folder.children.size(); ++i) {
        const ListingEntry& e = folder.children[i];
        if (!e.IsFolder() || e.name != name) continue;
        ListingPtr changed;
        if (slash == path.size()) {
            changed = sub;
        } else {
            changed = replaceBelow(*e.folder, path, slash + 1, sub, mtime, mtimeText);
            if (!changed) return nullptr;
        }
        // The copy carries the same child pointers, so sibling folders stay shared and readers of
        // the old version see no change.
        auto copy = std::make_shared<ListingFolder>(folder);
        ListingEntry& entry = copy->children[i];
        entry.folder = std::move(changed);
        if (slash == path.size()) {
            // The folder's own entry: its time, and so its change digest, follow its contents.
            entry.mtime = mtime;
            entry.SetMtimeText(mtimeText);
            ListingTree::FromHex(StringUtil::Md5("null" + std::string(mtimeText)), entry.md5);
        }
        // Must come after the new folder pointer and time are in place, since both feed the sums.
        // Each level sums after the one below it, and sub's own figures must already be set.
        copy->Sum();
        return copy;
    }
    return nullptr;
}

}  // namespace

void ListingEntry::SetMtimeText(std::string_view text) {
    mtimeLength = static_cast<unsigned char>(std::min(text.size(), mtimeText.size()));
    std::memcpy(mtimeText.data(), text.data(), mtimeLength);
}

// Reads the sub-folders' figures as they stand, so those must be summed first. With own 3, a real
// sub-folder counting 2 and a linked one counting 7, count is 5. The linked folder's times still
// take part in newest.
void ListingFolder::Sum() {
    count = own;
    newest = INT64_MIN;
    for (const ListingEntry& e : children) {
        newest = std::max(newest, static_cast<int64_t>(e.mtime));
        if (!e.IsFolder()) continue;
        newest = std::max(newest, e.folder->newest);
        // FileUtil::Count does not follow links: a linked folder is counted where it lies.
        if (!e.link) count += e.folder->count;
    }
}

// Sub-folders go first because Sum reads their figures. It writes through pointers to const, so it
// may run only while no other thread can see the tree.
void ListingTree::SumAll(ListingFolder& folder) {
    for (ListingEntry& e : folder.children)
        if (e.IsFolder()) SumAll(const_cast<ListingFolder&>(*e.folder));  // not yet published
    folder.Sum();
}

std::string ListingTree::Hex(const std::array<unsigned char, 16>& bytes) {
    return StringUtil::Hex(bytes.data(), bytes.size());
}

// Letters must be lowercase. A bad digit can leave bytes partly overwritten when false is
// returned. The pair "3f" gives 3 << 4 | 15 = 63.
bool ListingTree::FromHex(std::string_view text, std::array<unsigned char, 16>& bytes) {
    if (text.size() != 32) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

void ListingTree::AppendString(std::string& out, std::string_view text) {
    if (plain(text)) {
        out += '"';
        out.append(text);
        out += '"';
        return;
    }
    // Escapes and text that is not UTF-8 are written as the JSON library writes them.
    out += JsonUtil::Compact(json(std::string(text)));
}

// For a folder, Children calls back here for each entry, which brings in the whole subtree. The
// put calls must stay in sorted key order for the insertion hint to be right.
json ListingTree::Node(const ListingEntry& e, const std::string& parentPath) {
    json::object_t fields;
    // Keys go in already sorted, each appended at the end of the object's map.
    auto put = [&fields](const char* key, json value) {
        fields.emplace_hint(fields.end(), key, std::move(value));
    };
    if (e.IsFolder()) put("children", Children(*e.folder));
    put("fileId", Hex(e.id));
    put("md5", Hex(e.md5));
    if (!e.IsFolder()) put("mime", e.mime ? *e.mime : std::string());
    put("mtimems", std::string(e.MtimeText()));
    put("name", e.name);
    if (e.IsFolder()) {
        put("path", e.folder->path);
        put("type", "folder");
    } else {
        put("path", parentPath);
        put("size", e.size);
        put("type", "file");
    }
    return json(std::move(fields));
}

json ListingTree::Children(const ListingFolder& folder) {
    json::array_t children;
    children.reserve(folder.children.size());
    for (const ListingEntry& e : folder.children) children.push_back(Node(e, folder.path));
    return json(std::move(children));
}

void ListingTree::AppendChildren(std::string& out, const ListingFolder& folder) {
    appendChildrenOf(out, folder);
}

// Joins cid, count, newest time, path list and the MD5 of the sizes with "-". For cid "c", count
// 1, newest time 10 and the file "/a/b" the text starts "c-1-10-[[47,97,47,98]]-".
std::string ListingTree::Digest(const std::string& cid, const ListingFolder& root,
                                std::string& newestTime) {
    if (root.count == 0) return "";
    // Excluded entries are counted but not listed, so a counted tree may have no entry; newest is
    // then INT64_MIN and baseTime() takes its place.
    const int64_t newest = std::max(baseTime(), root.newest);
    DigestState d;
    std::string& head = d.text.Buffer();
    head.append(cid).append("-");
    appendUnsigned(head, root.count);
    head += '-';
    appendNumber(head, newest);
    head += '-';
    digestFolder(root, d);
    // digestFolder leaves the outer bracket open, and writes nothing at all when there is no file.
    d.text.Buffer() += d.anyFile ? "]" : "null";
    d.text.Buffer().append("-").append(StringUtil::Md5(d.sizes));
    std::tm tm{};
    const time_t nt = static_cast<time_t>(newest);
    localtime_r(&nt, &tm);
    char buf[32];
    const size_t n = StringUtil::TimeText(tm, buf);
    newestTime.assign(buf, n);
    return d.text.Final();
}

void ListingTree::Folders(const ListingFolder& folder, std::vector<std::string>& out) {
    for (const ListingEntry& e : folder.children) {
        if (!e.IsFolder()) continue;
        out.push_back(e.folder->path);
        Folders(*e.folder, out);
    }
}

const ListingFolder* ListingTree::FindFolder(const ListingFolder& root, const std::string& path) {
    if (path == root.path) return &root;
    const std::string& base = root.path;
    // A slash and at least one more character must follow the root's path. Under "/a" this turns
    // away "/abc", which has 'b' at index 2, and "/a/", which names nothing below.
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/')
        return nullptr;
    const ListingFolder* node = &root;
    // For "/a/b/c" under "/a", at runs 3, 5, 7 and stops past the length 6. A trailing slash
    // leaves an empty name to look up.
    for (size_t at = base.size() + 1; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view name(path.data() + at, slash - at);
        at = slash + 1;
        const ListingFolder* next = nullptr;
        for (const ListingEntry& e : node->children)
            if (e.IsFolder() && e.name == name) {
                next = e.folder.get();
                break;
            }
        if (next == nullptr) return nullptr;
        node = next;
    }
    return node;
}

namespace {
// The first match wins if ids repeat. parentPath is set only on a hit and points at a string
// inside the tree: the path of the holding folder, even when the entry found is itself a folder.
const ListingEntry* findById(const ListingFolder& folder, const std::array<unsigned char, 16>& id,
                             bool foldersOnly, const std::string** parentPath) {
    // In the listing's order, a folder before what lies in it, as a search of the JSON finds.
    for (const ListingEntry& e : folder.children) {
        if (e.IsFolder()) {
            if (e.id == id) {
                if (parentPath) *parentPath = &folder.path;
                return &e;
            }
            if (const ListingEntry* found = findById(*e.folder, id, foldersOnly, parentPath))
                return found;
        } else if (!foldersOnly && e.id == id) {
            if (parentPath) *parentPath = &folder.path;
            return &e;
        }
    }
    return nullptr;
}
}  // namespace

const ListingEntry* ListingTree::FindById(const ListingFolder& root, const std::string& fileId,
                                          bool foldersOnly, const std::string** parentPath) {
    std::array<unsigned char, 16> id{};
    if (!FromHex(fileId, id)) return nullptr;
    return findById(root, id, foldersOnly, parentPath);
}

// For the root's own path mtime and mtimeText go unused, since no entry describes the root.
ListingPtr ListingTree::Replace(const ListingPtr& root, const std::string& path, ListingPtr sub,
                                time_t mtime, std::string_view mtimeText) {
    if (!root) return nullptr;
    if (path == root->path) return sub;
    const std::string& base = root->path;
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/')
        return nullptr;
    return replaceBelow(*root, path, base.size() + 1, sub, mtime, mtimeText);
}
