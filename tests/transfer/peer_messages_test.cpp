/*
 * Checks the translation between the JSON peers exchange and the typed values the node works with,
 * in both directions and with no fixture or network. The parsers fill an out parameter and return
 * whether the message is acceptable, with an error text for a refusal. The builders are compared
 * with the JSON they must produce. Much of the input is deliberately loose, such as numbers and
 * booleans sent as text, because the parsers must accept those forms yet refuse values of the
 * wrong kind.
 */
#include <gtest/gtest.h>

#include "transfer/PeerMessages.h"

using nlohmann::json;

TEST(PeerMessages, ControlMessagesKeepTheirTypesAndSayWhatIsWrong) {
    struct Case {
        const char* what;
        json msg;
        bool ok;
        std::string fileId;  // top level
        bool useSignalling;
    };
    // Leniency has limits here: a number is taken as an id by its decimal text, but the number 1
    // does not count as true for a flag. Objects and arrays in place of a text are refused, not
    // converted.
    const Case cases[] = {
        {"a plain close",
         {{"session", "file"}, {"type", "close"}, {"file_id", "f1"}},
         true,
         "f1",
         false},
        {"a name with a quote stays a quote",
         {{"session", "file"}, {"file_id", "My \"best\" shot.jpg"}},
         true,
         "My \"best\" shot.jpg",
         false},
        {"an id as a number is its decimal text", {{"file_id", 42}}, true, "42", false},
        {"true and \"true\" are alike", {{"useSignallingChannelForMedia", true}}, true, "", true},
        {"\"true\"", {{"useSignallingChannelForMedia", "true"}}, true, "", true},
        {"anything else is false", {{"useSignallingChannelForMedia", 1}}, true, "", false},
        {"an object where a text belongs", {{"session", {{"a", 1}}}}, false, "", false},
        {"an array where a text belongs", {{"file_id", json::array({"x"})}}, false, "", false},
        {"a query that is no object", {{"session", "file"}, {"query", "x"}}, false, "", false},
        {"details that are no object", {{"response_details", 5}}, false, "", false},
        {"not an object", json::array({1}), false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that no row can pass on values or an error left by the row
        // before.
        peer::Control control;
        std::string error;
        EXPECT_EQ(peer::ParseControl(c.msg, control, error), c.ok);
        // The error text is empty exactly when parsing succeeds. After a failure the control's
        // fields are not looked at.
        EXPECT_EQ(error.empty(), c.ok) << error;
        if (!c.ok) continue;
        EXPECT_EQ(control.fileId, c.fileId);
        EXPECT_EQ(control.useSignallingChannel, c.useSignalling);
    }
    peer::Control ack;
    std::string error;
    ASSERT_TRUE(peer::ParseControl({{"response", "accept-ack"}}, ack, error));
    EXPECT_TRUE(ack.AcceptAck());
    // The same object is parsed into again, so the new response has to replace "accept-ack". A
    // plain "accept" is the node's own answer and must not pass for the peer's acknowledgement.
    ASSERT_TRUE(peer::ParseControl({{"response", "accept"}}, ack, error));
    EXPECT_FALSE(ack.AcceptAck());
}

TEST(PeerMessages, CountsAndRanges) {
    struct Case {
        json value;
        bool ok;
        std::optional<uint64_t> count;
    };
    // Null counts as not given: it succeeds and leaves the count empty, unlike a malformed value,
    // which fails. 9007199254740992 is 2^53, up to which a double holds every whole number
    // exactly, and it is still accepted.
    const Case counts[] = {
        {nullptr, true, std::nullopt},
        {7, true, 7},
        {"7", true, 7},  // numbers as strings
        {9007199254740992ull, true, 9007199254740992ull},
        {9223372036854775808ull, false,
         std::nullopt},  // 2^63: beyond what every peer reads exactly
        {"9223372036854775808", false, std::nullopt},
        {-1, false, std::nullopt},
        {"-1", false, std::nullopt},
        {1.5, false, std::nullopt},
        {"12abc", false, std::nullopt},
        {json::object(), false, std::nullopt},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.value.dump());
        std::optional<uint64_t> out;
        std::string error;
        EXPECT_EQ(peer::Count({{"file_size", c.value}}, "file_size", out, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.count);
        }
    }

    struct Range {
        json start, end;
        bool ok;
    };
    // The file is taken to be 100 bytes long, so valid positions run from 0 to 99. "99" to "99"
    // asks for the last byte alone, "100" to "99" starts after its end, and "0" to "100" goes one
    // byte too far.
    const Range ranges[] = {
        {"0", "0", true},           {0, 99, true},        {"10", "99", true},
        {"99", "99", true},         {"100", "99", false}, {"0", "100", false},
        {"-1", "5", false},         {"", "5", false},     {"a", "5", false},
        {json::object(), 5, false},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.start.dump() + "-" + r.end.dump());
        peer::RangeRequest out;
        std::string error;
        const json msg = {
            {"file_id", "f"}, {"seqno", "1"}, {"start_byte", r.start}, {"end_byte", r.end}};
        EXPECT_EQ(peer::ParseRangeRequest(msg, 100, out, error), r.ok) << error;
    }
}

TEST(PeerMessages, FileQueriesAndHeaders) {
    peer::FileQuery q;
    std::string error;
    // One query mixes real booleans with their text forms, and a size sent as text. The name holds
    // the two UTF-8 bytes of an accented letter, which must come through unchanged.
    ASSERT_TRUE(peer::ParseFileQuery({{"file_id", "f"},
                                      {"file_name", "caf\xc3\xa9.jpg"},
                                      {"download", true},
                                      {"uploading", "true"},
                                      {"is_streaming", "false"},
                                      {"file_size", "12"}},
                                     q, error));
    EXPECT_EQ(q.fileName, "caf\xc3\xa9.jpg");
    EXPECT_TRUE(q.download);
    EXPECT_TRUE(q.uploading);
    EXPECT_FALSE(q.streaming);
    // The text the peer sent for is_streaming is kept beside the parsed flag, so both forms can be
    // read afterwards.
    EXPECT_EQ(q.streamingText, "false");
    EXPECT_EQ(q.fileSize, 12u);
    EXPECT_FALSE(peer::ParseFileQuery({{"file_size", -5}}, q, error));
    EXPECT_FALSE(peer::ParseFileQuery({{"file_name", json::array()}}, q, error));

    peer::FileHeader h;
    // The tab in the name must survive as a character of the name. The chunk count and the last
    // flag come as text, while the size is a number.
    ASSERT_TRUE(peer::ParseFileHeader({{"first", true},
                                       {"fileId", "f"},
                                       {"collectionId", "c"},
                                       {"filename", "a\tb"},
                                       {"filesize", 5},
                                       {"chunks", "1"},
                                       {"last", "true"}},
                                      h, error));
    EXPECT_EQ(h.fileName, "a\tb");
    EXPECT_EQ(h.fileSize, 5u);
    EXPECT_TRUE(h.last);
    EXPECT_FALSE(peer::ParseFileHeader({{"first", true}, {"fileId", "f"}, {"chunks", 1}}, h, error))
        << "a first header must say its size";
    EXPECT_FALSE(peer::ParseFileHeader(
        {{"first", true}, {"filesize", 9223372036854775807ll}, {"chunks", 1}}, h, error));
    ASSERT_TRUE(
        peer::ParseFileHeader({{"last", true}}, h, error));  // a later header says nothing more
    // The header object was filled as a first one above, so this also shows that parsing clears
    // the flag when the key is absent.
    EXPECT_FALSE(h.first);
}

TEST(PeerMessages, WhatTheNodeSends) {
    json resp = peer::Answer(peer::session::kFile, "c1", "");
    EXPECT_EQ(resp, (json{{"session", "file"}, {"collection_id", "c1"}}));
    // An empty gid is normally left out, as in the answer above. The last argument asks for the
    // key even when it has no value.
    EXPECT_EQ(peer::Answer(peer::session::kThumbnails, "c1", "", true)["gid"], "");
    EXPECT_EQ(peer::Reject(resp, "Not a host"),
              (json{{"session", "file"},
                    {"collection_id", "c1"},
                    {"response", "reject"},
                    {"response_details", {{"reason", "Not a host"}}}}));
    // The envelope around a message on the signalling channel; the receiver finds the original
    // under "msg".
    EXPECT_EQ(peer::Signal({{"a", 1}}), (json{{"type", "signal"}, {"msg", {{"a", 1}}}}));
    const json greeting = peer::Greeting(2, 4, "f1");
    EXPECT_EQ(greeting["msg"], "Data channel opened. size: 2, data_channel_id: 4, channel_id: f1");
    EXPECT_EQ(greeting["client"], "homeserver");

    // The first and last flags are left untouched, so the expectations below also fix what they
    // start as. The size is one byte more than a full slice of 262144, hence two chunks.
    peer::HeaderFields h;
    h.fileId = "f";
    h.fileName = "My \"best\" shot.jpg";
    h.fileSize = 262145;
    h.chunks = 2;
    const json header = peer::Header(h);
    EXPECT_EQ(header["filename"], "My \"best\" shot.jpg");
    EXPECT_EQ(header["filesize"], 262145);
    EXPECT_EQ(header["last"], false);
    EXPECT_EQ(header["first"], true);
    EXPECT_EQ(header["type"], "file");
    // A key for an internal file appears in no ordinary header, not even as false.
    EXPECT_FALSE(header.contains("internal_file"));
}
