/*
 * Tests the wire format of bridge requests and answers. parseRequest turns one JSON text into a
 * Request and fills the caller's id as soon as it can read one, so a refusal can still be answered
 * under that id. A transport-supplied origin can replace the message's. errorAnswer and
 * successAnswer build answer objects. messagesFor splits an answer's dump into parts that each fit
 * a size limit and join back into the same text.
 */
#include <gtest/gtest.h>

#include "bridge/protocol.h"

namespace bridge {
namespace {

// A call and a put show the fields each request type carries. Call args keep JSON nulls in place,
// and the id may be a number or a string.
TEST(BridgeProtocol, ParsesEachRequestTypeWithTheFieldsItNeeds) {
    Json id;
    const Request call = parseRequest(
        R"({"id":7,"type":"call","origin":"https://bank.example","page":"p1","object":3,"name":"QMAttachedSign","args":["CN=x",null,5]})",
        id);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(call.type, RequestType::Call);
    EXPECT_EQ(call.origin, "https://bank.example");
    EXPECT_EQ(call.page, "p1");
    EXPECT_EQ(call.object, 3u);
    EXPECT_EQ(call.name, "QMAttachedSign");
    ASSERT_EQ(call.args.size(), 3u);
    EXPECT_TRUE(call.args[1].is_null());

    const Request put = parseRequest(
        R"({"id":"a","type":"put","origin":"https://b","page":"p","object":1,"name":"MaxCompSize","value":102400})", id);
    EXPECT_EQ(id, "a");
    EXPECT_EQ(put.value, 102400);

    // A transport that knows the origin overrides what the message says.
    const std::string header = "https://real.example";
    EXPECT_EQ(parseRequest(R"({"id":1,"type":"closePage","origin":"https://fake.example","page":"p"})", id, &header).origin,
              header);
    // Even with no origin field at all, a closePage takes its origin from the header.
    EXPECT_EQ(parseRequest(R"({"id":1,"type":"closePage","page":"p"})", id, &header).origin, header);
}

// Every case must throw a BridgeError named Data. The id left behind is null when the text is not
// JSON, is not an object, is nested too deeply, or has no usable id. Anything found wrong after a
// valid id was read leaves that id, 4, in place.
TEST(BridgeProtocol, RefusesMalformedRequestsUnderTheirIdWhereThereIsOne) {
    struct Case {
        const char* name;
        std::string text;
        Json id;  // what the answer carries
    };
    const Case cases[] = {
        {"not JSON", "{not json", nullptr},
        {"not an object", "[1,2]", nullptr},
        {"no id", R"({"type":"hello"})", nullptr},
        {"id of a wrong type", R"({"id":[1],"type":"hello"})", nullptr},
        {"no type", R"({"id":4})", 4},
        {"unknown type", R"({"id":4,"type":"format"})", 4},
        {"create without an origin", R"({"id":4,"type":"create","page":"p","progId":"A.B"})", 4},
        {"an origin that is not a string", R"({"id":4,"type":"create","origin":1,"page":"p","progId":"A.B"})", 4},
        {"object zero", R"({"id":4,"type":"get","origin":"o","page":"p","object":0,"name":"x"})", 4},
        {"a negative object", R"({"id":4,"type":"get","origin":"o","page":"p","object":-3,"name":"x"})", 4},
        {"an empty member name", R"({"id":4,"type":"get","origin":"o","page":"p","object":1,"name":""})", 4},
        {"args not an array", R"({"id":4,"type":"call","origin":"o","page":"p","object":1,"name":"x","args":"a"})", 4},
        {"put without a value", R"({"id":4,"type":"put","origin":"o","page":"p","object":1,"name":"x"})", 4},
        {"nesting beyond any request", std::string(100, '[') + std::string(100, ']'), nullptr},
        {"a name longer than any member's", R"({"id":4,"type":"get","origin":"o","page":"p","object":1,"name":")" +
                                                std::string(300, 'x') + "\"}",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json id;
        try {
            // Expected to throw; reaching the next line means the input was accepted.
            parseRequest(c.text, id);
            ADD_FAILURE() << "accepted";
        } catch (const BridgeError& e) {
            EXPECT_EQ(e.name(), ErrorName::Data);
        }
        EXPECT_EQ(id, c.id);
    }
}

// The dumps list keys in alphabetical order, turn ErrorName::NotAllowed into the DOM name
// NotAllowedError, and leave out a null result instead of writing it as null.
TEST(BridgeProtocol, AnswersNameTheirErrorsAsTheDomDoes) {
    EXPECT_EQ(errorAnswer(3, ErrorName::NotAllowed, "no").dump(),
              R"({"error":{"message":"no","name":"NotAllowedError"},"id":3,"ok":false})");
    EXPECT_EQ(successAnswer(3, "x").dump(), R"({"id":3,"ok":true,"result":"x"})");
    EXPECT_EQ(successAnswer(3, nullptr).dump(), R"({"id":3,"ok":true})");
    // Bytes that are not UTF-8 (a member's message in another code page)
    // still make a valid answer.
    EXPECT_EQ(errorAnswer(1, ErrorName::Script, "bad \xB5\xC4 text")["error"]["message"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
}

// Each of the 3000 repeats adds a three-byte character, a quote, a backslash and an x: 6 bytes, so
// 18000 in all. The dump is longer still, because the quote and backslash are escaped. At each
// limit of 256, 1000 and 4096, every part must fit the limit, carry id 9, its own index and the
// total count, and parse as JSON. A cut through the middle of a character would break that parse.
TEST(BridgeProtocol, SplitsALongAnswerIntoPartsThatJoinToTheSameAnswer) {
    // Quotes and backslashes grow when the answer's text is put in a part;
    // multi-byte characters must not be cut.
    std::string value;
    for (int i = 0; i < 3000; ++i) value += "中\"\\x";
    const Json answer = successAnswer(9, value);
    const std::string whole = answer.dump();
    for (const size_t limit : {size_t{256}, size_t{1000}, size_t{4096}}) {
        SCOPED_TRACE(limit);
        const auto messages = messagesFor(answer, limit);
        ASSERT_GT(messages.size(), 1u);
        std::string joined;
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_LE(messages[i].size(), limit);
            const Json part = Json::parse(messages[i]);  // each part is valid JSON, so valid UTF-8
            EXPECT_EQ(part["id"], 9);
            EXPECT_EQ(part["part"], i);
            EXPECT_EQ(part["parts"], messages.size());
            joined += part["text"].get<std::string>();
        }
        EXPECT_EQ(joined, whole);
    }
    // With the default limit, a short answer stays a single message.
    EXPECT_EQ(messagesFor(successAnswer(1, "short")).size(), 1u);
}

}  // namespace
}  // namespace bridge
