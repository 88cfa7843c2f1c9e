// The objects pages made through the bridge, and every call on them. Both
// the native-messaging host and the compatibility agent keep one Session;
// neither lets a request reach an object of another page or origin.
//
// Calls run one at a time on the thread that owns the session, in the order
// they arrive. The control is apartment-threaded: its objects, the platform
// context and its dialogs belong to one thread, as they belonged to the
// browser's one UI thread. So while one call waits on a dialog, other pages'
// calls wait behind it, exactly as they would behind a modal dialog; and
// since nothing is reordered, every object sees its calls in the order its
// page made them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/origin_policy.h"
#include "bridge/protocol.h"
#include "platform/com/owners.h"
#include "platform/ui/ui.h"

namespace host {
class Activator;
}

namespace bridge {

// The origin of the call in progress, shared between the session (which sets
// it for the length of each call) and the user interface that stamps it on
// every request the control makes meanwhile.
struct CallOrigin {
    std::string current;
};

// Wraps the real user interface: every request goes on with the origin of
// the bridged call that raised it, so that no dialog appears without the
// name of the site that caused it.
std::unique_ptr<ui::UserInterface> makeOriginStampingUserInterface(std::unique_ptr<ui::UserInterface> inner,
                                                                   std::shared_ptr<const CallOrigin> origin);

// How a new origin gets in: by asking the user (native messaging), or only
// when an administrator or the user enabled it for compatibility mode
// beforehand (the loopback agent, where a page calls synchronously and a
// question would freeze it).
enum class Admission { AskUser, CompatPreset };

struct SessionLimits {
    size_t objectsPerPage = 64;
    size_t objects = 4096;
};

class Session {
public:
    Session(host::Activator& activator, OriginPolicy& policy, ui::UserInterface& userInterface,
            std::shared_ptr<CallOrigin> callOrigin, Admission admission, SessionLimits limits = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Answers one request (not Hello, which belongs to the transport).
    // Throws BridgeError.
    Json handle(const Request& request);

    size_t objectCount() const { return objects_.size(); }
    size_t pageCount() const;

private:
    struct Entry {
        std::string origin;
        std::string page;
        com::Ptr<IDispatch> dispatch;
    };

    Json create(const Request& request);
    Json get(const Request& request);
    Json member(const Request& request);
    Json put(const Request& request);
    Json call(const Request& request);
    Json release(const Request& request);
    Json closePage(const Request& request);
    Json status() const;

    // The member by name on the request's object, with the request's origin
    // on every dialog it raises. A failure is thrown as the page's script
    // error, except `answered`, which is returned for the caller to answer.
    HRESULT invokeMember(const Request& request, uint16_t flags, std::vector<com::Variant> arguments,
                         com::Variant* result, HRESULT answered = S_OK);
    void admit(const Origin& origin, const std::string& page);
    Entry& find(const Request& request);

    host::Activator& activator_;
    OriginPolicy& policy_;
    ui::UserInterface& ui_;
    std::shared_ptr<CallOrigin> callOrigin_;
    Admission admission_;
    SessionLimits limits_;
    std::map<uint64_t, Entry> objects_;
    // What the user answered for a page this session: "allow" holds until
    // the page goes away; so does "deny", so that a page cannot ask again
    // and again.
    std::map<std::string, ui::Consent> pageConsent_;
    uint64_t nextObject_ = 1;
};

}  // namespace bridge
