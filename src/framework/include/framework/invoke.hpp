// The command bridge seen from a native handler: one page call with its JSON arguments and the
// means to answer it once, from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"

namespace framework {

// The page object the framework defines in every page of its windows: window.__APP_IPC__ with
// invoke(command, args) -> Promise, transformCallback(fn, once), unregisterCallback(id), and
// event.listen(name, handler) -> Promise<unlisten>, event.unlisten(name, eventId).
inline constexpr std::string_view PAGE_OBJECT = "__APP_IPC__";

// The answer to a page call. `ok` false carries `error` as the rejection text.
struct InvokeReply {
    bool ok = true;
    Json value;
    std::string error;
};

// Answers one page call. resolve/reject may be called from any thread; only the first answer
// counts. A responder dropped without an answer rejects the call, so the page is never left
// waiting. Move-only.
class Responder {
public:
    using Sink = std::move_only_function<void(InvokeReply)>;

    Responder() = default;
    Responder(std::string command, Sink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(Json value);
    void reject(std::string message);
    [[nodiscard]] bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

struct Invoke {
    std::string command;
    Json args = Json::object();
    std::string window_label;
    std::string page_url;
    Responder responder;
};

// Argument decoding. A missing key or a JSON null is absent for the optional form; any other
// non-string type is an error. Errors read
// "invalid args `key` for command `cmd`: command cmd missing required key key" and
// "invalid args `key` for command `cmd`: invalid type: <type>, expected a string".
[[nodiscard]] std::expected<std::string, std::string> required_string(const Invoke& invoke,
                                                                      std::string_view key);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(
    const Invoke& invoke, std::string_view key);
[[nodiscard]] std::expected<std::optional<bool>, std::string> optional_bool(const Invoke& invoke,
                                                                           std::string_view key);
[[nodiscard]] std::expected<Json, std::string> required_value(const Invoke& invoke,
                                                              std::string_view key);

// "command <name> not found", the name quoted with support::text::quote_limited (a page may name
// anything).
[[nodiscard]] std::string command_not_found_message(std::string_view command);

}  // namespace framework
