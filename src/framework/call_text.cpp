#include "framework/call_text.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace framework {
namespace {

// The call as the page object writes it: {"command":"<name>","args":<value>}. A name of plain
// characters is cut out as it stands and only the arguments are parsed (an empty object not even
// that), which means the same as parsing the whole object. Nullopt for any other text.
std::optional<CallText> written_call(std::string_view text) {
    constexpr std::string_view HEAD = R"({"command":")";
    constexpr std::string_view MIDDLE = R"(","args":)";
    if (!text.starts_with(HEAD) || !text.ends_with('}')) {
        return std::nullopt;
    }
    text.remove_prefix(HEAD.size());
    const auto name_end = text.find('"');
    if (name_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view name = text.substr(0, name_end);
    // Escapes, control characters and anything beyond ASCII are left to the full parse.
    if (!std::ranges::all_of(name, [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; })) {
        return std::nullopt;
    }
    text.remove_prefix(name_end);
    if (!text.starts_with(MIDDLE)) {
        return std::nullopt;
    }
    text.remove_prefix(MIDDLE.size());
    text.remove_suffix(1);
    CallText call;
    if (text != "{}") {
        // Whatever follows the arguments' value (another key, say) makes this fail.
        call.args = Json::parse(text, nullptr, false);
        if (call.args.is_discarded()) {
            return std::nullopt;
        }
    }
    call.command = std::string(name);
    return call;
}

// Whether arrays and objects nest deeper than MAX_CALL_NESTING anywhere in the text, brackets in
// strings not counted. Text that is no JSON is left to the parse.
bool nests_too_deeply(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_CALL_NESTING) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace

std::expected<CallText, std::string_view> parse_call_text(std::string_view text) {
    if (text.size() > MAX_CALL_TEXT_BYTES) {
        return std::unexpected(CALL_TOO_LARGE_ERROR);
    }
    if (nests_too_deeply(text)) {
        return std::unexpected(CALL_TOO_DEEP_ERROR);
    }
    if (auto written = written_call(text)) {
        return std::move(*written);
    }
    Json envelope = Json::parse(text, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object()) {
        return std::unexpected("the bridge message is not a JSON object");
    }
    auto command_it = envelope.find("command");
    if (command_it == envelope.end() || !command_it->is_string()) {
        return std::unexpected("the bridge message names no command");
    }
    CallText call;
    call.command = std::move(command_it->get_ref<std::string&>());
    if (auto args_it = envelope.find("args"); args_it != envelope.end()) {
        call.args = std::move(*args_it);
    }
    return call;
}

} // namespace framework
