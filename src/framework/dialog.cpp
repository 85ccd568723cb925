// The blocking folder picker: the picker runs on the main thread while the caller waits.
#include <condition_variable>
#include <mutex>

#include "framework/detail/app_core.hpp"
#include "framework/plugins.hpp"

namespace framework {

std::expected<std::optional<std::filesystem::path>, std::string> DialogManager::blocking_pick_folder(
    FolderPickerOptions options) const {
    using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;
    if (m_core->on_main_thread()) {
        return std::unexpected(std::string("the blocking folder picker cannot run on the main thread"));
    }
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Choice> choice;
        void set(Choice value) {
            {
                std::lock_guard lock(mutex);
                if (choice) {
                    return;
                }
                choice.emplace(std::move(value));
            }
            ready.notify_all();
        }
    };
    // Answers the caller when the picker's callback is dropped without an answer (the loop ended).
    struct Guard {
        explicit Guard(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { slot->set(std::unexpected(std::string(detail::LOOP_ENDED_ERROR))); }
        std::shared_ptr<Slot> slot;
    };
    auto slot = std::make_shared<Slot>();
    auto guard = std::make_shared<Guard>(slot);
    auto posted = m_core->post([core = m_core, options = std::move(options), guard]() mutable {
        Platform* platform = core->platform();
        if (platform == nullptr) {
            guard->slot->set(std::unexpected(std::string(detail::APP_GONE_ERROR)));
            return;
        }
        auto shown = platform->pick_folder(options, [guard](std::optional<std::filesystem::path> folder) {
            guard->slot->set(std::move(folder));
        });
        if (!shown) {
            guard->slot->set(std::unexpected(shown.error()));
        }
    });
    guard.reset();
    if (!posted) {
        return std::unexpected(posted.error());
    }
    // The user takes as long as the user takes: no time limit here.
    std::unique_lock lock(slot->mutex);
    slot->ready.wait(lock, [&] { return slot->choice.has_value(); });
    return std::move(*slot->choice);
}

}  // namespace framework
