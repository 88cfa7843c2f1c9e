/*
 * Tests Session, which sits between bridge requests and the control. A Create is admitted by the
 * origin policy or by a consent prompt, and returns a numeric object id. Later Call, Get, Put,
 * Member and Release requests reach that object only when they come from the same origin and page.
 * The SessionTest fixture supplies the session, the policy, a scripted user interface whose pushed
 * answers prompts consume in order, and the helpers create, call and failure. ClosePage releases a
 * page's objects and drops the consent given to it.
 */
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace bridge::testing {
namespace {

// The argument rules are the host's. A JSON null passes as a null string, which leaves errorNum
// nonzero. Objects and arrays are refused with the type-mismatch code 0x80020005. An unknown name
// gives the doesn't-support message.
TEST_F(SessionTest, DrivesTheControlByNameWithTheHostsArgumentRules) {
    scripted->push("allow");
    const uint64_t q = create();
    EXPECT_EQ(call(q, "QMBase64Encode", {"中文"}), "1tDOxA==\n");

    // A put followed by a get shows that a property set through the bridge is read back unchanged.
    Request put = request(RequestType::Put);
    put.object = q;
    put.name = "MaxCompSize";
    put.value = 102400;
    session->handle(put);
    Request get = request(RequestType::Get);
    get.object = q;
    get.name = "MaxCompSize";
    EXPECT_EQ(session->handle(get), 102400);

    Request member = request(RequestType::Member);
    member.object = q;
    member.name = "errorNum";
    // Member reports whether the name is a method; for a property it also gives the current value.
    EXPECT_EQ(session->handle(member), (Json{{"method", false}, {"value", 0}}));
    member.name = "QMBase64Encode";
    EXPECT_EQ(session->handle(member), (Json{{"method", true}}));

    // null reaches the member as a null string: nothing to encode.
    call(q, "QMBase64Encode", {nullptr});
    get.name = "errorNum";
    EXPECT_NE(session->handle(get), 0);

    struct Case {
        const char* name;
        std::string member;
        std::vector<Json> args;
        const char* error;
    };
    const Case cases[] = {
        {"unknown member", "NoSuchMember", {}, "Error: Object doesn't support this property or method: NoSuchMember"},
        {"an object argument", "QMBase64Encode", {Json{{"a", 1}}}, "Error: QMBase64Encode: Type mismatch (0x80020005)"},
        {"an array argument", "QMBase64Encode", {Json::array({1})}, "Error: QMBase64Encode: Type mismatch (0x80020005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = request(RequestType::Call);
        r.object = q;
        r.name = c.member;
        r.args = c.args;
        EXPECT_EQ(failure(r), c.error);
    }
}

// Object ids are checked against origin and page together. Any mismatch, including an empty
// origin, reads as an unknown object, with the same message for calls and for releases. None of
// the refused releases removes the object, since the rightful call afterwards still works.
TEST_F(SessionTest, NoPageReachesAnotherPagesOrOriginsObjects) {
    scripted->push("allow");
    scripted->push("allow");
    const uint64_t q = create(BANK, "p1");
    create("https://shop.example", "p9");
    const std::string unknown = "InvalidStateError: there is no object " + std::to_string(q) +
                                " on this page (released, or never made here)";
    struct Case {
        const char* name;
        std::string origin, page;
    };
    const Case cases[] = {
        {"another origin", "https://shop.example", "p1"},
        {"another page", BANK, "p2"},
        {"another origin's page", "https://shop.example", "p9"},
        {"no origin at all", "", "p1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = request(RequestType::Call, c.origin, c.page);
        r.object = q;
        r.name = "QMBase64Encode";
        EXPECT_EQ(failure(r), unknown);
        Request release = request(RequestType::Release, c.origin, c.page);
        release.object = q;
        EXPECT_EQ(failure(release), unknown);
    }
    EXPECT_EQ(call(q, "QMBase64Encode", {"a"}), "YQ==\n");

    Request release = request(RequestType::Release);
    release.object = q;
    // After the real release the id is unknown even to its own page, and only the shop page's
    // object is left.
    session->handle(release);
    EXPECT_EQ(failure(release), unknown);
    EXPECT_EQ(session->objectCount(), 1u);
}

// A page's deny or allow holds for that page only. That is why two creates after one allow are
// asked about once. Only always writes an Allow to the policy, after which a new page of the same
// origin is not asked. The scripted log shows exactly three prompts.
TEST_F(SessionTest, AsksOncePerPageAndRemembersAlwaysInTheRegistry) {
    scripted->push("deny");
    // An immediately invoked lambda builds the create request in place.
    EXPECT_EQ(failure([&] {
                  Request r = request(RequestType::Create);
                  r.progId = PROG_ID;
                  return r;
              }()),
              "NotAllowedError: the user did not allow https://bank.example to use the signing control");
    // The same page is not asked again; its next create is refused as well.
    Request again = request(RequestType::Create);
    again.progId = PROG_ID;
    EXPECT_EQ(failure(again).substr(0, 15), "NotAllowedError");
    EXPECT_EQ(session->objectCount(), 0u);

    // Once the page is gone, its next incarnation is asked again.
    session->handle(request(RequestType::ClosePage));
    scripted->push("allow");
    create();
    create();
    // allow lasts only as long as the page, so the stored policy still says Ask.
    EXPECT_EQ(policy->decide(*parseOrigin(BANK)).access, Access::Ask);

    scripted->push("always");
    create(BANK, "p2");
    EXPECT_EQ(policy->decide(*parseOrigin(BANK)).access, Access::Allow);
    create(BANK, "p3");  // not asked

    std::vector<std::string> asked;
    for (const auto& r : scripted->requests()) asked.push_back(r.json);
    EXPECT_EQ(asked, (std::vector<std::string>{
                         R"({"kind":"consent","origin":"https://bank.example","answer":"deny"})",
                         R"({"kind":"consent","origin":"https://bank.example","answer":"allow"})",
                         R"({"kind":"consent","origin":"https://bank.example","answer":"always"})",
                     }));
}

// Refusals for the form of the origin, or for an administrator's machine-scope Deny, happen before
// any prompt, so the scripted interface records no request. An allowed origin asking for an
// unregistered class is refused as NotFoundError with the class-not-registered code 0x80040154.
TEST_F(SessionTest, RefusesOriginsAndClassesBeforeAnyoneIsAsked) {
    policy->set(*parseOrigin("https://shop.example"), Access::Deny, false, Scope::Machine);
    struct Case {
        const char* name;
        std::string origin;
        std::string progId;
        const char* error;
    };
    const Case cases[] = {
        {"plain http from the network", "http://bank.example", PROG_ID, "NotAllowedError"},
        {"an opaque origin", "null", PROG_ID, "NotAllowedError"},
        {"denied by the administrator", "https://shop.example", PROG_ID, "NotAllowedError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = request(RequestType::Create, c.origin);
        r.progId = c.progId;
        // Only the error name at the start of the message is compared.
        EXPECT_EQ(failure(r).substr(0, std::string(c.error).size()), c.error);
    }
    EXPECT_TRUE(scripted->requests().empty());

    policy->set(*parseOrigin(BANK), Access::Allow, false, Scope::User);
    Request unknown = request(RequestType::Create);
    unknown.progId = "No.Such.Class";
    EXPECT_EQ(failure(unknown),
              "NotFoundError: Automation server can't create object: No.Such.Class is not registered (0x80040154)");
}

// The open dialog raised inside QMAddFile is tagged with the calling origin. callOrigin is empty
// again once the call has returned.
TEST_F(SessionTest, EveryDialogOfABridgedCallNamesItsOrigin) {
    policy->set(*parseOrigin(BANK), Access::Allow, false, Scope::User);
    const uint64_t q = create();
    scripted->push("cancel");
    call(q, "QMAddFile", {""});  // no name: the control asks for a file
    ASSERT_EQ(scripted->requests().size(), 1u);
    EXPECT_EQ(scripted->requests()[0].kind, "open");
    EXPECT_EQ(scripted->requests()[0].origin, BANK);
    EXPECT_TRUE(callOrigin->current.empty());
}

// ClosePage answers with the number of objects it released, here the two made on p1. The object on
// p2 keeps working.
TEST_F(SessionTest, ClosingAPageReleasesItsObjectsOnly) {
    policy->set(*parseOrigin(BANK), Access::Allow, false, Scope::User);
    create(BANK, "p1");
    create(BANK, "p1");
    const uint64_t kept = create(BANK, "p2");
    EXPECT_EQ(session->pageCount(), 2u);
    EXPECT_EQ(session->handle(request(RequestType::ClosePage, BANK, "p1")), 2);
    EXPECT_EQ(session->objectCount(), 1u);
    EXPECT_EQ(call(kept, "QMBase64Encode", {"a"}, BANK, "p2"), "YQ==\n");
}

// The session is rebuilt so the lowered limit takes effect. The limit counts per page: a third
// create on the same page is refused, while p2 still gets one.
TEST_F(SessionTest, APageHasABoundedNumberOfObjects) {
    // The old session is dropped before a new one is built from the same fixture parts.
    session.reset();
    limits.objectsPerPage = 2;
    session = std::make_unique<Session>(*activator, *policy, context->ui(), callOrigin, admission, limits);
    policy->set(*parseOrigin(BANK), Access::Allow, false, Scope::User);
    create();
    create();
    Request third = request(RequestType::Create);
    third.progId = PROG_ID;
    EXPECT_EQ(failure(third), "QuotaExceededError: too many objects: release some first");
    create(BANK, "p2");
}

// Differs from SessionTest only in the admission mode.
class CompatSessionTest : public SessionTest {
protected:
    CompatSessionTest() { admission = Admission::CompatPreset; }
};

// Under CompatPreset an Allow alone is not enough; the origin must also be marked for
// compatibility, and no prompt is shown either way. Once the origin is marked, failure gives none,
// meaning the create did not fail.
TEST_F(CompatSessionTest, AdmitsOnlyOriginsEnabledForCompatibilityAndNeverAsks) {
    policy->set(*parseOrigin(BANK), Access::Allow, false, Scope::User);
    Request r = request(RequestType::Create);
    r.progId = PROG_ID;
    EXPECT_EQ(failure(r), "NotAllowedError: https://bank.example is not enabled for compatibility mode");
    policy->set(*parseOrigin(BANK), Access::Allow, true, Scope::User);
    EXPECT_EQ(failure(r), "none");
    EXPECT_TRUE(scripted->requests().empty());
}

}  // namespace
}  // namespace bridge::testing
