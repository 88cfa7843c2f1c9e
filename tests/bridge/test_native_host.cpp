/*
 * Drives runNativeHost end to end through two files in the test's home folder instead of pipes.
 * The tests build the browser's side as length-prefixed frames, run the host until its input runs
 * out, then split what it wrote back into JSON answers. frame and exchange use the same framing: a
 * four-byte length in the machine's own byte order, followed by that many bytes. With that framing
 * the tests check two things: bad or oversized frames are answered and then skipped, and a big
 * result comes back in numbered parts.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/files/fd.h"
#include "bridge/native_host.h"
#include "session_fixture.h"

namespace bridge::testing {
namespace {

// Builds one frame by copying the size's raw four bytes ahead of the message. On a little-endian
// machine, the two-byte message {} becomes 02 00 00 00 followed by the two braces.
std::string frame(std::string_view message) {
    const auto length = static_cast<uint32_t>(message.size());
    std::string out(reinterpret_cast<const char*>(&length), sizeof length);
    out += message;
    return out;
}

// The host over files instead of the browser's pipes: everything the browser
// would send, then what the host answered, frame by frame.
class NativeHostTest : public SessionTest {
protected:
    // Returns the answers in the order the host wrote them, and stores runNativeHost's return
    // value in status when one is given. The hello handler passed in answers with a fixed version
    // object, which the first test reads back.
    std::vector<Json> exchange(const std::string& input, int* status = nullptr) {
        const auto in = home.path() / "in";
        const auto out = home.path() / "out";
        testing_support::writeFile(in, input);
        Fd inFd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
        Fd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const int result = runNativeHost(inFd.get(), outFd.get(), *session, [] { return Json{{"version", "test"}}; });
        if (status) *status = result;
        // Released before the output file is read back, so the read happens only after the host is
        // finished with it.
        outFd.reset();
        const std::string text = testing_support::readFile(out);
        std::vector<Json> answers;
        size_t at = 0;
        // Stops once fewer than four bytes remain. The check after the loop then fails on a
        // trailing partial length, and also on a frame whose stated length runs past the end,
        // because at then overshoots the text's size.
        while (at + 4 <= text.size()) {
            uint32_t length = 0;
            std::memcpy(&length, text.data() + at, 4);
            EXPECT_LE(length, MAX_MESSAGE_BYTES);
            answers.push_back(Json::parse(text.substr(at + 4, length)));
            at += 4 + length;
        }
        EXPECT_EQ(at, text.size());
        return answers;
    }
};

// Eight frames and a cut-short length go in, and eight answers come out, one per frame. The
// malformed frame is answered under a null id and the oversized one as QuotaExceededError. Object
// 99 was never made, so call 3 is InvalidStateError. The create for the other origin consumes the
// scripted deny. The get from that other origin finds no object 1 there, since object 1 belongs to
// the bank's page. The truncated length still ends the run with status 0.
TEST_F(NativeHostTest, AnswersBadInputWithAnErrorAndKeepsGoing) {
    policy->set(*parseOrigin(BANK), Access::Allow, false, Scope::User);
    std::string input;
    input += frame(R"({"id":1,"type":"hello"})");
    input += frame("{malformed");
    input += frame(R"({"id":2,"type":"create","origin":"https://bank.example","page":"p","progId":"Quillmark.KestrinQuillmark"})");
    // Longer than the host accepts: its bytes are read and dropped.
    input += frame(std::string(MAX_REQUEST_BYTES + 1, 'x'));
    input += frame(R"({"id":3,"type":"call","origin":"https://bank.example","page":"p","object":99,"name":"QMBase64Encode","args":["a"]})");
    input += frame(R"({"id":4,"type":"create","origin":"https://elsewhere.example","page":"p","progId":"Quillmark.KestrinQuillmark"})");
    input += frame(R"({"id":5,"type":"call","origin":"https://bank.example","page":"p","object":1,"name":"QMBase64Encode","args":["a"]})");
    input += frame(R"({"id":6,"type":"get","origin":"https://elsewhere.example","page":"p","object":1,"name":"errorNum"})");
    input += std::string("\x10\x00", 2);  // a length cut short: the browser went away
    scripted->push("deny");

    int status = -1;
    const auto answers = exchange(input, &status);
    EXPECT_EQ(status, 0);
    const auto errorOf = [](const Json& answer) { return answer["error"]["name"].get<std::string>(); };
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0]["result"]["version"], "test");
    EXPECT_EQ(errorOf(answers[1]), "DataError");
    EXPECT_TRUE(answers[1]["id"].is_null());
    EXPECT_EQ(answers[2]["result"], 1);
    EXPECT_EQ(errorOf(answers[3]), "QuotaExceededError");
    EXPECT_EQ(errorOf(answers[4]), "InvalidStateError");
    EXPECT_EQ(answers[4]["id"], 3);
    EXPECT_EQ(errorOf(answers[5]), "NotAllowedError");
    EXPECT_EQ(answers[6]["result"], "YQ==\n");
    EXPECT_EQ(errorOf(answers[7]), "InvalidStateError");
}

// The argument is 3 × 1024 × 1024 = 3145728 bytes, which encodes to 4194304 Base64 characters plus
// 65536 line ends. The answer following the create's is therefore expected in more than two parts.
// Each part carries id 2 and its index, and their text fields join into the whole answer's JSON.
TEST_F(NativeHostTest, SendsALargeResultInPartsOfAtMostOneMessage) {
    policy->set(*parseOrigin(BANK), Access::Allow, false, Scope::User);
    const std::string big(3 * 1024 * 1024, 'q');
    std::string input;
    input += frame(R"({"id":1,"type":"create","origin":"https://bank.example","page":"p","progId":"Quillmark.KestrinQuillmark"})");
    input += frame(Json{{"id", 2}, {"type", "call"}, {"origin", BANK}, {"page", "p"}, {"object", 1},
                        {"name", "QMBase64Encode"}, {"args", {big}}}.dump());
    const auto answers = exchange(input);
    ASSERT_GT(answers.size(), 3u);
    std::string joined;
    for (size_t i = 1; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i]["id"], 2);
        EXPECT_EQ(answers[i]["part"], i - 1);
        joined += answers[i]["text"].get<std::string>();
    }
    const Json whole = Json::parse(joined);
    EXPECT_EQ(whole["ok"], true);
    EXPECT_EQ(whole["result"].get<std::string>().size(), 4194304u + 4194304u / 64);  // Base64, a line end every 64
}

}  // namespace
}  // namespace bridge::testing
