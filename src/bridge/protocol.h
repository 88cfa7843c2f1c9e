// The messages between the browser side of the bridge (the extension, or a
// page in compatibility mode) and this side. Every message type, its fields
// and every error name are defined here and nowhere else; the extension has
// the same table in protocol.js.
//
// A request is one JSON object:
//
//   {"id": 7, "type": "call", "origin": "https://bank.example", "page": "p12",
//    "object": 3, "name": "QMAttachedSign", "args": ["CN=..."]}
//
// and its answer echoes the id:
//
//   {"id": 7, "ok": true, "result": "MIAGCSqGSIb3..."}
//   {"id": 7, "ok": false, "error": {"name": "NotAllowedError", "message": "..."}}
//
// An answer longer than one message may be (the browser takes at most 1 MiB
// from a native host) is sent as parts of its JSON text, in order:
//
//   {"id": 7, "part": 0, "parts": 12, "text": "{\"id\":7,\"ok\":true,..."}
//
// and the receiver joins the texts and parses the whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bridge {

using Json = nlohmann::json;

enum class RequestType {
    Hello,      // what the host can do: version, the agent's address, compatibility origins
    Create,     // progId -> a new object for the page
    Get,        // object, name -> a property's value
    Member,     // object, name -> {"method": true}, or {"method": false, "value": v} for a property
    Put,        // object, name, value
    Call,       // object, name, args -> a method's result
    Release,    // object
    ClosePage,  // page: every object of the page is released
    Status,     // how many objects and pages are alive (for the extension's diagnostics and tests)
};

// Which fields a request of each type must carry besides id and type.
enum Field : unsigned {
    ORIGIN = 1u << 0,
    PAGE = 1u << 1,
    PROG_ID = 1u << 2,
    OBJECT = 1u << 3,
    NAME = 1u << 4,
    VALUE = 1u << 5,
    ARGS = 1u << 6,
};

struct RequestTypeInfo {
    RequestType type;
    std::string_view name;
    unsigned fields;
};

inline constexpr RequestTypeInfo REQUEST_TYPES[] = {
    {RequestType::Hello, "hello", 0},
    {RequestType::Create, "create", ORIGIN | PAGE | PROG_ID},
    {RequestType::Get, "get", ORIGIN | PAGE | OBJECT | NAME},
    {RequestType::Member, "member", ORIGIN | PAGE | OBJECT | NAME},
    {RequestType::Put, "put", ORIGIN | PAGE | OBJECT | NAME | VALUE},
    {RequestType::Call, "call", ORIGIN | PAGE | OBJECT | NAME | ARGS},
    {RequestType::Release, "release", ORIGIN | PAGE | OBJECT},
    {RequestType::ClosePage, "closePage", ORIGIN | PAGE},
    {RequestType::Status, "status", 0},
};

// The names a page sees on a rejected promise (Error.name), as the DOM names
// similar failures.
enum class ErrorName {
    NotAllowed,    // the origin is refused, or the user said no
    NotFound,      // no such class (ProgID)
    InvalidState,  // no such object for this page: released, never made, or another page's
    Script,        // the member failed: unknown name, not implemented, a type it cannot take
    Data,          // the message itself is wrong: not JSON, a field missing or of the wrong type
    Quota,         // too long, or too many objects
    Operation,     // the bridge could not do it (the agent did not start, an internal failure)
};

struct ErrorNameInfo {
    ErrorName error;
    std::string_view name;
};

inline constexpr ErrorNameInfo ERROR_NAMES[] = {
    {ErrorName::NotAllowed, "NotAllowedError"}, {ErrorName::NotFound, "NotFoundError"},
    {ErrorName::InvalidState, "InvalidStateError"}, {ErrorName::Script, "Error"},
    {ErrorName::Data, "DataError"}, {ErrorName::Quota, "QuotaExceededError"},
    {ErrorName::Operation, "OperationError"},
};

std::string_view errorName(ErrorName error);
std::string_view requestTypeName(RequestType type);

// A request the bridge answers with an error; the answer carries the name
// and what() as its message.
class BridgeError : public std::runtime_error {
public:
    BridgeError(ErrorName name, const std::string& message) : std::runtime_error(message), name_(name) {}
    ErrorName name() const { return name_; }

private:
    ErrorName name_;
};

struct Request {
    Json id;  // a number or a string, echoed as given; null when the message had none
    RequestType type = RequestType::Hello;
    std::string origin;
    std::string page;
    std::string progId;
    uint64_t object = 0;
    std::string name;
    Json value;               // put
    std::vector<Json> args;   // call
};

// The largest message this side accepts, and the most it sends in one.
constexpr size_t MAX_REQUEST_BYTES = 64u << 20;
constexpr size_t MAX_MESSAGE_BYTES = 1u << 20;

// Parses and checks one request. Throws BridgeError(Data); `id` is filled in
// as soon as it is known, so that even a bad request is answered under its id.
// A transport that knows the origin itself (the agent, from the Origin
// header) passes it as `origin`; whatever the message says is then ignored.
Request parseRequest(std::string_view text, Json& id, const std::string* origin = nullptr);

// The one place where a request's failures become answers: parses `text`
// (with `origin` as parseRequest takes it), hands the request to `handle`,
// and answers its result, or its BridgeError, or any other failure, as an
// error answer. Never throws for bad input.
Json answerFor(std::string_view text, const std::string* origin, const std::function<Json(const Request&)>& handle);

Json successAnswer(const Json& id, Json result);
Json errorAnswer(const Json& id, ErrorName error, std::string_view message);

// The JSON text of an answer (strings of any length at memory speed).
std::string answerText(const Json& answer);

// The answer as the messages that carry it: one when it fits in `limit`
// bytes, else parts (see above), each at most `limit` bytes.
std::vector<std::string> messagesFor(const Json& answer, size_t limit = MAX_MESSAGE_BYTES);

// Text for JSON from bytes that may not be UTF-8: bad bytes become U+FFFD.
std::string jsonSafe(std::string_view text);

}  // namespace bridge
