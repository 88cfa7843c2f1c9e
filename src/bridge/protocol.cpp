/*
 * Turns one request's JSON text into a checked Request and turns answers back into JSON text,
 * split into parts when too long. parseRequest parses with simdjson, reads id and type first, then
 * only the fields the type's REQUEST_TYPES row asks for, converting values with toJson. answerFor
 * wraps it and a handler so every failure becomes an error answer under the request's id. On the
 * way out, answerText writes the value with its own string escaper, messagesFor cuts oversized
 * text into enveloped parts, and jsonSafe replaces invalid UTF-8.
 */
#include "bridge/protocol.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/codepage/codepage.h"

namespace bridge {

namespace {

// Nesting deeper than any request needs is refused by the parser: arguments
// are flat values.
constexpr size_t MAX_DEPTH = 16;
// At most 64 call arguments, 256 bytes for page, progId and member names, 512 bytes for an origin.
constexpr size_t MAX_ARGUMENTS = 64;
constexpr size_t MAX_NAME_BYTES = 256;
constexpr size_t MAX_ORIGIN_BYTES = 512;

using simdjson::dom::element;
using simdjson::dom::element_type;

// Every malformed-message failure leaves as a DataError carrying this message.
[[noreturn]] void bad(const std::string& message) { throw BridgeError(ErrorName::Data, message); }

// A value of the message in the form the rest of the bridge handles. Only
// arguments and put values come through here, and the depth is bounded.
Json toJson(element value) {
    // Recursion follows the element's nesting, which the parser has already capped at MAX_DEPTH;
    // each value_unsafe is read only after the switch has established the matching type.
    switch (value.type()) {
        case element_type::ARRAY: {
            Json array = Json::array();
            const simdjson::dom::array items = value.get_array().value_unsafe();
            for (element item : items) array.push_back(toJson(item));
            return array;
        }
        case element_type::OBJECT: {
            Json object = Json::object();
            const simdjson::dom::object fields = value.get_object().value_unsafe();
            for (auto field : fields) object[std::string(field.key)] = toJson(field.value);
            return object;
        }
        case element_type::INT64: return value.get_int64().value_unsafe();
        case element_type::UINT64: return value.get_uint64().value_unsafe();
        case element_type::DOUBLE: return value.get_double().value_unsafe();
        case element_type::STRING: return std::string(value.get_string().value_unsafe());
        case element_type::BOOL: return value.get_bool().value_unsafe();
        case element_type::NULL_VALUE: break;
    }
    return nullptr;
}

std::string stringField(element message, const char* key, size_t limit) {
    std::string_view text;
    // A missing key and a value of another type both fail the string read and get the same error;
    // an empty string is refused like an overlong one.
    if (message[key].get_string().get(text) != simdjson::SUCCESS) bad(std::string("\"") + key + "\" must be a string");
    if (text.empty() || text.size() > limit) bad(std::string("\"") + key + "\" is empty or too long");
    return std::string(text);
}

// JSON text of a string. The bridge's strings are UTF-8 by the time they get
// here (the control's text goes through UTF-16, messages through jsonSafe),
// so only quotes, backslashes and control characters change; long runs of
// anything else are copied whole. A signature is megabytes of such a run.
void appendString(std::string& out, std::string_view text) {
    // Built once at compile time: true for every byte from 0x20 up except quote and backslash,
    // false for control bytes below 0x20, so bytes of 0x80 and above pass through unchanged.
    static constexpr auto PLAIN = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 256; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
        return plain;
    }();
    out += '"';
    size_t start = 0;
    // Only bytes needing an escape interrupt the scan, and the run before each is appended in one
    // piece: for a"b, "a" is appended, then \", then "b" after the loop, giving "a\"b" in quotes.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (PLAIN[c]) continue;
        out.append(text, start, i - start);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            }
        }
        start = i + 1;
    }
    out.append(text, start, text.size() - start);
    out += '"';
}

void appendJson(std::string& out, const Json& value) {
    switch (value.type()) {
        // Strings, arrays and objects are written by hand so every string, keys included, goes
        // through appendString; numbers, booleans and null fall through to nlohmann's dump.
        case Json::value_t::string: appendString(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                appendJson(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ',';
                first = false;
                appendString(out, key);
                out += ':';
                appendJson(out, item);
            }
            out += '}';
            return;
        }
        default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string_view errorName(ErrorName error) {
    for (const auto& info : ERROR_NAMES) {
        if (info.error == error) return info.name;
    }
    return "Error";
}

std::string_view requestTypeName(RequestType type) {
    for (const auto& info : REQUEST_TYPES) {
        if (info.type == type) return info.name;
    }
    return "";
}

Request parseRequest(std::string_view text, Json& id, const std::string* origin) {
    // Cleared first so a failure before the id is read is answered with a null id; the caller's id
    // keeps whatever was set when an exception leaves.
    id = nullptr;
    // Checked before any allocation, so an oversized message never reaches the parser, and it
    // fails as QuotaExceededError rather than DataError.
    if (text.size() > MAX_REQUEST_BYTES) throw BridgeError(ErrorName::Quota, "the message is too long");
    // simdjson checks the UTF-8 of the whole message as it goes, and copes
    // with megabytes of Base64 at memory speed; the bridge's messages carry
    // whole files.
    simdjson::dom::parser parser;
    if (parser.allocate(std::max<size_t>(text.size(), 64), MAX_DEPTH) != simdjson::SUCCESS) {
        throw BridgeError(ErrorName::Quota, "out of memory");
    }
    element message;
    // The last argument lets simdjson copy the text into its own padded buffer, since a
    // string_view carries no padding guarantee; every failing case throws, so none falls through.
    switch (parser.parse(text.data(), text.size(), true).get(message)) {
        case simdjson::SUCCESS: break;
        case simdjson::DEPTH_ERROR: bad("the message is nested too deeply");
        case simdjson::UTF8_ERROR: bad("the message is not UTF-8");
        case simdjson::MEMALLOC: throw BridgeError(ErrorName::Quota, "out of memory");
        default: bad("the message is not JSON");
    }
    if (!message.is_object()) bad("the message is not a JSON object");

    element idValue;
    if (message["id"].get(idValue) != simdjson::SUCCESS) bad("the message has no \"id\"");
    // The id is stored before the type is checked, so later errors are answered under it;
    // floating-point, boolean, null, array and object ids are refused.
    if (idValue.is_int64() || idValue.is_uint64() || idValue.is_string()) {
        id = toJson(idValue);
    } else {
        bad("\"id\" must be a number or a string");
    }

    std::string_view typeName;
    if (message["type"].get_string().get(typeName) != simdjson::SUCCESS) bad("\"type\" must be a string");
    const auto info = std::find_if(std::begin(REQUEST_TYPES), std::end(REQUEST_TYPES),
                                   [&](const RequestTypeInfo& i) { return i.name == typeName; });
    if (info == std::end(REQUEST_TYPES)) bad("unknown message type \"" + jsonSafe(typeName) + "\"");

    Request request;
    request.id = id;
    request.type = info->type;
    // A transport-supplied origin replaces the message's: the "origin" field is then not read at
    // all, so its absence or form does not matter.
    if (info->fields & ORIGIN) request.origin = origin ? *origin : stringField(message, "origin", MAX_ORIGIN_BYTES);
    if (info->fields & PAGE) request.page = stringField(message, "page", MAX_NAME_BYTES);
    if (info->fields & PROG_ID) request.progId = stringField(message, "progId", MAX_NAME_BYTES);
    if (info->fields & NAME) request.name = stringField(message, "name", MAX_NAME_BYTES);
    if (info->fields & OBJECT) {
        uint64_t object = 0;
        // Must read as an unsigned 64-bit integer; negatives, fractions, strings and 0 all fail.
        if (message["object"].get_uint64().get(object) != simdjson::SUCCESS || object == 0) {
            bad("\"object\" must be a positive integer");
        }
        request.object = object;
    }
    if (info->fields & VALUE) {
        element value;
        // Any JSON value, null included, is accepted for a put; only a missing key fails.
        if (message["value"].get(value) != simdjson::SUCCESS) bad("\"value\" is missing");
        request.value = toJson(value);
    }
    if (info->fields & ARGS) {
        simdjson::dom::array args;
        if (message["args"].get_array().get(args) != simdjson::SUCCESS) bad("\"args\" must be an array");
        if (args.size() > MAX_ARGUMENTS) bad("too many arguments");
        request.args.reserve(args.size());
        for (element arg : args) request.args.push_back(toJson(arg));
    }
    return request;
}

Json answerFor(std::string_view text, const std::string* origin, const std::function<Json(const Request&)>& handle) {
    // Declared outside the try so each catch answers under whatever id parseRequest recorded
    // before it threw.
    Json id;
    try {
        const Request request = parseRequest(text, id, origin);
        return successAnswer(id, handle(request));
    } catch (const BridgeError& e) {
        return errorAnswer(id, e.name(), e.what());
    } catch (const std::bad_alloc&) {
        return errorAnswer(id, ErrorName::Quota, "out of memory");
    } catch (const std::exception& e) {
        return errorAnswer(id, ErrorName::Operation, e.what());
    }
}

Json successAnswer(const Json& id, Json result) {
    Json answer = {{"id", id}, {"ok", true}};
    // A null result leaves the "result" key out, so the answer holds only id and ok.
    if (!result.is_null()) answer["result"] = std::move(result);
    return answer;
}

Json errorAnswer(const Json& id, ErrorName error, std::string_view message) {
    // what() texts may hold bytes that are not UTF-8, hence jsonSafe.
    return {{"id", id}, {"ok", false}, {"error", {{"name", errorName(error)}, {"message", jsonSafe(message)}}}};
}

std::string answerText(const Json& answer) {
    std::string text;
    appendJson(text, answer);
    return text;
}

std::vector<std::string> messagesFor(const Json& answer, size_t limit) {
    std::string text = answerText(answer);
    if (text.size() <= limit) return {std::move(text)};

    // A part's text is the answer's own JSON, which holds no raw control
    // characters; put in a string again, only `"` and `\` grow (to two bytes),
    // so half the room, less the envelope, always fits.
    constexpr size_t ENVELOPE = 128;
    // With the default limit of 1048576, a piece is (1048576 - 128) / 2 = 524224 bytes; a limit
    // below 128 gives 0, and the floor of 4 applies instead.
    const size_t piece = std::max<size_t>((limit - std::min(limit, ENVELOPE)) / 2, 4);
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t cut = std::min(piece, rest.size());
        // Never between the bytes of one UTF-8 character.
        while (cut < rest.size() && cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
        pieces.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
    // An answer without an id still puts "id": null in every part; the check avoids indexing a
    // missing key of a const object.
    const Json& id = answer.contains("id") ? answer["id"] : Json(nullptr);
    const std::string prefix = "{\"id\":" + answerText(id) + ",\"part\":";
    const std::string count = ",\"parts\":" + std::to_string(pieces.size()) + ",\"text\":";
    std::vector<std::string> messages;
    messages.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string part = prefix + std::to_string(i) + count;
        part.reserve(part.size() + pieces[i].size() * 2 + 2);
        appendString(part, pieces[i]);
        part += '}';
        messages.push_back(std::move(part));
    }
    return messages;
}

std::string jsonSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // A length of 0 marks a byte that starts no valid UTF-8 sequence; that byte alone becomes
        // U+FFFD (EF BF BD) and the scan moves on by one, so two bad bytes give two replacements.
        const size_t length = codepage::utf8SequenceLength(text.substr(i));
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace bridge
