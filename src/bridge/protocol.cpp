#include "bridge/protocol.h"

#include <algorithm>
#include <cmath>

namespace bridge {

namespace {

// Nesting deeper than any request needs is refused before the parser sees
// it: arguments are flat values.
constexpr int MAX_DEPTH = 16;
constexpr size_t MAX_ARGUMENTS = 64;
constexpr size_t MAX_NAME_BYTES = 256;
constexpr size_t MAX_ORIGIN_BYTES = 512;

bool nestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

[[noreturn]] void bad(const std::string& message) { throw BridgeError(ErrorName::Data, message); }

std::string stringField(const Json& message, const char* key, size_t limit) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) bad(std::string("\"") + key + "\" must be a string");
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > limit) bad(std::string("\"") + key + "\" is empty or too long");
    return text;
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
    id = nullptr;
    if (text.size() > MAX_REQUEST_BYTES) throw BridgeError(ErrorName::Quota, "the message is too long");
    if (!nestingWithin(text, MAX_DEPTH)) bad("the message is nested too deeply");
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) bad("the message is not JSON");
    if (!message.is_object()) bad("the message is not a JSON object");

    if (const auto it = message.find("id"); it != message.end()) {
        if (!it->is_number_integer() && !it->is_string()) bad("\"id\" must be a number or a string");
        id = *it;
    } else {
        bad("the message has no \"id\"");
    }

    const auto typeIt = message.find("type");
    if (typeIt == message.end() || !typeIt->is_string()) bad("\"type\" must be a string");
    const auto& typeName = typeIt->get_ref<const std::string&>();
    const auto info = std::find_if(std::begin(REQUEST_TYPES), std::end(REQUEST_TYPES),
                                   [&](const RequestTypeInfo& i) { return i.name == typeName; });
    if (info == std::end(REQUEST_TYPES)) bad("unknown message type \"" + jsonSafe(typeName) + "\"");

    Request request;
    request.id = id;
    request.type = info->type;
    if (info->fields & ORIGIN) request.origin = origin ? *origin : stringField(message, "origin", MAX_ORIGIN_BYTES);
    if (info->fields & PAGE) request.page = stringField(message, "page", MAX_NAME_BYTES);
    if (info->fields & PROG_ID) request.progId = stringField(message, "progId", MAX_NAME_BYTES);
    if (info->fields & NAME) request.name = stringField(message, "name", MAX_NAME_BYTES);
    if (info->fields & OBJECT) {
        const auto it = message.find("object");
        if (it == message.end() || !it->is_number_unsigned() || it->get<uint64_t>() == 0) {
            bad("\"object\" must be a positive integer");
        }
        request.object = it->get<uint64_t>();
    }
    if (info->fields & VALUE) {
        const auto it = message.find("value");
        if (it == message.end()) bad("\"value\" is missing");
        request.value = std::move(*it);
    }
    if (info->fields & ARGS) {
        const auto it = message.find("args");
        if (it == message.end() || !it->is_array()) bad("\"args\" must be an array");
        if (it->size() > MAX_ARGUMENTS) bad("too many arguments");
        request.args.reserve(it->size());
        for (auto& arg : *it) request.args.push_back(std::move(arg));
    }
    return request;
}

Json successAnswer(const Json& id, Json result) {
    Json answer = {{"id", id}, {"ok", true}};
    if (!result.is_null()) answer["result"] = std::move(result);
    return answer;
}

Json errorAnswer(const Json& id, ErrorName error, std::string_view message) {
    return {{"id", id}, {"ok", false}, {"error", {{"name", errorName(error)}, {"message", jsonSafe(message)}}}};
}

std::vector<std::string> messagesFor(const Json& answer, size_t limit) {
    std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() <= limit) return {std::move(text)};

    // A part's text is the answer's own JSON, which holds no raw control
    // characters; put in a string again, only `"` and `\` grow (to two bytes),
    // so half the room, less the envelope, always fits.
    constexpr size_t ENVELOPE = 128;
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
    std::vector<std::string> messages;
    messages.reserve(pieces.size());
    const Json& id = answer.contains("id") ? answer["id"] : Json(nullptr);
    for (size_t i = 0; i < pieces.size(); ++i) {
        Json part = {{"id", id}, {"part", i}, {"parts", pieces.size()}, {"text", std::string(pieces[i])}};
        messages.push_back(part.dump());
    }
    return messages;
}

std::string jsonSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                      : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = length != 0 && i + length <= text.size();
        for (size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok && length == 3) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            ok = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
        }
        if (ok && length == 4) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            ok = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
        }
        if (!ok) {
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
