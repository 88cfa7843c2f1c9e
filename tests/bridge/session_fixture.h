// A session over the real control in a test home: the module registered, the
// scripted interface behind the wrapper that stamps each request with the
// origin of the call that raised it, as the bridge's processes set it up.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "activation.h"
#include "bridge/origin_policy.h"
#include "bridge/session.h"
#include "platform/context/context.h"
#include "support/host_runner.h"
#include "support/test_home.h"

namespace bridge::testing {

// The programmatic id that `create` asks for, and that the CREATE body in the agent tests spells
// out again.
inline constexpr const char* PROG_ID = "Quillmark.KestrinQuillmark";
inline constexpr const char* BANK = "https://bank.example";

// SetUp builds each object in the order it depends on, and the member order matches it. The
// members are destroyed in reverse, so each object goes before what it refers to.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto answers = std::make_unique<ui::ScriptedUserInterface>();
        // Keeps a raw pointer before ownership moves into the origin-stamping wrapper, so tests
        // can still script answers on the interface the context ends up owning.
        scripted = answers.get();
        // A request with no scripted answer fails the running test instead of going on silently.
        scripted->onUnanswered([](const ui::RecordedRequest& request) {
            ADD_FAILURE() << "a request found no scripted answer: " << request.json;
        });
        // The same `callOrigin` object is also handed to the Session below, and sharing it lets
        // the wrapper stamp requests with the origin of the call in progress.
        context = std::make_unique<platform::Context>(
            home.path(), makeOriginStampingUserInterface(std::move(answers), callOrigin));
        scope = std::make_unique<platform::ScopedContext>(*context);
        activator = std::make_unique<host::Activator>();
        activator->registerModule(testing_support::buildBin() / "libquillmark.so");
        // Origin decisions are kept in the context's registry, so `policy->set` in a test and the
        // command line work on the same store.
        policy = std::make_unique<OriginPolicy>(context->registry());
        // `admission` and `limits` are read only here, so a subclass must change them before this
        // SetUp runs, as AgentTest does in its constructor.
        session = std::make_unique<Session>(*activator, *policy, context->ui(), callOrigin, admission, limits);
    }
    void TearDown() override {
        // The session holds the activator by reference, so it is released first.
        session.reset();
        activator.reset();
    }

    Request request(RequestType type, std::string origin = BANK, std::string page = "p1") {
        Request r;
        r.type = type;
        r.origin = std::move(origin);
        r.page = std::move(page);
        return r;
    }
    uint64_t create(std::string origin = BANK, std::string page = "p1") {
        Request r = request(RequestType::Create, std::move(origin), std::move(page));
        r.progId = PROG_ID;
        // The Json answer to a create is read as the new object's numeric id.
        return session->handle(r).get<uint64_t>();
    }
    Json call(uint64_t object, std::string name, std::vector<Json> args, std::string origin = BANK,
              std::string page = "p1") {
        Request r = request(RequestType::Call, std::move(origin), std::move(page));
        r.object = object;
        r.name = std::move(name);
        r.args = std::move(args);
        return session->handle(r);
    }
    // The error a request gets, or "none".
    std::string failure(const Request& r) {
        // Only BridgeError is caught and turned into "Name: message"; any other exception escapes
        // and fails the test.
        try {
            session->handle(r);
        } catch (const BridgeError& e) {
            return std::string(errorName(e.name())) + ": " + e.what();
        }
        return "none";
    }

    Admission admission = Admission::AskUser;
    SessionLimits limits;
    testing_support::TestHome home;
    std::shared_ptr<CallOrigin> callOrigin = std::make_shared<CallOrigin>();
    ui::ScriptedUserInterface* scripted = nullptr;
    std::unique_ptr<platform::Context> context;
    std::unique_ptr<platform::ScopedContext> scope;
    std::unique_ptr<host::Activator> activator;
    std::unique_ptr<OriginPolicy> policy;
    std::unique_ptr<Session> session;
};

}  // namespace bridge::testing
