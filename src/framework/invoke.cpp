/*
 * Tracks each page command's single answer and reads typed fields from the command's arguments. A
 * Responder keeps its answer channel in shared state. The first resolve or reject takes the sink
 * under a mutex and calls it after the lock is released, so any later answer does nothing. A
 * Responder that is moved over or destroyed before answering rejects with a "dropped without an
 * answer" message. The free helpers look up a key in an Invoke's argument object and turn a
 * missing, null or mistyped value into an error text that names the key and the command.
 */
#include "framework/invoke.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "support/text.hpp"

namespace framework {

// The mutex guards only the sink; the command text is kept solely to name the command in the
// dropped-without-answer message.
struct Responder::State {
    std::mutex mutex;
    std::string command;
    Sink sink;  // emptied by the first answer
};

Responder::Responder(std::string command, Sink sink) : m_state(std::make_shared<State>()) {
    m_state->command = std::move(command);
    m_state->sink = std::move(sink);
}

// A pending command held by this Responder is rejected before it is replaced, so its caller still
// gets an answer. The moved-from shared pointer is left empty, and answered() counts an empty
// state as done.
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (m_state && !answered()) {
            reject(fmt::format("command {} was dropped without an answer",
                               support::text::quote_limited(m_state->command)));
        }
        m_state = std::move(other.m_state);
    }
    return *this;
}

// A Responder whose state was moved away holds a null state and skips this rejection, so only the
// last holder answers.
Responder::~Responder() {
    if (m_state && !answered()) {
        reject(fmt::format("command {} was dropped without an answer",
                           support::text::quote_limited(m_state->command)));
    }
}

// The sink is swapped out under the lock and called only after the lock is released, so a sink
// that answers again does not block on the same mutex. Only the first of resolve and reject ever
// reaches it.
void Responder::resolve(Json value) {
    InvokeReply reply;
    reply.ok = true;
    reply.value = std::move(value);
    Sink sink;
    if (!m_state) {
        return;
    }
    {
        std::lock_guard lock(m_state->mutex);
        sink = std::exchange(m_state->sink, nullptr);
    }
    if (sink) {
        sink(std::move(reply));
    }
}

void Responder::reject(std::string message) {
    if (!m_state) {
        return;
    }
    Sink sink;
    {
        std::lock_guard lock(m_state->mutex);
        sink = std::exchange(m_state->sink, nullptr);
    }
    if (sink) {
        InvokeReply reply;
        reply.ok = false;
        reply.error = std::move(message);
        sink(std::move(reply));
    }
}

// A null state, as left by a move, counts as answered, so the destructor and move assignment never
// try to reject through it.
bool Responder::answered() const {
    if (!m_state) {
        return true;
    }
    std::lock_guard lock(m_state->mutex);
    return !m_state->sink;
}

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key(std::string_view key, std::string_view command) {
    return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

std::string wrong_type(std::string_view key, std::string_view command, const Json& value,
                       std::string_view expected) {
    return invalid_args(key, command,
                        fmt::format("invalid type: {}, expected {}", value.type_name(), expected));
}

// Returns null both when args is not an object and when the key is absent, so every caller treats
// the two cases alike as missing.
const Json* lookup(const Invoke& invoke, std::string_view key) {
    if (!invoke.args.is_object()) {
        return nullptr;
    }
    auto it = invoke.args.find(key);
    return it == invoke.args.end() ? nullptr : &*it;
}

}  // namespace

// A key that holds JSON null counts as missing. Example: args {"event": 5} gives "invalid args
// `event` for command `<cmd>`: invalid type: number, expected a string".
std::expected<std::string, std::string> required_string(const Invoke& invoke, std::string_view key) {
    const Json* value = lookup(invoke, key);
    if (value == nullptr || value->is_null()) {
        return std::unexpected(missing_key(key, invoke.command));
    }
    if (!value->is_string()) {
        return std::unexpected(wrong_type(key, invoke.command, *value, "a string"));
    }
    return value->get<std::string>();
}

// An absent or null key gives an empty optional rather than an error; only a present value of
// another type fails.
std::expected<std::optional<std::string>, std::string> optional_string(const Invoke& invoke,
                                                                       std::string_view key) {
    const Json* value = lookup(invoke, key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return std::unexpected(wrong_type(key, invoke.command, *value, "a string"));
    }
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<std::optional<bool>, std::string> optional_bool(const Invoke& invoke,
                                                             std::string_view key) {
    const Json* value = lookup(invoke, key);
    if (value == nullptr || value->is_null()) {
        return std::optional<bool>();
    }
    if (!value->is_boolean()) {
        return std::unexpected(wrong_type(key, invoke.command, *value, "a boolean"));
    }
    return std::optional<bool>(value->get<bool>());
}

// Any non-null value is accepted whatever its type, and it is returned by value.
std::expected<Json, std::string> required_value(const Invoke& invoke, std::string_view key) {
    const Json* value = lookup(invoke, key);
    if (value == nullptr || value->is_null()) {
        return std::unexpected(missing_key(key, invoke.command));
    }
    return *value;
}

std::string command_not_found_message(std::string_view command) {
    return fmt::format("command {} not found", support::text::quote_limited(command));
}

}  // namespace framework
